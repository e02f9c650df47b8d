// The JVMTI callbacks that become JVMPI events: classes, class bytes, methods, objects and
// monitors.
#include <time.h>

#include "jp_internal.h"

namespace qvjvmpi {

namespace {

#define JP_LIKELY(x) __builtin_expect(!!(x), 1)
#define JP_UNLIKELY(x) __builtin_expect(!!(x), 0)

jlong nowMillis() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<jlong>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void* JNICALL classAllocator(unsigned int size) {
  unsigned char* p = nullptr;
  if (g.jvmti->Allocate(size, &p) != JVMTI_ERROR_NONE) return nullptr;
  return p;
}

void JNICALL onClassPrepare(jvmtiEnv*, JNIEnv* env, jthread thread, jclass klass) {
  if (!on(JVMPI_EVENT_CLASS_LOAD)) return;
  ensureThread(env, thread);
  classLoaded(env, klass);
}

void JNICALL onClassFileLoadHook(jvmtiEnv*, JNIEnv* env, jclass redefined, jobject loader,
                                 const char*, jobject, jint length, const unsigned char* data,
                                 jint* newLength, unsigned char** newData) {
  // Redefinitions and retransformations by others are not class loads.
  if (redefined || !on(JVMPI_EVENT_CLASS_LOAD_HOOK) || !env) return;
  ensureThread(env, nullptr);
  JVMPI_Event ev{};
  ev.event_type = JVMPI_EVENT_CLASS_LOAD_HOOK;
  ev.env_id = eventEnv(env);
  ev.u.class_load_hook.class_data = data;
  ev.u.class_load_hook.class_data_len = length;
  ev.u.class_load_hook.new_class_data = const_cast<unsigned char*>(data);
  ev.u.class_load_hook.new_class_data_len = length;
  ev.u.class_load_hook.malloc_f = classAllocator;
  ev.u.class_load_hook.loader_id = loader ? objectId(env, loader) : 0;
  deliver(&ev);
  unsigned char* replaced = ev.u.class_load_hook.new_class_data;
  if (replaced && replaced != data && ev.u.class_load_hook.new_class_data_len > 0) {
    *newData = replaced;
    *newLength = ev.u.class_load_hook.new_class_data_len;
  }
}

// Events of a thread: none from the layer's own threads or while the layer runs Java code.
inline bool programThread(JNIEnv* env, jthread thread) {
  ThreadLocal& t = tls;
  if (JP_UNLIKELY(t.suppress)) return false;
  if (JP_UNLIKELY(!t.rec) && !ensureThread(env, thread)) return false;
  return !t.rec->own;
}

// Method events: the hottest path of the layer. Exits whose entry was not seen (frames that
// were running before the events were on) are dropped, so entries and exits always pair.
ThreadLocal* methodThreadSlow(JNIEnv* env, jthread thread, uint32_t epoch) {
  if (!programThread(env, thread)) return nullptr;
  ThreadLocal* t = &tls;
  if (t->epoch != epoch) {
    t->epoch = epoch;
    t->depth = 0;
  }
  t->ready = epoch;
  return t;
}

inline ThreadLocal* methodThread(JNIEnv* env, jthread thread) {
  ThreadLocal* t = &tls;
  // Keeps the compiler from looking the address up again for every use.
  __asm__("" : "+r"(t));
  uint32_t epoch = g.methodEpoch.load(std::memory_order_relaxed);
  if (JP_LIKELY(t->ready == epoch)) return t;
  return methodThreadSlow(env, thread, epoch);
}

// depth: the probed method's frame (1 when the probe's own native frame is on top).
void entry2(JNIEnv* env, jmethodID method, jint depth) {
  jobjectID receiver = 0;
  jint mods = 0;
  g.jvmti->GetMethodModifiers(method, &mods);
  if (!(mods & (0x0008 | 0x0100))) {  // neither static nor native
    jobject self = nullptr;
    if (g.jvmti->GetLocalInstance(nullptr, depth, &self) == JVMTI_ERROR_NONE && self) {
      receiver = objectId(env, self);
      env->DeleteLocalRef(self);
    }
  }
  JVMPI_Event ev{};
  ev.event_type = JVMPI_EVENT_METHOD_ENTRY2;
  ev.env_id = eventEnv(env);
  ev.u.method_entry2.method_id = method;
  ev.u.method_entry2.obj_id = receiver;
  deliver(&ev);
}

void JNICALL onMethodEntry(jvmtiEnv*, JNIEnv* env, jthread thread, jmethodID method) {
  ThreadLocal* t = methodThread(env, thread);
  if (JP_UNLIKELY(!t)) return;
  t->depth++;
  if (JP_LIKELY(on(JVMPI_EVENT_METHOD_ENTRY))) {
    JVMPI_Event ev;
    ev.event_type = JVMPI_EVENT_METHOD_ENTRY;
    ev.env_id = eventEnv(t, env);
    ev.u.method.method_id = method;
    deliver(&ev);
  }
  if (JP_UNLIKELY(on(JVMPI_EVENT_METHOD_ENTRY2))) entry2(env, method, 0);
}

void JNICALL onMethodExit(jvmtiEnv*, JNIEnv* env, jthread thread, jmethodID method, jboolean,
                          jvalue) {
  ThreadLocal* t = methodThread(env, thread);
  if (JP_UNLIKELY(!t || t->depth == 0)) return;
  t->depth--;
  if (JP_LIKELY(on(JVMPI_EVENT_METHOD_EXIT))) {
    JVMPI_Event ev;
    ev.event_type = JVMPI_EVENT_METHOD_EXIT;
    ev.env_id = eventEnv(t, env);
    ev.u.method.method_id = method;
    deliver(&ev);
  }
}

// ---- the probe form ----

bool growKeys(ThreadLocal* t) {
  uint32_t capacity = t->capacity ? t->capacity * 2 : 256;
  void* p = realloc(t->keys, sizeof(uint32_t) * capacity);
  if (!p) return false;
  t->keys = static_cast<uint32_t*>(p);
  t->capacity = capacity;
  return true;
}

void deliverExit(JNIEnv* env, ThreadLocal* t, uint32_t key) {
  if (!on(JVMPI_EVENT_METHOD_EXIT)) return;
  JVMPI_Event ev;
  ev.event_type = JVMPI_EVENT_METHOD_EXIT;
  ev.env_id = eventEnv(t, env);
  ev.u.method.method_id = probeMethod(key);
  t->inProbe = true;
  deliver(&ev);
  t->inProbe = false;
  if (env->ExceptionCheck()) env->ExceptionClear();
}

void JNICALL probeEntry(JNIEnv* env, jclass, jint key) {
  if (!g.probesLive.load(std::memory_order_relaxed)) return;
  ThreadLocal* t = methodThread(env, nullptr);
  if (JP_UNLIKELY(!t || t->inProbe)) return;
  uint32_t k = static_cast<uint32_t>(key);
  jmethodID method = probeMethod(k);
  if (JP_UNLIKELY(!method)) {
    t->inProbe = true;
    method = resolveProbe(k);
    t->inProbe = false;
    if (!method) return;
  }
  if (JP_UNLIKELY(t->depth == t->capacity) && !growKeys(t)) return;
  t->keys[t->depth++] = k;
  t->inProbe = true;
  if (JP_LIKELY(on(JVMPI_EVENT_METHOD_ENTRY))) {
    JVMPI_Event ev;
    ev.event_type = JVMPI_EVENT_METHOD_ENTRY;
    ev.env_id = eventEnv(t, env);
    ev.u.method.method_id = method;
    deliver(&ev);
  }
  if (JP_UNLIKELY(on(JVMPI_EVENT_METHOD_ENTRY2))) entry2(env, method, 1);
  t->inProbe = false;
}

// An exit whose key is not the innermost entry's: the frames above it left without their exit
// (an exit call that itself failed, as on a stack overflow) and are closed now; a key not entered
// on this thread (its activation began before probes or events) is dropped.
bool closeLostFrames(JNIEnv* env, ThreadLocal* t, uint32_t key) {
  uint32_t d = t->depth;
  while (d > 0 && t->keys[d - 1] != key) d--;
  if (d == 0) return false;
  while (t->depth > d) deliverExit(env, t, t->keys[--t->depth]);
  return true;
}

void JNICALL probeExit(JNIEnv* env, jclass, jint key) {
  if (!g.probesLive.load(std::memory_order_relaxed)) return;
  ThreadLocal* t = methodThread(env, nullptr);
  if (JP_UNLIKELY(!t || t->inProbe || t->depth == 0)) return;
  uint32_t k = static_cast<uint32_t>(key);
  if (JP_UNLIKELY(t->keys[t->depth - 1] != k) && !closeLostFrames(env, t, k)) return;
  t->depth--;
  if (JP_LIKELY(on(JVMPI_EVENT_METHOD_EXIT))) {
    JVMPI_Event ev;
    ev.event_type = JVMPI_EVENT_METHOD_EXIT;
    ev.env_id = eventEnv(t, env);
    ev.u.method.method_id = probeMethod(k);
    t->inProbe = true;
    deliver(&ev);
    t->inProbe = false;
  }
}

void allocated(JNIEnv* env, jthread thread, jobject object, jclass klass, jlong size) {
  if (!on(JVMPI_EVENT_OBJECT_ALLOC) || !programThread(env, thread)) return;
  // An object both sampled and reported by the VM gets one event.
  jlong tag = 0;
  if (g.jvmti->GetTag(object, &tag) != JVMTI_ERROR_NONE || tag != 0) return;
  jobjectID cls = classId(env, klass);
  ClassInfo* info = classInfo(env, klass, cls);
  jint kind = info ? info->kind : JVMPI_NORMAL_OBJECT;
  // A new class object gets its id the way every class does.
  jobjectID id = info && info->mirrors ? objectId(env, object) : newObjectId(env, object);
  if (id == 0) return;
  JVMPI_Event ev{};
  ev.event_type = JVMPI_EVENT_OBJECT_ALLOC;
  ev.env_id = eventEnv(env);
  ev.u.obj_alloc.arena_id = 0;
  ev.u.obj_alloc.class_id = kind == JVMPI_NORMAL_OBJECT ? cls
                            : kind == JVMPI_CLASS       ? (info ? info->element : 0)
                                                        : 0;
  ev.u.obj_alloc.is_array = kind;
  ev.u.obj_alloc.size = size;
  ev.u.obj_alloc.obj_id = id;
  deliver(&ev);
}

void JNICALL onSampledObjectAlloc(jvmtiEnv*, JNIEnv* env, jthread thread, jobject object,
                                  jclass klass, jlong size) {
  allocated(env, thread, object, klass, size);
}

void JNICALL onVMObjectAlloc(jvmtiEnv*, JNIEnv* env, jthread thread, jobject object,
                             jclass klass, jlong size) {
  allocated(env, thread, object, klass, size);
}

// Runs on a thread of the VM where JNI is not allowed; the id goes back to the pool after the
// consumer has seen the free, so it cannot meet the id's next object first.
void JNICALL onObjectFree(jvmtiEnv*, jlong tag) {
  if (on(JVMPI_EVENT_OBJECT_FREE)) {
    JVMPI_Event ev{};
    ev.event_type = JVMPI_EVENT_OBJECT_FREE;
    ev.env_id = nullptr;
    ev.u.obj_free.obj_id = static_cast<jobjectID>(tag);
    deliver(&ev);
  }
  releaseId(tag);
}

void monitorEvent(jint type, JNIEnv* env, jthread thread, jobject object) {
  if (!on(type) || !programThread(env, thread)) return;
  JVMPI_Event ev{};
  ev.event_type = type;
  ev.env_id = eventEnv(env);
  ev.u.monitor.object = objectId(env, object);
  deliver(&ev);
}

void JNICALL onMonitorContendedEnter(jvmtiEnv*, JNIEnv* env, jthread thread, jobject object) {
  monitorEvent(JVMPI_EVENT_MONITOR_CONTENDED_ENTER, env, thread, object);
}

void JNICALL onMonitorContendedEntered(jvmtiEnv*, JNIEnv* env, jthread thread, jobject object) {
  monitorEvent(JVMPI_EVENT_MONITOR_CONTENDED_ENTERED, env, thread, object);
}

void JNICALL onMonitorWait(jvmtiEnv*, JNIEnv* env, jthread thread, jobject object,
                           jlong timeout) {
  tls.waitStart = nowMillis();
  if (!on(JVMPI_EVENT_MONITOR_WAIT) || !programThread(env, thread)) return;
  JVMPI_Event ev{};
  ev.event_type = JVMPI_EVENT_MONITOR_WAIT;
  ev.env_id = eventEnv(env);
  ev.u.monitor_wait.object = objectId(env, object);
  ev.u.monitor_wait.timeout = timeout;
  deliver(&ev);
}

void JNICALL onMonitorWaited(jvmtiEnv*, JNIEnv* env, jthread thread, jobject object,
                             jboolean) {
  if (!on(JVMPI_EVENT_MONITOR_WAITED) || !programThread(env, thread)) return;
  jlong waited = tls.waitStart ? nowMillis() - tls.waitStart : 0;
  tls.waitStart = 0;
  JVMPI_Event ev{};
  ev.event_type = JVMPI_EVENT_MONITOR_WAITED;
  ev.env_id = eventEnv(env);
  ev.u.monitor_wait.object = objectId(env, object);
  ev.u.monitor_wait.timeout = waited;
  deliver(&ev);
}

}  // namespace

// JDK 17 keeps a thread's first sampling distance from before the interval was set to 0: one
// large allocation, not reported, makes the calling thread sample every allocation from now on.
void primeSampler(JNIEnv* env) {
  Suppress quiet;
  jbyteArray a = env->NewByteArray(1 << 20);
  if (a) env->DeleteLocalRef(a);
  if (env->ExceptionCheck()) env->ExceptionClear();
}

const JNINativeMethod probeNativeMethods[2] = {
    {const_cast<char*>("entry"), const_cast<char*>("(I)V"), reinterpret_cast<void*>(probeEntry)},
    {const_cast<char*>("exit"), const_cast<char*>("(I)V"), reinterpret_cast<void*>(probeExit)}};

void flushProbeFrames(JNIEnv* env) {
  ThreadLocal* t = &tls;
  if (!g.probeForm || !t->rec || t->epoch != g.methodEpoch.load() || t->inProbe) return;
  while (t->depth > 0) deliverExit(env, t, t->keys[--t->depth]);
}

void setCallbacks(jvmtiEventCallbacks& cb) {
  cb.ClassPrepare = onClassPrepare;
  cb.ClassFileLoadHook = onClassFileLoadHook;
  cb.MethodEntry = onMethodEntry;
  cb.MethodExit = onMethodExit;
  cb.SampledObjectAlloc = onSampledObjectAlloc;
  cb.VMObjectAlloc = onVMObjectAlloc;
  cb.ObjectFree = onObjectFree;
  cb.MonitorContendedEnter = onMonitorContendedEnter;
  cb.MonitorContendedEntered = onMonitorContendedEntered;
  cb.MonitorWait = onMonitorWait;
  cb.MonitorWaited = onMonitorWaited;
}

}  // namespace qvjvmpi
