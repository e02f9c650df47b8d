// The entry points of the Java 1.1 VM: start-up, class bytes, class records from the VM's own
// class structures, threads, the collection bracket, objects, monitors, VM initialisation with
// the natives on java/lang/Object, and program exit.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ag_hash.h"
#include "qv11_binding.h"

namespace agent {
namespace j11 {

// Turns the VM's hook calls into agent events. A typical entry point tests the instrumentation
// bits, looks up or builds a record under the global lock, releases the lock and then delivers the
// event. AG11_Initialize has to come first, because it sets the service record that the
// environment look-ups read. Class, method and thread records are keyed by VM addresses, so a
// later hook must pass the same pointer to find them. The collection bracket breaks the pattern:
// its start hook returns with the global lock held, and its finish hook releases it.
VM11_ServiceRecord* jdk11_interface = nullptr;
std::atomic<bool> jdk11{false};

namespace {

// The first thread without a name is the main thread (guarded by the global lock).
bool main_found = false;

// Table key of a VM structure: its address as a number. A thread started without an execution
// environment is keyed from a null pointer.
inline AG_VmId key(const void* p) { return static_cast<AG_VmId>(reinterpret_cast<uintptr_t>(p)); }

// Stamps the event with the calling thread's record, so callers fill in only the type and the
// payload. Collection events and object frees pass counted as false, the other events here as
// true.
int deliver(QVAPI_Event& e, bool counted) {
  e.thread = &currentRecord()->pub;
  return dispatchEvent(&e, counted);
}

int bits() { return AG_GetInstrumentation(); }

// Gives a record its own copy, so literals and a caller's stack buffer can both be passed in.
char* copyText(const char* text) {
  char* copy = strdup(text);
  if (copy == nullptr) MallocFailed(AG_MODULE, __LINE__);
  return copy;
}

// ---------------------------------------------------------------------------------------------
// The collection bracket: the collecting thread holds the global lock from GC_START to GC_FINISH.
// Program exit must not wait for a finish that never comes.
struct Bracket {
  // Guards owner and depth only. It is separate from the global lock, so an exiting thread can
  // read the bracket while the collector still holds that one.
  std::mutex lock;
  std::condition_variable closed;
  UT_ThreadId owner = 0;
  int depth = 0;  // starts on the owner not yet finished
} gc;

constexpr auto kExitWaitForCollection = std::chrono::seconds(2);

// Undoes one AG11_GCStart. The event goes out before the unlock, so clients handle it with the
// global lock still held.
void finishCollection() {
  QVAPI_Event e;
  e.type = QVAPI_EVENT_GC_FINISH;
  deliver(e, false);
  UT_UNLOCK(UT_GLOBAL_LOCK);
}

// At exit: a collection the exiting thread left open is finished here; one open on another thread
// is waited for a while, then left to its thread.
void closeCollectionForExit() {
  UT_ThreadId self = UT_CurrentThread();
  std::unique_lock<std::mutex> hold(gc.lock);
  if (gc.depth > 0 && gc.owner == self) {
    // The depth is copied and cleared under gc.lock, which is then dropped because clients run
    // during delivery and may come back into these hooks. A depth of 2 gives two finish events and
    // two unlocks, one for each start.
    int open = gc.depth;
    gc.depth = 0;
    gc.owner = 0;
    hold.unlock();
    while (open-- > 0) finishCollection();
    gc.closed.notify_all();
    return;
  }
  // The wait gives up gc.lock while it sleeps, which lets the collecting thread lower the depth in
  // AG11_GCFinish. It returns false only when the depth is still above 0 after the time limit.
  if (gc.depth > 0 && !gc.closed.wait_for(hold, kExitWaitForCollection, [] { return gc.depth == 0; })) {
    fputs("Warning: garbage collection did not finish before the program exited\n", stderr);
    fflush(stderr);
  }
}

// ---------------------------------------------------------------------------------------------
// Threads.
void threadNames(AG_HashedThread* t, const VM11_Thread* thread, bool isMain) {
  QVAPI_Thread& q = t->qvapi;
  if (isMain) {
    q.name = copyText("Main");
    q.groupName = copyText("Whatever");
    q.parentName = copyText("Nada");
    return;
  }
  // Thread, object, group and parent may each be null; a missing link gives the fixed text for
  // that name and for those further up the chain.
  const VM11_ThreadObject* object = thread != nullptr ? thread->threadObject : nullptr;
  char text[80];
  if (object != nullptr && javaString(object->name, text)) {
    q.name = copyText(text);
  } else if (!main_found) {
    main_found = true;
    q.name = copyText("main");
  } else {
    q.name = copyText("Unknown Thread");
  }
  const VM11_ThreadGroup* group = object != nullptr ? object->group : nullptr;
  // The one buffer serves all three names, so each must be copied before the next javaString call
  // overwrites it.
  q.groupName = copyText(group != nullptr && javaString(group->name, text) ? text : "No group name");
  const VM11_ThreadGroup* parent = group != nullptr ? group->parent : nullptr;
  q.parentName = copyText(parent != nullptr && javaString(parent->name, text) ? text : "No parent name");
}

// ---------------------------------------------------------------------------------------------
// Classes.
QVAPI_Field* makeFields(const VM11_Class& c, bool statics, int32_t count) {
  // No matching fields means a null array, so readers have to go by the count kept beside it.
  if (count <= 0) return nullptr;
  QVAPI_Field* out = static_cast<QVAPI_Field*>(calloc(count, sizeof(QVAPI_Field)));
  if (out == nullptr) MallocFailed(AG_MODULE, __LINE__);
  int32_t n = 0;
  for (int i = 0; i < c.fieldCount && n < count; i++) {
    const VM11_Field& f = c.fields[i];
    // 0x0008 is the static flag of the class-file format; a field is skipped when its flag differs
    // from the kind asked for.
    if (((f.access & 0x0008) != 0) != statics) continue;
    out[n].name = f.name;
    out[n].signature = f.signature;
    out[n].type = static_cast<uint8_t>(AG_SignatureToType(f.signature != nullptr ? f.signature[0] : '\0'));
    out[n].access = f.access;
    out[n].vmField = static_cast<intptr_t>(reinterpret_cast<uintptr_t>(&f));
    n++;
  }
  return out;
}

void buildFields(QVAPI_Class& cls, const VM11_Class& c) {
  if (c.fields == nullptr) return;
  int32_t statics = 0, instances = 0;
  // The counts must come first because they size the two arrays: five fields, two of them static,
  // give arrays of 2 and 3.
  for (int i = 0; i < c.fieldCount; i++) ((c.fields[i].access & 0x0008) ? statics : instances)++;
  cls.numStaticFields = statics;
  cls.staticFields = makeFields(c, true, statics);
  cls.numInstanceFields = instances;
  cls.instanceFields = makeFields(c, false, instances);
}

[[noreturn]] void unsupported(const char* message) {
  fputs(message, stderr);
  fflush(stderr);
  exit(1);
}

// A pending Java exception has to be cleared before further ordinary JNI calls, so the test also
// clears it.
bool clearException(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
bool javaString(const VM11_CharArray* array, char out[80]) {
  // Set first, so that a false return still leaves an empty string in the buffer.
  out[0] = '\0';
  if (array == nullptr || array->body == nullptr) return false;
  uint32_t length = array->header >> VM11_ARRAY_LENGTH_SHIFT;
  uint32_t n = 0;
  // Stopping at 79 keeps the last byte for the terminator: an array of 200 nonzero characters
  // gives 79 bytes and a zero at out[79].
  for (; n < length && n < 79; n++) {
    uint16_t c = array->body[n];
    if (c == 0) break;
    out[n] = static_cast<char>(c & 0xFF);
  }
  out[n] = '\0';
  return true;
}

bool lineInfo(const VM11_Method& m, bool bitmap, const char* className, LineInfo* out) {
  *out = LineInfo{};
  if (m.lineCount == 0 || m.lineTable == nullptr) return false;
  uint32_t smallest = UINT32_MAX, largest = 0;
  for (uint32_t i = 0; i < m.lineCount; i++) {
    uint32_t line = m.lineTable[i].line;
    if (line < smallest) smallest = line;
    if (line > largest) largest = line;
  }
  // A first line above the signed 32-bit range could not be stored in LineInfo.
  if (static_cast<int32_t>(smallest) < 0) return false;
  // In 64 bits: a span near 2^32 must not wrap to a small one.
  uint64_t span = static_cast<uint64_t>(largest) - smallest + 1;
  // A span of exactly 10000 is still accepted. The limit also bounds the allocation below, which
  // takes one byte per line.
  if (span > 10000) {
    fprintf(stderr, "Warning: method %s.%s%s spans too many lines,  unable to get line information\n",
            className != nullptr ? className : "", m.name != nullptr ? m.name : "",
            m.signature != nullptr ? m.signature : "");
    fflush(stderr);
    return false;
  }
  out->span = static_cast<int32_t>(span);
  out->first = static_cast<int32_t>(smallest);
  if (bitmap) {
    out->table = static_cast<unsigned char*>(calloc(span, 1));
    if (out->table == nullptr) MallocFailed(AG_MODULE, __LINE__);
    for (uint32_t i = 0; i < m.lineCount; i++) out->table[m.lineTable[i].line - smallest] = 1;
  }
  return true;
}

VM11_ExecEnv* currentExecEnv() {
  VM11_ServiceRecord* record = jdk11_interface;
  return record != nullptr && record->currentExecEnv != nullptr ? record->currentExecEnv() : nullptr;
}

JNIEnv* currentJniEnv() {
  VM11_ExecEnv* ee = currentExecEnv();
  // The JNI environment is a member of the execution environment, so a null ee must be caught
  // before its address is formed.
  return ee != nullptr ? &ee->jni : nullptr;
}

jmethodID callerMethod(JNIEnv* env) {
  VM11_ExecEnv* ee = VM11_ExecEnvOf(env);
  // A thread with no current frame has no caller to name, which callers see as null.
  if (ee == nullptr || ee->currentFrame == nullptr) return nullptr;
  return reinterpret_cast<jmethodID>(ee->currentFrame->method);
}

}  // namespace j11
}  // namespace agent

using namespace agent;
using namespace agent::j11;

extern "C" {

VM11_ServiceRecord* AG11_Initialize(VM11_ServiceRecord* record) {
  static std::once_flag once;
  // Runs for the first call only; a later record is returned but otherwise ignored. The service
  // record, the service table and the caller look-up are all in place before AG_Initialize, so
  // start-up code can already use them.
  std::call_once(once, [record] {
    jdk11_interface = record;
    QVAPI_Interface* services = createQVAPI_Interface(record);
    jdk11.store(true);
    GetMethodId = callerMethod;
    AG_Initialize(nullptr, services);
  });
  return record;
}

int AG11_wrapNative(void) {
  // Comparing with the full mask demands both bits; either one alone gives 0.
  return (bits() & (INSTR_WRAP_NATIVES | INSTR_PERFORMANCE)) == (INSTR_WRAP_NATIVES | INSTR_PERFORMANCE) ? 1 : 0;
}

void ClassLoadHook(VM11_ClassLoadHook* hook) {
  if (hook == nullptr) return;
  // No class file to offer: the VM keeps what it has.
  if (hook->data == nullptr || hook->length <= 0) {
    hook->newData = hook->data;
    hook->newLength = hook->length;
    return;
  }
  QVAPI_ClassBytes bytes{};
  bytes.classData = hook->data;
  bytes.length = hook->length;
  // Preset to the VM's own bytes, so a client that changes nothing, or an event that is not sent,
  // leaves the class as it was.
  bytes.newData = hook->data;
  bytes.newLength = hook->length;
  bytes.allocate = hook->allocate;
  if (bits() & (INSTR_KBIX_METHODS | INSTR_LINE_RECORD | INSTR_COVERAGE | INSTR_LINE_TABLES | INSTR_THREADS)) {
    QVAPI_Event e;
    e.type = QVAPI_EVENT_CLASSBYTES;
    e.u.classBytes.bytes = &bytes;
    deliver(e, true);
  }
  // Per-class records serve the Java 2 class load only; one handed back here would never be taken.
  freePerClass(bytes.perClass);
  // Without usable new bytes the VM keeps its own.
  if (bytes.newData != nullptr && bytes.newLength > 0) {
    hook->newData = bytes.newData;
    hook->newLength = bytes.newLength;
  } else {
    hook->newData = hook->data;
    hook->newLength = hook->length;
  }
}

void AG11_ClassLoad(VM11_ClassHandle* handle) {
  // Read once, so the early exit, the field building and the line tables all follow the same
  // settings.
  int b = bits();
  if ((b & (INSTR_PERFORMANCE | INSTR_HEAPDUMP | INSTR_COVERAGE | INSTR_THREADS)) == 0) return;
  if (handle == nullptr || handle->cls == nullptr) return;
  const VM11_Class& c = *handle->cls;
  UT_LOCK(UT_GLOBAL_LOCK);
  // A class reported again keeps its record and ids; only the instance size is reset, and no
  // second event goes out.
  if (AG_HashedClass* known = AG_GetHashedClass(key(handle))) {
    known->qvapi.instanceSize = 0;
    UT_UNLOCK(UT_GLOBAL_LOCK);
    return;
  }
  AG_HashedClass* hc = new AG_HashedClass(key(handle));
  QVAPI_Class& cls = hc->qvapi;
  cls.classId = static_cast<uint16_t>(AG_CreateClassID());
  cls.name = uniqueClassName(c.name);
  cls.sourceName = hashString(c.sourceName);
  cls.access = c.access;
  int numMethods = c.methods != nullptr ? c.methodCount : 0;
  cls.numMethods = numMethods;
  cls.numInterfaces = c.interfaceCount;
  // At least one slot is asked for, since calloc of zero elements may return null and would then
  // be taken for lack of memory.
  cls.methods = static_cast<QVAPI_Method**>(calloc(numMethods > 0 ? numMethods : 1, sizeof(QVAPI_Method*)));
  if (cls.methods == nullptr) MallocFailed(AG_MODULE, __LINE__);
  if (b & (INSTR_HEAPDUMP | INSTR_ENTRY_OBJECTS)) buildFields(cls, c);

  const bool bitmap = (b & INSTR_LINE_TABLES) != 0;
  for (int i = 0; i < numMethods; i++) {
    VM11_Method& vm = c.methods[i];
    AG_HashedMethod* hm = new AG_HashedMethod(key(&vm));
    QVAPI_Method& m = hm->qvapi;
    m.name = hashString(vm.name);
    m.signature = hashString(vm.signature);
    m.access = vm.access;
    m.methodClass = &cls;
    m.methodId = AG_CreateMethodID();
    LineInfo lines;
    if (lineInfo(vm, bitmap, cls.name, &lines)) {
      m.lineSpan = lines.span;
      m.firstLine = lines.first;
      m.lineTable = lines.table;
    }
    AG_AddHashedMethod(hm);
    cls.methods[i] = &m;
  }
  // The class is added after its methods and under the same lock, so whoever finds it there sees a
  // full method array.
  AG_AddHashedClass(hc);
  UT_UNLOCK(UT_GLOBAL_LOCK);

  QVAPI_Event e;
  e.type = QVAPI_EVENT_CLASSLOAD;
  e.u.classLoad.cls = &cls;
  deliver(e, true);
}

void AG11_ThreadStart(VM11_Thread* thread, int isMain) {
  int32_t nativeId = thread != nullptr ? thread->nativeId : 0;
  // Without a native id the calling thread's id stands in, while nativeHandle below keeps the 0.
  int32_t threadId = nativeId != 0 ? nativeId : UT_CurrentThread();
  UT_LOCK(UT_GLOBAL_LOCK);
  // A thread id already in the table gets neither a second record nor a second event.
  if (AG_GetHashedThreadByID(threadId) != nullptr) {
    UT_UNLOCK(UT_GLOBAL_LOCK);
    return;
  }
  VM11_ExecEnv* ee = currentExecEnv();
  // The key comes from the calling thread's environment, not from the thread argument, so this
  // hook has to run on the new thread itself. AG11_ThreadEnd needs the same environment pointer to
  // find the record.
  AG_HashedThread* t = new AG_HashedThread(key(ee != nullptr ? &ee->jni : nullptr));
  QVAPI_Thread& q = t->qvapi;
  q.threadId = threadId;
  q.nativeHandle = nativeId;
  q.started = 1;
  q.threadObject = ee != nullptr ? ee->threadObject : 0;
  threadNames(t, thread, isMain != 0);
  currentRecord()->pub.announced = 1;
  AG_AddHashedThread(t);
  UT_UNLOCK(UT_GLOBAL_LOCK);
  QVAPI_Event e;
  e.type = QVAPI_EVENT_NEW_THREAD;
  e.u.thread.thread = &q;
  deliver(e, true);
}

void AG11_ThreadEnd(JNIEnv* threadKey) {
  UT_LOCK(UT_GLOBAL_LOCK);
  AG_HashedThread* t = AG_GetHashedThread(key(threadKey));
  UT_UNLOCK(UT_GLOBAL_LOCK);
  if (t == nullptr) return;
  QVAPI_Event e;
  e.type = QVAPI_EVENT_THREAD_DEAD;
  e.u.thread.thread = &t->qvapi;
  deliver(e, true);
  // The lock was free during delivery, so the key is looked up again and removed only if it still
  // leads to the same record.
  UT_LOCK(UT_GLOBAL_LOCK);
  // The record stays valid for the clients that keep it.
  if (AG_GetHashedThread(key(threadKey)) == t) AG_RemoveHashedThread(key(threadKey));
  UT_UNLOCK(UT_GLOBAL_LOCK);
}

void AG11_GCStart(void) {
  ThreadRecord* r = currentRecord();
  openSection(r);
  // Taken here and deliberately kept on return, until AG11_GCFinish or closeCollectionForExit
  // releases it. Owner and depth are recorded only after it is held, so a thread still waiting for
  // it never appears as the owner.
  UT_LOCK(UT_GLOBAL_LOCK);
  {
    std::lock_guard<std::mutex> hold(gc.lock);
    gc.owner = UT_CurrentThread();
    gc.depth++;
  }
  QVAPI_Event e;
  e.type = QVAPI_EVENT_GC_START;
  e.thread = &r->pub;
  dispatchEvent(&e, false);
  closeSection(r);
}

void AG11_GCFinish(void) {
  bool release = false;
  {
    std::lock_guard<std::mutex> hold(gc.lock);
    // Only the collecting thread holds the lock; a finish without its start releases nothing.
    if (gc.depth > 0 && gc.owner == UT_CurrentThread()) {
      release = true;
      if (--gc.depth == 0) gc.owner = 0;
    }
  }
  // Sent even for an unmatched finish. For a matched one the global lock is still held at this
  // point, as in finishCollection.
  QVAPI_Event e;
  e.type = QVAPI_EVENT_GC_FINISH;
  deliver(e, false);
  if (release) {
    UT_UNLOCK(UT_GLOBAL_LOCK);
    // An exiting thread may be waiting for depth 0; after an inner finish, say from 2 to 1, it
    // wakes and goes on waiting.
    gc.closed.notify_all();
  }
}

void AG11_objAlloc(VM11_ExecEnv* thread, QVAPI_ObjectId object, int32_t arrayKind, int32_t size,
                   VM11_ClassHandle* cls) {
  int b = bits();
  if ((b & (INSTR_PERFORMANCE | INSTR_HEAPDUMP | INSTR_THREADS)) == 0) return;
  QVAPI_ObjectAlloc alloc{};
  alloc.env = thread != nullptr ? &thread->jni : nullptr;
  alloc.objectId = object;
  alloc.arrayKind = arrayKind;
  alloc.size = size;
  // With only INSTR_PERFORMANCE set the look-up and its lock are skipped and objectClass stays
  // null, as it does for a class the table does not know.
  if (cls != nullptr && (b & (INSTR_HEAPDUMP | INSTR_THREADS)) != 0) {
    UT_LOCK(UT_GLOBAL_LOCK);
    AG_HashedClass* c = AG_GetHashedClass(key(cls));
    UT_UNLOCK(UT_GLOBAL_LOCK);
    alloc.objectClass = c != nullptr ? &c->qvapi : nullptr;
  }
  QVAPI_Event e;
  e.type = QVAPI_EVENT_OBJECT_ALLOC;
  e.u.objectAlloc.alloc = &alloc;
  deliver(e, true);
}

void AG11_objFree(QVAPI_ObjectId object) {
  if ((bits() & (INSTR_HEAPDUMP | INSTR_THREADS)) == 0) return;
  QVAPI_ObjectId id = object;
  QVAPI_Event e;
  e.type = QVAPI_EVENT_OBJECT_FREE;
  e.u.objectFree.objectId = &id;
  deliver(e, false);
}

void AG11_heapDump(VM11_HeapDump* heap, const char* name) {
  if ((bits() & (INSTR_HEAPDUMP | INSTR_THREADS)) == 0 || heap == nullptr) return;
  QVAPI_Heap h{heap->begin, heap->end, heap->numTraces, heap->traces};
  QVAPI_Event e;
  e.type = QVAPI_EVENT_HEAP_DUMP;
  e.u.heapDump.heap = &h;
  e.u.heapDump.name = name;
  deliver(e, true);
}

void AG11_MonitorEnter(QVAPI_ObjectId object, monitor_info* info) {
  if (info != nullptr) {
    // The table is brought up to date before the event, so clients see the new state. Without info
    // the table is left alone, but the event still goes out.
    UT_LOCK(UT_GLOBAL_LOCK);
    monitorEnter(*info);
    UT_UNLOCK(UT_GLOBAL_LOCK);
  }
  QVAPI_Event e;
  e.type = QVAPI_EVENT_MONITOR_ENTER;
  e.u.monitor.monitor = reinterpret_cast<void*>(static_cast<uintptr_t>(object));
  deliver(e, true);
}

void AG11_MonitorEntered(QVAPI_ObjectId object, monitor_info* info, int contended) {
  if (info != nullptr) {
    UT_LOCK(UT_GLOBAL_LOCK);
    monitorEntered(*info, contended != 0);
    UT_UNLOCK(UT_GLOBAL_LOCK);
  }
  // An uncontended entry only updates the owner in the table; clients hear of contended ones
  // alone.
  if (contended == 0) return;
  QVAPI_Event e;
  e.type = QVAPI_EVENT_MONITOR_ENTERED;
  e.u.monitor.monitor = reinterpret_cast<void*>(static_cast<uintptr_t>(object));
  deliver(e, true);
}

void AG11_MonitorWait(QVAPI_ObjectId object, int64_t timeout, monitor_info* info) {
  if (info != nullptr) {
    UT_LOCK(UT_GLOBAL_LOCK);
    monitorWait(*info);
    UT_UNLOCK(UT_GLOBAL_LOCK);
  }
  QVAPI_Event e;
  e.type = QVAPI_EVENT_MONITOR_WAIT;
  e.u.monitorWait.monitor = reinterpret_cast<void*>(static_cast<uintptr_t>(object));
  // Negative timeouts are reported as 0; other values pass unchanged.
  e.u.monitorWait.time = timeout < 0 ? 0 : timeout;
  deliver(e, true);
}

void AG11_MonitorWaited(QVAPI_ObjectId object, int64_t time, monitor_info* info) {
  if (info != nullptr) {
    UT_LOCK(UT_GLOBAL_LOCK);
    monitorWaited(*info);
    UT_UNLOCK(UT_GLOBAL_LOCK);
  }
  QVAPI_Event e;
  e.type = QVAPI_EVENT_MONITOR_WAITED;
  e.u.monitorWait.monitor = reinterpret_cast<void*>(static_cast<uintptr_t>(object));
  e.u.monitorWait.time = time;
  deliver(e, true);
}

void AG11_MonitorUnowned(uint32_t monitor) {
  UT_LOCK(UT_GLOBAL_LOCK);
  monitorUnowned(monitor);
  UT_UNLOCK(UT_GLOBAL_LOCK);
}

void AG11_MonitorDump(const unsigned char* begin, const unsigned char* end) {
  QVAPI_Event e;
  e.type = QVAPI_EVENT_MONITOR_DUMP;
  e.u.monitorDump.begin = begin;
  e.u.monitorDump.end = end;
  deliver(e, true);
}

void AG11_FieldAccess(void) {}
void AG11_FieldModification(void) {}

void AG11_VM_Initialized(JNIEnv* env) {
  JNIEnv* current = currentJniEnv();
  QVAPI_Event init;
  init.type = QVAPI_EVENT_VM_INITIALIZED;
  // The event carries the environment from the VM's service, which may be null, rather than the
  // argument.
  init.u.vmInitialized.env = current;
  deliver(init, true);

  // The caller's environment is preferred for the JNI calls below, and the current thread's is the
  // fallback. With neither, the process ends.
  if (env == nullptr) env = current;
  if (env == nullptr) unsupported("Unable to get class to instrument for Qelvar; VM may be unsupported\n");
  jclass cls = env->FindClass("java/lang/Object");
  if (cls == nullptr || clearException(env))
    unsupported("Unable to get class to instrument for Qelvar; VM may be unsupported\n");
  // Without a client no class carries the natives: the program runs unmeasured.
  if ((bits() & (INSTR_PERFORMANCE | INSTR_COVERAGE)) != 0 && numclients.load(std::memory_order_acquire) > 0) {
    if (const char* failure = bindAgentInfo(env, cls)) unsupported(failure);
  }
  QVAPI_Event reg;
  reg.type = QVAPI_EVENT_KBIX_REGISTER;
  reg.u.kbixRegister.env = env;
  reg.u.kbixRegister.cls = cls;
  deliver(reg, true);
}

void AG11_ProgramExited(void) {
  // Comes before the function test, so that a collection left open is closed even when no exit
  // event follows, and so that the event is not sent with this thread's bracket still open.
  closeCollectionForExit();
  if (AG_GetQelvarFunction() == QVAPI_FUNCTION_NONE) return;
  QVAPI_Event e;
  e.type = QVAPI_EVENT_PROGRAMEXITED;
  deliver(e, true);
}

}  // extern "C"
