// The Java 2 VM binding: the agent on top of the VM's profiler interface (JVMPI) and JNI.
#ifndef QV12_BINDING_H
#define QV12_BINDING_H

#include <atomic>
#include <cstdint>

#include "ag_internal.h"
#include "qv_jvmpi.h"

namespace agent {
namespace j2 {

// Process-wide binding state.
struct Binding {
  JavaVM* vm = nullptr;  // the invocation interface; cleared at VM shut-down
  JVMPI_Interface* jvmpi = nullptr;
  bool jvmpi_version_1_1 = false;
  bool isHotSpot = false;
  bool defer_instrumentation = false;  // no class rewriting before VM initialisation
  std::atomic<bool> kbix_safe{true};   // class bytes need no system-class check
  std::atomic<bool> vmInitialized{false};
  std::atomic<bool> recordingCCTInfo{false};  // method events are forwarded
  std::atomic<int> thread_defer_count{0};     // changed under the global lock
  // The environment of the thread delivering VM_INITIALIZED, for that thread, during that
  // dispatch only (guarded by the global lock).
  JNIEnv* stashed_env = nullptr;
  UT_ThreadId stashed_thread = 0;
  std::atomic<AG_VmId> lineExecuteId{0};  // 0 until the instrumentation class is loaded
  char* last_heap_name = nullptr;         // guarded by the global lock
  std::atomic<int> arena_deletes{0};
  // The VM's allocator for class data, as the last class-load hook gave it.
  std::atomic<void* (*)(unsigned int)> class_allocator{nullptr};
};
extern Binding binding;

// One row of the table that decides which VM events are enabled.
struct EventRow {
  jint jvmpiEvent;
  int mode;
  int agentEvent;  // -1: none
  int mask;
};
extern const EventRow jvmpi_events[];
extern const int num_jvmpi_events;
// Whether a row's mode enables it, for the instrumentation bits and the clients' listeners.
bool rowEnabled(const EventRow& row, int bits, int (*hasListener)(int event));

// The heuristic of a JVMPI 1.0 VM: three functions close together mean a pre-release HotSpot.
bool looksLikeHotSpot(const JVMPI_Interface* jvmpi);

// The instrumentation class (the natives registered on it are the core's agentinfo_natives).
const char* instrumentationClass();

// The event entry installed in the JVMPI interface.
void notifyEvent(JVMPI_Event* event);

// Class loading (qv12_classes.cpp).
void classLoadHook(JVMPI_Event* event);
void classLoad(JVMPI_Event* event);
// The number of per-class records waiting for their class.
int pendingClassRecords();

// Whether the class file's own name is a system class: 1 yes, 0 no, -1 when the bytes cannot be
// parsed. Callers hold the global lock (the bytecode library has one error exit per process).
int systemClassCheck(const unsigned char* bytes, int length);

// The service table (qv12_services.cpp).
QVAPI_Interface* createQVAPI_Interface();
// Object ids from references through JVMPI (HotSpot mode, JVMPI 1.1).
void useJvmpiObjectIds();
// The calling thread's JNI environment, attached when needed; NULL after VM shut-down.
JNIEnv* nativeEnvironment();

}  // namespace j2
}  // namespace agent

#endif
