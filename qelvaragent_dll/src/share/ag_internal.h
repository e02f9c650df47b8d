// Inside the agent: the per-thread record, the suspension state with the section gate used by every
// counted delivery, the method-event fast paths, and the start-up settings.
#ifndef AG_INTERNAL_H
#define AG_INTERNAL_H

#include <atomic>
#include <cstdint>

#include "qvapi.h"
#include "qvutil.h"

#ifdef __FILE_NAME__
#define AG_MODULE __FILE_NAME__
#else
#define AG_MODULE __FILE__
#endif
// Diagnostics in the utility library's form: module, line, text; never exits.
#define AG_REPORT(...) UT_FatalParam(AG_MODULE, __LINE__, __VA_ARGS__)

#if defined(__SANITIZE_THREAD__)
#define AG_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define AG_TSAN 1
#endif
#endif

#define AG_LIKELY(x) __builtin_expect(!!(x), 1)
#define AG_UNLIKELY(x) __builtin_expect(!!(x), 0)

namespace agent {

// ---------------------------------------------------------------------------------------------
// Per-thread record. Clients see only `pub`; the rest belongs to the suspension protocol. Each
// record fills whole cache lines of its own, so a thread's count writes never touch another
// thread's line.
struct alignas(64) ThreadRecord {
  QVAPI_Thread_Local pub;
  void* slots[QVAPI_MAX_CLIENTS];
  int32_t parked;        // own sections taken off the count while waiting to suspend (susp_mutex)
  int32_t fullFence;     // the count stores carry the store-load barrier themselves
  ThreadRecord* next;    // every record ever made, for the suspender's count (susp_mutex)
};

inline ThreadRecord* recordOf(QVAPI_Thread_Local* t) { return reinterpret_cast<ThreadRecord*>(t); }

// The calling thread's record, cached here; the utility library's thread-local slot holds it too.
// Initial-exec: one %fs-relative load. Eight bytes of the static TLS reserve that glibc keeps for
// libraries loaded with dlopen, as the VM loads the agent.
extern __thread ThreadRecord* tls_record __attribute__((visibility("hidden"), tls_model("initial-exec")));
ThreadRecord* createThreadLocal();
// Installs another thread's record on the calling system thread (a virtual thread mounting on
// its carrier; null for one that has none yet) and returns the record it replaces.
void* swapThreadRecord(void* incoming);

// Frees a per-class record a client handed back at CLASSBYTES, with its names and tables.
void freePerClass(QVAPI_PerClassData* pc);

inline ThreadRecord* currentRecord() {
  ThreadRecord* r = tls_record;
  if (AG_LIKELY(r != nullptr)) return r;
  return createThreadLocal();
}

// ---------------------------------------------------------------------------------------------
// Suspension gate. A section on a thread that no suspension concerns writes only the thread's own
// `active` and reads `request_suspend`, a word that only suspenders write. The pair "store own
// count, then read the flag" against the suspender's "store the flag, then read every count" needs
// a store-load barrier on one side: the suspender issues it for all threads at once through the
// kernel (membarrier), so the section needs only a compiler barrier. Where the kernel cannot, the
// section's store carries the full fence itself.
struct alignas(64) SuspendRequest {
  std::atomic<int32_t> flag{0};
};
extern SuspendRequest request_suspend;  // a whole cache line
extern bool asymmetric_barrier;

void gateSlow(ThreadRecord* r);
void leaveSlow(ThreadRecord* r);
void initSuspendVars();

inline void storeCount(ThreadRecord* r, int32_t v) {
#ifdef AG_TSAN
  __atomic_store_n(&r->pub.active, v, __ATOMIC_SEQ_CST);
#else
  if (AG_LIKELY(!r->fullFence)) {
    __atomic_store_n(&r->pub.active, v, __ATOMIC_RELEASE);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
  } else {
    __atomic_store_n(&r->pub.active, v, __ATOMIC_SEQ_CST);
  }
#endif
}

inline bool suspensionRequested() {
  return AG_UNLIKELY(request_suspend.flag.load(std::memory_order_seq_cst) != 0);
}

// Opens an agent section: blocks while a suspension is requested and the thread has none open.
inline void openSection(ThreadRecord* r) {
  int32_t before = __atomic_load_n(&r->pub.active, __ATOMIC_RELAXED);
  storeCount(r, before + 1);
  if (suspensionRequested() && before == 0) gateSlow(r);
}

// Closes it: the last section of a thread wakes a waiting suspender.
inline void closeSection(ThreadRecord* r) {
  int32_t after = __atomic_load_n(&r->pub.active, __ATOMIC_RELAXED) - 1;
  storeCount(r, after);
  if (suspensionRequested()) leaveSlow(r);
}

// Heap-snapshot bracket.
void preventSuspend();
void allowSuspend();
// Called by a binding's heap-dump service on the requesting thread when the VM refuses the
// request: no HEAP_DUMP will come, and AG_HeapSnapshot answers 0.
void heapDumpRefused();

// The suspension mutex itself, held by whoever stops a thread from outside, so that no thread is
// stopped while it holds the mutex.
void lockSuspension();
void unlockSuspension();

// ---------------------------------------------------------------------------------------------
// Client table and dispatch.
struct ClientRecord {
  std::atomic<int32_t> events[QVAPI_NUM_EVENTS];
  char* name;
  QVAPI_DispatchFunction dispatch;
};
extern ClientRecord client_dlls[QVAPI_MAX_CLIENTS];
extern std::atomic<int> numclients;
extern std::atomic<ClientRecord*> profiler_dll;
extern std::atomic<QVAPI_DispatchFunction> EnterCallBack;
extern std::atomic<QVAPI_DispatchFunction> ExitCallBack;

// The delivery loop; `counted` wraps it in an agent section.
int dispatchEvent(QVAPI_Event* event, bool counted);

// Method entry through the fast path: dropped uncounted when no client takes it.
inline int methodEntered(ThreadRecord* r, QVAPI_Method* method) {
  QVAPI_DispatchFunction f = EnterCallBack.load(std::memory_order_relaxed);
  if (f == nullptr) return 0;
  QVAPI_Event e;
  e.type = QVAPI_EVENT_METHODENTERED;
  e.thread = &r->pub;
  e.u.methodEntered.method = method;
  openSection(r);
  int result = f(&e);
  closeSection(r);
  return result;
}

inline int methodExited(ThreadRecord* r) {
  QVAPI_DispatchFunction f = ExitCallBack.load(std::memory_order_relaxed);
  if (f == nullptr) return 0;
  QVAPI_Event e;
  e.type = QVAPI_EVENT_METHODEXITED;
  e.thread = &r->pub;
  openSection(r);
  int result = f(&e);
  closeSection(r);
  return result;
}

// Method exit as the VM's exit event delivers it: to the most recently registered client, when
// it takes METHODEXITED.
int methodExitedToLastClient(ThreadRecord* r);

// A line start, to the first registered client without looking at its registrations.
int lineChanged(ThreadRecord* r, int32_t line);

// ---------------------------------------------------------------------------------------------
// The natives of the instrumentation class, registered by the bindings, and the binding's finder
// of the Java method that called a native (set at start-up, before any native runs).
struct NativeMethod {
  const char* name;
  const char* signature;
  void* function;
};
extern const NativeMethod agentinfo_natives[9];
// Registers the nine natives on the instrumentation class and sets its `profile`; NULL when done,
// else the message the binding ends the VM with.
const char* bindAgentInfo(JNIEnv* env, jclass cls);
extern jmethodID (*GetMethodId)(JNIEnv* env);

// ---------------------------------------------------------------------------------------------
// Start-up settings.
struct Settings {
  char* qelvar_args[100] = {};
  int num_args = 0;
  char** passed_args = nullptr;
  int qelvar_function = QVAPI_FUNCTION_NONE;
  char* snapshot_dir = nullptr;
  char* output_file = nullptr;
  char* socket_value = nullptr;
  char* program_name = nullptr;
  int vm_vendor = 1;      // 1 Sun, 2 IBM, 0 other
  char* vm_vendor_str = nullptr;
  int force_jvmpi = 0;
  void* client_libs[QVAPI_MAX_CLIENTS] = {};
  int num_client_libs = 0;
};
extern Settings settings;
extern std::atomic<int> InstrumentationState;
extern QVAPI_Interface* qvapi_interface;

// Set by the Java 2 binding before start-up: what -qv_vm_vendor=ibm changes there.
extern void (*ibm_settings)(void);

// ---------------------------------------------------------------------------------------------
// Class names: the readable, interned name of a newly loaded class, " (n)" added from the second
// class of one name on. Callers hold the global lock.
const char* uniqueClassName(const char* vmName);

}  // namespace agent

#endif
