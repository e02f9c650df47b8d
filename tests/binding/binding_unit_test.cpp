// The Java 2 binding without a VM: a stand-in JVMPI interface, VM handle and JNI environment, and a
// test client registered before start-up. JVM_OnLoad runs once per process; the tests run in
// their order of definition (VM initialisation and shut-down happen once, where a test needs them).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ag_hash.h"
#include "qv12_binding.h"

using namespace agent;
using namespace agent::j2;

extern "C" {
// The native entry points are declared by hand so that the tests can call them directly, in place
// of a VM resolving them. C linkage keeps the plain exported names, so a changed name or parameter
// list in the binding has to be repeated here.
void Java_com_wmq_qelvar_agentinfo_AgentInfo_methodEntry(JNIEnv*, jclass);
void Java_com_wmq_qelvar_agentinfo_AgentInfo_methodEntryNative(JNIEnv*, jclass);
void Java_com_wmq_qelvar_agentinfo_AgentInfo_methodEntryFiltered(JNIEnv*, jclass);
void Java_com_wmq_qelvar_agentinfo_AgentInfo_methodExit(JNIEnv*, jclass);
void Java_com_wmq_qelvar_agentinfo_AgentInfo_methodExitNative(JNIEnv*, jclass);
void Java_com_wmq_qelvar_agentinfo_AgentInfo_methodExitFiltered(JNIEnv*, jclass);
void Java_com_wmq_qelvar_agentinfo_AgentInfo_methodExitNativeFiltered(JNIEnv*, jclass);
void Java_com_wmq_qelvar_agentinfo_AgentInfo_lineExecute(JNIEnv*, jclass, jint);
}

