// The table of VM services on a Java 2 VM: JVMPI and JNI behind the slots clients call.
#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "ag_hash.h"
#include "qv12_binding.h"

namespace agent {
namespace j2 {

namespace {

QVAPI_Interface table;

// The agent's id of a VM method, 0 for a method the agent does not know.
int32_t agentMethodId(jmethodID method) {
  AG_HashedMethod* m = AG_GetHashedMethod(static_cast<AG_VmId>(reinterpret_cast<uintptr_t>(method)));
  return m != nullptr ? m->qvapi.methodId : 0;
}

bool clearException(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

// Runtime.getRuntime().<method>(), 0 without an environment or on any failure.
int64_t runtimeLong(const char* method) {
  JNIEnv* env = nativeEnvironment();
  if (env == nullptr) return 0;
  int64_t result = 0;
  jclass runtimeClass = env->FindClass("java/lang/Runtime");
  if (runtimeClass != nullptr) {
    jmethodID get = env->GetStaticMethodID(runtimeClass, "getRuntime", "()Ljava/lang/Runtime;");
    jmethodID call = get ? env->GetMethodID(runtimeClass, method, "()J") : nullptr;
    jobject runtime = call ? env->CallStaticObjectMethod(runtimeClass, get) : nullptr;
    if (runtime != nullptr && !clearException(env)) {
      jlong value = env->CallLongMethod(runtime, call);
      if (!clearException(env)) result = value;
    }
    if (runtime != nullptr) env->DeleteLocalRef(runtime);
    env->DeleteLocalRef(runtimeClass);
  }
  clearException(env);
  return result;
}

int64_t freeMemory() { return runtimeLong("freeMemory"); }
int64_t totalMemory() { return runtimeLong("totalMemory"); }

void runGC() { binding.jvmpi->RunGC(); }
void exitVM(int status) { binding.jvmpi->ProfilerExit(status); }

// The VM's name of a thread is its JNI environment, which a later thread may get once this one
// has ended: only a thread still in the table is stopped or started.
JNIEnv* liveEnvironment(QVAPI_Thread* thread) {
  if (thread == nullptr) return nullptr;
  AG_HashedThread* hashed = AG_HashedThread::from(thread);
  UT_LOCK(UT_GLOBAL_LOCK);
  bool live = AG_GetHashedThread(hashed->vmid) == hashed;
  UT_UNLOCK(UT_GLOBAL_LOCK);
  return live ? reinterpret_cast<JNIEnv*>(static_cast<uintptr_t>(hashed->vmid)) : nullptr;
}

int suspendThread(QVAPI_Thread* thread) {
  JNIEnv* env = liveEnvironment(thread);
  if (env == nullptr) return 0;
  // Never stopped while it holds the suspension mutex, which every agent section needs.
  lockSuspension();
  jint rc = binding.jvmpi->SuspendThread(env);
  unlockSuspension();
  return rc == JVMPI_SUCCESS ? 1 : 0;
}

int resumeThread(QVAPI_Thread* thread) {
  JNIEnv* env = liveEnvironment(thread);
  if (env == nullptr) return 0;
  return binding.jvmpi->ResumeThread(env) == JVMPI_SUCCESS ? 1 : 0;
}

int createSystemThread(const char* name, int priority, void (*function)(void*)) {
  return binding.jvmpi->CreateSystemThread(name, priority, function);
}

int64_t currentThreadCpuTime() { return binding.jvmpi->GetCurrentThreadCpuTime(); }

void heapDump(const char* name) {
  char* copy = name != nullptr ? strdup(name) : nullptr;
  if (name != nullptr && copy == nullptr) MallocFailed(AG_MODULE, __LINE__);
  UT_LOCK(UT_GLOBAL_LOCK);
  free(binding.last_heap_name);
  binding.last_heap_name = copy;
  UT_UNLOCK(UT_GLOBAL_LOCK);
  JVMPI_HeapDumpArg arg{JVMPI_DUMP_LEVEL_1};
  if (binding.jvmpi->RequestEvent(JVMPI_EVENT_HEAP_DUMP, &arg) != JVMPI_SUCCESS) heapDumpRefused();
}

// Fills up to depth frames of the trace's thread, converted to the agent's method ids.
jint fetchTrace(JNIEnv* env, jint depth, QVAPI_CallFrame* out) {
  JVMPI_CallFrame* frames = static_cast<JVMPI_CallFrame*>(malloc(sizeof(JVMPI_CallFrame) * depth));
  if (frames == nullptr) MallocFailed(AG_MODULE, __LINE__);
  JVMPI_CallTrace trace{env, 0, frames};
  binding.jvmpi->GetCallTrace(&trace, depth);
  jint n = trace.num_frames < 0 ? 0 : trace.num_frames > depth ? depth : trace.num_frames;
  for (jint i = 0; i < n; i++) {
    out[i].lineno = frames[i].lineno;
    out[i].methodId = agentMethodId(frames[i].method_id);
  }
  free(frames);
  return n;
}

void callTrace(QVAPI_CallTrace* trace, int depth) {
  if (trace == nullptr) return;
  JNIEnv* env = trace->env != nullptr ? trace->env : nativeEnvironment();
  if (env == nullptr || depth <= 0 || trace->frames == nullptr) {
    trace->numFrames = 0;
    return;
  }
  trace->numFrames = fetchTrace(env, depth, trace->frames);
}

// A new trace of exactly `frames` frames (room for one at least), in one block: free() releases it.
QVAPI_CallTrace* newTrace(JNIEnv* env, jint frames) {
  size_t room = frames > 0 ? static_cast<size_t>(frames) : 1;
  void* block = malloc(sizeof(QVAPI_CallTrace) + room * sizeof(QVAPI_CallFrame));
  if (block == nullptr) MallocFailed(AG_MODULE, __LINE__);
  QVAPI_CallTrace* trace = static_cast<QVAPI_CallTrace*>(block);
  trace->env = env;
  trace->numFrames = 0;
  trace->frames = reinterpret_cast<QVAPI_CallFrame*>(trace + 1);
  return trace;
}

QVAPI_CallTrace* completeCallTrace(JNIEnv* env) {
  if (env == nullptr) env = nativeEnvironment();
  if (env == nullptr) return newTrace(nullptr, 0);
  jint capacity = 1000;
  QVAPI_CallFrame* frames = nullptr;
  jint n = 0;
  for (;;) {
    frames = static_cast<QVAPI_CallFrame*>(realloc(frames, sizeof(QVAPI_CallFrame) * capacity));
    if (frames == nullptr) MallocFailed(AG_MODULE, __LINE__);
    n = fetchTrace(env, capacity, frames);
    if (n < capacity || capacity > (1 << 29)) break;
    capacity *= 2;
  }
  QVAPI_CallTrace* trace = newTrace(env, n);
  memcpy(trace->frames, frames, sizeof(QVAPI_CallFrame) * n);
  trace->numFrames = n;
  free(frames);
  return trace;
}

void monitorDump() { binding.jvmpi->RequestEvent(JVMPI_EVENT_MONITOR_DUMP, nullptr); }
void enableGC() { binding.jvmpi->EnableGC(); }
void disableGC() { binding.jvmpi->DisableGC(); }

QVAPI_ObjectId objectIdViaJvmpi(jobject reference) {
  if (reference == nullptr) return 0;
  binding.jvmpi->DisableGC();
  QVAPI_ObjectId id = binding.jvmpi->jobject2jobjectID(reference);
  binding.jvmpi->EnableGC();
  return id;
}

// A VM whose references point at handles whose first word is the object id.
QVAPI_ObjectId objectIdViaHandle(jobject reference) {
  if (reference == nullptr) return 0;
  const QVAPI_ObjectId* handle = *reinterpret_cast<QVAPI_ObjectId* const*>(reference);
  return handle != nullptr ? *handle : 0;
}

const char* instrumentationClassName() { return instrumentationClass(); }

}  // namespace

const char* instrumentationClass() {
  return binding.defer_instrumentation ? "com/wmq/qelvar/agentinfo/AgentInfo" : "java/lang/Object";
}

namespace {

// Threads that this service attached are detached when they end, so that short-lived threads
// leave no attached threads behind in the VM. After VM shut-down the VM is not called any more.
pthread_key_t attachedKey;
pthread_once_t attachedOnce = PTHREAD_ONCE_INIT;

void detachAtThreadEnd(void*) {
  UT_LOCK(UT_GLOBAL_LOCK);
  JavaVM* vm = binding.vm;
  UT_UNLOCK(UT_GLOBAL_LOCK);
  JNIEnv* env = nullptr;
  if (vm != nullptr && vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_2) == JNI_OK)
    vm->DetachCurrentThread();
}

void makeAttachedKey() { pthread_key_create(&attachedKey, detachAtThreadEnd); }

}  // namespace

JNIEnv* nativeEnvironment() {
  UT_LOCK(UT_GLOBAL_LOCK);
  JNIEnv* stashed = binding.stashed_env != nullptr && binding.stashed_thread == UT_CurrentThread()
                        ? binding.stashed_env
                        : nullptr;
  JavaVM* vm = binding.vm;
  UT_UNLOCK(UT_GLOBAL_LOCK);
  if (stashed != nullptr) return stashed;
  if (vm == nullptr) return nullptr;
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_2) == JNI_OK) return env;
  JavaVMAttachArgs args{JNI_VERSION_1_2, nullptr, nullptr};
  if (vm->AttachCurrentThread(reinterpret_cast<void**>(&env), &args) != JNI_OK) return nullptr;
  pthread_once(&attachedOnce, makeAttachedKey);
  pthread_setspecific(attachedKey, reinterpret_cast<void*>(1));
  return env;
}

QVAPI_Interface* createQVAPI_Interface() {
  table = QVAPI_Interface{};
  table.version = 1;
  table.vmKind = QVAPI_VM_JAVA2;
  table.freeMemory = freeMemory;
  table.totalMemory = totalMemory;
  table.runGC = runGC;
  table.exitVM = exitVM;
  table.suspendThread = suspendThread;
  table.resumeThread = resumeThread;
  table.createSystemThread = createSystemThread;
  table.currentThreadCpuTime = currentThreadCpuTime;
  table.heapDump = heapDump;
  table.callTrace = callTrace;
  table.completeCallTrace = completeCallTrace;
  table.monitorDump = monitorDump;
  table.enableGC = enableGC;
  table.disableGC = disableGC;
  table.nativeEnvironment = nativeEnvironment;
  table.objectIdFromReference = objectIdViaHandle;
  table.instrumentationClassName = instrumentationClassName;
  return &table;
}

void useJvmpiObjectIds() { table.objectIdFromReference = objectIdViaJvmpi; }

}  // namespace j2
}  // namespace agent
