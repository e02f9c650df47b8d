// The event entry: every JVMPI event becomes the agent's event with its thread, class and method
// records. Threads, objects, monitors, garbage collection, VM initialisation and shut-down.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ag_hash.h"
#include "qv12_binding.h"

namespace agent {
namespace j2 {

namespace {

inline AG_VmId key(const void* p) { return static_cast<AG_VmId>(reinterpret_cast<uintptr_t>(p)); }
inline AG_VmId key(jmethodID m) { return key(static_cast<const void*>(m)); }

int deliver(QVAPI_Event& e, ThreadRecord* r, bool counted) {
  e.thread = &r->pub;
  return dispatchEvent(&e, counted);
}

void announce(ThreadRecord* r, QVAPI_Thread* thread) {
  r->pub.announced = 1;
  QVAPI_Event e;
  e.type = QVAPI_EVENT_NEW_THREAD;
  e.u.thread.thread = thread;
  deliver(e, r, true);
}

// A thread whose start another thread reported is announced on its own first event.
void announceDeferred(ThreadRecord* r, JNIEnv* env) {
  if (env == nullptr || binding.thread_defer_count.load(std::memory_order_acquire) == 0) return;
  UT_LOCK(UT_GLOBAL_LOCK);
  AG_HashedThread* t = nullptr;
  if (binding.thread_defer_count.load() != 0) {
    t = AG_GetHashedThread(key(env));
    if (t != nullptr && t->qvapi.started) t = nullptr;
  }
  if (t != nullptr) {
    binding.thread_defer_count.fetch_sub(1);
    UT_ThreadId self = UT_CurrentThread();
    t->qvapi.threadId = self;
    t->qvapi.nativeHandle = self;
    t->qvapi.started = 1;
  }
  UT_UNLOCK(UT_GLOBAL_LOCK);
  if (t != nullptr) announce(r, &t->qvapi);
}

char* copyText(const char* text) {
  char* copy = strdup(text != nullptr ? text : "");
  if (copy == nullptr) MallocFailed(AG_MODULE, __LINE__);
  return copy;
}

void threadStart(ThreadRecord* r, JVMPI_Event* ev) {
  const auto& s = ev->u.thread_start;
  if (s.thread_env_id == nullptr) return;
  UT_LOCK(UT_GLOBAL_LOCK);
  if (AG_GetHashedThread(key(s.thread_env_id)) != nullptr) {
    UT_UNLOCK(UT_GLOBAL_LOCK);
    return;
  }
  AG_HashedThread* t = new AG_HashedThread(key(s.thread_env_id));
  t->qvapi.name = copyText(s.thread_name);
  t->qvapi.groupName = copyText(s.group_name);
  t->qvapi.parentName = copyText(s.parent_name);
  t->qvapi.threadObject = s.thread_id;
  bool self = s.thread_env_id == ev->env_id;
  if (self) {
    UT_ThreadId id = UT_CurrentThread();
    t->qvapi.threadId = id;
    t->qvapi.nativeHandle = id;
    t->qvapi.started = 1;
  } else {
    binding.thread_defer_count.fetch_add(1);
  }
  AG_AddHashedThread(t);
  UT_UNLOCK(UT_GLOBAL_LOCK);
  if (self) announce(r, &t->qvapi);
}

void threadEnd(ThreadRecord* r, JVMPI_Event* ev) {
  if (ev->env_id == nullptr) return;
  UT_LOCK(UT_GLOBAL_LOCK);
  AG_HashedThread* t = AG_RemoveHashedThread(key(ev->env_id));
  // A record that never saw its thread leaves the deferred count with it.
  if (t != nullptr && !t->qvapi.started) binding.thread_defer_count.fetch_sub(1);
  UT_UNLOCK(UT_GLOBAL_LOCK);
  if (t == nullptr) return;
  // The system thread may run another Java thread later (a detached thread attaching again).
  r->pub.announced = 0;
  QVAPI_Event e;
  e.type = QVAPI_EVENT_THREAD_DEAD;
  e.u.thread.thread = &t->qvapi;
  deliver(e, r, true);
}

void methodEntry(ThreadRecord* r, JVMPI_Event* ev) {
  AG_VmId id = key(ev->u.method.method_id);
  if (!binding.recordingCCTInfo.load(std::memory_order_relaxed) ||
      id == binding.lineExecuteId.load(std::memory_order_relaxed))
    return;
  AG_HashedMethod* m = AG_GetHashedMethod(id);
  if (m == nullptr) return;
  int32_t flags = m->qvapi.clientFlags;
  if (flags & QVAPI_METHOD_NEVER_REPORT) return;
  if ((flags & QVAPI_METHOD_FILTERED) && r->pub.filterDepth != 0) {
    r->pub.filterDepth++;
    return;
  }
  methodEntered(r, &m->qvapi);
}

void methodEntry2(ThreadRecord* r, JVMPI_Event* ev) {
  AG_HashedMethod* m = AG_GetHashedMethod(key(ev->u.method_entry2.method_id));
  if (m == nullptr) return;
  m->qvapi.receiver = ev->u.method_entry2.obj_id;
  QVAPI_Event e;
  e.type = QVAPI_EVENT_METHODENTERED;
  e.u.methodEntered.method = &m->qvapi;
  deliver(e, r, true);
}

void methodExit(ThreadRecord* r, JVMPI_Event* ev) {
  AG_VmId id = key(ev->u.method.method_id);
  if (!binding.recordingCCTInfo.load(std::memory_order_relaxed) ||
      id == binding.lineExecuteId.load(std::memory_order_relaxed))
    return;
  if (r->pub.filterDepth >= 2) {
    r->pub.filterDepth--;
    return;
  }
  AG_HashedMethod* m = AG_GetHashedMethod(id);
  if (m == nullptr || (m->qvapi.clientFlags & QVAPI_METHOD_NEVER_REPORT)) return;
  methodExitedToLastClient(r);
}

void objectAlloc(ThreadRecord* r, JVMPI_Event* ev) {
  const auto& a = ev->u.obj_alloc;
  QVAPI_ObjectAlloc alloc{};
  alloc.env = ev->env_id;
  alloc.objectId = a.obj_id;
  alloc.arrayKind = a.is_array;
  alloc.size = a.size;
  if (a.class_id != 0 && (a.is_array == JVMPI_NORMAL_OBJECT || a.is_array == JVMPI_CLASS) &&
      (AG_GetInstrumentation() & (INSTR_HEAPDUMP | INSTR_THREADS)) != 0) {
    UT_LOCK(UT_GLOBAL_LOCK);
    AG_HashedClass* c = AG_GetHashedClass(a.class_id);
    UT_UNLOCK(UT_GLOBAL_LOCK);
    alloc.objectClass = c != nullptr ? &c->qvapi : nullptr;
  }
  QVAPI_Event e;
  e.type = QVAPI_EVENT_OBJECT_ALLOC;
  e.u.objectAlloc.alloc = &alloc;
  deliver(e, r, true);
}

void objectFree(ThreadRecord* r, JVMPI_Event* ev) {
  QVAPI_ObjectId id = ev->u.obj_free.obj_id;
  QVAPI_Event e;
  e.type = QVAPI_EVENT_OBJECT_FREE;
  e.u.objectFree.objectId = &id;
  deliver(e, r, false);
}

void objectMove(ThreadRecord* r, JVMPI_Event* ev) {
  const auto& m = ev->u.obj_move;
  if (m.obj_id == m.new_obj_id) return;
  UT_LOCK(UT_GLOBAL_LOCK);
  AG_MoveObject(m.obj_id, m.arena_id, m.new_obj_id, m.new_arena_id);
  UT_UNLOCK(UT_GLOBAL_LOCK);
  QVAPI_ObjectMove move{m.arena_id, m.obj_id, m.new_arena_id, m.new_obj_id};
  QVAPI_Event e;
  e.type = QVAPI_EVENT_OBJECT_MOVE;
  e.u.objectMove.move = &move;
  deliver(e, r, false);
}

void monitor(ThreadRecord* r, JVMPI_Event* ev, int type) {
  QVAPI_Event e;
  e.type = type;
  e.u.monitor.monitor = reinterpret_cast<void*>(static_cast<uintptr_t>(ev->u.monitor.object));
  deliver(e, r, true);
}

void monitorWait(ThreadRecord* r, JVMPI_Event* ev, int type) {
  QVAPI_Event e;
  e.type = type;
  e.u.monitorWait.monitor = reinterpret_cast<void*>(static_cast<uintptr_t>(ev->u.monitor_wait.object));
  e.u.monitorWait.time = ev->u.monitor_wait.timeout;
  deliver(e, r, true);
}

// The collection bracket: the collecting thread counts as active and holds the global lock from
// GC_START to GC_FINISH.
std::atomic<bool> gc_open{false};

void gcStart(ThreadRecord* r) {
  openSection(r);
  UT_LOCK(UT_GLOBAL_LOCK);
  gc_open.store(true);
  QVAPI_Event e;
  e.type = QVAPI_EVENT_GC_START;
  deliver(e, r, false);
}

void gcFinish(ThreadRecord* r) {
  QVAPI_Event e;
  e.type = QVAPI_EVENT_GC_FINISH;
  deliver(e, r, false);
  if (gc_open.exchange(false)) {
    UT_UNLOCK(UT_GLOBAL_LOCK);
    closeSection(r);
  }
}

[[noreturn]] void unsupported(const char* message) {
  fputs(message, stderr);
  fflush(stderr);
  if (binding.jvmpi != nullptr && binding.jvmpi->ProfilerExit != nullptr) binding.jvmpi->ProfilerExit(1);
  exit(1);
}

bool clearException(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

// The nine natives on the instrumentation class, its `profile` set, then KBIX_REGISTER.
// The agent's Java classes come from qvagent.jar beside this library; when the instrumentation
// class is missing, say where the jar was looked for (nothing when the jar is there).
void explainMissingJar() {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(&explainMissingJar), &info) || !info.dli_fname) return;
  std::string lib = info.dli_fname;
  size_t slash = lib.rfind('/');
  std::string jar = (slash == std::string::npos ? std::string(".") : lib.substr(0, slash)) + "/qvagent.jar";
  if (access(jar.c_str(), R_OK) == 0) return;
  fprintf(stderr, "qvagent.jar was not found beside the agent library (looked for %s)\n", jar.c_str());
}

void registerNatives(ThreadRecord* r, JNIEnv* env) {
  // Without a client nothing is instrumented and nobody listens: the program runs unmeasured, as
  // start-up promised when the client was missing, and the class is not even looked up.
  if (numclients.load(std::memory_order_acquire) == 0) return;
  jclass cls = env->FindClass(instrumentationClass());
  if (cls == nullptr || clearException(env)) {
    explainMissingJar();
    unsupported("Unable to get class to instrument for Qelvar; VM may be unsupported\n");
  }
  if ((AG_GetInstrumentation() & (INSTR_PERFORMANCE | INSTR_COVERAGE)) != 0) {
    if (const char* failure = bindAgentInfo(env, cls)) unsupported(failure);
  }
  QVAPI_Event e;
  e.type = QVAPI_EVENT_KBIX_REGISTER;
  e.u.kbixRegister.env = env;
  e.u.kbixRegister.cls = cls;
  deliver(e, r, true);
  env->DeleteLocalRef(cls);
}

void initDone(ThreadRecord* r, JVMPI_Event* ev) {
  binding.vmInitialized.store(true);
  registerNatives(r, ev->env_id);
  UT_LOCK(UT_GLOBAL_LOCK);
  binding.stashed_env = ev->env_id;
  binding.stashed_thread = UT_CurrentThread();
  UT_UNLOCK(UT_GLOBAL_LOCK);
  QVAPI_Event e;
  e.type = QVAPI_EVENT_VM_INITIALIZED;
  e.u.vmInitialized.env = ev->env_id;
  deliver(e, r, true);
  UT_LOCK(UT_GLOBAL_LOCK);
  binding.stashed_env = nullptr;
  binding.stashed_thread = 0;
  UT_UNLOCK(UT_GLOBAL_LOCK);
  binding.recordingCCTInfo.store(true);
}

void shutDown(ThreadRecord* r) {
  QVAPI_Event e;
  e.type = QVAPI_EVENT_PROGRAMEXITED;
  deliver(e, r, true);
  UT_LOCK(UT_GLOBAL_LOCK);
  binding.vm = nullptr;
  UT_UNLOCK(UT_GLOBAL_LOCK);
}

// The replies to heap and monitor dump requests, delivered on the requesting thread.
void heapDump(ThreadRecord* r, JVMPI_Event* ev) {
  if (AG_GetQelvarFunction() == QVAPI_FUNCTION_NONE) return;
  const auto& d = ev->u.heap_dump;
  QVAPI_Heap heap{reinterpret_cast<const unsigned char*>(d.begin),
                  reinterpret_cast<const unsigned char*>(d.end), d.num_traces, d.traces};
  // A copy: a later request may replace the name while this reply is delivered.
  UT_LOCK(UT_GLOBAL_LOCK);
  char* name = binding.last_heap_name != nullptr ? strdup(binding.last_heap_name) : nullptr;
  UT_UNLOCK(UT_GLOBAL_LOCK);
  QVAPI_Event e;
  e.type = QVAPI_EVENT_HEAP_DUMP;
  e.u.heapDump.heap = &heap;
  e.u.heapDump.name = name;
  deliver(e, r, true);
  free(name);
}

void monitorDump(ThreadRecord* r, JVMPI_Event* ev) {
  if (AG_GetQelvarFunction() == QVAPI_FUNCTION_NONE) return;
  QVAPI_Event e;
  e.type = QVAPI_EVENT_MONITOR_DUMP;
  e.u.monitorDump.begin = reinterpret_cast<const unsigned char*>(ev->u.monitor_dump.begin);
  e.u.monitorDump.end = reinterpret_cast<const unsigned char*>(ev->u.monitor_dump.end);
  deliver(e, r, true);
}

void arenaDelete() {
  if (binding.arena_deletes.fetch_add(1) >= 1) {
    fputs("** WARNING ** Qelvar object tracking problem\n", stderr);
    fflush(stderr);
  }
}

}  // namespace

void notifyEvent(JVMPI_Event* ev) {
  if (ev == nullptr) return;
  ThreadRecord* r = currentRecord();
  if (AG_UNLIKELY(!r->pub.announced)) announceDeferred(r, ev->env_id);
  switch (ev->event_type) {
    case JVMPI_EVENT_METHOD_ENTRY: methodEntry(r, ev); break;
    case JVMPI_EVENT_METHOD_EXIT: methodExit(r, ev); break;
    case JVMPI_EVENT_METHOD_ENTRY2: methodEntry2(r, ev); break;
    case JVMPI_EVENT_OBJECT_ALLOC: objectAlloc(r, ev); break;
    case JVMPI_EVENT_OBJECT_FREE: objectFree(r, ev); break;
    case JVMPI_EVENT_OBJECT_MOVE: objectMove(r, ev); break;
    case JVMPI_EVENT_THREAD_START: threadStart(r, ev); break;
    case JVMPI_EVENT_THREAD_END: threadEnd(r, ev); break;
    case JVMPI_EVENT_CLASS_LOAD_HOOK: classLoadHook(ev); break;
    case JVMPI_EVENT_CLASS_LOAD: classLoad(ev); break;
    case JVMPI_EVENT_JVM_INIT_DONE: initDone(r, ev); break;
    case JVMPI_EVENT_JVM_SHUT_DOWN: shutDown(r); break;
    case JVMPI_EVENT_ARENA_DELETE: arenaDelete(); break;
    case JVMPI_EVENT_MONITOR_CONTENDED_ENTER: monitor(r, ev, QVAPI_EVENT_MONITOR_ENTER); break;
    case JVMPI_EVENT_MONITOR_CONTENDED_ENTERED: monitor(r, ev, QVAPI_EVENT_MONITOR_ENTERED); break;
    case JVMPI_EVENT_MONITOR_WAIT: monitorWait(r, ev, QVAPI_EVENT_MONITOR_WAIT); break;
    case JVMPI_EVENT_MONITOR_WAITED: monitorWait(r, ev, QVAPI_EVENT_MONITOR_WAITED); break;
    case JVMPI_EVENT_GC_START: gcStart(r); break;
    case JVMPI_EVENT_GC_FINISH: gcFinish(r); break;
    case JVMPI_EVENT_HEAP_DUMP | JVMPI_REQUESTED_EVENT: heapDump(r, ev); break;
    case JVMPI_EVENT_MONITOR_DUMP | JVMPI_REQUESTED_EVENT: monitorDump(r, ev); break;
    default: break;
  }
}

}  // namespace j2
}  // namespace agent
