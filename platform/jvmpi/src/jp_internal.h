// State shared by the units of the VM layer.
#ifndef JP_INTERNAL_H
#define JP_INTERNAL_H

#include <jni.h>
#include <jvmti.h>

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "jp_concurrent.h"
#include "qv_jvmpi.h"

namespace qvjvmpi {

enum Phase { PHASE_NONE, PHASE_ONLOAD, PHASE_EARLY, PHASE_LIVE, PHASE_DEAD };

// One per thread the layer has seen, keyed by its JNIEnv. Removed at thread end; freed by the
// last user (users counts callers that work with ref outside the lock).
struct ThreadRec {
  JNIEnv* env = nullptr;
  jthread ref = nullptr;  // global reference
  bool announced = false;
  bool announcing = false;
  bool ended = false;
  bool own = false;  // a thread of the layer, never announced
  bool virt = false;  // a virtual thread: env is the layer's id of it, not a JNIEnv
  int users = 0;
};

// What the allocation path needs of a class, found by the class's id.
struct ClassInfo {
  jint kind = JVMPI_NORMAL_OBJECT;  // array kind of its instances
  jobjectID element = 0;            // element class of a reference array class
  bool mirrors = false;             // java.lang.Class: its instances are classes
  std::atomic<bool> reported{false};  // CLASS_LOAD delivered
};

// A method's line-number table, sorted by position.
struct LineTable {
  std::vector<jvmtiLineNumberEntry> entries;
};

// Per-thread state; zero-initialised plain data (no TLS wrapper), so access stays cheap.
struct ThreadLocal {
  ThreadRec* rec;
  uint32_t depth;  // method entries not yet matched by an exit
  uint32_t epoch;  // method-event epoch the depth belongs to
  // The epoch while method events of this thread go out unchecked: set once the thread is
  // known, not the layer's own, and not running the layer's Java code; 0 otherwise.
  uint32_t ready;
  int suppress;  // >0 while the layer itself runs Java code on this thread
  // The thread's end has been reported; the VM's exit code may still raise events on it
  // (waiting for the lock of its Thread object), which belong to no thread any more.
  bool ended;
  // Inside a probe's delivery: probes of the code the consumer runs meanwhile do nothing.
  bool inProbe;
  jlong waitStart;
  // Probe form: the keys of the methods entered and not yet left, depth of them in use.
  uint32_t* keys;
  uint32_t capacity;
  // While a virtual thread is mounted here: its id, which its events carry instead of the
  // carrier's JNIEnv. The whole block is the virtual thread's then (swapped at mount).
  JNIEnv* id;
};
extern __thread ThreadLocal tls;

// The env_id of the calling thread's events: its JNIEnv, or the mounted virtual thread's id.
inline JNIEnv* eventEnv(const ThreadLocal* t, JNIEnv* env) {
  return __builtin_expect(t->id != nullptr, 0) ? t->id : env;
}
inline JNIEnv* eventEnv(JNIEnv* env) { return eventEnv(&tls, env); }

// Events of the calling thread are not delivered while the layer runs Java code on it.
struct Suppress {
  Suppress() {
    tls.suppress++;
    tls.ready = 0;
  }
  ~Suppress() { tls.suppress--; }
  Suppress(const Suppress&) = delete;
  Suppress& operator=(const Suppress&) = delete;
};

// Forgets the calling thread's record (it ended, or the VM reuses the native thread).
inline void forgetThread() {
  tls.rec = nullptr;
  tls.depth = 0;
  tls.ready = 0;
  free(tls.keys);
  tls.keys = nullptr;
  tls.capacity = 0;
}

struct Layer {
  JavaVM* vm = nullptr;  // the real VM
  jvmtiEnv* jvmti = nullptr;
  JNIInvokeInterface_ handleFunctions{};
  JavaVM handle{};  // what the consumer gets
  JVMPI_Interface iface{};

  std::atomic<int> phase{PHASE_NONE};
  std::atomic<bool> enabled[JVMPI_MAX_EVENT_TYPE];
  std::atomic<bool> deathSeen{false};
  std::atomic<bool> dead{false};  // JVM_SHUT_DOWN delivered: nothing more goes out
  std::atomic<uint32_t> methodEpoch{1};

  // Method events: from probes in the bytecode (the default) or from JVMTI's method events.
  bool probeForm = true;
  jvmtiEnv* probeJvmti = nullptr;  // retransformation-capable; its class hook adds the probes
  std::atomic<bool> probeNatives{false};  // the probe class's natives are bound
  std::atomic<bool> probing{false};       // classes get probes as they are loaded
  std::atomic<bool> probesLive{false};    // probes deliver (method events enabled)

  // Enabling, capabilities and JVMTI event modes.
  std::mutex control;
  jvmtiCapabilities held{};
  bool jvmtiOn[JVMTI_MAX_EVENT_TYPE_VAL + 1] = {};
  bool methodEventsOn = false;
  std::atomic<bool> tagging{false};
  bool gcEvents = false;
  std::atomic<bool> lineCaps{false};
  std::atomic<bool> cpuCaps{false};
  std::atomic<bool> suspendCaps{false};

  // Virtual threads (VMs that have them): started, ended, mounted and unmounted as the VM
  // reports it.
  bool virtualThreads = false;