namespace {

// ---------------------------------------------------------------------------------------------
// The stand-in JVMPI interface.
std::mutex fake_lock;
// The fake callbacks change this list, trace_requests, requests, suspended and resumed under
// fake_lock, because events may be sent from several threads. The tests read and clear them
// without the lock, which holds only while no other thread is inside a callback, for example after
// a join.
std::vector<jint> enabled_events;
// An event listed here is answered with JVMPI_NOT_AVAILABLE and is not added to enabled_events.
std::set<jint> refused_events;
std::vector<jint> trace_requests;
std::vector<std::pair<jint, jint>> requests;  // event, heap-dump level
std::vector<JNIEnv*> suspended, resumed;
std::atomic<int> gc_disabled{0}, gc_enabled{0};
std::atomic<int> stack_depth{0};   // frames of every thread's stack
jmethodID trace_method = nullptr;  // the method of a trace's odd frames; even ones are unknown
// Thread-local, so a test sets it inside the thread that calls the natives; a value set on the
// test's main thread would not be seen there. A new thread starts with null, which stands for
// having no Java caller.
thread_local jmethodID caller = nullptr;
// Counted per thread, so the difference between two readings on one thread is exactly the number
// of lookups made by the calls between them, whatever other threads do.
thread_local int caller_lookups = 0;

jint JNICALL fakeEnable(jint event, void*) {
  std::lock_guard<std::mutex> hold(fake_lock);
  if (refused_events.count(event)) return JVMPI_NOT_AVAILABLE;
  enabled_events.push_back(event);
  return JVMPI_SUCCESS;
}
jint JNICALL fakeDisable(jint, void*) { return JVMPI_SUCCESS; }
jint request_result = JVMPI_SUCCESS;
// Notes the request even when request_result makes it fail. A null argument is noted as -1, which
// tells a request without a level apart from one with a level.
jint JNICALL fakeRequest(jint event, void* arg) {
  std::lock_guard<std::mutex> hold(fake_lock);
  requests.emplace_back(event, arg != nullptr ? *static_cast<jint*>(arg) : -1);
  return request_result;
}
// Fills at most `depth` frames from a stack of stack_depth frames. With a stack of 7 and a depth
// of 5 it returns 5 frames whose lines are 1 to 5. The caller is not told of the cut: num_frames
// equal to depth is the only sign that more frames may exist.
void JNICALL fakeTrace(JVMPI_CallTrace* trace, jint depth) {
  {
    std::lock_guard<std::mutex> hold(fake_lock);
    trace_requests.push_back(depth);
  }
  jint n = std::min<jint>(depth, stack_depth.load());
  for (jint i = 0; i < n; i++) {
    trace->frames[i].lineno = i + 1;
    // Frames 0, 2, 4 and so on carry trace_method, and those between carry an id that no test
    // registers, so one trace covers both a method id that converts and one that does not.
    trace->frames[i].method_id = i % 2 == 0 ? trace_method : reinterpret_cast<jmethodID>(0xdead0);
  }
  trace->num_frames = n;
}
// Ends the process for real, as callers do not expect a return. _exit skips the stdio buffers, so
// they are flushed first; otherwise a death test could not match a message that was still
// buffered.
void JNICALL fakeProfilerExit(jint status) {
  fflush(nullptr);
  _exit(status);
}
jint JNICALL fakeSystemThread(const char*, jint, void (*)(void*)) { return JNI_OK; }
void JNICALL fakeEnableGC() { gc_enabled++; }
void JNICALL fakeDisableGC() { gc_disabled++; }
void JNICALL fakeRunGC() {}
// Keeps the low 16 bits, so an id differs visibly from its reference: 0x12345 gives 0x2345. A null
// reference gives 0.
jobjectID JNICALL fakeToId(jobject ref) {
  return static_cast<jobjectID>(reinterpret_cast<uintptr_t>(ref) & 0xffff);
}
jobject JNICALL fakeToObject(jobjectID) { return nullptr; }
jobjectID JNICALL fakeMethodClass(jmethodID) { return 0; }
jint JNICALL fakeSuspend(JNIEnv* env) {
  std::lock_guard<std::mutex> hold(fake_lock);
  suspended.push_back(env);
  return JVMPI_SUCCESS;
}
jint JNICALL fakeResume(JNIEnv* env) {
  std::lock_guard<std::mutex> hold(fake_lock);
  resumed.push_back(env);
  return JVMPI_SUCCESS;
}
jlong JNICALL fakeCpu() { return 42; }
jmethodID JNICALL fakeCaller(JNIEnv*) {
  caller_lookups++;
  return caller;
}

// The structure starts zeroed, so whatever is not assigned here is null. NotifyEvent is among
// those: JVM_OnLoad fills it in, and no event can be sent before that.
JVMPI_Interface makeInterface() {
  JVMPI_Interface i{};
  i.version = JVMPI_VERSION_1_1;
  i.EnableEvent = fakeEnable;
  i.DisableEvent = fakeDisable;
  i.RequestEvent = fakeRequest;
  i.GetCallTrace = fakeTrace;
  i.ProfilerExit = fakeProfilerExit;
  i.CreateSystemThread = fakeSystemThread;
  i.EnableGC = fakeEnableGC;
  i.DisableGC = fakeDisableGC;
  i.RunGC = fakeRunGC;
  i.jobject2jobjectID = fakeToId;
  i.jobjectID2jobject = fakeToObject;
  i.GetMethodClass = fakeMethodClass;
  i.SuspendThread = fakeSuspend;
  i.ResumeThread = fakeResume;
  i.GetCurrentThreadCpuTime = fakeCpu;
  i.GetCallerMethod = fakeCaller;
  return i;
}
// One object serves both directions: the binding calls the fakes through it, and the tests deliver
// events through the NotifyEvent pointer the binding stores in it. It therefore has to stay the
// same object for the whole process.
JVMPI_Interface jvmpi = makeInterface();

// ---------------------------------------------------------------------------------------------
// The stand-in JNI environment: classes and objects are tokens; local references are counted.
std::atomic<int> live_locals{0};
bool find_fails = false;
std::vector<std::string> found_classes;
std::vector<std::string> registered_natives;
std::vector<void*> registered_functions;
// The -1 means that nobody has set the field; a written jboolean gives 0 or 1, so the tests can
// tell "set to false" from "never set".
int profile_value = -1;
// Only the addresses of these two matter. They give non-null references that the fakes hand out
// and never look behind.
char class_token, runtime_token;
jmethodID const kFree = reinterpret_cast<jmethodID>(0xf1), kTotal = reinterpret_cast<jmethodID>(0xf2),
                kGetRuntime = reinterpret_cast<jmethodID>(0xf3);

// The name is noted before the failure switch is read, so failed lookups appear in found_classes
// too. Only a successful lookup adds a local reference, which the binding has to give back through
// DeleteLocalRef for live_locals to balance.
jclass JNICALL jniFindClass(JNIEnv*, const char* name) {
  found_classes.push_back(name);
  if (find_fails) return nullptr;
  live_locals++;
  return reinterpret_cast<jclass>(&class_token);
}
// Name and signature are joined into one string, such as "lineExecute(I)V", so a test can compare
// the whole table, including its order, with a list of strings.
jint JNICALL jniRegisterNatives(JNIEnv*, jclass, const JNINativeMethod* m, jint n) {
  for (jint i = 0; i < n; i++) {
    registered_natives.push_back(std::string(m[i].name) + m[i].signature);
    registered_functions.push_back(m[i].fnPtr);
  }
  return 0;
}
// Both name and type have to match, so a binding that asked for "profile" with another signature
// would get null and profile_value would stay at -1.
jfieldID JNICALL jniStaticField(JNIEnv*, jclass, const char* name, const char* sig) {
  return strcmp(name, "profile") == 0 && strcmp(sig, "Z") == 0 ? reinterpret_cast<jfieldID>(0x99) : nullptr;
}
void JNICALL jniSetStaticBoolean(JNIEnv*, jclass, jfieldID, jboolean v) { profile_value = v; }
jboolean JNICALL jniExceptionCheck(JNIEnv*) { return JNI_FALSE; }
void JNICALL jniExceptionClear(JNIEnv*) {}
void JNICALL jniDeleteLocalRef(JNIEnv*, jobject ref) {
  if (ref != nullptr) live_locals--;
}
jmethodID JNICALL jniStaticMethod(JNIEnv*, jclass, const char* name, const char*) {
  return strcmp(name, "getRuntime") == 0 ? kGetRuntime : nullptr;
}
jmethodID JNICALL jniMethod(JNIEnv*, jclass, const char* name, const char*) {
  return strcmp(name, "freeMemory") == 0 ? kFree : strcmp(name, "totalMemory") == 0 ? kTotal : nullptr;
}
// The C++ JNI wrappers call the va_list forms.
jobject JNICALL jniCallStaticObject(JNIEnv*, jclass, jmethodID m, va_list) {
  if (m != kGetRuntime) return nullptr;
  live_locals++;
  return reinterpret_cast<jobject>(&runtime_token);
}
// Two different figures, so that a free/total mix-up in the binding shows up as a wrong number.
jlong JNICALL jniCallLong(JNIEnv*, jobject, jmethodID m, va_list) {
  return m == kFree ? 1111 : m == kTotal ? 2222 : 0;
}

// Functions not assigned here stay null. When the binding starts using another JNI function, a
// fake for it has to be added first, or the call goes through a null pointer.
JNINativeInterface_ makeJni() {
  JNINativeInterface_ f{};
  f.FindClass = jniFindClass;
  f.RegisterNatives = jniRegisterNatives;
  f.GetStaticFieldID = jniStaticField;
  f.SetStaticBooleanField = jniSetStaticBoolean;
  f.ExceptionCheck = jniExceptionCheck;
  f.ExceptionClear = jniExceptionClear;
  f.DeleteLocalRef = jniDeleteLocalRef;
  f.GetStaticMethodID = jniStaticMethod;
  f.GetMethodID = jniMethod;
  f.CallStaticObjectMethodV = jniCallStaticObject;
  f.CallLongMethodV = jniCallLong;
  return f;
}
JNINativeInterface_ jni_functions = makeJni();
// All threads share this one environment, unlike in a real VM. Comparing against its address
// therefore proves that an environment was found, but not which thread it belongs to; the attach
// counters cover that side.
JNIEnv jni_env{&jni_functions};

// ---------------------------------------------------------------------------------------------
// The stand-in VM handle: threads are detached until they attach.
std::set<jint> versions{JVMPI_VERSION_1_1, JVMPI_VERSION_1};
// Set per thread and false at the start, so every new std::thread begins as a native thread
// outside the VM, and so does the main thread.
thread_local bool attached = false;
std::atomic<int> attaches{0};

// The version number selects the interface. A JVMPI version present in `versions` is answered on
// any thread; the JNI environment is given to attached threads only. The two failure codes differ
// because JNI_EDETACHED tells the caller that attaching will help, while JNI_EVERSION does not.
jint JNICALL vmGetEnv(JavaVM*, void** penv, jint version) {
  if (versions.count(version)) {
    *penv = &jvmpi;
    return JNI_OK;
  }
  if (version == JNI_VERSION_1_2 && attached) {
    *penv = &jni_env;
    return JNI_OK;
  }
  *penv = nullptr;
  return version == JNI_VERSION_1_2 ? JNI_EDETACHED : JNI_EVERSION;
}
// Refuses null arguments or another JNI version. It does not look at whether the thread is
// attached already, so each redundant attach raises the counter and a test can notice it.
jint JNICALL vmAttach(JavaVM*, void** penv, void* args) {
  auto* a = static_cast<JavaVMAttachArgs*>(args);
  if (a == nullptr || a->version != JNI_VERSION_1_2) return JNI_ERR;
  attached = true;
  attaches++;
  *penv = &jni_env;
  return JNI_OK;
}
std::atomic<int> detaches{0};
// A detach of a thread that is not attached fails and is not counted, so `detaches` holds
// successful detaches only.
jint JNICALL vmDetach(JavaVM*) {
  if (!attached) return JNI_ERR;
  attached = false;
  detaches++;
  return JNI_OK;
}
JNIInvokeInterface_ makeInvoke() {
  JNIInvokeInterface_ f{};
  f.GetEnv = vmGetEnv;
  f.AttachCurrentThread = vmAttach;
  f.DetachCurrentThread = vmDetach;
  return f;
}
JNIInvokeInterface_ invoke_functions = makeInvoke();
JavaVM vm_handle{&invoke_functions};

// ---------------------------------------------------------------------------------------------
// The test client: registered first (client 0), for every event; it keeps a copy of each event
// and behaves like a measuring client at method entry and exit (frames with saved filter depths).
struct Seen {
  int type;
  // This and the other pointers lead to the agent's own records and are not copies: a test that
  // reads through them later sees the record's present state, not its state at the event. They
  // stay null for event types that do not carry them.
  QVAPI_Thread_Local* thread;
  QVAPI_Method* method;
  QVAPI_Class* cls;
  QVAPI_Thread* qthread;
  int32_t line;
  // The depth the thread had when the event arrived, taken before testDispatch changes it.
  int filterDepth;
  pid_t tid;
  bool globalLockHeld;
  std::string text;
};
// Guards `seen`, since events arrive from several threads. It does not cover on_event, which a
// test may set or clear only while no other thread delivers events.
std::mutex seen_lock;
std::vector<Seen> seen;
// One stack per thread, pushed at each reported entry and popped at each reported exit, so nested
// calls restore the depth of their own caller.
thread_local std::vector<int32_t> saved_depths;
std::function<void(QVAPI_Event*)> on_event;  // set by a test, called inside dispatch

// Copies what the tests compare, then plays the client's part in filtering. A reported entry saves
// the thread's depth and sets it to 1 for a filtered method or 0 for another; a reported exit puts
// the saved depth back. The binding counts onward from that value, so the method-event tests
// depend on both halves together.
int testDispatch(QVAPI_Event* e) {
  Seen s{};
  s.type = e->type;
  s.thread = e->thread;
  s.filterDepth = e->thread->filterDepth;
  s.tid = gettid();
  // Sampled inside the dispatch, since the lock may be released before a test gets to look.
  s.globalLockHeld = UT_Locked(UT_GLOBAL_LOCK) > 0;
  switch (e->type) {
    case QVAPI_EVENT_METHODENTERED:
      s.method = e->u.methodEntered.method;
      saved_depths.push_back(e->thread->filterDepth);
      e->thread->filterDepth = s.method != nullptr && (s.method->clientFlags & QVAPI_METHOD_FILTERED) ? 1 : 0;
      break;
    case QVAPI_EVENT_METHODEXITED:
      // An exit may arrive on a thread with nothing saved, for instance when its entry was not
      // reported. The depth is then left as it is, and back() is not called on an empty vector.
      if (!saved_depths.empty()) {
        e->thread->filterDepth = saved_depths.back();
        saved_depths.pop_back();
      }
      break;
    case QVAPI_EVENT_CLASSLOAD: s.cls = e->u.classLoad.cls; break;
    case QVAPI_EVENT_LINECHANGED: s.line = e->u.lineChanged.line; break;
    case QVAPI_EVENT_NEW_THREAD:
    case QVAPI_EVENT_THREAD_DEAD: s.qthread = e->u.thread.thread; break;
    case QVAPI_EVENT_OBJECT_ALLOC: s.cls = e->u.objectAlloc.alloc->objectClass; break;
    default: break;
  }
  // Runs before the event is stored and without seen_lock, so a hook may call take() or send
  // another event without deadlock. Changes it makes to the event do not reach the copy in `s`.
  if (on_event) on_event(e);
  std::lock_guard<std::mutex> hold(seen_lock);
  seen.push_back(s);
  return 0;
}

// Returns the events since the previous call and empties the list in one locked step, so no event
// is lost or returned twice. Tests call it first to drop what earlier tests left behind, then
// again to read their own.
std::vector<Seen> take() {
  std::lock_guard<std::mutex> hold(seen_lock);
  std::vector<Seen> r;
  r.swap(seen);
  return r;
}

std::vector<int> types(const std::vector<Seen>& v) {
  std::vector<int> r;
  for (const auto& s : v) r.push_back(s.type);
  return r;
}

int client_id = -1;

// JVM_OnLoad once per process, with the test client already registered.
void load() {
  // Marked done before the work, so a start-up that fails is not tried again by the next test: the
  // binding's state belongs to the process and cannot be set up twice.
  static bool done = false;
  if (done) return;
  done = true;
  // The registrations come before JVM_OnLoad because start-up asks which events have listeners
  // when it decides what to enable. A listener added afterwards would not by itself turn on a
  // JVMPI event.
  client_id = AG_RegisterDll("test", testDispatch);
  for (int e = 0; e < QVAPI_NUM_EVENTS; e++) AG_RegisterEvent(client_id, e, 1);
  // The coverage bits without a client library to load.
  AG_SetInstrumentation(INSTR_COVERAGE | INSTR_LINE_TABLES, 0);
  ASSERT_EQ(JVM_OnLoad(&vm_handle, const_cast<char*>("-qv_test_option=1"), nullptr), 0);
}

// Made-up handles, spaced apart so that different numbers never collide: envToken(1) is 0x10100
// and methodToken(1) is 0x200010. They serve as keys only and must not be dereferenced.
JNIEnv* envToken(int n) { return reinterpret_cast<JNIEnv*>(0x10000 + 0x100 * n); }
jmethodID methodToken(int n) { return reinterpret_cast<jmethodID>(0x200000 + 0x10 * n); }

// Takes the event by value, so a test can send one event repeatedly unchanged. For the same reason
// anything the binding writes into the event is lost here; hook() calls NotifyEvent directly
// because it needs that answer.
void send(JVMPI_Event ev) { jvmpi.NotifyEvent(&ev); }

// A class load with methods named and described as given.
struct MethodRow {
  const char* name;
  const char* signature;
  // Both zero describes a method without line information, such as a native one.
  jint first, last;
  jmethodID id;
};
// The event points into `methods`, which the caller owns and has to keep alive until the event has
// been sent. The vector is cleared first, so it can be reused; the field lists stay empty unless
// the caller fills them in.
JVMPI_Event classLoadEvent(const char* name, jobjectID id, std::vector<JVMPI_Method>& methods,
                           const std::vector<MethodRow>& rows, jobjectID loader = 0) {
  methods.clear();
  for (const auto& m : rows) methods.push_back(JVMPI_Method{m.name, m.signature, m.first, m.last, m.id});
  JVMPI_Event ev{};
  ev.event_type = JVMPI_EVENT_CLASS_LOAD;
  ev.env_id = &jni_env;
  ev.u.class_load.class_name = name;
  ev.u.class_load.source_name = "Source.java";
  ev.u.class_load.num_methods = static_cast<jint>(methods.size());
  ev.u.class_load.methods = methods.data();
  ev.u.class_load.class_id = id;
  ev.u.class_load.loader_id = loader;
  return ev;
}

void loadClass(const char* name, jobjectID id, const std::vector<MethodRow>& rows, jobjectID loader = 0) {
  std::vector<JVMPI_Method> methods;
  send(classLoadEvent(name, id, methods, rows, loader));
}

// A class file whose own name is `name`, valid as far as a parser reads.
std::vector<unsigned char> classFile(const std::string& name) {
  // The magic number, minor version 0, major version 52 and a constant pool count of 5. By the
  // class file format the count is one more than the number of entries, so four entries have to
  // follow.
  std::vector<unsigned char> b{0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 52, 0, 5};
  // Appends a Utf8 constant: tag 1, a two-byte length with the high byte first, then the
  // characters. The length limits a name to 65535 bytes.
  auto utf8 = [&b](const std::string& s) {
    b.push_back(1);
    b.push_back(static_cast<unsigned char>(s.size() >> 8));
    b.push_back(static_cast<unsigned char>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
  };
  // Pool entries are numbered from 1 in the order written: 1 is the name, 2 the class that refers
  // to it, 3 and 4 the same for java/lang/Object. Moving one of these lines changes the indexes
  // used after it.
  utf8(name);
  b.insert(b.end(), {7, 0, 1});
  utf8("java/lang/Object");
  b.insert(b.end(), {7, 0, 3});
  // Access flags 0x21, this class at entry 2, superclass at entry 4, then four zero counts for
  // interfaces, fields, methods and attributes. A parser reads exactly to the last byte.
  b.insert(b.end(), {0, 0x21, 0, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0});
  return b;
}

unsigned char* vmAllocate(unsigned int n) { return static_cast<unsigned char*>(malloc(n)); }

// A class-load hook; the result is what the VM loads.
std::vector<unsigned char> hook(const std::vector<unsigned char>& bytes, jobjectID loader = 0) {
  JVMPI_Event ev{};
  ev.event_type = JVMPI_EVENT_CLASS_LOAD_HOOK;
  ev.env_id = &jni_env;
  ev.u.class_load_hook.class_data = bytes.data();
  ev.u.class_load_hook.class_data_len = static_cast<jint>(bytes.size());
  // The new bytes start out as the original ones, as a VM presets them. A client that does nothing
  // thus leaves the class unchanged, and the comparison of pointers further down can tell whether
  // a replacement was made.
  ev.u.class_load_hook.new_class_data = const_cast<unsigned char*>(bytes.data());
  ev.u.class_load_hook.new_class_data_len = static_cast<jint>(bytes.size());
  ev.u.class_load_hook.malloc_f = reinterpret_cast<void* (*)(unsigned int)>(vmAllocate);
  ev.u.class_load_hook.loader_id = loader;
  jvmpi.NotifyEvent(&ev);
  const unsigned char* p = ev.u.class_load_hook.new_class_data;
  // Copied before the buffer is released. Only a replacement is freed, since the original bytes
  // belong to the caller's vector; this is why a client has to take its buffer from the supplied
  // allocator, which uses malloc.
  std::vector<unsigned char> r(p, p + ev.u.class_load_hook.new_class_data_len);
  if (p != bytes.data()) free(const_cast<unsigned char*>(p));
  return r;
}

JVMPI_Event simple(jint type, JNIEnv* env = &jni_env) {
  JVMPI_Event ev{};
  ev.event_type = type;
  ev.env_id = env;
  return ev;
}

JVMPI_Event methodEvent(jint type, jmethodID m, JNIEnv* env = &jni_env) {
  JVMPI_Event ev = simple(type, env);
  ev.u.method.method_id = m;
  return ev;
}

// VM initialisation, once.
void initialize() {
  load();
  if (binding.vmInitialized.load()) return;
  // Drops what came before, so that afterwards the list holds just the events of the
  // initialisation. Those remain there, and a test that does not want them calls take() once more.
  take();
  send(simple(JVMPI_EVENT_JVM_INIT_DONE));
}

// ---------------------------------------------------------------------------------------------

struct RowCase {
  // The instrumentation bits and the event numbers that have a listener: the two inputs of the
  // decision besides the row itself.
  int bits;
  std::set<int> listened;
  std::set<jint> expected;  // besides the rows that are always on
};

// Runs the real table through rowEnabled for each combination and compares whole sets, so a row
// that is wrongly on fails as well as one that is off. The last case has the bits of the first but
// no listeners: the two method events go and the class-load hook stays.
TEST(EventTable, RowsFollowTheirModeTheInstrumentationBitsAndTheListeners) {
  const std::set<jint> always{JVMPI_EVENT_ARENA_DELETE,  JVMPI_EVENT_GC_START,      JVMPI_EVENT_GC_FINISH,
                              JVMPI_EVENT_JVM_SHUT_DOWN, JVMPI_EVENT_JVM_INIT_DONE, JVMPI_EVENT_THREAD_START,
                              JVMPI_EVENT_THREAD_END};
  const RowCase cases[] = {
      // Function coverage: method events from the VM, class bytes inspected.
      {0x0E2, {1, 2}, {JVMPI_EVENT_METHOD_ENTRY, JVMPI_EVENT_METHOD_EXIT, JVMPI_EVENT_CLASS_LOAD_HOOK}},
      // Bytecode method events: neither VM method event.
      {0x0E3, {1, 2}, {JVMPI_EVENT_CLASS_LOAD_HOOK}},
      // Entries with their receiver: METHOD_ENTRY2 alone carries them.
      {0x222, {1, 2}, {JVMPI_EVENT_METHOD_ENTRY2, JVMPI_EVENT_METHOD_EXIT, JVMPI_EVENT_CLASS_LOAD_HOOK}},
      // The threads function never takes plain entries.
      {0x100, {1, 2}, {JVMPI_EVENT_METHOD_EXIT}},
      // Listeners decide the rest; class loads bring object moves along.
      {0x000, {0}, {JVMPI_EVENT_CLASS_LOAD, JVMPI_EVENT_OBJECT_MOVE}},
      {0x000, {27}, {JVMPI_EVENT_CLASS_LOAD_HOOK}},
      {0x000, {7, 8, 9}, {JVMPI_EVENT_OBJECT_ALLOC, JVMPI_EVENT_OBJECT_FREE, JVMPI_EVENT_OBJECT_MOVE}},
      {0x000,
       {14, 15, 16, 17},
       {JVMPI_EVENT_MONITOR_CONTENDED_ENTER, JVMPI_EVENT_MONITOR_CONTENDED_ENTERED, JVMPI_EVENT_MONITOR_WAIT,
        JVMPI_EVENT_MONITOR_WAITED}},
      {0x0E2, {}, {JVMPI_EVENT_CLASS_LOAD_HOOK}},
  };
  for (const RowCase& c : cases) {
    // Static, because the lambda below has no captures and can read it only that way. It is
    // assigned anew for each case, as the initialiser of a static would run once only.
    static std::set<int> listened;
    listened = c.listened;
    std::set<jint> on;
    for (int i = 0; i < num_jvmpi_events; i++)
      if (rowEnabled(jvmpi_events[i], c.bits, [](int e) { return listened.count(e) ? 1 : 0; }))
        on.insert(jvmpi_events[i].jvmpiEvent);
    std::set<jint> expected = c.expected;
    expected.insert(always.begin(), always.end());
    EXPECT_EQ(on, expected) << "bits 0x" << std::hex << c.bits;
  }
}

TEST(EventTable, AModeOutsideTheTableNeverEnables) {
  EXPECT_FALSE(rowEnabled(EventRow{JVMPI_EVENT_CLASS_LOAD, 6, -1, 0}, 0x3ff, [](int) { return 1; }));
  // With this mode all bits of the row's mask have to be set: 0x013 & 0x003 gives 0x003 and
  // enables, while 0x011 & 0x003 gives 0x001 and does not. The listener answers 0 both times, so
  // the bits alone decide.
  EXPECT_TRUE(rowEnabled(EventRow{JVMPI_EVENT_CLASS_LOAD, 3, -1, 0x003}, 0x013, [](int) { return 0; }));
  EXPECT_FALSE(rowEnabled(EventRow{JVMPI_EVENT_CLASS_LOAD, 3, -1, 0x003}, 0x011, [](int) { return 0; }));
}

TEST(HotSpotDecision, OnlyThreeFunctionsCloseTogetherMakeAJvmpi10VmHotSpot) {
  static char code[1024];
  // Addresses inside one array stand for function addresses. They are compared and never called,
  // so the distances can be chosen to the byte.
  auto fn = [](int offset) { return reinterpret_cast<void*>(code + offset); };
  JVMPI_Interface i{};
  i.jobjectID2jobject = reinterpret_cast<jobject (*)(jobjectID)>(fn(400));
  // Offsets 527 and 273 both lie 127 bytes from 400, the largest distance still accepted; 272 lies
  // 128 away and is refused. At the end 300 would be near enough, but a null function makes the
  // answer no.
  i.jobject2jobjectID = reinterpret_cast<jobjectID (*)(jobject)>(fn(527));
  i.GetMethodClass = reinterpret_cast<jobjectID (*)(jmethodID)>(fn(273));
  EXPECT_TRUE(looksLikeHotSpot(&i));
  i.GetMethodClass = reinterpret_cast<jobjectID (*)(jmethodID)>(fn(272));
  EXPECT_FALSE(looksLikeHotSpot(&i));
  i.GetMethodClass = reinterpret_cast<jobjectID (*)(jmethodID)>(fn(300));
  i.jobject2jobjectID = nullptr;
  EXPECT_FALSE(looksLikeHotSpot(&i));
}

TEST(OnLoad, AVmWithoutJvmpiIsRefused) {
  // Before the real start-up: the refusal happens before anything is set up.
  ASSERT_FALSE(binding.vmInitialized.load());
  // Kept and put back at the end, because load() later needs the same handle to offer JVMPI in
  // this very process.
  std::set<jint> all = versions;
  versions.clear();
  testing::internal::CaptureStderr();
  EXPECT_EQ(JVM_OnLoad(&vm_handle, nullptr, nullptr), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unsupported VM: lacks required JVMPI support\n");
  versions = all;
}

TEST(OnLoadDeathTest, ARefusedEventStopsTheVm) {
  // In this style the statement runs in a freshly started child process. The refused event and the
  // half-finished start-up stay there, so the parent can still do its single regular JVM_OnLoad.
  // Exit code 3 means that JVM_OnLoad returned -1, and 4 that it returned something else.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        refused_events.insert(JVMPI_EVENT_GC_START);
        int rc = JVM_OnLoad(&vm_handle, nullptr, nullptr);
        fflush(nullptr);
        _exit(rc == -1 ? 3 : 4);
      },
      testing::ExitedWithCode(3), "Unsupported VM: lacks required JVMPI event");
}

TEST(OnLoadDeathTest, AMissingInstrumentationClassEndsTheProcess) {
  // The child does its own complete start-up, with a client of its own, and then makes the class
  // lookup fail. Code 0 at the end is reached only if the initialisation carried on regardless,
  // which the expected code 1 rules out.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        AG_RegisterDll("dying", testDispatch);
        JVM_OnLoad(&vm_handle, const_cast<char*>("-qv_function=none"), nullptr);
        find_fails = true;
        send(simple(JVMPI_EVENT_JVM_INIT_DONE));
        _exit(0);
      },
      testing::ExitedWithCode(1), "Unable to get class to instrument for Qelvar; VM may be unsupported");
}

