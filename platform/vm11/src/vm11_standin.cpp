// The stand-in Java 1.1 VM: records, JNI functions and services of vm11_standin.h.
#include "vm11_standin.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace vm11 {

namespace {

// Plays the VM for an agent inside one process: hooks are looked up by name, a StandIn is built on
// them, and the agent calls back through a service record and a JNI table filled with static
// functions. Those functions carry no object, so they reach the instance through the_vm and need
// one to exist. Class, thread and group records sit in deques and refer to each other by raw
// address. lock_ is held while records are added and classes are searched by name; frames change
// without it. An OS thread gets its Java thread through attach.
StandIn* the_vm = nullptr;
thread_local JavaThread* current_thread = nullptr;
// Counts for the whole process and is not reset by a new StandIn, so a test should compare the
// values before and after.
std::atomic<int> class_data_allocations{0};

// The stand-in's local references are the class records themselves, and a string reference
// points at its UTF-8 text.
char object_class_marker;

}  // namespace

void* loadHookLibrary(std::string* error) {
  const char* name = getenv("_CLASSLOAD_HOOK");
  // An empty value counts as unset; otherwise the file to load would be "lib.so".
  if (name == nullptr || name[0] == '\0') {
    if (error) *error = "_CLASSLOAD_HOOK is not set";
    return nullptr;
  }
  std::string file = std::string("lib") + name + ".so";
  // RTLD_NOW makes an unresolved symbol fail here and not at a later call; RTLD_GLOBAL offers the
  // library's symbols to libraries loaded after it.
  void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (library == nullptr && error) {
    // dlerror may return null, hence the fallback text below.
    const char* reason = dlerror();
    *error = file + ": " + (reason ? reason : "cannot be loaded");
  }
  return library;
}

