// The services of the interface table.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "jp_internal.h"

namespace qvjvmpi {

namespace {

// These functions answer the consumer's direct requests, and fillServices puts them into its
// interface table. Most of them fetch the caller's JNIEnv first and turn its absence, a missing
// capability or a JVMTI error into an empty result or a failure code. A thread is named by its
// JNIEnv: the calling thread is asked about directly, another one is found in the thread registry
// through withThread. suspendThread and resumeThread share the map g.suspended, which keeps a
// global reference from one call to the other under g.suspendLock.
void lineCaps(jvmtiCapabilities& c) { c.can_get_line_numbers = 1; }
void cpuCaps(jvmtiCapabilities& c) { c.can_get_current_thread_cpu_time = 1; }
void suspendCaps(jvmtiCapabilities& c) { c.can_suspend = 1; }

// Carries the arguments and the outcome through withThread's untyped callback, which returns
// nothing itself.
struct TraceRequest {
  jint depth;
  std::vector<jvmtiFrameInfo>* frames;
  jint count;
  jvmtiError err;
};

// A null thread means the calling one. The vector must already hold at least depth entries, since
// JVMTI writes straight into it.
void stackOf(jthread thread, void* arg) {
  auto* r = static_cast<TraceRequest*>(arg);
  r->err = g.jvmti->GetStackTrace(thread, 0, r->depth, r->frames->data(), &r->count);
}

void JNICALL getCallTrace(JVMPI_CallTrace* trace, jint depth) {
  if (!trace) return;
  // Cleared first, so that each later early return leaves an empty trace.
  trace->num_frames = 0;
  if (depth <= 0 || !trace->frames || !trace->env_id) return;
  JNIEnv* self = currentEnv(true);
  if (!self || !needCapabilities(g.lineCaps, lineCaps)) return;
  // Kept per thread and only ever grown, so repeated traces need no new allocation. Entries past
  // r.count may be left over from an earlier trace.
  thread_local std::vector<jvmtiFrameInfo> frames;
  // A probe's native frame on top is the layer's, not the program's.
  jint asked = g.probeForm ? depth + 1 : depth;
  if (frames.size() < static_cast<size_t>(asked)) frames.resize(asked);
  TraceRequest r{asked, &frames, 0, JVMTI_ERROR_NONE};
  if (trace->env_id == self)
    stackOf(nullptr, &r);
  else if (!withThread(self, trace->env_id, stackOf, &r))
    return;
  if (r.err != JVMTI_ERROR_NONE) return;
  // With depth 4 and probes on, 5 frames are asked for. If all 5 come back and the top one is a
  // probe, skip is 1 and frames 1 to 4 are copied; with no probe on top, frames 0 to 3 are. The
  // count is tested first because frames[0] is stale when the stack is empty.
  jint skip = r.count > 0 && isProbeMethod(frames[0].method) ? 1 : 0;
  jint count = std::min(r.count - skip, depth);
  for (jint i = 0; i < count; i++) {
    trace->frames[i].method_id = frames[i + skip].method;
    trace->frames[i].lineno = lineOf(frames[i + skip].method, frames[i + skip].location);
  }
  trace->num_frames = count;
}

// Ends the process through Runtime.halt, which runs no shutdown hooks.
void JNICALL profilerExit(jint status) {
  JNIEnv* env = currentEnv(true);
  if (env) {
    Suppress quiet;
    jclass rt = env->FindClass("java/lang/Runtime");
    jmethodID get =
        rt ? env->GetStaticMethodID(rt, "getRuntime", "()Ljava/lang/Runtime;") : nullptr;
    jmethodID halt = rt ? env->GetMethodID(rt, "halt", "(I)V") : nullptr;
    jobject runtime = get ? env->CallStaticObjectMethod(rt, get) : nullptr;
    if (runtime && halt) env->CallVoidMethod(runtime, halt, status);
  }
  // Only reached when the VM could not be asked to halt.
  fflush(nullptr);
  // _exit leaves stdio buffers unwritten, hence the flush before it.
  _exit(status);
}

// Lives on the heap because the new thread may read it after createSystemThread has returned.
struct SystemThread {
  void (*f)(void*);
};

void JNICALL systemThreadMain(jvmtiEnv*, JNIEnv* env, void* arg) {
  SystemThread* st = static_cast<SystemThread*>(arg);
  void (*f)(void*) = st->f;
  // Freed before the call, as f may run for as long as the thread lives.
  delete st;
  f(env);
}

jint JNICALL createSystemThread(const char* name, jint priority, void (*f)(void*)) {
  if (!f || g.phase.load() != PHASE_LIVE || !g.threadClass || !g.threadInit) return JNI_ERR;
  JNIEnv* env = currentEnv(true);
  if (!env) return JNI_ERR;
  jstring jname;
  jobject thread;
  {
    Suppress quiet;
    jname = env->NewStringUTF(name ? name : "qelvar system thread");
    thread = jname ? env->NewObject(g.threadClass, g.threadInit, jname) : nullptr;
    // A failed string or constructor leaves an exception pending; it must not reach the caller,
    // who gets JNI_ERR instead.
    if (env->ExceptionCheck()) env->ExceptionClear();
  }
  if (!thread) return JNI_ERR;
  // Clamped to the JVMTI range of 1 to 10: 0 becomes 1 and 15 becomes 10.
  jint prio = priority < JVMTI_THREAD_MIN_PRIORITY   ? JVMTI_THREAD_MIN_PRIORITY
              : priority > JVMTI_THREAD_MAX_PRIORITY ? JVMTI_THREAD_MAX_PRIORITY
                                                     : priority;
  SystemThread* st = new SystemThread{f};
  jvmtiError err = g.jvmti->RunAgentThread(thread, systemThreadMain, st, prio);
  // The new thread owns the block only if it was started; otherwise systemThreadMain never runs to
  // free it.
  if (err != JVMTI_ERROR_NONE) delete st;
  env->DeleteLocalRef(thread);
  env->DeleteLocalRef(jname);
  return err == JVMTI_ERROR_NONE ? JNI_OK : JNI_ERR;
}

void JNICALL enableGC() {}
void JNICALL disableGC() {}

void JNICALL runGC() {
  if (currentEnv(true)) g.jvmti->ForceGarbageCollection();
}

jobjectID JNICALL jobject2jobjectID(jobject ref) {
  JNIEnv* env = ref ? currentEnv(true) : nullptr;
  return env ? objectId(env, ref) : 0;
}

// The id is itself the JVMTI tag, so the object is found by searching for that tag. The result is
// a local reference, which outlives the freed array; an unknown id gives null.
jobject JNICALL jobjectID2jobject(jobjectID id) {
  if (id == 0 || !currentEnv(true) || !enableTagging()) return nullptr;
  jlong tag = id;
  jint count = 0;
  jobject* objects = nullptr;
  if (g.jvmti->GetObjectsWithTags(1, &tag, &count, &objects, nullptr) != JVMTI_ERROR_NONE)
    return nullptr;
  jobject result = count > 0 ? objects[0] : nullptr;
  jvmtiFree(objects);
  return result;
}

jobjectID JNICALL getMethodClass(jmethodID method) {
  JNIEnv* env = method ? currentEnv(true) : nullptr;
  if (!env) return 0;
  jclass klass = nullptr;
  if (g.jvmti->GetMethodDeclaringClass(method, &klass) != JVMTI_ERROR_NONE) return 0;
  jobjectID id = classId(env, klass);
  env->DeleteLocalRef(klass);
  return id;
}

struct GlobalOf {
  JNIEnv* self;
  jthread ref;
};

// withThread keeps the record in use only during the callback, so a reference that must last
// longer is taken here.
void globalOf(jthread thread, void* arg) {
  auto* r = static_cast<GlobalOf*>(arg);
  r->ref = static_cast<jthread>(r->self->NewGlobalRef(thread));
}

// A global reference to the thread with this JNIEnv, null when the layer knows none.
jthread threadRef(JNIEnv* self, JNIEnv* target) {
  if (target != self) {
    GlobalOf r{self, nullptr};
    return withThread(self, target, globalOf, &r) ? r.ref : nullptr;
  }
  jthread current = nullptr;
  if (g.jvmti->GetCurrentThread(&current) != JVMTI_ERROR_NONE || !current) return nullptr;
  jthread ref = static_cast<jthread>(self->NewGlobalRef(current));
  self->DeleteLocalRef(current);
  return ref;
}

// The reference is stored before the suspension, so that a thread suspending itself can still be
// found by the one that resumes it.
jint JNICALL suspendThread(JNIEnv* target) {
  JNIEnv* self = currentEnv(true);
  if (!self || !target || !needCapabilities(g.suspendCaps, suspendCaps)) return JVMPI_FAIL;
  jthread ref = threadRef(self, target);
  if (!ref) return JVMPI_FAIL;
  {
    std::lock_guard<std::mutex> lock(g.suspendLock);
    if (!g.suspended.emplace(target, ref).second) ref = nullptr;  // suspended already
  }
  if (!ref) return JVMPI_FAIL;
  // Suspending the calling thread returns only once another thread has resumed it.
  if (g.jvmti->SuspendThread(ref) == JVMTI_ERROR_NONE) return JVMPI_SUCCESS;
  {
    std::lock_guard<std::mutex> lock(g.suspendLock);
    auto it = g.suspended.find(target);
    // Undoes this call's own entry only; a newer one for the same target stays.
    if (it != g.suspended.end() && it->second == ref) g.suspended.erase(it);
  }
  self->DeleteGlobalRef(ref);
  return JVMPI_FAIL;
}

jint JNICALL resumeThread(JNIEnv* target) {
  JNIEnv* self = currentEnv(true);
  if (!self || !target || !needCapabilities(g.suspendCaps, suspendCaps)) return JVMPI_FAIL;
  jthread ref = nullptr;
  {
    std::lock_guard<std::mutex> lock(g.suspendLock);
    auto it = g.suspended.find(target);
    if (it != g.suspended.end()) {
      ref = it->second;
      // Taken out under the lock, so two concurrent resumes cannot both use the stored reference.
      // The entry is gone even if ResumeThread then fails.
      g.suspended.erase(it);
    }
  }
  // A thread suspended by other means is resumed all the same.
  if (!ref) ref = threadRef(self, target);
  if (!ref) return JVMPI_FAIL;
  jvmtiError err = g.jvmti->ResumeThread(ref);
  self->DeleteGlobalRef(ref);
  return err == JVMTI_ERROR_NONE ? JVMPI_SUCCESS : JVMPI_FAIL;
}

jlong JNICALL currentThreadCpuTime() {
  jlong ns = 0;
  // A missing capability or a failed JVMTI call also falls through to the system clock below.
  if (currentEnv(false) && needCapabilities(g.cpuCaps, cpuCaps) &&
      g.jvmti->GetCurrentThreadCpuTime(&ns) == JVMTI_ERROR_NONE)
    return ns;
  // A thread outside the VM reads its own clock: nothing to attach for.
  timespec ts;
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  // Nanoseconds: 2 s and 500 ns give 2000000500. The cast comes first so that the product is
  // computed in 64 bits.
  return static_cast<jlong>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Looks at the calling thread's stack whatever JNIEnv is passed, and gives null when no frame lies
// below the native method.
jmethodID JNICALL getCallerMethod(JNIEnv*) {
  jmethodID method = nullptr;
  jlocation location;
  // Depth 0 is the native method itself.
  if (g.jvmti->GetFrameLocation(nullptr, 1, &method, &location) != JVMTI_ERROR_NONE)
    return nullptr;
  return method;
}

}  // namespace

// Sets just the entries named here and leaves the other fields of iface as they were.
void fillServices(JVMPI_Interface& iface) {
  iface.GetCallTrace = getCallTrace;
  iface.ProfilerExit = profilerExit;
  iface.CreateSystemThread = createSystemThread;
  iface.EnableGC = enableGC;
  iface.DisableGC = disableGC;
  iface.RunGC = runGC;
  iface.jobject2jobjectID = jobject2jobjectID;
  iface.jobjectID2jobject = jobjectID2jobject;
  iface.GetMethodClass = getMethodClass;
  iface.SuspendThread = suspendThread;
  iface.ResumeThread = resumeThread;
  iface.GetCurrentThreadCpuTime = currentThreadCpuTime;
  iface.GetCallerMethod = getCallerMethod;
}

}  // namespace qvjvmpi