TEST(OnLoad, StartsInHotSpotModeWithTheEventsItsClientsNeed) {
  load();
  EXPECT_TRUE(binding.jvmpi_version_1_1);
  EXPECT_TRUE(binding.isHotSpot);
  EXPECT_TRUE(binding.defer_instrumentation);
  // HotSpot mode forces method events from the VM.
  EXPECT_EQ(AG_GetInstrumentation() & (INSTR_KBIX_METHODS | INSTR_JVMPI_METHODS), INSTR_JVMPI_METHODS);
  // A set, because only membership is of interest here and the order of enabling is not.
  std::set<jint> on(enabled_events.begin(), enabled_events.end());
  for (jint e :
       {JVMPI_EVENT_CLASS_LOAD, JVMPI_EVENT_CLASS_LOAD_HOOK, JVMPI_EVENT_METHOD_ENTRY,
        JVMPI_EVENT_METHOD_EXIT, JVMPI_EVENT_OBJECT_ALLOC, JVMPI_EVENT_THREAD_START, JVMPI_EVENT_GC_START})
    EXPECT_EQ(on.count(e), 1u) << e;
  EXPECT_EQ(on.count(JVMPI_EVENT_METHOD_ENTRY2), 0u);
  EXPECT_NE(jvmpi.NotifyEvent, nullptr);

  QVAPI_Interface* s = AG_GetQVAPIInterface();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->version, 1);
  EXPECT_EQ(s->vmKind, QVAPI_VM_JAVA2);
  EXPECT_EQ(AG_GetVM(), QVAPI_VM_JAVA2);
  EXPECT_STREQ(s->instrumentationClassName(), "com/wmq/qelvar/agentinfo/AgentInfo");
  EXPECT_EQ(s->currentThreadCpuTime(), 42);
  for (int i = 0; i < 5; i++) EXPECT_EQ(s->reserved[i], nullptr);
  // Object ids through the interface, with collections held off around the conversion.
  int disabled = gc_disabled, enabledGc = gc_enabled;
  EXPECT_EQ(s->objectIdFromReference(reinterpret_cast<jobject>(0x12345)), 0x2345u);
  EXPECT_EQ(s->objectIdFromReference(nullptr), 0u);
  // One pause for two conversions: the null reference is answered with 0 without touching the
  // collector. Each disable needs its enable, or collections would stay off.
  EXPECT_EQ(gc_disabled - disabled, 1);
  EXPECT_EQ(gc_enabled - enabledGc, 1);
}