// Each name in VM11_HOOKS is tried even after a miss, but the complete flag lets just the first
// miss reach the caller. With the second and fourth hooks absent, missing holds the second name.
bool resolveHooks(void* library, Hooks* hooks, std::string* missing) {
  Hooks found;
  bool complete = true;
#define VM11_RESOLVE(ret, name, args)                                                   \
  found.name = reinterpret_cast<ret(*) args>(dlsym(library, #name));                    \
  if (found.name == nullptr && complete) {                                              \
    complete = false;                                                                   \
    if (missing) *missing = #name;                                                      \
  }
  VM11_HOOKS(VM11_RESOLVE)
#undef VM11_RESOLVE
  *hooks = found;
  // The table has been handed over on failure too, with null in the places of the missing hooks,
  // so the result must be checked before a hook is called.
  return complete;
}

StandIn::StandIn(const Hooks& hooks) : hooks_(hooks) {
  // Has to precede any service or JNI call, since these find their instance here.
  the_vm = this;
  // jni_ starts zeroed, so a JNI function not assigned below is a null pointer; a client that
  // needs another one must have it added here.
  jni_.FindClass = jniFindClass;
  jni_.RegisterNatives = jniRegisterNatives;
  jni_.GetStaticFieldID = jniGetStaticFieldID;
  jni_.SetStaticBooleanField = jniSetStaticBooleanField;
  jni_.GetStaticBooleanField = jniGetStaticBooleanField;
  jni_.GetStringUTFChars = jniGetStringUTFChars;
  jni_.ReleaseStringUTFChars = jniReleaseStringUTFChars;
  jni_.ExceptionCheck = jniExceptionCheck;
  jni_.ExceptionOccurred = jniExceptionOccurred;
  jni_.ExceptionClear = jniExceptionClear;
  jni_.DeleteLocalRef = jniDeleteLocalRef;

  record_.freeMemory = freeMemory;
  record_.totalMemory = totalMemory;
  record_.runGC = runGC;
  record_.createSystemThread = createSystemThread;
  record_.heapDump = heapDump;
  record_.callTrace = callTrace;
  record_.completeCallTrace = completeCallTrace;
  record_.enableGC = enableGC;
  record_.disableGC = disableGC;
  record_.currentExecEnv = currentExecEnv;
  record_.objectIdFromReference = objectIdFromReference;

  // The class every VM has from the start; the client adds the natives and `profile` to it.
  ClassPlan object;
  // Must be the first class defined: registeredNatives, profileValue and recordOf take
  // classes_.front() to be this one.
  object.name = "java/lang/Object";
  object.source = "Object.java";
  object.methods = {{"<init>", "()V", 0x0001, {}}, {"hashCode", "()I", 0x0101, {}}};
  object.hasProfileField = true;
  defineClass(object);
}

StandIn::~StandIn() {
  if (the_vm == this) the_vm = nullptr;
}

StandIn* StandIn::current() { return the_vm; }

// Java arrays carry their length; the body ends without a zero.
void StandIn::setChars(VM11_CharArray* array, std::vector<uint16_t>* chars, const char* text) {
  chars->clear();
  // The cast to unsigned char stops sign extension: byte 0xE9 becomes 0x00E9 and not 0xFFE9. Bytes
  // are widened one by one, not decoded as UTF-8.
  for (const char* p = text; *p; p++) chars->push_back(static_cast<unsigned char>(*p));
  // The array borrows the vector's storage, so chars must live as long as array and must not be
  // changed apart from it.
  array->body = chars->empty() ? nullptr : chars->data();
  // The length sits above the low bits of the header: "main" stores 4 shifted left by
  // VM11_ARRAY_LENGTH_SHIFT.
  array->header = static_cast<uint32_t>(chars->size()) << VM11_ARRAY_LENGTH_SHIFT;
}

VM11_ClassHandle* StandIn::defineClass(const ClassPlan& plan) {
  std::lock_guard<std::mutex> hold(lock_);
  // The record is built in place, and a deque does not move its elements when it grows at the end,
  // so the handle returned stays valid as more classes are defined.
  classes_.emplace_back();
  ClassRecord& r = classes_.back();
  // The names handed out below point into this copy, so the caller's plan may go away after the
  // call.
  r.plan = plan;
  r.lines.resize(plan.methods.size());
  for (size_t i = 0; i < plan.methods.size(); i++) {
    const MethodPlan& m = plan.methods[i];
    for (size_t k = 0; k < m.lines.size(); k++)
      r.lines[i].push_back(VM11_LineEntry{static_cast<uint32_t>(k * 4), m.lines[k]});
  }
  for (size_t i = 0; i < plan.methods.size(); i++) {
    // Taken from the copy in the record, not from the parameter, since c_str() has to stay valid.
    const MethodPlan& m = r.plan.methods[i];
    VM11_Method vm{};
    vm.signature = m.signature.c_str();
    vm.name = m.name.c_str();
    vm.access = m.access;
    vm.lineTable = r.lines[i].empty() ? nullptr : r.lines[i].data();
    vm.lineCount = static_cast<uint32_t>(r.lines[i].size());
    r.methods.push_back(vm);
  }
  for (const FieldPlan& f : r.plan.fields) r.fields.push_back(VM11_Field{f.signature.c_str(), f.name.c_str(), f.access});
  r.cls.name = r.plan.name.c_str();
  r.cls.sourceName = r.plan.source.empty() ? nullptr : r.plan.source.c_str();
  // Read after the last push_back for the same reason; an empty table is given as null with a
  // count of zero.
  r.cls.methods = r.methods.empty() ? nullptr : r.methods.data();
  r.cls.fields = r.fields.empty() ? nullptr : r.fields.data();
  r.cls.methodCount = static_cast<uint16_t>(r.methods.size());
  r.cls.fieldCount = static_cast<uint16_t>(r.fields.size());
  r.cls.interfaceCount = plan.interfaces;
  r.cls.access = plan.access;
  r.handle.cls = &r.cls;
  return &r.handle;
}

VM11_ClassHandle* StandIn::findClass(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  // The search runs in order of definition, so of two classes with the same name the first is
  // found.
  for (ClassRecord& r : classes_)
    if (r.plan.name == name) return &r.handle;
  return nullptr;
}

VM11_Method* StandIn::method(VM11_ClassHandle* cls, const std::string& name) {
  // Signatures are not compared: with overloaded methods the first in plan order is returned. The
  // entry belongs to the class record.
  for (uint16_t i = 0; i < cls->cls->methodCount; i++)
    if (name == cls->cls->methods[i].name) return &cls->cls->methods[i];
  return nullptr;
}

JavaThread* StandIn::newThread(const char* name, const char* groupName, const char* parentName) {
  std::lock_guard<std::mutex> hold(lock_);
  threads_.emplace_back();
  JavaThread& t = threads_.back();
  t.id = newObjectId();
  // setChars works on the thread's place inside the deque, so the object can keep a pointer to its
  // name.
  if (name != nullptr) {
    setChars(&t.name, &t.nameChars, name);
    t.object.name = &t.name;
  }
  if (groupName != nullptr) {
    const VM11_ThreadGroup* parent = nullptr;
    // The parent is created first so that the group can point to it; parentName has no effect
    // without groupName. Each call makes new groups, even for a name used before.
    if (parentName != nullptr) {
      groups_.emplace_back();
      Group& p = groups_.back();
      setChars(&p.name, &p.chars, parentName);
      p.group.name = &p.name;
      parent = &p.group;
    }
    groups_.emplace_back();
    Group& g = groups_.back();
    setChars(&g.name, &g.chars, groupName);
    g.group.name = &g.name;
    g.group.parent = parent;
    t.object.group = &g.group;
  }
  t.vm.threadObject = &t.object;
  t.ee.threadObject = t.id;
  // Holds the JavaThread itself, not its vm member; threadOf casts it back to JavaThread.
  t.ee.vmThread = &t;
  t.ee.jni.functions = &jni_;
  // Room for 64 frames keeps the addresses of outer frames steady up to that depth.
  t.frames.reserve(64);
  return &t;
}

void StandIn::attach(JavaThread* t) {
  current_thread = t;
  // The native id is that of the calling OS thread, so attach must run on the thread that is to
  // act as t. Null detaches the caller.
  if (t != nullptr) t->vm.nativeId = static_cast<int32_t>(gettid());
}

JavaThread* StandIn::currentThread() { return current_thread; }

void StandIn::enter(JavaThread* t, VM11_Method* m) {
  t->frames.push_back(VM11_Frame{m});
  // Taken anew after each push, because growth beyond the reserved room may move the frames.
  t->ee.currentFrame = &t->frames.back();
}

void StandIn::leave(JavaThread* t) {
  // Leaving with an empty stack changes nothing, and the current frame stays null.
  if (!t->frames.empty()) t->frames.pop_back();
  t->ee.currentFrame = t->frames.empty() ? nullptr : &t->frames.back();
}

void* StandIn::nativeFunction(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  for (ClassRecord& r : classes_)
    if (r.plan.name == "java/lang/Object") {
      auto it = r.natives.find(name);
      return it != r.natives.end() ? it->second : nullptr;
    }
  return nullptr;
}

int StandIn::registeredNatives() {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<int>(classes_.front().natives.size());
}

int StandIn::profileValue() {
  std::lock_guard<std::mutex> hold(lock_);
  return classes_.front().profile;
}

void StandIn::callNative(JavaThread* t, const char* name, jint argument) {
  // nativeFunction has released lock_ by the time the native runs; the lock is not recursive, so a
  // native calling back into RegisterNatives or FindClass would otherwise deadlock.
  void* f = nativeFunction(name);
  if (f == nullptr) return;
  jclass cls = reinterpret_cast<jclass>(&object_class_marker);
  // This native alone is called with a jint after the class; the cast must match the real
  // parameter list. For the others, argument is ignored.
  if (strcmp(name, "lineExecute") == 0)
    reinterpret_cast<void (*)(JNIEnv*, jclass, jint)>(f)(env(t), cls, argument);
  else
    reinterpret_cast<void (*)(JNIEnv*, jclass)>(f)(env(t), cls);
}

void* StandIn::allocateClassData(size_t size) {
  class_data_allocations.fetch_add(1);
  // malloc pairs with the free in hookClassBytes.
  return malloc(size);
}

int StandIn::classDataAllocations() { return class_data_allocations.load(); }

std::vector<unsigned char> StandIn::hookClassBytes(const std::vector<unsigned char>& bytes) {
  VM11_ClassLoadHook hook{};
  hook.data = bytes.data();
  hook.length = static_cast<int32_t>(bytes.size());
  // Input and output start out equal, so a hook that leaves the class alone yields the same bytes.
  hook.newData = hook.data;
  hook.newLength = hook.length;
  hook.allocate = allocateClassData;
  hooks_.ClassLoadHook(&hook);
  std::vector<unsigned char> loaded(hook.newData, hook.newData + hook.newLength);
  // A changed pointer means a replacement block, which must come from hook.allocate to fit this
  // free. The bytes were copied out beforehand.
  if (hook.newData != hook.data) free(const_cast<unsigned char*>(hook.newData));
  return loaded;
}

StandIn::ClassRecord* StandIn::recordOf(jclass cls) {
  // Callers hold lock_. The marker passed by callNative stands for java/lang/Object, so a native
  // may use its class argument in JNI calls.
  if (cls == reinterpret_cast<jclass>(&object_class_marker)) return &classes_.front();
  for (ClassRecord& r : classes_)
    if (reinterpret_cast<jclass>(&r.handle) == cls) return &r;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
jclass JNICALL StandIn::jniFindClass(JNIEnv*, const char* name) {
  StandIn* vm = the_vm;
  std::lock_guard<std::mutex> hold(vm->lock_);
  for (ClassRecord& r : vm->classes_)
    if (r.plan.name == name) return reinterpret_cast<jclass>(&r.handle);
  return nullptr;
}

jint JNICALL StandIn::jniRegisterNatives(JNIEnv*, jclass cls, const JNINativeMethod* methods, jint n) {
  StandIn* vm = the_vm;
  std::lock_guard<std::mutex> hold(vm->lock_);
  ClassRecord* r = vm->recordOf(cls);
  if (r == nullptr || methods == nullptr || n < 0) return -1;
  // Signatures are not checked, and registering a name again replaces the earlier function.
  for (jint i = 0; i < n; i++) r->natives[methods[i].name] = methods[i].fnPtr;
  return 0;
}

jfieldID JNICALL StandIn::jniGetStaticFieldID(JNIEnv*, jclass cls, const char* name, const char* sig) {
  StandIn* vm = the_vm;
  std::lock_guard<std::mutex> hold(vm->lock_);
  ClassRecord* r = vm->recordOf(cls);
  if (r == nullptr || !r->plan.hasProfileField || strcmp(name, "profile") != 0 || strcmp(sig, "Z") != 0)
    return nullptr;
  // The field id is the address of the record's own int, which lets the get and set functions work
  // without the class.
  return reinterpret_cast<jfieldID>(&r->profile);
}

void JNICALL StandIn::jniSetStaticBooleanField(JNIEnv*, jclass, jfieldID field, jboolean value) {
  std::lock_guard<std::mutex> hold(the_vm->lock_);
  // A nonzero value is stored as 1, apart from the initial -1 that profileValue reports as unset.
  if (field != nullptr) *reinterpret_cast<int*>(field) = value ? 1 : 0;
}

jboolean JNICALL StandIn::jniGetStaticBooleanField(JNIEnv*, jclass, jfieldID field) {
  std::lock_guard<std::mutex> hold(the_vm->lock_);
  // An unset field (-1) reads as false, just like 0.
  return field != nullptr && *reinterpret_cast<int*>(field) == 1 ? JNI_TRUE : JNI_FALSE;
}

const char* JNICALL StandIn::jniGetStringUTFChars(JNIEnv*, jstring s, jboolean* isCopy) {
  if (isCopy) *isCopy = JNI_TRUE;
  // Each call makes a fresh copy with strdup, which the release function frees.
  return s != nullptr ? strdup(reinterpret_cast<const char*>(s)) : nullptr;
}

void JNICALL StandIn::jniReleaseStringUTFChars(JNIEnv*, jstring, const char* chars) {
  free(const_cast<char*>(chars));
}

jboolean JNICALL StandIn::jniExceptionCheck(JNIEnv*) {
  return the_vm->pending_exception_.load() ? JNI_TRUE : JNI_FALSE;
}

jthrowable JNICALL StandIn::jniExceptionOccurred(JNIEnv*) {
  // The marker's address serves as a non-null throwable; there is no exception object behind it.
  return the_vm->pending_exception_.load() ? reinterpret_cast<jthrowable>(&object_class_marker) : nullptr;
}

void JNICALL StandIn::jniExceptionClear(JNIEnv*) { the_vm->pending_exception_.store(false); }

void JNICALL StandIn::jniDeleteLocalRef(JNIEnv*, jobject) {}

// ---------------------------------------------------------------------------------------------
int64_t StandIn::freeMemory() { return 1111; }
int64_t StandIn::totalMemory() { return 2222; }

// A collection on the calling thread, bracketed by the hooks.
void StandIn::runGC() {
  // Counted before the hooks run, so a hook that reads gc_runs sees this collection included.
  the_vm->gc_runs++;
  the_vm->hooks_.AG11_GCStart();
  the_vm->hooks_.AG11_GCFinish();
}

int StandIn::createSystemThread(const char*, int, void (*function)(void*)) {
  if (function == nullptr) return -1;
  // The function gets a null argument, and being detached, the thread cannot be joined. Name and
  // priority are unused.
  std::thread(function, nullptr).detach();
  return 0;
}

void StandIn::heapDump(const char* name) {
  StandIn* vm = the_vm;
  vm->heap_dumps++;
  // The second pointer is one past the last byte; the dump borrows heap_bytes, which must not
  // change during the hook.
  VM11_HeapDump dump{vm->heap_bytes.data(), vm->heap_bytes.data() + vm->heap_bytes.size(), 0, nullptr};
  vm->hooks_.AG11_heapDump(&dump, name);
}

namespace {
JavaThread* threadOf(JNIEnv* env) {
  // A null environment means the calling thread, which is null itself if nothing was attached.
  if (env == nullptr) return current_thread;
  return static_cast<JavaThread*>(VM11_ExecEnvOf(env)->vmThread);
}
}  // namespace

// Innermost frame first, the frame's position as its line.
void StandIn::callTrace(VM11_CallTrace* trace, int depth) {
  JavaThread* t = threadOf(trace->env);
  int n = 0;
  if (t != nullptr)
    for (auto it = t->frames.rbegin(); it != t->frames.rend() && n < depth; ++it, ++n)
      trace->frames[n] = VM11_CallFrame{static_cast<int32_t>(t->frames.rend() - it), it->method};
  // Three frames with depth 2 give positions 3 and 2 and a count of 2; without a thread the count
  // is 0.
  trace->numFrames = n;
}

VM11_CallTrace* StandIn::completeCallTrace(JNIEnv* env) {
  JavaThread* t = threadOf(env);
  size_t n = t != nullptr ? t->frames.size() : 0;
  // Header and frames share one block, so a single free releases both; an empty stack still gets
  // room for one frame.
  void* block = malloc(sizeof(VM11_CallTrace) + (n > 0 ? n : 1) * sizeof(VM11_CallFrame));
  VM11_CallTrace* trace = static_cast<VM11_CallTrace*>(block);
  trace->env = env;
  trace->frames = reinterpret_cast<VM11_CallFrame*>(trace + 1);
  callTrace(trace, static_cast<int>(n));
  return trace;
}

void StandIn::enableGC() { the_vm->gc_enabled++; }
void StandIn::disableGC() { the_vm->gc_disabled++; }

VM11_ExecEnv* StandIn::currentExecEnv() { return current_thread != nullptr ? &current_thread->ee : nullptr; }

// A reference points at the object's id.
QVAPI_ObjectId StandIn::objectIdFromReference(jobject reference) {
  // The caller passes the address of a QVAPI_ObjectId cast to jobject; null gives id 0.
  return reference != nullptr ? *reinterpret_cast<const QVAPI_ObjectId*>(reference) : 0;
}

}  // namespace vm11
