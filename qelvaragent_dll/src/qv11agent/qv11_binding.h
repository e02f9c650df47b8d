// The Java 1.1 VM binding: the agent entered through the hooks of a VM that loads it with its
// class-load hook and hands over a record of its services.
#ifndef QV11_BINDING_H
#define QV11_BINDING_H

#include <cstdint>

#include "ag_internal.h"
#include "qv_vm11.h"

namespace agent {
namespace j11 {

// The VM's service record (null until AG11_Initialize; null services stay null).
extern VM11_ServiceRecord* jdk11_interface;
// Running on Java 1.1.
extern std::atomic<bool> jdk11;

// The calling thread's execution environment and JNI environment, null without the service.
VM11_ExecEnv* currentExecEnv();
JNIEnv* currentJniEnv();

// The caller of a native: the method of the current frame of the environment's thread.
jmethodID callerMethod(JNIEnv* env);

// The service table over the VM's record.
QVAPI_Interface* createQVAPI_Interface(VM11_ServiceRecord* record);

// Line information of a VM method: span, first line and (when bitmap) the line bitmap. False, with
// everything 0 and null, when the method has none the agent can use; `warn` names the method in
// the warning about too many lines.
struct LineInfo {
  int32_t span = 0;
  int32_t first = 0;
  unsigned char* table = nullptr;
};
bool lineInfo(const VM11_Method& m, bool bitmap, const char* className, LineInfo* out);

// A Java string of the VM as C text: the low byte of each character, at most 79 of them, up to
// the length the array's header gives or a zero character. False when there is no array or no
// body.
bool javaString(const VM11_CharArray* array, char out[80]);

// ---------------------------------------------------------------------------------------------
// The monitor table: every Java monitor the hooks reported, with its owner, entry count and the
// threads waiting to enter it and to be notified. Callers hold the global lock.
constexpr int kMaxListed = 1024;  // threads kept per list

struct monitor_content {
  uint32_t owner;
  int32_t entryCount;
  int32_t contendedCount;
  int32_t overflow;            // the lists live in the overflow block
  uint32_t contendedInline[2];
  int32_t waitingCount;
  uint32_t waitingInline[2];
  uint32_t* block;             // kMaxListed contended, then kMaxListed waiting; kept once made
};

class HashedMonitor final : public content_t {
 public:
  HashedMonitor() : content_t(0), m() {}
  ~HashedMonitor();
  HashedMonitor(const HashedMonitor&) = delete;
  HashedMonitor& operator=(const HashedMonitor&) = delete;

  void addThread(uint32_t thread, bool waiting);
  void removeThread(uint32_t thread, bool waiting);
  int unused() const;
  uint32_t getThreadNotify(int i) const { return list(true)[i]; }
  uint32_t getThreadContended(int i) const { return list(false)[i]; }
  void expandThreadLists();

  const uint32_t* list(bool waiting) const;
  uint32_t* list(bool waiting);

  monitor_content m;
};

// The monitor's size in a dump.
inline size_t size_bucket(const HashedMonitor* h) {
  return 21 + 4 * (static_cast<size_t>(h->m.contendedCount) + static_cast<size_t>(h->m.waitingCount));
}

void monitorEnter(const monitor_info& info);
void monitorEntered(const monitor_info& info, bool contended);
void monitorWait(const monitor_info& info);
void monitorWaited(const monitor_info& info);
HashedMonitor* checkMonitor(const monitor_info& info);
// Clears the owner of a known monitor; false when the table or the monitor is missing.
bool monitorUnowned(uint32_t monitor);
// The known monitor, or null.
HashedMonitor* findMonitor(uint32_t monitor);
// Monitors in the table, cells kept for reuse.
int monitorCount();
int spareMonitorCells();
// Unlinks every unused monitor (its cell and record are kept for reuse).
void freeUnusedBuckets();
// A walk over the monitors as AG_GetClasses walks the classes; null without a table.
struct MonitorIteration {
  HashedMonitor* current;
  AG_Iterator position;
};
MonitorIteration* getMonitors(MonitorIteration* iteration);

// Builds the dump from the table and delivers MONITOR_DUMP with it (the service behind slot 13).
void monitorDump();

// For tests: the monitor table made with the given geometry (replacing any earlier one).
void resetMonitorTable(uint32_t buckets, int threshold, int spare);

}  // namespace j11
}  // namespace agent

#endif