TEST(EarlyClassBytes, BeforeInitialisationSystemClassesAndUnreadableBytesKeepTheVmsBytes) {
  load();
  // Both flags only ever go from false to true here, so this test needs to run before any
  // application class or the initialisation. For the same reason the system class and the
  // unreadable bytes come before app/Main within it.
  if (binding.vmInitialized.load() || binding.kbix_safe.load()) GTEST_SKIP() << "needs a fresh process";
  take();
  auto object = classFile("java/lang/Object");
  // A VM that hooks classes before its initialisation is warned about, once.
  testing::internal::CaptureStderr();
  EXPECT_EQ(hook(object), object);
  EXPECT_EQ(hook(object), object);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: Unsupported VM: guessing at how to instrument\n");
  // A correct magic number, but cut off before a class name can be read. It counts as neither a
  // system nor an application class, so kbix_safe stays false.
  std::vector<unsigned char> garbage{0xCA, 0xFE, 0xBA, 0xBE, 0, 0};
  EXPECT_EQ(hook(garbage), garbage);
  EXPECT_FALSE(binding.kbix_safe.load());
  // An application class ends the checks; before initialisation it reaches nobody either.
  auto app = classFile("app/Main");
  EXPECT_EQ(hook(app), app);
  EXPECT_TRUE(binding.kbix_safe.load());
  EXPECT_TRUE(take().empty());
}

TEST(Initialisation, RegistersTheNativesSetsProfileAndRaisesKbixRegisterBeforeVmInitialized) {
  load();
  if (binding.vmInitialized.load()) GTEST_SKIP() << "needs a fresh process";
  take();
  int locals = live_locals;
  QVAPI_Interface* s = AG_GetQVAPIInterface();
  JNIEnv* during = nullptr;
  // The hook refers to local variables of this test, so it is cleared before the test returns; a
  // later event would otherwise write through dangling references.
  on_event = [&](QVAPI_Event* e) {
    if (e->type == QVAPI_EVENT_VM_INITIALIZED) during = s->nativeEnvironment();
  };
  send(simple(JVMPI_EVENT_JVM_INIT_DONE));
  on_event = nullptr;
  EXPECT_EQ(found_classes.back(), "com/wmq/qelvar/agentinfo/AgentInfo");
  // The list is compared exactly, order included. That works because the natives are registered
  // once in this process, during this test.
  EXPECT_EQ(registered_natives,
            (std::vector<std::string>{"methodEntry()V", "methodExit()V", "methodEntryNative()V",
                                      "methodExitNative()V", "methodEntryFiltered()V",
                                      "methodExitFiltered()V", "methodEntryNativeFiltered()V",
                                      "methodExitNativeFiltered()V", "lineExecute(I)V"}));
  EXPECT_EQ(profile_value, 1);
  EXPECT_EQ(live_locals, locals);
  EXPECT_EQ(types(take()), (std::vector<int>{QVAPI_EVENT_KBIX_REGISTER, QVAPI_EVENT_VM_INITIALIZED}));
  // The delivering thread's own environment during the dispatch, found without attaching.
  EXPECT_EQ(during, &jni_env);
  // The main thread counts as detached in the fake VM, so an attach count of 0 shows that the
  // environment came from the event being delivered.
  EXPECT_EQ(attaches, 0);
  EXPECT_TRUE(binding.recordingCCTInfo.load());
}

TEST(ClassBytes, AfterInitialisationClassesReachTheClientWhoseBytesTheVmLoads) {
  initialize();
  take();
  auto mine = classFile("app/Other");
  std::vector<unsigned char> replacement{1, 2, 3, 4, 5};
  on_event = [&](QVAPI_Event* e) {
    if (e->type != QVAPI_EVENT_CLASSBYTES) return;
    QVAPI_ClassBytes* b = e->u.classBytes.bytes;
    EXPECT_EQ(b->flags, 1);
    EXPECT_EQ(b->newData, b->classData);
    EXPECT_EQ(b->newLength, b->length);
    // The replacement has to come from this allocator: it passes to the VM's side, where hook()
    // frees it.
    unsigned char* p = static_cast<unsigned char*>(b->allocate(replacement.size()));
    memcpy(p, replacement.data(), replacement.size());
    b->newData = p;
    b->newLength = static_cast<int32_t>(replacement.size());
  };
  EXPECT_EQ(hook(mine), replacement);
  on_event = nullptr;
  // A client that leaves the record alone leaves the VM's bytes; system classes are not checked
  // again once an application class has been seen.
  auto system = classFile("java/util/List");
  EXPECT_EQ(hook(system), system);
  EXPECT_EQ(types(take()), (std::vector<int>{QVAPI_EVENT_CLASSBYTES, QVAPI_EVENT_CLASSBYTES}));
}

// A per-class record with one method entry per (name, signature, span, first line, access).
struct EntryRow {
  const char* name;
  const char* signature;
  // `span` is the number of lines the entry covers and `first` the first of them; a span of 0
  // describes an entry without lines.
  int span, first, access;
};
// Builds the record wholly from heap memory, with strings copied, so nothing in it points into the
// caller's temporaries and it can outlive this call. The methods follow the header in the same
// block, hence the size of one header plus one element per entry.
QVAPI_PerClassData* perClass(const char* className, int access, const std::vector<EntryRow>& entries,
                             const std::vector<uint16_t>& fieldFlags = {}) {
  auto* pc = static_cast<QVAPI_PerClassData*>(
      calloc(1, sizeof(QVAPI_PerClassData) + entries.size() * sizeof(QVAPI_PerMethodData)));
  pc->className = strdup(className);
  pc->access = access;
  pc->numMethods = static_cast<int32_t>(entries.size());
  for (size_t i = 0; i < entries.size(); i++) {
    const EntryRow& e = entries[i];
    // The line table gets at least one byte, so it is non-null even for a span of 0. A null table
    // seen on the loaded method is then the binding's decision and not an accident of calloc(0).
    pc->methods[i] =
        QVAPI_PerMethodData{strdup(e.name), strdup(e.signature),
                            e.span,         e.first,
                            e.access,       static_cast<unsigned char*>(calloc(e.span > 0 ? e.span : 1, 1))};
  }
  pc->numFields = static_cast<int32_t>(fieldFlags.size());
  if (!fieldFlags.empty()) {
    pc->fieldAccess = static_cast<uint16_t*>(calloc(fieldFlags.size(), sizeof(uint16_t)));
    memcpy(pc->fieldAccess, fieldFlags.data(), fieldFlags.size() * sizeof(uint16_t));
  }
  return pc;
}