  // Threads.
  std::mutex threadLock;
  std::condition_variable threadCond;
  std::unordered_map<JNIEnv*, ThreadRec*> threads;
  jfieldID eetop = nullptr;
  intptr_t envOffset = 0;  // JNIEnv address minus the VM thread address in Thread.eetop
  bool envOffsetKnown = false;
  jclass threadClass = nullptr;  // global
  jmethodID threadInit = nullptr;
  jobject gcThread = nullptr;  // global
  // Threads suspended through the layer, each with a global reference: a thread can report its
  // end (and leave the registry) after it was suspended, before the suspension stops it on its
  // way back into the VM, and must still be found to be resumed.
  std::mutex suspendLock;
  std::unordered_map<JNIEnv*, jthread> suspended;

  // Ids.
  TagPool ids;
  std::mutex tagLock;
  IdMap<ClassInfo> classes{14};
  IdMap<LineTable> lines{16};
  std::atomic<jfieldID> componentType{nullptr};
  std::atomic<bool> idsExhausted{false};

  GcSequencer gc;

  Layer() {
    for (auto& e : enabled) e.store(false, std::memory_order_relaxed);
  }
};
extern Layer& g;

inline bool on(jint event) {
  return event >= 0 && event < JVMPI_MAX_EVENT_TYPE &&
         g.enabled[event].load(std::memory_order_relaxed);
}

// Hands an event to the consumer; nothing goes out after JVM_SHUT_DOWN unless forced.
inline void deliver(JVMPI_Event* event, bool force = false) {
  if (!force && g.dead.load(std::memory_order_acquire)) return;
  void (*notify)(JVMPI_Event*) = __atomic_load_n(&g.iface.NotifyEvent, __ATOMIC_ACQUIRE);
  if (notify) notify(event);
}

// The calling thread's JNIEnv; a thread outside the VM is attached as a daemon when asked.
JNIEnv* currentEnv(bool attach);

// jp_control.cpp
bool enableTagging();
bool needCapabilities(std::atomic<bool>& done, void (*set)(jvmtiCapabilities&));
void installInterface();

// jp_threads.cpp
ThreadRec* ensureThread(JNIEnv* env, jthread thread);
void threadsAtInit(JNIEnv* env, jthread self);
void announceRunningThreads(JNIEnv* env);
bool withThread(JNIEnv* self, JNIEnv* target, void (*fn)(jthread, void*), void* arg);
void JNICALL onThreadStart(jvmtiEnv*, JNIEnv* env, jthread thread);
void JNICALL onThreadEnd(jvmtiEnv*, JNIEnv* env, jthread thread);
// The record of a virtual thread, named by id; announced by announceThread on the caller's thread.
ThreadRec* addVirtualThread(JNIEnv* env, JNIEnv* id, jthread thread);
void announceThread(JNIEnv* self, ThreadRec* rec);
// Closes the calling thread's open probe frames and reports the end of the thread named key.
void endThread(JNIEnv* env, JNIEnv* key);

// jp_vthreads.cpp
// Takes the capability while the VM loads the layer; false where the VM has no virtual threads.
void reserveVirtualThreads();
// SetEventCallbacks with the virtual-thread events added where the VM has them.
jvmtiError setEventCallbacks(jvmtiEventCallbacks& cb);
// Turns on the virtual threads' start, end, mount and unmount events.
bool startVirtualThreads();
// Classes whose methods run across carriers when a virtual thread moves: no probes.
bool carriesVirtualThreads(const char* className);

// jp_ids.cpp
jobjectID classId(JNIEnv* env, jclass klass);
jobjectID objectId(JNIEnv* env, jobject object);
// The class's record, made on first need; null while the class object is not usable yet.
ClassInfo* classInfo(JNIEnv* env, jclass klass, jobjectID id);
jobjectID newObjectId(JNIEnv* env, jobject object);
void releaseId(jlong tag);

// jp_classes.cpp
void classLoaded(JNIEnv* env, jclass klass);
void catchUpClasses(JNIEnv* env);
jint lineOf(jmethodID method, jlocation location);

// jp_events.cpp
void setCallbacks(jvmtiEventCallbacks& cb);
void primeSampler(JNIEnv* env);
extern const JNINativeMethod probeNativeMethods[2];
void flushProbeFrames(JNIEnv* env);

// jp_probes.cpp
extern const char* const PROBE_CLASS;
void chooseMethodForm();
// The retransforming environment of the probe form; callers hold g.control.
bool needProbeEnv();
bool bindProbes(JNIEnv* env);
void probeLoadedClasses(JNIEnv* env);
void reportProbes();
bool isProbeMethod(jmethodID method);
// The method id of a probe's key; null until its first call found it. A flat table read
// without a lock.
extern std::atomic<jmethodID>* probeKeyIds;
const uint32_t PROBE_MAX_KEYS = 1u << 24;
inline jmethodID probeMethod(uint32_t key) {
  return key < PROBE_MAX_KEYS && probeKeyIds ? probeKeyIds[key].load(std::memory_order_relaxed)
                                             : nullptr;
}
jmethodID resolveProbe(uint32_t key);

// jp_gc.cpp
void startGcThread(JNIEnv* env);
void JNICALL onGcStart(jvmtiEnv*);
void JNICALL onGcFinish(jvmtiEnv*);

// jp_services.cpp
void fillServices(JVMPI_Interface& iface);

// jp_heapdump.cpp: heap and monitor dumps for RequestEvent.
jint requestDump(jint event, void* arg);
// The monitor queries can be added only while the VM loads the layer; they cost nothing.
void reserveDumpCapabilities();

// Frees what JVMTI allocated.
inline void jvmtiFree(void* p) {
  if (p) g.jvmti->Deallocate(static_cast<unsigned char*>(p));
}

}  // namespace qvjvmpi

#endif