// The hook of a class whose client hands back the record.
void hookWith(const char* name, QVAPI_PerClassData* pc, jobjectID loader) {
  // The record is captured by value, as a pointer, and handed over during the dispatch. The hook
  // is removed right after, so the record is offered for one class only and not again for the
  // next.
  on_event = [pc](QVAPI_Event* e) {
    if (e->type == QVAPI_EVENT_CLASSBYTES) e->u.classBytes.bytes->perClass = pc;
  };
  hook(classFile(name), loader);
  on_event = nullptr;
}

// Empties the event list and returns the first class load in it, or null. With two loads since the
// last take() it would return the earlier one, so it is called after every single load.
QVAPI_Class* lastClass() {
  for (const Seen& s : take())
    if (s.type == QVAPI_EVENT_CLASSLOAD) return s.cls;
  return nullptr;
}

TEST(ClassLoad, PerMethodEntriesAttachByNameAndSignature) {
  initialize();
  take();
  // The entries are listed in another order than the VM's methods below, so pairing by position
  // would give a the lines of b. Loader 7 is used for both the hook and the load, since the record
  // waits under name and loader.
  hookWith("app/Order",
           perClass("app/Order", 0x0031,
                    {{"b", "()V", 4, 30, 0x0002}, {"a", "()V", 2, 10, 0x0001}, {"c", "(I)V", 0, 0, 0x0008}}),
           7);
  loadClass("app/Order", 9001,
            {{"a", "()V", 11, 12, methodToken(1)},
             {"b", "()V", 31, 33, methodToken(2)},
             {"c", "(I)V", 40, 42, methodToken(3)},
             {"d", "()V", 0, 0, methodToken(4)}},
            7);
  QVAPI_Class* c = lastClass();
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->name, "app/Order");
  EXPECT_STREQ(c->sourceName, "Source.java");
  EXPECT_EQ(c->access, 0x0031);
  ASSERT_EQ(c->numMethods, 4);
  struct Expect {
    const char* name;
    int access, first, span;
    bool table;
  };
  // a and b in the other order; c's entry has no lines: the VM's lines, no access, no table; d has none.
  const Expect expect[] = {
      {"a", 0x0001, 10, 2, true}, {"b", 0x0002, 30, 4, true}, {"c", 0, 40, 3, false}, {"d", 0, 0, 0, false}};
  for (int i = 0; i < 4; i++) {
    QVAPI_Method* m = c->methods[i];
    EXPECT_STREQ(m->name, expect[i].name);
    EXPECT_EQ(m->access, expect[i].access) << m->name;
    EXPECT_EQ(m->firstLine, expect[i].first) << m->name;
    EXPECT_EQ(m->lineSpan, expect[i].span) << m->name;
    EXPECT_EQ(m->lineTable != nullptr, expect[i].table) << m->name;
    EXPECT_EQ(m->methodClass, c);
    // Lookup by the VM's method id has to lead to the same record the class holds, as method
    // events arrive with nothing but that id.
    EXPECT_EQ(&AG_GetHashedMethod(reinterpret_cast<uintptr_t>(methodToken(i + 1)))->qvapi, m);
  }
  EXPECT_EQ(&AG_GetHashedClass(9001)->qvapi, c);
  EXPECT_EQ(pendingClassRecords(), 0);
}

TEST(ClassLoad, RecordsWaitForTheClassOfTheirOwnLoader) {
  initialize();
  take();
  hookWith("app/Twin", perClass("app/Twin", 0x0001, {}), 21);
  hookWith("app/Twin", perClass("app/Twin", 0x0002, {}), 22);
  EXPECT_EQ(pendingClassRecords(), 2);
  // Loaded in the reverse order of the hooks: pairing by arrival would give this class the access
  // 0x0001 of loader 21.
  loadClass("app/Twin", 9002, {}, 22);
  QVAPI_Class* second = lastClass();
  loadClass("app/Twin", 9003, {}, 21);
  QVAPI_Class* first = lastClass();
  ASSERT_TRUE(first != nullptr && second != nullptr);
  EXPECT_EQ(second->access, 0x0002);
  EXPECT_EQ(first->access, 0x0001);
  // The second class of a name carries the count.
  EXPECT_STREQ(second->name, "app/Twin");
  EXPECT_STREQ(first->name, "app/Twin (2)");
  // A definition that never completed leaves its record; the next hook of that class of that
  // loader replaces it, so the class gets its own.
  hookWith("app/Retry", perClass("app/Retry", 0x0010, {}), 23);
  hookWith("app/Retry", perClass("app/Retry", 0x0020, {}), 23);
  EXPECT_EQ(pendingClassRecords(), 1);
  loadClass("app/Retry", 9004, {}, 23);
  EXPECT_EQ(lastClass()->access, 0x0020);
  EXPECT_EQ(pendingClassRecords(), 0);
  // A class without a record: access 0.
  loadClass("app/Plain", 9005, {}, 23);
  EXPECT_EQ(lastClass()->access, 0);
}

TEST(ClassLoad, FieldFlagsFollowTheStaticAndInstanceListsUnderTheHeapBits) {
  initialize();
  take();
  JVMPI_Field statics[] = {{"S1", "I"}, {"S2", "[J"}};
  JVMPI_Field instances[] = {{"i1", "Ljava/lang/String;"}};
  // Sends the event itself instead of using loadClass, because the field lists have to be added
  // first, and keeps the method vector alive until the send is over.
  auto loadFields = [&](const char* name, jobjectID id) {
    std::vector<JVMPI_Method> methods;
    JVMPI_Event ev = classLoadEvent(name, id, methods, {});
    ev.u.class_load.num_static_fields = 2;
    ev.u.class_load.statics = statics;
    ev.u.class_load.num_instance_fields = 1;
    ev.u.class_load.instances = instances;
    send(ev);
    return lastClass();
  };
  QVAPI_Class* without = loadFields("app/NoFields", 9010);
  ASSERT_NE(without, nullptr);
  EXPECT_EQ(without->numStaticFields + without->numInstanceFields, 0);
  EXPECT_EQ(without->staticFields, nullptr);

  AG_SetInstrumentation(INSTR_HEAPDUMP, 0);
  // More flags than fields of a kind: the extra ones are dropped, never written past the end.
  hookWith("app/Fields", perClass("app/Fields", 0, {}, {0x0008, 0x0002, 0x0018, 0x0009, 0x0001}), 0);
  QVAPI_Class* c = loadFields("app/Fields", 9011);
  // The bit is removed before the assertions, since a failing ASSERT leaves the test at once and
  // would pass the setting on to the tests that follow.
  AG_SetInstrumentation(0, INSTR_HEAPDUMP);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->numStaticFields, 2);
  ASSERT_EQ(c->numInstanceFields, 1);
  EXPECT_STREQ(c->staticFields[0].name, "S1");
  // The type is derived from the signature: "I" gives 10, while the array "[J" and the String
  // field both give 2.
  EXPECT_EQ(c->staticFields[0].type, 10);
  EXPECT_EQ(c->staticFields[1].type, 2);
  EXPECT_EQ(c->instanceFields[0].type, 2);
  // Bit 0x0008 sorts the flags. 0x0008, 0x0018 and 0x0009 are static: the first two go to S1 and
  // S2 and the third is dropped. 0x0002 goes to i1, and 0x0001 finds no instance field left.
  EXPECT_EQ(c->staticFields[0].access, 0x0008);
  EXPECT_EQ(c->staticFields[1].access, 0x0018);
  EXPECT_EQ(c->instanceFields[0].access, 0x0002);
  EXPECT_EQ(c->instanceFields[0].vmField, -1);
}

TEST(Threads, AThreadStartedOnItselfIsAnnouncedAtOnceAndOthersOnTheirFirstEvent) {
  initialize();
  take();
  JVMPI_Event own = simple(JVMPI_EVENT_THREAD_START, envToken(1));
  own.u.thread_start.thread_name = "own";
  own.u.thread_start.group_name = "main";
  own.u.thread_start.parent_name = "system";
  own.u.thread_start.thread_id = 501;
  own.u.thread_start.thread_env_id = envToken(1);
  pid_t ownTid = 0;
  // A thread of its own, because the binding takes the system thread's id from whoever delivers
  // the event. The variables are read only after the join.
  std::thread([&] {
    ownTid = gettid();
    send(own);
    send(own);  // a second start of a known thread is nothing
  }).join();
  auto events = take();
  ASSERT_EQ(types(events), std::vector<int>{QVAPI_EVENT_NEW_THREAD});
  QVAPI_Thread* t = events[0].qthread;
  EXPECT_STREQ(t->name, "own");
  EXPECT_STREQ(t->groupName, "main");
  EXPECT_STREQ(t->parentName, "system");
  EXPECT_EQ(t->threadObject, 501u);
  EXPECT_EQ(t->threadId, ownTid);
  EXPECT_EQ(t->nativeHandle, ownTid);
  EXPECT_EQ(t->started, 1);
  EXPECT_EQ(t->agentThread, 0);
  EXPECT_EQ(events[0].tid, ownTid);

  // Reported by another thread: recorded, announced on its own first event.
  JVMPI_Event other = simple(JVMPI_EVENT_THREAD_START, &jni_env);
  // The event's env_id is that of the reporting thread, while thread_env_id names the new one. The
  // two differ here, so the reporter's system thread id must not be recorded for the new thread.
  other.u.thread_start.thread_name = "other";
  other.u.thread_start.thread_env_id = envToken(2);
  send(other);
  EXPECT_TRUE(take().empty());
  AG_HashedThread* h = AG_GetHashedThread(reinterpret_cast<uintptr_t>(envToken(2)));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->qvapi.started, 0);
  EXPECT_EQ(h->qvapi.threadId, 0);
  pid_t otherTid = 0;
  std::thread([&] {
    otherTid = gettid();
    // The first event delivered under the new environment fills in the thread id and announces the
    // thread before the event itself is passed on, so a client never sees an event of a thread it
    // was not told about.
    send(simple(JVMPI_EVENT_MONITOR_WAIT, envToken(2)));
    send(simple(JVMPI_EVENT_THREAD_END, envToken(2)));
  }).join();
  events = take();
  ASSERT_EQ(types(events),
            (std::vector<int>{QVAPI_EVENT_NEW_THREAD, QVAPI_EVENT_MONITOR_WAIT, QVAPI_EVENT_THREAD_DEAD}));
  EXPECT_EQ(events[0].qthread, &h->qvapi);
  EXPECT_EQ(h->qvapi.threadId, otherTid);
  EXPECT_EQ(h->qvapi.started, 1);
  // The death event carries the same record as the announcement. By then the record is out of the
  // table, yet the test reads it still, so removal must not free it.
  EXPECT_EQ(events[2].qthread, &h->qvapi);
  EXPECT_EQ(AG_GetHashedThread(reinterpret_cast<uintptr_t>(envToken(2))), nullptr);
  EXPECT_EQ(binding.thread_defer_count.load(), 0);

  // An end of a thread nobody knows is nothing.
  send(simple(JVMPI_EVENT_THREAD_END, envToken(3)));
  EXPECT_TRUE(take().empty());
}

TEST(Threads, ASystemThreadThatRunsASecondJavaThreadAnnouncesItToo) {
  initialize();
  take();
  std::thread([&] {
    JVMPI_Event first = simple(JVMPI_EVENT_THREAD_START, envToken(7));
    first.u.thread_start.thread_name = "first";
    first.u.thread_start.thread_env_id = envToken(7);
    send(first);
    send(simple(JVMPI_EVENT_THREAD_END, envToken(7)));
    // Attached again as another Java thread, whose start another thread reported.
    JVMPI_Event second = simple(JVMPI_EVENT_THREAD_START, envToken(9));
    second.u.thread_start.thread_name = "second";
    second.u.thread_start.thread_env_id = envToken(8);
    send(second);
    // The same system thread now acts for envToken(8). What it remembers about the first Java
    // thread, already announced and ended, must not suppress the announcement of the second.
    send(simple(JVMPI_EVENT_MONITOR_WAIT, envToken(8)));
  }).join();
  auto v = take();
  ASSERT_EQ(types(v), (std::vector<int>{QVAPI_EVENT_NEW_THREAD, QVAPI_EVENT_THREAD_DEAD, QVAPI_EVENT_NEW_THREAD,
                                        QVAPI_EVENT_MONITOR_WAIT}));
  EXPECT_STREQ(v[2].qthread->name, "second");
  EXPECT_EQ(v[2].qthread->threadId, v[2].tid);
}

TEST(Threads, OnlyThreadsStillInTheTableAreSuspendedOrResumed) {
  initialize();
  JVMPI_Event start = simple(JVMPI_EVENT_THREAD_START, envToken(5));
  start.u.thread_start.thread_name = "victim";
  start.u.thread_start.thread_env_id = envToken(5);
  std::thread([&] { send(start); }).join();
  AG_HashedThread* h = AG_GetHashedThread(reinterpret_cast<uintptr_t>(envToken(5)));
  ASSERT_NE(h, nullptr);
  QVAPI_Interface* s = AG_GetQVAPIInterface();
  suspended.clear();
  resumed.clear();
  // The result is 1 when the request was passed to the VM and 0 when it was not. The list of
  // suspended environments shows that the VM was really asked, and later that it was not.
  EXPECT_EQ(s->suspendThread(&h->qvapi), 1);
  EXPECT_EQ(s->resumeThread(&h->qvapi), 1);
  EXPECT_EQ(suspended, std::vector<JNIEnv*>{envToken(5)});
  EXPECT_EQ(resumed, std::vector<JNIEnv*>{envToken(5)});
  std::thread([&] { send(simple(JVMPI_EVENT_THREAD_END, envToken(5))); }).join();
  // Its environment may belong to a new thread by now.
  EXPECT_EQ(s->suspendThread(&h->qvapi), 0);
  EXPECT_EQ(s->resumeThread(&h->qvapi), 0);
  EXPECT_EQ(suspended.size(), 1u);
  EXPECT_EQ(s->suspendThread(nullptr), 0);
  take();
}

// Methods for the method-event tests: plain, filtered, never reported, and the line native.
struct Methods {
  QVAPI_Method *plain, *filtered, *filtered2, *hidden;
};
Methods methods() {
  static Methods m{};
  // The class is loaded and the flags are set once, then reused. A repeated call returns here
  // without emptying the event list, so a test that needs an empty list calls take() itself.
  if (m.plain != nullptr) return m;
  loadClass("app/Calls", 9100,
            {{"plain", "()V", 1, 2, methodToken(10)},
             {"filtered", "()V", 3, 4, methodToken(11)},
             {"filtered2", "()V", 5, 6, methodToken(12)},
             {"hidden", "()V", 7, 8, methodToken(13)}});
  // Counts on no earlier class load still waiting in the list, as lastClass() would return that
  // one instead.
  QVAPI_Class* c = lastClass();
  m = Methods{c->methods[0], c->methods[1], c->methods[2], c->methods[3]};
  m.filtered->clientFlags = QVAPI_METHOD_FILTERED;
  m.filtered2->clientFlags = QVAPI_METHOD_FILTERED;
  m.hidden->clientFlags = QVAPI_METHOD_NEVER_REPORT;
  // The instrumentation class itself, whose line native's own events are ignored.
  loadClass("com/wmq/qelvar/agentinfo/AgentInfo", 9101,
            {{"methodEntry", "()V", 0, 0, methodToken(20)}, {"lineExecute", "(I)V", 0, 0, methodToken(21)}});
  take();
  return m;
}

struct Call {
  int type;
  const QVAPI_Method* method;
  int depth;
};
// Keeps entries and exits in their order and drops everything else, so that thread announcements
// and other events do not disturb the comparison.
std::vector<Call> calls(const std::vector<Seen>& v) {
  std::vector<Call> r;
  for (const Seen& s : v)
    if (s.type == QVAPI_EVENT_METHODENTERED || s.type == QVAPI_EVENT_METHODEXITED)
      r.push_back(Call{s.type, s.method, s.filterDepth});
  return r;
}
bool operator==(const Call& a, const Call& b) {
  return a.type == b.type && a.method == b.method && a.depth == b.depth;
}
// Lets a failed comparison print readable calls. Exits carry no method and are shown with a dash.
std::ostream& operator<<(std::ostream& os, const Call& c) {
  return os << (c.type == QVAPI_EVENT_METHODENTERED ? "enter " : "exit ") << (c.method ? c.method->name : "-")
            << " depth " << c.depth;
}

TEST(MethodEvents, VmEventsRespectTheFlagsAndTheFilterDepth) {
  initialize();
  Methods m = methods();
  std::thread([&] {
    // Depths along the way: plain is reported at 0; hidden is skipped; filtered is reported at 0
    // and the client sets 1; the two filtered2 calls only count to 2 and 3; plain is reported at 3
    // and the client sets 0; the line native is skipped.
    for (jint id : {10, 13, 11, 12, 12, 10, 21}) send(methodEvent(JVMPI_EVENT_METHOD_ENTRY, methodToken(id)));
    // The first exit is reported at 0 and the client restores 3. The next two count down to 1, the
    // fourth is reported at 1 and restores 0, and the fifth is reported at 0. Five exits carry
    // filtered2's id, which shows that the depth decides; the sixth is dropped for being hidden.
    for (int i = 0; i < 6; i++) send(methodEvent(JVMPI_EVENT_METHOD_EXIT, methodToken(i == 5 ? 13 : 12)));
    send(methodEvent(JVMPI_EVENT_METHOD_ENTRY, reinterpret_cast<jmethodID>(0x7777)));
    send(methodEvent(JVMPI_EVENT_METHOD_EXIT, reinterpret_cast<jmethodID>(0x7777)));
  }).join();
  const int E = QVAPI_EVENT_METHODENTERED, X = QVAPI_EVENT_METHODEXITED;
  // hidden: nothing; filtered: reported, its filtered callees only counted; the plain method below
  // them is reported; the line native and unknown methods: nothing. Exits: the inner plain's (the
  // client had set the depth to 0), two that count down, the filtered one's at 1, the outer plain's.
  EXPECT_EQ(calls(take()), (std::vector<Call>{{E, m.plain, 0},
                                              {E, m.filtered, 0},
                                              {E, m.plain, 3},
                                              {X, nullptr, 0},
                                              {X, nullptr, 1},
                                              {X, nullptr, 0}}));
}

TEST(MethodEvents, EntriesWithTheirReceiverComeFromMethodEntry2) {
  initialize();
  Methods m = methods();
  JVMPI_Event ev = simple(JVMPI_EVENT_METHOD_ENTRY2);
  ev.u.method_entry2.method_id = methodToken(13);  // no filter applies here
  ev.u.method_entry2.obj_id = 777;
  std::thread([&] { send(ev); }).join();
  auto v = take();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].method, m.hidden);
  // The receiver is stored in the method's shared record, so it describes the latest entry only
  // and has to be read during the dispatch if calls overlap.
  EXPECT_EQ(m.hidden->receiver, 777u);
}

TEST(Natives, EntriesFindTheCallerAndExitsNeedNoLookup) {
  initialize();
  Methods m = methods();
  std::thread([&] {
    // An entry is reported whatever the lookup yields: an unknown or absent caller gives an event
    // with a null method. The entries and exits stay balanced that way, since an exit cannot tell
    // which entry it belongs to.
    caller = methodToken(10);
    Java_com_wmq_qelvar_agentinfo_AgentInfo_methodEntry(&jni_env, nullptr);
    caller = reinterpret_cast<jmethodID>(0x4242);  // a method the agent does not know
    Java_com_wmq_qelvar_agentinfo_AgentInfo_methodEntryNative(&jni_env, nullptr);
    caller = nullptr;  // no Java caller at all
    Java_com_wmq_qelvar_agentinfo_AgentInfo_methodEntry(&jni_env, nullptr);
    int lookups = caller_lookups;
    for (int i = 0; i < 3; i++) Java_com_wmq_qelvar_agentinfo_AgentInfo_methodExitNative(&jni_env, nullptr);
    EXPECT_EQ(caller_lookups, lookups);
  }).join();
  const int E = QVAPI_EVENT_METHODENTERED, X = QVAPI_EVENT_METHODEXITED;
  EXPECT_EQ(calls(take()), (std::vector<Call>{{E, m.plain, 0},
                                              {E, nullptr, 0},
                                              {E, nullptr, 0},
                                              {X, nullptr, 0},
                                              {X, nullptr, 0},
                                              {X, nullptr, 0}}));
}

TEST(Natives, FilteredCallsThreeDeepGiveOneEntryAndOneExit) {
  initialize();
  Methods m = methods();
  int32_t after = -1;
  std::thread([&] {
    AG_GetThreadLocalStorage()->filterDepth = 0;
    caller = methodToken(11);
    for (int i = 0; i < 3; i++)
      Java_com_wmq_qelvar_agentinfo_AgentInfo_methodEntryFiltered(&jni_env, nullptr);
    // The first entry is reported at 0 and the client sets the depth to 1; the second and third
    // only count to 2 and 3. The exits then go from 3 to 2 and from 2 to 1, and the last one,
    // arriving at 1, is reported and restores 0. Plain and native exits share the counter.
    EXPECT_EQ(AG_GetThreadLocalStorage()->filterDepth, 3);
    Java_com_wmq_qelvar_agentinfo_AgentInfo_methodExitNativeFiltered(&jni_env, nullptr);
    Java_com_wmq_qelvar_agentinfo_AgentInfo_methodExitFiltered(&jni_env, nullptr);
    Java_com_wmq_qelvar_agentinfo_AgentInfo_methodExitFiltered(&jni_env, nullptr);
    after = AG_GetThreadLocalStorage()->filterDepth;
  }).join();
  const int E = QVAPI_EVENT_METHODENTERED, X = QVAPI_EVENT_METHODEXITED;
  EXPECT_EQ(calls(take()), (std::vector<Call>{{E, m.filtered, 0}, {X, nullptr, 1}}));
  EXPECT_EQ(after, 0);
}

TEST(Natives, LinesGoToTheFirstClientWhenItTakesThemWithTheirLow16Bits) {
  initialize();
  std::thread([&] {
    Java_com_wmq_qelvar_agentinfo_AgentInfo_lineExecute(&jni_env, nullptr, 70000);
    Java_com_wmq_qelvar_agentinfo_AgentInfo_lineExecute(&jni_env, nullptr, -1);
    AG_RegisterEvent(client_id, QVAPI_EVENT_LINECHANGED, 0);
    Java_com_wmq_qelvar_agentinfo_AgentInfo_lineExecute(&jni_env, nullptr, 5);
    // The registration is restored, as it belongs to the process and later tests expect the client
    // to listen to everything.
    AG_RegisterEvent(client_id, QVAPI_EVENT_LINECHANGED, 1);
  }).join();
  auto v = take();
  ASSERT_EQ(v.size(), 2u);
  // 70000 - 65536 = 4464, and -1 keeps all 16 low bits set, giving 0xFFFF. The third line, sent
  // while the client was not listening, leaves no event.
  EXPECT_EQ(v[0].line, 4464);
  EXPECT_EQ(v[1].line, 0xFFFF);
}

TEST(Natives, WithoutAnEntryListenerTheCallerIsNotEvenLookedFor) {
  initialize();
  std::thread([&] {
    AG_RegisterEvent(client_id, QVAPI_EVENT_METHODENTERED, 0);
    caller = methodToken(10);
    int lookups = caller_lookups;
    Java_com_wmq_qelvar_agentinfo_AgentInfo_methodEntry(&jni_env, nullptr);
    Java_com_wmq_qelvar_agentinfo_AgentInfo_methodEntryFiltered(&jni_env, nullptr);
    // Checked on the calling thread because the counter is thread-local. The lookup is the costly
    // part of an entry, so the listener has to be tested before it.
    EXPECT_EQ(caller_lookups, lookups);
    AG_RegisterEvent(client_id, QVAPI_EVENT_METHODENTERED, 1);
  }).join();
  EXPECT_TRUE(take().empty());
}

TEST(Natives, RunWhileClassesLoadOnOtherThreads) {
  initialize();
  methods();
  take();
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; t++)
    callers.emplace_back([&, t] {
      // Two threads look up the plain method and two the filtered one, each through its own
      // thread-local caller, while the main thread keeps adding classes and methods to the tables
      // they read.
      caller = methodToken(10 + t % 2);
      while (!stop.load()) {
        Java_com_wmq_qelvar_agentinfo_AgentInfo_methodEntry(&jni_env, nullptr);
        Java_com_wmq_qelvar_agentinfo_AgentInfo_methodExit(&jni_env, nullptr);
      }
    });
  // Static, so the name pointers given to the binding stay valid after the loop. 24 characters are
  // enough for the longest name, "app/Loaded199".
  static char names[200][24];
  for (int i = 0; i < 200; i++) {
    snprintf(names[i], sizeof names[i], "app/Loaded%d", i);
    loadClass(names[i], 20000 + i,
              {{"m", "()V", 1, 1, methodToken(1000 + i)}, {"n", "()V", 2, 2, methodToken(2000 + i)}});
    // Throws away the callers' events in every round; they run without pause, and the list would
    // otherwise grow for as long as the loop lasts.
    take();
  }
  stop = true;
  for (auto& c : callers) c.join();
  take();
  // The second method of each class is looked up, the last one added by its load, once all threads
  // have ended. An insertion lost to a concurrent lookup would show here.
  for (int i = 0; i < 200; i++)
    EXPECT_NE(AG_GetHashedMethod(reinterpret_cast<uintptr_t>(methodToken(2000 + i))), nullptr);
}

TEST(Objects, AllocationsMovesFreesAndMonitors) {
  initialize();
  methods();
  take();
  JVMPI_Event alloc = simple(JVMPI_EVENT_OBJECT_ALLOC);
  alloc.u.obj_alloc.class_id = 9100;
  alloc.u.obj_alloc.is_array = JVMPI_NORMAL_OBJECT;
  alloc.u.obj_alloc.size = 24;
  alloc.u.obj_alloc.obj_id = 5000;
  send(alloc);  // without the heap or thread bits the class is not looked up
  AG_SetInstrumentation(INSTR_HEAPDUMP, 0);
  // With the heap bit on, class id 9100 leads to app/Calls, which methods() loaded. The bit is
  // switched off again before the assertions.
  send(alloc);
  alloc.u.obj_alloc.is_array = JVMPI_INT;  // an array of primitives names no class
  send(alloc);
  AG_SetInstrumentation(0, INSTR_HEAPDUMP);
  auto v = take();
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].cls, nullptr);
  ASSERT_NE(v[1].cls, nullptr);
  EXPECT_STREQ(v[1].cls->name, "app/Calls");
  EXPECT_EQ(v[2].cls, nullptr);

  // A moved class object keeps its record under the new id.
  JVMPI_Event move = simple(JVMPI_EVENT_OBJECT_MOVE);
  move.u.obj_move.obj_id = 9100;
  move.u.obj_move.new_obj_id = 9200;
  send(move);
  EXPECT_EQ(AG_GetHashedClass(9100), nullptr);
  ASSERT_NE(AG_GetHashedClass(9200), nullptr);
  move.u.obj_move.obj_id = move.u.obj_move.new_obj_id = 9200;  // not moved at all
  // Source and target are equal, so this move must neither remove the record nor reach the client;
  // the comparison at the end allows one move event.
  send(move);
  JVMPI_Event freed = simple(JVMPI_EVENT_OBJECT_FREE, nullptr);
  freed.u.obj_free.obj_id = 5000;
  QVAPI_ObjectId seenId = 0;
  on_event = [&](QVAPI_Event* e) {
    // The id is copied inside the hook because the event only points to it, and that pointer is
    // good for the dispatch alone.
    if (e->type == QVAPI_EVENT_OBJECT_FREE) seenId = *e->u.objectFree.objectId;
  };
  send(freed);
  on_event = nullptr;
  JVMPI_Event wait = simple(JVMPI_EVENT_MONITOR_WAITED);
  wait.u.monitor_wait.object = 33;
  wait.u.monitor_wait.timeout = 250;
  send(wait);
  EXPECT_EQ(types(take()),
            (std::vector<int>{QVAPI_EVENT_OBJECT_MOVE, QVAPI_EVENT_OBJECT_FREE, QVAPI_EVENT_MONITOR_WAITED}));
  EXPECT_EQ(seenId, 5000u);
}

TEST(Collections, TheCollectingThreadHoldsTheGlobalLockFromStartToFinish) {
  initialize();
  take();
  // Start and finish are sent from one thread, because the lock belongs to the thread that took
  // it. It is taken before the start is dispatched and released after the finish is, so the client
  // holds it in both.
  std::thread([&] {
    send(simple(JVMPI_EVENT_GC_START));
    EXPECT_GT(UT_Locked(UT_GLOBAL_LOCK), 0);
    send(simple(JVMPI_EVENT_GC_FINISH));
    EXPECT_EQ(UT_Locked(UT_GLOBAL_LOCK), 0);
    // The client still receives this third event, but the binding has to notice that the thread
    // holds no lock to release.
    send(simple(JVMPI_EVENT_GC_FINISH));  // an unmatched finish releases nothing
    EXPECT_EQ(UT_Locked(UT_GLOBAL_LOCK), 0);
  }).join();
  auto v = take();
  ASSERT_EQ(types(v), (std::vector<int>{QVAPI_EVENT_GC_START, QVAPI_EVENT_GC_FINISH, QVAPI_EVENT_GC_FINISH}));
  EXPECT_TRUE(v[0].globalLockHeld);
  EXPECT_TRUE(v[1].globalLockHeld);
}

TEST(Collections, TheSecondArenaDeletionWarns) {
  initialize();
  testing::internal::CaptureStderr();
  // The first deletion is silent and each later one warns, hence two lines for the second and
  // third. The count is kept for the process, so no earlier test may send this event.
  send(simple(JVMPI_EVENT_ARENA_DELETE));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  send(simple(JVMPI_EVENT_ARENA_DELETE));
  send(simple(JVMPI_EVENT_ARENA_DELETE));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "** WARNING ** Qelvar object tracking problem\n** WARNING ** Qelvar object tracking problem\n");
}

TEST(Services, CallTracesConvertTheVmsMethodIds) {
  initialize();
  Methods m = methods();
  trace_method = methodToken(10);
  stack_depth = 7;
  QVAPI_Interface* s = AG_GetQVAPIInterface();
  QVAPI_CallFrame frames[5];
  QVAPI_CallTrace trace{&jni_env, 0, frames};
  s->callTrace(&trace, 5);
  ASSERT_EQ(trace.numFrames, 5);
  // Frames carry the agent's method number instead of the VM's pointer. Frame 1 holds an id the
  // agent does not know and becomes 0. The stack has 7 frames and 5 are asked for, so the trace is
  // cut at 5.
  EXPECT_EQ(frames[0].methodId, m.plain->methodId);
  EXPECT_EQ(frames[0].lineno, 1);
  EXPECT_EQ(frames[1].methodId, 0);
  EXPECT_EQ(frames[4].lineno, 5);
}

TEST(Services, ACompleteTraceGrowsItsRequestsUntilTheStackFits) {
  initialize();
  methods();
  trace_method = methodToken(10);
  QVAPI_Interface* s = AG_GetQVAPIInterface();
  struct Case {
    int depth;
    std::vector<jint> requests;
  };
  // The request doubles while the trace comes back full. At 2500, both 1000 and 2000 are full and
  // 4000 is not. A stack of exactly 1000 fills the first request and cannot be told from a longer
  // one, so a second request is needed.
  for (const Case& c : {Case{2500, {1000, 2000, 4000}}, Case{1000, {1000, 2000}}, Case{3, {1000}}}) {
    stack_depth = c.depth;
    trace_requests.clear();
    QVAPI_CallTrace* t = s->completeCallTrace(&jni_env);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->numFrames, c.depth);
    EXPECT_EQ(t->env, &jni_env);
    EXPECT_EQ(trace_requests, c.requests) << c.depth;
    EXPECT_EQ(t->frames[c.depth - 1].lineno, c.depth);
    // The trace is one malloc block that belongs to the caller.
    free(t);
  }
}

TEST(Services, MemoryFiguresComeFromTheRuntimeAndLeaveNoLocalReferences) {
  initialize();
  QVAPI_Interface* s = AG_GetQVAPIInterface();
  int locals = live_locals;
  std::thread([&] {
    // A thread outside the VM attaches once.
    int before = attaches;
    EXPECT_EQ(s->freeMemory(), 1111);
    // The second figure must reuse the attachment made for the first, so two figures and the
    // environment query cost one attach in total.
    EXPECT_EQ(s->totalMemory(), 2222);
    EXPECT_EQ(attaches - before, 1);
    EXPECT_EQ(s->nativeEnvironment(), &jni_env);
  }).join();
  EXPECT_EQ(live_locals, locals);
}

TEST(Services, ThreadsAttachedForTheirEnvironmentAreDetachedWhenTheyEnd) {
  initialize();
  QVAPI_Interface* s = AG_GetQVAPIInterface();
  int attachedBefore = attaches, detachedBefore = detaches;
  // One after the other: the stand-in VM's JNI records its calls without a lock.
  for (int i = 0; i < 300; i++) std::thread([&] { EXPECT_EQ(s->freeMemory(), 1111); }).join();
  EXPECT_EQ(attaches - attachedBefore, 300);
  EXPECT_EQ(detaches - detachedBefore, 300);
  // A thread that attached itself stays attached; one that left the VM on its own is left alone.
  std::thread([&] {
    // Sets the flag directly, as if the thread had attached by its own means. The service then
    // finds an environment without attaching, and so has nothing to detach when the thread ends.
    attached = true;
    EXPECT_EQ(s->nativeEnvironment(), &jni_env);
  }).join();
  std::thread([&] {
    EXPECT_EQ(s->nativeEnvironment(), &jni_env);
    attached = false;
  }).join();
  EXPECT_EQ(detaches - detachedBefore, 300);
}

TEST(Services, HeapAndMonitorDumpsAreRequested) {
  initialize();
  QVAPI_Interface* s = AG_GetQVAPIInterface();
  requests.clear();
  s->heapDump("first");
  s->monitorDump();
  // The heap request passes its level through the argument; the monitor request passes none, which
  // the fake records as -1.
  EXPECT_EQ(requests, (std::vector<std::pair<jint, jint>>{{JVMPI_EVENT_HEAP_DUMP, JVMPI_DUMP_LEVEL_1},
                                                          {JVMPI_EVENT_MONITOR_DUMP, -1}}));
  EXPECT_STREQ(binding.last_heap_name, "first");
  // A VM that cannot deliver the dump: the request export says so.
  request_result = JVMPI_NOT_AVAILABLE;
  // The result 0 means that the VM refused and no dump will follow. The accepting answer is put
  // back before the next call, which then returns 1.
  EXPECT_EQ(AG_HeapSnapshot("refused"), 0);
  request_result = JVMPI_SUCCESS;
  EXPECT_EQ(AG_HeapSnapshot("taken"), 1);
}

TEST(Services, DumpRepliesReachTheClientsOnlyWhenAFunctionIsSelected) {
  initialize();
  take();
  QVAPI_Interface* s = AG_GetQVAPIInterface();
  s->heapDump("snap");
  char dump[16] = {};
  JVMPI_CallTrace traces[2] = {};
  // A dump that was asked for arrives with the requested flag added to its event type, so the
  // binding has to handle the combined value.
  JVMPI_Event heap = simple(JVMPI_EVENT_HEAP_DUMP | JVMPI_REQUESTED_EVENT);
  heap.u.heap_dump.dump_level = JVMPI_DUMP_LEVEL_1;
  heap.u.heap_dump.begin = dump;
  heap.u.heap_dump.end = dump + sizeof dump;
  heap.u.heap_dump.num_traces = 2;
  heap.u.heap_dump.traces = traces;
  JVMPI_Event monitors = simple(JVMPI_EVENT_MONITOR_DUMP | JVMPI_REQUESTED_EVENT);
  monitors.u.monitor_dump.begin = dump;
  monitors.u.monitor_dump.end = dump + 4;
  send(heap);
  send(monitors);
  EXPECT_TRUE(take().empty());

  agent::settings.qelvar_function = QVAPI_FUNCTION_PROFILER;
  std::string name;
  QVAPI_Heap got{};
  const unsigned char *begin = nullptr, *end = nullptr;
  on_event = [&](QVAPI_Event* e) {
    if (e->type == QVAPI_EVENT_HEAP_DUMP) {
      // The structure and the name are copied during the dispatch, as the event's pointers need
      // not outlive it. The dump bytes are not copied: the addresses compared below are still
      // those of the test's own buffer.
      got = *e->u.heapDump.heap;
      name = e->u.heapDump.name;
    } else if (e->type == QVAPI_EVENT_MONITOR_DUMP) {
      begin = e->u.monitorDump.begin;
      end = e->u.monitorDump.end;
    }
  };
  send(heap);
  send(monitors);
  on_event = nullptr;
  agent::settings.qelvar_function = QVAPI_FUNCTION_NONE;
  EXPECT_EQ(types(take()), (std::vector<int>{QVAPI_EVENT_HEAP_DUMP, QVAPI_EVENT_MONITOR_DUMP}));
  EXPECT_EQ(name, "snap");
  EXPECT_EQ(got.begin, reinterpret_cast<unsigned char*>(dump));
  EXPECT_EQ(got.end, reinterpret_cast<unsigned char*>(dump) + sizeof dump);
  EXPECT_EQ(got.numTraces, 2);
  EXPECT_EQ(got.traces, traces);
  EXPECT_EQ(begin, reinterpret_cast<unsigned char*>(dump));
  EXPECT_EQ(end, reinterpret_cast<unsigned char*>(dump) + 4);
}

// Last: the VM goes away.
TEST(ShutDown, ProgramExitedThenTheServicesAnswerWithoutAVm) {
  initialize();
  take();
  // A thread the service attached that ends after shut-down is not detached through a VM that
  // has gone.
  std::mutex m;
  // The stages fix the order: the late thread attaches and reports 1, the main thread shuts the VM
  // down and sets 2, and only then may the late thread end. Without this it could end before the
  // shut-down and be detached in the regular way.
  std::condition_variable cv;
  int stage = 0;
  std::thread late([&] {
    EXPECT_EQ(AG_GetQVAPIInterface()->nativeEnvironment(), &jni_env);
    std::unique_lock<std::mutex> hold(m);
    stage = 1;
    cv.notify_all();
    // The wait releases the mutex, so the main thread can take it to set stage 2. The predicate
    // keeps a spurious or early wake-up from letting the thread go.
    cv.wait(hold, [&] { return stage == 2; });
  });
  {
    std::unique_lock<std::mutex> hold(m);
    cv.wait(hold, [&] { return stage == 1; });
  }
  int detachedBefore = detaches;
  send(simple(JVMPI_EVENT_JVM_SHUT_DOWN));
  {
    std::lock_guard<std::mutex> hold(m);
    stage = 2;
  }
  cv.notify_all();
  late.join();
  EXPECT_EQ(detaches, detachedBefore);
  EXPECT_EQ(types(take()), std::vector<int>{QVAPI_EVENT_PROGRAMEXITED});
  QVAPI_Interface* s = AG_GetQVAPIInterface();
  std::thread([&] {
    EXPECT_EQ(s->nativeEnvironment(), nullptr);
    EXPECT_EQ(s->freeMemory(), 0);
    EXPECT_EQ(s->totalMemory(), 0);
    QVAPI_CallFrame frame;
    // The frame count starts at 9, so a 0 afterwards shows that the service wrote the count and
    // did not just return.
    QVAPI_CallTrace trace{nullptr, 9, &frame};
    s->callTrace(&trace, 1);
    EXPECT_EQ(trace.numFrames, 0);
    QVAPI_CallTrace* whole = s->completeCallTrace(nullptr);
    // Without a VM the complete trace is still an allocated block with no frames, not null, so
    // callers can read and free it in the same way as before shut-down.
    EXPECT_EQ(whole->numFrames, 0);
    free(whole);
  }).join();
}

}  // namespace
