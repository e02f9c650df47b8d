// The Java 1.1 binding in one process with the stand-in VM: the hooks are linked in, a test client
// registers before start-up. AG11_Initialize runs once per process; the tests run in their order
// of definition and share the agent's tables (each uses classes and monitors of its own).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ag_hash.h"
#include "qv11_binding.h"
#include "vm11_standin.h"

using namespace agent;
using namespace agent::j11;

namespace {

// Each entry of the VM11_HOOKS list becomes one assignment of the linked function to the field of
// the same name. The return type and argument list of an entry are not used here, so a hook added
// to the list is picked up without a change in this function, as long as a function of that name
// is linked in.
vm11::Hooks linkedHooks() {
  vm11::Hooks h;
#define VM11_LINKED(ret, name, args) h.name = name;
  VM11_HOOKS(VM11_LINKED)
#undef VM11_LINKED
  return h;
}

vm11::StandIn& vm() {
  // Built on first use and never deleted, so no destructor of it runs at process exit while a
  // thread might still call through it.
  static vm11::StandIn* standIn = new vm11::StandIn(linkedHooks());
  return *standIn;
}

// ---------------------------------------------------------------------------------------------
// The test client: client 0, every event; a copy of each event, and frames with saved filter
// depths at method entry and exit as a measuring client keeps them.
struct Seen {
  // Only the fields that belong to the event type are filled; testDispatch starts from a
  // value-initialised record, so the others read as zero or null.
  int type;
  QVAPI_Method* method;
  QVAPI_Class* cls;
  QVAPI_Thread* qthread;
  int32_t line;
  void* monitor;
  int64_t time;
  JNIEnv* env;
  jclass jcls;
  // The pointer is kept, not the text, so the string has to outlive the event for a test to read
  // it. The same holds for the begin and end of the heap below.
  const char* name;
  QVAPI_ObjectId objectId;
  QVAPI_ObjectAlloc alloc;
  QVAPI_Heap heap;
  // The bytes are copied during the callback, so a test can parse them after the dump call has
  // returned.
  std::vector<unsigned char> dump;
  // Tells a dump with null begin and end from one that merely holds no bytes; the copied vector
  // would be empty in both cases.
  bool dumpNull;
  bool globalLockHeld;
  pid_t tid;
};
// Guards the list of seen events only. The on_event callback is set and cleared without it, so
// tests change the callback while no other thread raises events.
std::mutex seen_lock;
std::vector<Seen> seen;
// One stack per OS thread, as entries and exits nest within a thread. Events of threads that run
// side by side therefore cannot restore each other's depth.
thread_local std::vector<int32_t> saved_depths;
std::function<void(QVAPI_Event*)> on_event;

// Runs on the thread that raised the event. What the test needs is copied out of the event first,
// then the test's own callback runs, and the record is appended last. The return value is 0 for
// every event.
int testDispatch(QVAPI_Event* e) {
  Seen s{};
  s.type = e->type;
  s.tid = gettid();
  s.globalLockHeld = UT_Locked(UT_GLOBAL_LOCK) > 0;
  switch (e->type) {
    case QVAPI_EVENT_METHODENTERED:
      s.method = e->u.methodEntered.method;
      saved_depths.push_back(e->thread->filterDepth);
      // The depth in force is put on the stack, then set to 1 below a filtered method and to 0
      // below any other. A null method, which the agent reports for one it does not know, counts
      // as unfiltered.
      e->thread->filterDepth = s.method != nullptr && (s.method->clientFlags & QVAPI_METHOD_FILTERED) ? 1 : 0;
      break;
    case QVAPI_EVENT_METHODEXITED:
      // An exit without a recorded entry leaves the depth as it is; back() and pop_back() on an
      // empty vector would be undefined.
      if (!saved_depths.empty()) {
        e->thread->filterDepth = saved_depths.back();
        saved_depths.pop_back();
      }
      break;
    case QVAPI_EVENT_CLASSLOAD: s.cls = e->u.classLoad.cls; break;
    case QVAPI_EVENT_LINECHANGED: s.line = e->u.lineChanged.line; break;
    case QVAPI_EVENT_NEW_THREAD:
    case QVAPI_EVENT_THREAD_DEAD: s.qthread = e->u.thread.thread; break;
    case QVAPI_EVENT_OBJECT_ALLOC: s.alloc = *e->u.objectAlloc.alloc; break;
    case QVAPI_EVENT_OBJECT_FREE: s.objectId = *e->u.objectFree.objectId; break;
    case QVAPI_EVENT_HEAP_DUMP:
      s.heap = *e->u.heapDump.heap;
      s.name = e->u.heapDump.name;
      break;
    case QVAPI_EVENT_MONITOR_DUMP:
      // Has to be decided before the copy, which is made only when the pointers are not both null.
      s.dumpNull = e->u.monitorDump.begin == nullptr && e->u.monitorDump.end == nullptr;
      if (!s.dumpNull) s.dump.assign(e->u.monitorDump.begin, e->u.monitorDump.end);
      break;
    case QVAPI_EVENT_MONITOR_ENTER:
    case QVAPI_EVENT_MONITOR_ENTERED: s.monitor = e->u.monitor.monitor; break;
    case QVAPI_EVENT_MONITOR_WAIT:
    case QVAPI_EVENT_MONITOR_WAITED:
      s.monitor = e->u.monitorWait.monitor;
      s.time = e->u.monitorWait.time;
      break;
    case QVAPI_EVENT_VM_INITIALIZED: s.env = e->u.vmInitialized.env; break;
    case QVAPI_EVENT_KBIX_REGISTER:
      s.env = e->u.kbixRegister.env;
      s.jcls = e->u.kbixRegister.cls;
      break;
    default: break;
  }
  // Called before the lock is taken, so a callback may call take() without blocking on a mutex its
  // own thread holds. It sees the live event and may change it, as the class-bytes test does.
  if (on_event) on_event(e);
  std::lock_guard<std::mutex> hold(seen_lock);
  seen.push_back(s);
  return 0;
}

// Swapping with an empty vector hands the events over and clears the list in one step under the
// lock. Tests call it once before the action to drop what their set-up raised, and once after it
// to get the events in the order in which they were recorded.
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

// Keeps the recorded order. It serves the tests in which several threads raise events and only the
// number of each type is determined, not how they interleave.
std::vector<Seen> ofType(const std::vector<Seen>& v, int type) {
  std::vector<Seen> r;
  for (const auto& s : v)
    if (s.type == type) r.push_back(s);
  return r;
}

// Null until start() has run, so a test calls start() or initialize() before it uses this.
vm11::JavaThread* main_thread = nullptr;
// Start-up happens inside whichever test comes first, so its error output is kept here for the one
// test that compares it.
std::string startup_stderr;

// Start-up once: the options come from the hand-over variables, the client is registered.
void start() {
  // The flag makes the first caller do the work and turns later calls into no-ops, so each test
  // can ask for start-up without depending on another having run.
  static bool done = false;
  if (done) return;
  done = true;
  // The three options take different ways: this one changes the instrumentation bits, the second
  // is turned down with a message, and the third ends up in settings.passed_args. The fourth
  // variable is unset so that a value inherited from the environment cannot add an option.
  setenv("QELVAR_ARGS_0", "-qv_wrap_native=false", 1);
  setenv("QELVAR_ARGS_1", "-qv_use_kbix=true", 1);
  setenv("QELVAR_ARGS_2", "-qv_test11=1", 1);
  unsetenv("QELVAR_ARGS_3");
  // The client asks for every event number before AG11_Initialize, so nothing raised during
  // start-up can be missed.
  int id = AG_RegisterDll("test", testDispatch);
  for (int e = 0; e < QVAPI_NUM_EVENTS; e++) AG_RegisterEvent(id, e, 1);
  main_thread = vm().newThread(nullptr);
  vm().attach(main_thread);
  testing::internal::CaptureStderr();
  EXPECT_EQ(vm().hooks().AG11_Initialize(vm().record()), vm().record());
  startup_stderr = testing::internal::GetCapturedStderr();
  // The coverage client's bits, without a client library to load.
  AG_SetInstrumentation(INSTR_COVERAGE | INSTR_LINE_TABLES | INSTR_PERFORMANCE, 0);
}

// VM initialisation once, on the main thread.
void initialize() {
  // Start-up comes first because VM initialisation builds on the agent's record and settings. The
  // two are separate functions so that a test can look at the state between them.
  start();
  static bool done = false;
  if (done) return;
  done = true;
  AG11_VM_Initialized(vm11::StandIn::env(main_thread));
}

// Runs fn on a new OS thread playing a Java thread of its own.
template <class F>
void onJavaThread(vm11::JavaThread* t, F fn) {
  // The join makes the call synchronous: the references captured by fn stay valid, and the events
  // it raised are in the list when this returns. Successive calls therefore record their events in
  // call order, which the thread tests rely on.
  std::thread([&] {
    vm().attach(t);
    fn();
  }).join();
}

// A class file whose own name is `name`, valid as far as a parser reads.
std::vector<unsigned char> classFile(const std::string& name) {
  // The constant pool count is one more than the number of entries, so 5 announces entries 1 to 4:
  // the name, a class entry pointing to it, the superclass name, and a class entry pointing to
  // that.
  std::vector<unsigned char> b{0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 45, 0, 5};
  auto utf8 = [&b](const std::string& s) {
    b.push_back(1);
    // The length goes out high byte first in two bytes; the 11 characters of "app/Swapped" give 0
    // and 11.
    b.push_back(static_cast<unsigned char>(s.size() >> 8));
    b.push_back(static_cast<unsigned char>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
  };
  utf8(name);
  b.insert(b.end(), {7, 0, 1});
  utf8("java/lang/Object");
  b.insert(b.end(), {7, 0, 3});
  // Class entries 2 and 4 are named as this class and its superclass; the trailing zero counts
  // leave it without interfaces, fields, methods and attributes. For "app/Swapped" the whole file
  // comes to 63 bytes, for "app/Kept" to 60.
  b.insert(b.end(), {0, 0x21, 0, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0});
  return b;
}

QVAPI_Class* loadedClass(VM11_ClassHandle* h) {
  // The table is looked up under the global lock, with the address of the handle as the key. The
  // result points into the agent's own record, and is null when the agent made no class for this
  // handle, which one test uses as proof that a load was ignored.
  UT_LOCK(UT_GLOBAL_LOCK);
  AG_HashedClass* c = AG_GetHashedClass(static_cast<AG_VmId>(reinterpret_cast<uintptr_t>(h)));
  UT_UNLOCK(UT_GLOBAL_LOCK);
  return c != nullptr ? &c->qvapi : nullptr;
}

// ---------------------------------------------------------------------------------------------
// An independent reader of monitor dumps: big-endian records of a type byte, the monitor, the
// owner, the entry count, the contended threads and the waiting threads.
struct DumpedMonitor {
  uint32_t monitor, owner, entries;
  std::vector<uint32_t> contended, waiting;
};

// False means a truncated record, an unknown type byte or an implausible list count; records read
// before that point stay in the output. Empty input is valid and gives no monitors.
bool readDump(const std::vector<unsigned char>& bytes, std::vector<DumpedMonitor>* out) {
  size_t pos = 0;
  auto u4 = [&](uint32_t* v) {
    // Checked before the four bytes are touched, and the position moves only on success, so a
    // short buffer cannot be read past its end.
    if (pos + 4 > bytes.size()) return false;
    *v = static_cast<uint32_t>(bytes[pos]) << 24 | static_cast<uint32_t>(bytes[pos + 1]) << 16 |
         static_cast<uint32_t>(bytes[pos + 2]) << 8 | bytes[pos + 3];
    pos += 4;
    return true;
  };
  auto list = [&](std::vector<uint32_t>* l) {
    uint32_t n;
    // The bound equals the number of waiters the agent keeps for a monitor. A count read from the
    // wrong position is thus likely to fail here instead of running through the buffer.
    if (!u4(&n) || n > 1024) return false;
    for (uint32_t i = 0; i < n; i++) {
      uint32_t t;
      if (!u4(&t)) return false;
      l->push_back(t);
    }
    return true;
  };
  while (pos < bytes.size()) {
    if (bytes[pos++] != 1) return false;
    DumpedMonitor m;
    if (!u4(&m.monitor) || !u4(&m.owner) || !u4(&m.entries) || !list(&m.contended) || !list(&m.waiting))
      return false;
    out->push_back(m);
  }
  return true;
}

// Points into the vector that was passed in, so it is valid only while that vector is unchanged.
// Null means the monitor was not in the dump, which some tests expect.
const DumpedMonitor* dumped(const std::vector<DumpedMonitor>& v, uint32_t monitor) {
  for (const auto& m : v)
    if (m.monitor == monitor) return &m;
  return nullptr;
}

// The order of the arguments is monitor, thread, owner, entry count. The thread is the one acting;
// in a contended enter it differs from the owner, as in info(mon, 11, 10, 1), where 11 wants what
// 10 holds.
monitor_info info(uint32_t monitor, uint32_t thread, uint32_t owner, int32_t entries) {
  return monitor_info{monitor, thread, owner, entries};
}

// ---------------------------------------------------------------------------------------------

TEST(StartUp, OptionsComeFromTheHandOverVariablesAndTheTableServesJava11) {
  start();
  EXPECT_TRUE(jdk11.load());
  EXPECT_EQ(AG_GetVM(), QVAPI_VM_JAVA11);
  EXPECT_EQ(startup_stderr, "-qv_use_kbix option is not applicable to JDK 1.1\n");
  // The list ends with a null pointer, and only the option the agent did not use itself is in it.
  // The pointer is asserted because the next lines index it.
  ASSERT_NE(settings.passed_args, nullptr);
  EXPECT_STREQ(settings.passed_args[0], "-qv_test11=1");
  EXPECT_EQ(settings.passed_args[1], nullptr);
  // -qv_wrap_native=false took the native bit away; method events stay with the bytecode.
  EXPECT_EQ(AG_GetInstrumentation() & (INSTR_WRAP_NATIVES | INSTR_KBIX_METHODS | INSTR_JVMPI_METHODS),
            INSTR_KBIX_METHODS);

  QVAPI_Interface* s = AG_GetQVAPIInterface();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->version, 1);
  EXPECT_EQ(s->vmKind, QVAPI_VM_JAVA11);
  EXPECT_EQ(s->exitVM, nullptr);
  EXPECT_EQ(s->currentThreadCpuTime, nullptr);
  for (int i = 0; i < 5; i++) EXPECT_EQ(s->reserved[i], nullptr);
  EXPECT_EQ(s->freeMemory(), 1111);
  EXPECT_EQ(s->totalMemory(), 2222);
  EXPECT_STREQ(s->instrumentationClassName(), "java/lang/Object");
  EXPECT_EQ(s->nativeEnvironment(), vm11::StandIn::env(main_thread));
  // A reference is taken as a pointer to the place where the object id is stored, so a local
  // variable can play the part of one.
  QVAPI_ObjectId id = 0x4321;
  EXPECT_EQ(s->objectIdFromReference(reinterpret_cast<jobject>(&id)), 0x4321u);
  int disabled = vm().gc_disabled, enabledGc = vm().gc_enabled;
  s->disableGC();
  s->enableGC();
  EXPECT_EQ(vm().gc_disabled - disabled, 1);
  EXPECT_EQ(vm().gc_enabled - enabledGc, 1);
  // A second call hands the record back and starts nothing again.
  EXPECT_EQ(AG11_Initialize(vm().record()), vm().record());
  // A second parse of the variables would show up as a changed option list.
  EXPECT_EQ(settings.passed_args[0], std::string("-qv_test11=1"));
}

TEST(StartUp, NativesAreWrappedOnlyWithTrackingAndPerformance) {
  start();
  int before = AG_GetInstrumentation();
  // Bits 0x004 and 0x008 are both needed. 0x3F3 has every one of the ten low bits except these two
  // and gives 0, while 0x3FF adds them and gives 1; 0x04C shows that a further bit does no harm.
  const struct {
    int bits;
    int wrap;
  } cases[] = {{0x00C, 1}, {0x004, 0}, {0x008, 0}, {0x04C, 1}, {0x040, 0}, {0x3F3, 0}, {0x3FF, 1}};
  for (const auto& c : cases) {
    // The first argument names bits to set and the second bits to clear, so passing the complement
    // makes the instrumentation exactly c.bits, whatever the previous row left.
    AG_SetInstrumentation(c.bits, ~c.bits);
    EXPECT_EQ(AG11_wrapNative(), c.wrap) << std::hex << c.bits;
  }
  // The instrumentation is shared by the whole process, so a test that changes it puts the saved
  // value back for those that follow.
  AG_SetInstrumentation(before, ~before);
}

TEST(VmInitialisation, VmInitializedComesBeforeTheNativesAndKbixRegister) {
  start();
  take();
  std::vector<int> nativesAtEvent;
  // Counts the registered natives at the moment of each event, because after initialize() has
  // returned only the final number could be seen. The callback holds a reference to a local
  // variable and is therefore cleared before the test ends.
  on_event = [&](QVAPI_Event*) { nativesAtEvent.push_back(vm().registeredNatives()); };
  // This has to be the first call of initialize() in the process. Its guard makes later calls
  // return without raising anything, so a test placed earlier that called it would leave the event
  // list here empty.
  initialize();
  on_event = nullptr;
  auto v = take();
  ASSERT_EQ(types(v), (std::vector<int>{QVAPI_EVENT_VM_INITIALIZED, QVAPI_EVENT_KBIX_REGISTER}));
  // At VM_INITIALIZED nothing is registered yet; at KBIX_REGISTER all nine are, and profile is on.
  EXPECT_EQ(nativesAtEvent, (std::vector<int>{0, 9}));
  EXPECT_EQ(vm().profileValue(), 1);
  JNIEnv* env = vm11::StandIn::env(main_thread);
  EXPECT_EQ(v[0].env, env);
  EXPECT_EQ(v[1].env, env);
  EXPECT_EQ(v[1].jcls, reinterpret_cast<jclass>(vm().findClass("java/lang/Object")));
  for (const char* name : {"methodEntry", "methodExit", "methodEntryNative", "methodExitNative",
                           "methodEntryFiltered", "methodExitFiltered", "methodEntryNativeFiltered",
                           "methodExitNativeFiltered", "lineExecute"})
    EXPECT_NE(vm().nativeFunction(name), nullptr) << name;
}

TEST(VmInitialisationDeathTest, AFailedLookupOfTheInstrumentationClassEndsTheProcess) {
  // In this style the child is a fresh run of the test binary, not a fork of the running process,
  // so start() does a first start-up there. Only start() is called, as the exception has to be
  // pending before AG11_VM_Initialized runs. Should that call return, _exit(0) gives a status
  // other than the expected 1.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        start();
        vm().throwPending();
        AG11_VM_Initialized(vm11::StandIn::env(main_thread));
        _exit(0);
      },
      testing::ExitedWithCode(1), "Unable to get class to instrument for Qelvar; VM may be unsupported");
}

TEST(ClassBytes, TheVmLoadsWhatTheClientLeavesInTheRecord) {
  initialize();
  take();
  auto mine = classFile("app/Swapped");
  std::vector<unsigned char> replacement{0xCA, 0xFE, 0xBA, 0xBE, 9, 9};
  // Taken before the hook runs, so that the later difference shows one allocation for the
  // replacement and none by the agent itself.
  int allocations = vm11::StandIn::classDataAllocations();
  on_event = [&](QVAPI_Event* e) {
    if (e->type != QVAPI_EVENT_CLASSBYTES) return;
    QVAPI_ClassBytes* b = e->u.classBytes.bytes;
    EXPECT_EQ(b->flags, 0);
    EXPECT_EQ(b->perClass, nullptr);
    EXPECT_EQ(b->clientScratch, nullptr);
    // Until the client writes to it, the new data is the incoming data itself, which is why a
    // client that does nothing leaves the class unchanged.
    EXPECT_EQ(b->newData, b->classData);
    EXPECT_EQ(b->newLength, b->length);
    // The callback stays in place for the second class file as well. The length tells the two
    // apart, 63 bytes against 60, so only the first is replaced.
    if (b->length != static_cast<int32_t>(mine.size())) return;
    // The replacement comes from the allocator handed over in the event, not from the client's own
    // heap, since the VM goes on to use the block after the callback.
    unsigned char* p = static_cast<unsigned char*>(b->allocate(replacement.size()));
    memcpy(p, replacement.data(), replacement.size());
    b->newData = p;
    b->newLength = static_cast<int32_t>(replacement.size());
  };
  EXPECT_EQ(vm().hookClassBytes(mine), replacement);
  EXPECT_EQ(vm11::StandIn::classDataAllocations() - allocations, 1);
  // Left alone, the VM keeps its bytes.
  auto other = classFile("app/Kept");
  EXPECT_EQ(vm().hookClassBytes(other), other);
  // A per-class record handed back here has no class load to wait for: the agent takes it back.
  on_event = [](QVAPI_Event* e) {
    if (e->type != QVAPI_EVENT_CLASSBYTES) return;
    // Both the record and the name come from the C heap, because ownership passes to the agent
    // with the assignment below.
    auto* pc = static_cast<QVAPI_PerClassData*>(calloc(1, sizeof(QVAPI_PerClassData)));
    pc->className = strdup("app/Kept");
    e->u.classBytes.bytes->perClass = pc;
  };
  EXPECT_EQ(vm().hookClassBytes(other), other);
  on_event = nullptr;
  EXPECT_EQ(types(take()),
            (std::vector<int>{QVAPI_EVENT_CLASSBYTES, QVAPI_EVENT_CLASSBYTES, QVAPI_EVENT_CLASSBYTES}));
  // A hook record without bytes reaches no client and keeps what it says.
  VM11_ClassLoadHook empty{nullptr, 0, nullptr, 0, vm11::StandIn::allocateClassData};
  ClassLoadHook(&empty);
  unsigned char one = 0xCA;
  // The new data starts as null and 0. The checks below find the incoming pointer and length
  // there, so the hook fills in both even when it raises no event, and the VM reads back what it
  // offered.
  VM11_ClassLoadHook negative{&one, -4, nullptr, 0, vm11::StandIn::allocateClassData};
  ClassLoadHook(&negative);
  EXPECT_EQ(negative.newData, &one);
  EXPECT_EQ(negative.newLength, -4);
  ClassLoadHook(nullptr);
  EXPECT_TRUE(take().empty());

  // Only the functions that inspect classes see them.
  int before = AG_GetInstrumentation();
  // Replaces the bits as a whole, so that none of those that let class bytes through is left on
  // from start-up.
  AG_SetInstrumentation(INSTR_PERFORMANCE | INSTR_HEAPDUMP, ~(INSTR_PERFORMANCE | INSTR_HEAPDUMP));
  EXPECT_EQ(vm().hookClassBytes(other), other);
  EXPECT_TRUE(take().empty());
  AG_SetInstrumentation(before, ~before);
}

TEST(ClassLoad, MethodsLinesAndTheClassFacts) {
  initialize();
  take();
  vm11::ClassPlan plan;
  plan.name = "app/Lines";
  plan.source = "Lines.java";
  plan.access = 0x0031;
  plan.interfaces = 2;
  // Each row gives the name, the signature, the access flags and the line numbers of a method. The
  // rows cover a repeated line, gaps, a method without any lines and the largest span the agent
  // can table.
  plan.methods = {
      {"<init>", "()V", 0x0001, {3}},
      {"run", "(I)I", 0x0009, {10, 12, 12, 15}},  // repeated line, lines without code between
      {"none", "()V", 0x0401, {}},
      {"wide", "()V", 0x0001, {1, 10000}},        // exactly 10000 lines
  };
  VM11_ClassHandle* h = vm().defineClass(plan);
  AG11_ClassLoad(h);
  auto v = take();
  ASSERT_EQ(types(v), std::vector<int>{QVAPI_EVENT_CLASSLOAD});
  QVAPI_Class* c = v[0].cls;
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c, loadedClass(h));
  EXPECT_STREQ(c->name, "app/Lines");
  EXPECT_STREQ(c->sourceName, "Lines.java");
  EXPECT_EQ(c->access, 0x0031);
  EXPECT_EQ(c->numInterfaces, 2);
  EXPECT_EQ(c->instanceSize, 0);
  EXPECT_GT(c->classId, 0);
  ASSERT_EQ(c->numMethods, 4);
  // Methods are keyed by the address of the VM's method record.
  for (int i = 0; i < 4; i++) {
    // The lookup uses the address of the VM's record, so the agent's method is found only while
    // the VM keeps that record at the same place.
    AG_HashedMethod* hm = AG_GetHashedMethod(reinterpret_cast<uintptr_t>(&h->cls->methods[i]));
    ASSERT_NE(hm, nullptr);
    EXPECT_EQ(&hm->qvapi, c->methods[i]);
    EXPECT_EQ(c->methods[i]->methodClass, c);
  }
  QVAPI_Method* run = c->methods[1];
  EXPECT_STREQ(run->name, "run");
  EXPECT_STREQ(run->signature, "(I)I");
  EXPECT_EQ(run->access, 0x0009);
  EXPECT_EQ(run->firstLine, 10);
  EXPECT_EQ(run->lineSpan, 6);
  ASSERT_NE(run->lineTable, nullptr);
  EXPECT_EQ(std::vector<unsigned char>(run->lineTable, run->lineTable + 6),
            (std::vector<unsigned char>{1, 0, 1, 0, 0, 1}));
  EXPECT_EQ(c->methods[2]->lineSpan, 0);
  EXPECT_EQ(c->methods[2]->lineTable, nullptr);
  EXPECT_EQ(c->methods[3]->lineSpan, 10000);
  EXPECT_EQ(c->methods[3]->lineTable[9999], 1);
  // Without bit 0x010 no fields.
  EXPECT_EQ(c->numStaticFields + c->numInstanceFields, 0);
}

TEST(ClassLoad, LinesBeyondWhatTheAgentCanTableGetAWarningAndNoLineData) {
  initialize();
  take();
  vm11::ClassPlan plan;
  plan.name = "app/Spans";
  // The first span is 10005 - 5 + 1 = 10001, one over the limit. The second is 2 to the power 32,
  // which would pass as 0 if it were computed in 32 bits. The third has numbers that are negative
  // when read as signed; it gets no line data either, but no warning.
  plan.methods = {
      {"tooMany", "()V", 0x0001, {5, 10005}},           // 10001 lines
      {"wraps", "(J)V", 0x0001, {0, 0xFFFFFFFFu}},      // a span that 32 bits would wrap to 0
      {"negative", "()V", 0x0001, {0x80000000u, 0x80000001u}},
      {"fine", "()V", 0x0001, {7}},
  };
  VM11_ClassHandle* h = vm().defineClass(plan);
  testing::internal::CaptureStderr();
  AG11_ClassLoad(h);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "Warning: method app/Spans.tooMany()V spans too many lines,  unable to get line information\n"
            "Warning: method app/Spans.wraps(J)V spans too many lines,  unable to get line information\n");
  QVAPI_Class* c = loadedClass(h);
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(c->methods[i]->lineSpan, 0) << i;
    EXPECT_EQ(c->methods[i]->firstLine, 0) << i;
    EXPECT_EQ(c->methods[i]->lineTable, nullptr) << i;
  }
  // A method with usable lines after three without shows that a rejected span does not stop the
  // processing of the class.
  EXPECT_EQ(c->methods[3]->lineSpan, 1);
  EXPECT_EQ(c->methods[3]->firstLine, 7);
}

TEST(ClassLoad, FieldsUnderTheHeapBitAClassLoadedAgainAndTwoOfOneName) {
  initialize();
  int before = AG_GetInstrumentation();
  // Adds one bit to those already set, since field records are made only while it is on.
  AG_SetInstrumentation(INSTR_HEAPDUMP, 0);
  take();
  vm11::ClassPlan plan;
  plan.name = "app/Fields";
  // The access bit 0x0008 sends a field to the static list: 0x0019 and 0x0008 contain it, 0x0002
  // and 0x0001 do not. Within each list the VM's order is kept, so NAME comes before flag.
  plan.fields = {{"count", "I", 0x0002}, {"NAME", "Ljava/lang/String;", 0x0019}, {"data", "[B", 0x0001},
                 {"flag", "Z", 0x0008}};
  VM11_ClassHandle* h = vm().defineClass(plan);
  AG11_ClassLoad(h);
  QVAPI_Class* c = loadedClass(h);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->numStaticFields, 2);
  ASSERT_EQ(c->numInstanceFields, 2);
  EXPECT_STREQ(c->staticFields[0].name, "NAME");
  EXPECT_EQ(c->staticFields[0].type, 2);
  EXPECT_EQ(c->staticFields[0].access, 0x0019);
  // Points to the VM's record at its original index 1, although NAME is the first entry of the
  // static list.
  EXPECT_EQ(c->staticFields[0].vmField, reinterpret_cast<intptr_t>(&h->cls->fields[1]));
  EXPECT_STREQ(c->staticFields[1].name, "flag");
  EXPECT_EQ(c->staticFields[1].type, 4);
  EXPECT_STREQ(c->instanceFields[0].name, "count");
  EXPECT_STREQ(c->instanceFields[0].signature, "I");
  EXPECT_EQ(c->instanceFields[0].type, 10);
  EXPECT_EQ(c->instanceFields[0].access, 0x0002);
  EXPECT_STREQ(c->instanceFields[1].name, "data");
  EXPECT_EQ(c->instanceFields[1].type, 2);
  // The VM's own strings, not copies.
  EXPECT_EQ(c->instanceFields[0].name, h->cls->fields[0].name);

  // The same class again: its instance size is cleared and no event is raised.
  c->instanceSize = 24;
  take();
  AG11_ClassLoad(h);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(c->instanceSize, 0);
  // Another class of the same name is a class of its own.
  VM11_ClassHandle* again = vm().defineClass(plan);
  AG11_ClassLoad(again);
  ASSERT_NE(loadedClass(again), nullptr);
  EXPECT_STREQ(loadedClass(again)->name, "app/Fields (2)");
  EXPECT_NE(loadedClass(again)->classId, c->classId);
  AG_SetInstrumentation(before, ~before);
  // Without a function that wants classes, none is made.
  AG_SetInstrumentation(INSTR_KBIX_METHODS | INSTR_LINE_RECORD, ~(INSTR_KBIX_METHODS | INSTR_LINE_RECORD));
  VM11_ClassHandle* ignored = vm().defineClass(plan);
  take();
  AG11_ClassLoad(ignored);
  AG_SetInstrumentation(before, ~before);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(loadedClass(ignored), nullptr);
}

TEST(Threads, NamesAsTheVmGivesThemAndTheFirstUnnamedThreadIsMain) {
  initialize();
  take();
  vm11::JavaThread* named = vm().newThread("worker-1", "workers", "system");
  // The name "main" goes to the first unnamed thread start of the process, not of this test. A
  // test placed earlier that started an unnamed thread would take it away from here.
  vm11::JavaThread* first = vm().newThread(nullptr);
  vm11::JavaThread* second = vm().newThread(nullptr);
  vm11::JavaThread* mainThread = vm().newThread("ignored");
  // Longer than the agent keeps: 120 characters come back as 79, which is what the null entry in
  // the table of expected rows stands for.
  std::string longName(120, 'x');
  vm11::JavaThread* longOne = vm().newThread(longName.c_str());
  vm11::JavaThread* shortHeader = vm().newThread("abcdefgh");
  // The upper bits of the header hold the length, so 3 cuts "abcdefgh" down to "abc"; the agent
  // has to go by the header and not by where the text ends.
  shortHeader->name.header = 3 << VM11_ARRAY_LENGTH_SHIFT;  // the body goes on past the length
  vm11::JavaThread* noBody = vm().newThread("gone");
  noBody->name.body = nullptr;
  onJavaThread(named, [&] { AG11_ThreadStart(&named->vm, 0); });
  onJavaThread(first, [&] { AG11_ThreadStart(&first->vm, 0); });
  onJavaThread(second, [&] { AG11_ThreadStart(&second->vm, 0); });
  // With 1 as the second argument the thread's own name is not used; fixed names for the thread,
  // its group and its parent take its place.
  onJavaThread(mainThread, [&] { AG11_ThreadStart(&mainThread->vm, 1); });
  onJavaThread(longOne, [&] { AG11_ThreadStart(&longOne->vm, 0); });
  onJavaThread(shortHeader, [&] { AG11_ThreadStart(&shortHeader->vm, 0); });
  onJavaThread(noBody, [&] { AG11_ThreadStart(&noBody->vm, 0); });
  auto v = take();
  // Asserted because the rows below are matched by position. That match holds since onJavaThread
  // finishes one thread before the next one starts.
  ASSERT_EQ(v.size(), 7u);
  struct Row {
    const char *name, *group, *parent;
  } rows[] = {{"worker-1", "workers", "system"},
              {"main", "No group name", "No parent name"},
              {"Unknown Thread", "No group name", "No parent name"},
              {"Main", "Whatever", "Nada"},
              {nullptr, "No group name", "No parent name"},
              {"abc", "No group name", "No parent name"},
              {"Unknown Thread", "No group name", "No parent name"}};
  vm11::JavaThread* threads[] = {named, first, second, mainThread, longOne, shortHeader, noBody};
  for (size_t i = 0; i < v.size(); i++) {
    ASSERT_EQ(v[i].type, QVAPI_EVENT_NEW_THREAD);
    QVAPI_Thread* t = v[i].qthread;
    EXPECT_STREQ(t->name, rows[i].name != nullptr ? rows[i].name : std::string(79, 'x').c_str()) << i;
    EXPECT_STREQ(t->groupName, rows[i].group) << i;
    EXPECT_STREQ(t->parentName, rows[i].parent) << i;
    EXPECT_EQ(t->threadId, threads[i]->vm.nativeId) << i;
    EXPECT_EQ(t->nativeHandle, threads[i]->vm.nativeId) << i;
    EXPECT_EQ(t->threadObject, threads[i]->id) << i;
    EXPECT_EQ(t->started, 1);
    EXPECT_EQ(t->agentThread, 0);
    UT_LOCK(UT_GLOBAL_LOCK);
    // Threads are keyed by the address of their environment. The event hands out the inner public
    // part of the record, and from() leads back to the enclosing one for the comparison.
    EXPECT_EQ(AG_GetHashedThread(reinterpret_cast<uintptr_t>(vm11::StandIn::env(threads[i]))),
              AG_HashedThread::from(t));
    UT_UNLOCK(UT_GLOBAL_LOCK);
  }
}

TEST(Threads, AThreadWithoutItsNativeIdYetIsTheCallerAndEndsOnce) {
  initialize();
  take();
  vm11::JavaThread* t = vm().newThread("late");
  pid_t os = 0;
  onJavaThread(t, [&] {
    os = gettid();
    // A thread can report its start before the VM has filled in the id. The agent then uses the id
    // of the calling OS thread, while the native handle stays 0.
    t->vm.nativeId = 0;
    AG11_ThreadStart(&t->vm, 0);
    AG11_ThreadStart(&t->vm, 0);  // known by its id: nothing
  });
  auto v = take();
  ASSERT_EQ(types(v), std::vector<int>{QVAPI_EVENT_NEW_THREAD});
  QVAPI_Thread* q = v[0].qthread;
  EXPECT_EQ(q->threadId, os);
  EXPECT_EQ(q->nativeHandle, 0);
  JNIEnv* key = vm11::StandIn::env(t);
  // The end is reported by environment and can come from another thread, here the one running the
  // test. The second call finds nothing in the table and a null environment is ignored, so a
  // single event results.
  AG11_ThreadEnd(key);
  AG11_ThreadEnd(key);
  AG11_ThreadEnd(nullptr);
  v = take();
  ASSERT_EQ(types(v), std::vector<int>{QVAPI_EVENT_THREAD_DEAD});
  EXPECT_EQ(v[0].qthread, q);
  EXPECT_STREQ(q->name, "late");  // the record outlives its place in the table
  UT_LOCK(UT_GLOBAL_LOCK);
  EXPECT_EQ(AG_GetHashedThread(reinterpret_cast<uintptr_t>(key)), nullptr);
  UT_UNLOCK(UT_GLOBAL_LOCK);
}

TEST(Collections, TheCollectingThreadHoldsTheGlobalLockFromStartToFinish) {
  initialize();
  take();
  vm11::JavaThread* gcThread = vm().newThread("gc");
  onJavaThread(gcThread, [&] {
    // The lock stays held after this returns, until the same thread calls AG11_GCFinish; the two
    // calls have to be paired on one thread.
    AG11_GCStart();
    EXPECT_EQ(UT_Locked(UT_GLOBAL_LOCK), 1);
    // A finish from a thread that started nothing releases nothing.
    std::thread([] { AG11_GCFinish(); }).join();
    // The stray finish above still raised its event, and its thread could be joined while this one
    // holds the lock. Delivering the event therefore does not wait for the global lock.
    EXPECT_EQ(UT_Locked(UT_GLOBAL_LOCK), 1);
    AG11_GCFinish();
    EXPECT_EQ(UT_Locked(UT_GLOBAL_LOCK), 0);
  });
  auto v = take();
  // Three events for one collection, as the stray finish is the middle one. Only the first and the
  // last come from the thread that holds the lock, and only these two are checked for it.
  ASSERT_EQ(types(v), (std::vector<int>{QVAPI_EVENT_GC_START, QVAPI_EVENT_GC_FINISH, QVAPI_EVENT_GC_FINISH}));
  EXPECT_TRUE(v[0].globalLockHeld);
  EXPECT_TRUE(v[2].globalLockHeld);
  // The service table's collection runs on the caller through the same hooks.
  AG_GetQVAPIInterface()->runGC();
  EXPECT_EQ(types(take()), (std::vector<int>{QVAPI_EVENT_GC_START, QVAPI_EVENT_GC_FINISH}));
  EXPECT_EQ(UT_Locked(UT_GLOBAL_LOCK), 0);
}

TEST(Objects, AllocationsFreesAndHeapDumps) {
  initialize();
  int before = AG_GetInstrumentation();
  vm11::ClassPlan plan;
  plan.name = "app/Allocated";
  VM11_ClassHandle* h = vm().defineClass(plan);
  AG11_ClassLoad(h);
  QVAPI_Class* c = loadedClass(h);
  take();
  // The hooks take the execution environment and pass on the JNI environment inside it; a null one
  // comes out as a null environment further down.
  VM11_ExecEnv* ee = &main_thread->ee;
  // With the performance bit only the class is not looked up.
  AG_SetInstrumentation(INSTR_PERFORMANCE, INSTR_HEAPDUMP | INSTR_THREADS);
  AG11_objAlloc(ee, 0x2001, 0, 16, h);
  AG11_objFree(0x2001);  // needs the heap or threads bit
  AG_SetInstrumentation(INSTR_HEAPDUMP, 0);
  AG11_objAlloc(ee, 0x2002, 0, 24, h);
  // No thread and no class, with an array kind of 5: the event is raised all the same, and the
  // missing parts are null in it.
  AG11_objAlloc(nullptr, 0x2003, 5, 40, nullptr);
  AG11_objFree(0x2002);
  // With these three bits off neither hook raises anything, so 0x2004 does not turn up. What
  // remains is three allocations and the free of 0x2002.
  AG_SetInstrumentation(0, INSTR_PERFORMANCE | INSTR_HEAPDUMP | INSTR_THREADS);
  AG11_objAlloc(ee, 0x2004, 0, 8, h);
  AG11_objFree(0x2004);
  AG_SetInstrumentation(before, ~before);
  auto v = take();
  ASSERT_EQ(types(v), (std::vector<int>{QVAPI_EVENT_OBJECT_ALLOC, QVAPI_EVENT_OBJECT_ALLOC,
                                        QVAPI_EVENT_OBJECT_ALLOC, QVAPI_EVENT_OBJECT_FREE}));
  EXPECT_EQ(v[0].alloc.objectClass, nullptr);
  EXPECT_EQ(v[0].alloc.objectId, 0x2001u);
  EXPECT_EQ(v[0].alloc.env, &ee->jni);
  EXPECT_EQ(v[1].alloc.objectClass, c);
  EXPECT_EQ(v[1].alloc.size, 24);
  EXPECT_EQ(v[2].alloc.objectClass, nullptr);
  EXPECT_EQ(v[2].alloc.env, nullptr);
  EXPECT_EQ(v[2].alloc.arrayKind, 5);
  EXPECT_EQ(v[3].objectId, 0x2002u);

  // A heap snapshot goes to the VM, whose dump comes back through the hook with the name.
  AG_SetInstrumentation(INSTR_HEAPDUMP, 0);
  EXPECT_EQ(AG_HeapSnapshot("snap1"), 1);
  AG_SetInstrumentation(before, ~before);
  v = take();
  ASSERT_EQ(types(v), std::vector<int>{QVAPI_EVENT_HEAP_DUMP});
  EXPECT_STREQ(v[0].name, "snap1");
  // Equal addresses show that the dump is passed through without a copy; the bytes are the VM's.
  EXPECT_EQ(v[0].heap.begin, vm().heap_bytes.data());
  EXPECT_EQ(v[0].heap.end, vm().heap_bytes.data() + vm().heap_bytes.size());
}

TEST(Monitors, TheHooksKeepTheTableAndRaiseTheirEvents) {
  initialize();
  // Empties the table that the tests share, so records left by an earlier test cannot take part in
  // the checks.
  resetMonitorTable(5003, 5003, 5003);
  take();
  const uint32_t mon = 0x7001;
  monitor_info a = info(mon, 11, 10, 1);
  AG11_MonitorEnter(mon, &a);
  UT_LOCK(UT_GLOBAL_LOCK);
  // The table is read under the global lock. The same pointer is used again further down, so the
  // checks also need the record to stay where it is through the following hooks.
  HashedMonitor* h = findMonitor(mon);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->m.owner, 10u);
  ASSERT_EQ(h->m.contendedCount, 1);
  EXPECT_EQ(h->getThreadContended(0), 11u);
  UT_UNLOCK(UT_GLOBAL_LOCK);
  monitor_info b = info(mon, 11, 11, 1);
  // The last argument says whether the thread had to wait for the monitor. Only with 1 does an
  // event follow, while the owner is recorded either way.
  AG11_MonitorEntered(mon, &b, 1);
  AG11_MonitorEntered(mon, &b, 0);  // uncontended: recorded, not raised
  // The waiter holds the monitor twice. Waiting gives up both entries, so the count goes to 0 and
  // not to 1; the waited call then brings the owner and the count back.
  monitor_info w = info(mon, 11, 11, 2);
  AG11_MonitorWait(mon, -5, &w);
  UT_LOCK(UT_GLOBAL_LOCK);
  EXPECT_EQ(h->m.contendedCount, 0);
  EXPECT_EQ(h->m.owner, 0u);  // the waiter gave the monitor up
  EXPECT_EQ(h->m.entryCount, 0);
  ASSERT_EQ(h->m.waitingCount, 1);
  EXPECT_EQ(h->getThreadNotify(0), 11u);
  UT_UNLOCK(UT_GLOBAL_LOCK);
  monitor_info done = info(mon, 11, 11, 2);
  AG11_MonitorWaited(mon, 75, &done);
  AG11_MonitorUnowned(mon);
  AG11_MonitorUnowned(0x7999);  // unknown: nothing
  UT_LOCK(UT_GLOBAL_LOCK);
  // No waiter, no contender, no owner and no entries: this is the state in which unused() reports
  // 1 and a sweep may take the record.
  EXPECT_EQ(h->m.waitingCount, 0);
  EXPECT_EQ(h->m.owner, 0u);
  EXPECT_EQ(h->m.entryCount, 0);
  EXPECT_EQ(h->unused(), 1);
  EXPECT_EQ(findMonitor(0x7999), nullptr);
  UT_UNLOCK(UT_GLOBAL_LOCK);
  auto v = take();
  ASSERT_EQ(types(v), (std::vector<int>{QVAPI_EVENT_MONITOR_ENTER, QVAPI_EVENT_MONITOR_ENTERED,
                                        QVAPI_EVENT_MONITOR_WAIT, QVAPI_EVENT_MONITOR_WAITED}));
  // The event carries the 32-bit monitor id widened to a pointer, so a client has to compare it as
  // a value and not follow it.
  for (const Seen& s : v) EXPECT_EQ(s.monitor, reinterpret_cast<void*>(static_cast<uintptr_t>(mon)));
  EXPECT_EQ(v[2].time, 0);   // a negative time-out
  EXPECT_EQ(v[3].time, 75);
  EXPECT_FALSE(v[0].globalLockHeld);
}

TEST(Monitors, ListsGrowIntoTheOverflowBlockAndShrinkWithoutLosingEntries) {
  initialize();
  resetMonitorTable(5003, 5003, 5003);
  // From here on the table functions are called directly, without the hooks, so the test holds the
  // global lock itself. No events are raised for these calls.
  UT_LOCK(UT_GLOBAL_LOCK);
  const uint32_t mon = 0x7101;
  monitorWait(info(mon, 50, 0, 0));
  monitorWait(info(mon, 51, 0, 0));
  monitorEnter(info(mon, 1, 9, 1));
  monitorEnter(info(mon, 2, 9, 1));
  HashedMonitor* h = findMonitor(mon);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->m.overflow, 0);  // two per list fit in the record
  // The third contender no longer fits. Both lists move to the block together, which is why the
  // two waiters are checked again although nobody touched them.
  monitorEnter(info(mon, 3, 9, 1));
  EXPECT_EQ(h->m.overflow, 1);
  ASSERT_EQ(h->m.contendedCount, 3);
  EXPECT_EQ(h->getThreadContended(0), 1u);
  EXPECT_EQ(h->getThreadContended(1), 2u);
  EXPECT_EQ(h->getThreadContended(2), 3u);
  ASSERT_EQ(h->m.waitingCount, 2);  // the other list moved with it
  EXPECT_EQ(h->getThreadNotify(0), 50u);
  EXPECT_EQ(h->getThreadNotify(1), 51u);
  // A thread that is not listed leaves the others in place.
  monitorEntered(info(mon, 77, 9, 1), true);
  EXPECT_EQ(h->m.contendedCount, 3);
  // Removal fills the gap with the last entry instead of shifting: 1, 2, 3 without 1 becomes 3, 2.
  // The order of a list is therefore no order of arrival once a thread has been taken off.
  monitorEntered(info(mon, 1, 1, 1), true);
  ASSERT_EQ(h->m.contendedCount, 2);
  EXPECT_EQ(h->getThreadContended(0), 3u);  // the last took the place of the first
  EXPECT_EQ(h->getThreadContended(1), 2u);
  // Waiters up to the limit; the next one is not recorded, and its end takes nobody with it.
  for (uint32_t t = 52; t < 52 + 1022; t++) monitorWait(info(mon, t, 0, 0));
  EXPECT_EQ(h->m.waitingCount, 1024);
  // The list is full with 2 + 1022 = 1024 waiters, and thread 5000 is left out. Its later end must
  // find no match, or it would remove a thread that is still waiting.
  monitorWait(info(mon, 5000, 0, 0));
  EXPECT_EQ(h->m.waitingCount, 1024);
  monitorWaited(info(mon, 5000, 0, 0));
  EXPECT_EQ(h->m.waitingCount, 1024);
  for (uint32_t t = 50; t < 50 + 1024; t++) monitorWaited(info(mon, t, 0, 0));
  EXPECT_EQ(h->m.waitingCount, 0);
  monitorWaited(info(mon, 50, 0, 0));  // an empty list stays empty
  EXPECT_EQ(h->m.waitingCount, 0);
  EXPECT_EQ(h->m.contendedCount, 2);
  UT_UNLOCK(UT_GLOBAL_LOCK);
}

TEST(Monitors, UnusedMonitorsAreSweptAndTheirRecordsReused) {
  initialize();
  // Small: 4 buckets, a sweep after more than 5 requests once the table outgrows its buckets.
  resetMonitorTable(4, 5, 2);
  UT_LOCK(UT_GLOBAL_LOCK);
  // A contending thread keeps this monitor in use, so it has to survive the sweep with its list
  // intact.
  monitorEnter(info(1, 100, 5, 1));  // stays in use
  // Monitors 2 to 6 have no owner, no entries and no threads, so all five can be swept.
  for (uint32_t m = 2; m <= 6; m++) checkMonitor(info(m, 0, 0, 0));
  EXPECT_EQ(monitorCount(), 6);
  // The next new monitor sweeps the five unused ones out; two cells are kept for reuse.
  checkMonitor(info(7, 0, 0, 0));
  // Six monitors less the five unused ones, plus the new one, make two.
  EXPECT_EQ(monitorCount(), 2);
  EXPECT_NE(findMonitor(1), nullptr);
  EXPECT_EQ(findMonitor(1)->getThreadContended(0), 100u);
  EXPECT_EQ(findMonitor(2), nullptr);
  EXPECT_NE(findMonitor(7), nullptr);
  EXPECT_LE(spareMonitorCells(), 2);
  // Counts start over for a record taken from a kept cell.
  checkMonitor(info(8, 0, 3, 2));
  HashedMonitor* reused = findMonitor(8);
  ASSERT_NE(reused, nullptr);
  EXPECT_EQ(reused->m.contendedCount, 0);
  EXPECT_EQ(reused->m.waitingCount, 0);
  // Owner 3 comes from this call alone; nothing of the cell's previous monitor may shine through.
  EXPECT_EQ(reused->m.owner, 3u);
  // A record from a kept cell starts with its lists in the record again.
  for (uint32_t t = 1; t <= 3; t++) monitorEnter(info(9, t, 0, 0));
  for (uint32_t t = 1; t <= 3; t++) monitorEntered(info(9, t, 0, 0), true);
  // The three threads pushed the lists of monitor 9 into the overflow block and then left, so this
  // sweep takes it. A record built afterwards must not inherit the overflow mark.
  freeUnusedBuckets();
  EXPECT_EQ(findMonitor(9), nullptr);
  checkMonitor(info(10, 0, 0, 0));
  monitorEnter(info(10, 1, 0, 0));
  EXPECT_EQ(findMonitor(10)->m.overflow, 0);
  EXPECT_EQ(findMonitor(10)->getThreadContended(0), 1u);
  UT_UNLOCK(UT_GLOBAL_LOCK);
  // Puts the usual sizes back, so that later tests do not run into sweeps of a table of four
  // buckets.
  resetMonitorTable(5003, 5003, 5003);
}

TEST(Monitors, DumpsCarryEveryMonitorInUseInTheProfilerLayout) {
  initialize();
  resetMonitorTable(5003, 5003, 5003);
  take();
  QVAPI_Interface* s = AG_GetQVAPIInterface();
  // No monitors: null begin and end.
  s->monitorDump();
  auto v = take();
  ASSERT_EQ(types(v), std::vector<int>{QVAPI_EVENT_MONITOR_DUMP});
  EXPECT_TRUE(v[0].dumpNull);

  monitor_info owned = info(0x100, 1, 1, 2);
  AG11_MonitorEntered(0x100, &owned, 0);
  // Three contenders are more than the record itself holds, so the dump has to follow the list
  // into the overflow block.
  for (uint32_t t = 2; t <= 4; t++) {
    monitor_info c = info(0x100, t, 1, 2);
    AG11_MonitorEnter(0x100, &c);
  }
  monitor_info waiter = info(0x200, 7, 7, 1);
  AG11_MonitorWait(0x200, 1000, &waiter);
  monitor_info idle = info(0x300, 8, 0, 0);
  AG11_MonitorEntered(0x300, &idle, 0);  // nobody owns it, nobody waits
  take();
  s->monitorDump();
  v = take();
  ASSERT_EQ(types(v), std::vector<int>{QVAPI_EVENT_MONITOR_DUMP});
  ASSERT_FALSE(v[0].dumpNull);
  std::vector<DumpedMonitor> monitors;
  ASSERT_TRUE(readDump(v[0].dump, &monitors));
  ASSERT_EQ(monitors.size(), 2u);
  const DumpedMonitor* m1 = dumped(monitors, 0x100);
  ASSERT_NE(m1, nullptr);
  EXPECT_EQ(m1->owner, 1u);
  EXPECT_EQ(m1->entries, 2u);
  EXPECT_EQ(m1->contended, (std::vector<uint32_t>{2, 3, 4}));
  EXPECT_TRUE(m1->waiting.empty());
  const DumpedMonitor* m2 = dumped(monitors, 0x200);
  ASSERT_NE(m2, nullptr);
  // A waiting thread gave the monitor up, so it is listed as waiting while the owner field is 0,
  // although the hook was told that 7 owned it.
  EXPECT_EQ(m2->owner, 0u);
  EXPECT_EQ(m2->waiting, std::vector<uint32_t>{7});
  EXPECT_EQ(dumped(monitors, 0x300), nullptr);
  // Two records of 21 bytes plus 4 per listed thread.
  EXPECT_EQ(v[0].dump.size(), 21u + 12 + 21 + 4);

  // A dump the VM made itself reaches the clients as it is.
  unsigned char own[] = {1, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  AG11_MonitorDump(own, own + sizeof own);
  v = take();
  // Exactly one event is expected: the buffer goes to the client directly and the monitors
  // recorded above add no dump of their own. Its 21 bytes are one record with two empty lists, a
  // type byte and five four-byte values.
  ASSERT_EQ(types(v), std::vector<int>{QVAPI_EVENT_MONITOR_DUMP});
  EXPECT_EQ(v[0].dump, std::vector<unsigned char>(own, own + sizeof own));
  AG11_FieldAccess();
  AG11_FieldModification();
  EXPECT_TRUE(take().empty());
}

TEST(Natives, EntriesExitsAndLinesReachTheClientWithTheCallersMethod) {
  initialize();
  vm11::ClassPlan plan;
  plan.name = "app/Called";
  plan.methods = {{"outer", "()V", 0x0001, {1}}, {"inner", "(I)V", 0x0001, {5}}};
  VM11_ClassHandle* h = vm().defineClass(plan);
  AG11_ClassLoad(h);
  QVAPI_Class* c = loadedClass(h);
  take();
  vm11::JavaThread* t = vm().newThread("caller");
  onJavaThread(t, [&] {
    // The natives take no method as an argument; the agent finds it from the frame on top of the
    // stack. The frame therefore has to be entered before the call and left only after it.
    vm().enter(t, vm().method(h, "outer"));
    vm().callNative(t, "methodEntry");
    vm().callNative(t, "lineExecute", 70000);
    vm().enter(t, vm().method(h, "inner"));
    vm().callNative(t, "methodEntryNative");
    vm().callNative(t, "methodExitNative");
    vm().leave(t);
    vm().callNative(t, "methodExit");
    vm().leave(t);
    // A method the agent never saw.
    VM11_Method stranger{"()V", "stranger", 1, nullptr, 0};
    vm().enter(t, &stranger);
    vm().callNative(t, "methodEntry");
    vm().callNative(t, "methodExit");
    vm().leave(t);
  });
  auto v = take();
  ASSERT_EQ(types(v), (std::vector<int>{QVAPI_EVENT_METHODENTERED, QVAPI_EVENT_LINECHANGED,
                                        QVAPI_EVENT_METHODENTERED, QVAPI_EVENT_METHODEXITED,
                                        QVAPI_EVENT_METHODEXITED, QVAPI_EVENT_METHODENTERED,
                                        QVAPI_EVENT_METHODEXITED}));
  EXPECT_EQ(v[0].method, c->methods[0]);
  // 70000 - 65536 = 4464.
  EXPECT_EQ(v[1].line, 4464);  // the low 16 bits
  EXPECT_EQ(v[2].method, c->methods[1]);
  // An unknown method is reported as null and not dropped, so entries and exits stay balanced for
  // a client that keeps a stack of its own.
  EXPECT_EQ(v[5].method, nullptr);
}

TEST(Natives, FilteredCallsThreeDeepGiveOneEntryAndOneExitAndRestoreTheDepth) {
  initialize();
  vm11::ClassPlan plan;
  plan.name = "app/Filtered";
  plan.methods = {{"top", "()V", 0x0001, {}}, {"below", "()V", 0x0001, {}}};
  VM11_ClassHandle* h = vm().defineClass(plan);
  AG11_ClassLoad(h);
  QVAPI_Class* c = loadedClass(h);
  // Set after the load, as the agent's method record does not exist before. The client's entry
  // handling reads this flag and turns filtering on for everything called from the method.
  c->methods[0]->clientFlags = QVAPI_METHOD_FILTERED;
  take();
  vm11::JavaThread* t = vm().newThread("filtered");
  int32_t depthAfter = -1, depthInside = -1;
  onJavaThread(t, [&] {
    // Has to be fetched on this thread, as it is the thread's own record; the depth is then read
    // through it without going through an event.
    QVAPI_Thread_Local* r = AG_GetThreadLocalStorage();
    vm().enter(t, vm().method(h, "top"));
    vm().callNative(t, "methodEntryFiltered");
    for (int i = 0; i < 3; i++) {
      vm().enter(t, vm().method(h, "below"));
      vm().callNative(t, "methodEntryNativeFiltered");
    }
    depthInside = r->filterDepth;
    for (int i = 0; i < 3; i++) {
      vm().callNative(t, "methodExitNativeFiltered");
      vm().leave(t);
    }
    vm().callNative(t, "methodExitFiltered");
    vm().leave(t);
    depthAfter = r->filterDepth;
  });
  auto v = take();
  ASSERT_EQ(types(v), (std::vector<int>{QVAPI_EVENT_METHODENTERED, QVAPI_EVENT_METHODEXITED}));
  EXPECT_EQ(v[0].method, c->methods[0]);
  // The client sets 1 on entering the filtered method, and each of the three calls below adds 1
  // without an event, which gives 4. Three exits count back to 1, and the last one raises the exit
  // event, where the client restores the saved 0.
  EXPECT_EQ(depthInside, 4);
  EXPECT_EQ(depthAfter, 0);
}

TEST(Services, CallTracesNameTheAgentsMethods) {
  initialize();
  vm11::ClassPlan plan;
  plan.name = "app/Traced";
  plan.methods = {{"a", "()V", 0x0001, {}}, {"b", "()V", 0x0001, {}}};
  VM11_ClassHandle* h = vm().defineClass(plan);
  AG11_ClassLoad(h);
  QVAPI_Class* c = loadedClass(h);
  QVAPI_Interface* s = AG_GetQVAPIInterface();
  vm11::JavaThread* t = vm().newThread("traced");
  onJavaThread(t, [&] {
    VM11_Method unknown{"()V", "unknown", 1, nullptr, 0};
    vm().enter(t, vm().method(h, "a"));
    vm().enter(t, &unknown);
    vm().enter(t, vm().method(h, "b"));
    QVAPI_CallFrame frames[2];
    QVAPI_CallTrace trace{nullptr, 0, frames};
    s->callTrace(&trace, 2);
    // Frames are listed from the innermost outwards, so two places hold b and the unknown method,
    // and a is cut off. The unknown one keeps its place with method id 0, so the depth of the
    // stack stays right.
    ASSERT_EQ(trace.numFrames, 2);
    EXPECT_EQ(frames[0].methodId, c->methods[1]->methodId);
    EXPECT_EQ(frames[0].lineno, 3);
    EXPECT_EQ(frames[1].methodId, 0);
    // Allocated to fit all three frames; the caller owns the result and releases it with free().
    QVAPI_CallTrace* whole = s->completeCallTrace(nullptr);
    ASSERT_EQ(whole->numFrames, 3);
    EXPECT_EQ(whole->env, vm11::StandIn::env(t));
    EXPECT_EQ(whole->frames[2].methodId, c->methods[0]->methodId);
    free(whole);
    // Starts with a count of 5 to show that a depth of 0 writes 0 frames and does not leave the
    // old number standing.
    QVAPI_CallTrace none{nullptr, 5, frames};
    s->callTrace(&none, 0);
    EXPECT_EQ(none.numFrames, 0);
  });
}

TEST(Services, ARecordWithoutServicesLeavesTheirSlotsEmpty) {
  initialize();
  VM11_ServiceRecord bare{};
  // This refills the one table the process has and does not make a second. The slots of the shared
  // interface are empty until the full record is put back at the end of the test.
  QVAPI_Interface* s = createQVAPI_Interface(&bare);
  for (auto slot : {reinterpret_cast<void*>(s->freeMemory), reinterpret_cast<void*>(s->totalMemory),
                    reinterpret_cast<void*>(s->runGC), reinterpret_cast<void*>(s->createSystemThread),
                    reinterpret_cast<void*>(s->heapDump), reinterpret_cast<void*>(s->callTrace),
                    reinterpret_cast<void*>(s->completeCallTrace), reinterpret_cast<void*>(s->enableGC),
                    reinterpret_cast<void*>(s->disableGC), reinterpret_cast<void*>(s->nativeEnvironment),
                    reinterpret_cast<void*>(s->objectIdFromReference)})
    EXPECT_EQ(slot, nullptr);
  // The agent's own services stay.
  EXPECT_NE(s->monitorDump, nullptr);
  EXPECT_STREQ(s->instrumentationClassName(), "java/lang/Object");
  take();
  // Without a heap-dump service the snapshot reports 0 and raises no event.
  EXPECT_EQ(AG_HeapSnapshot("nothing"), 0);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(createQVAPI_Interface(vm().record()), s);
  EXPECT_NE(s->heapDump, nullptr);
}

TEST(Services, AThreadSuspendedThroughTheTableRunsOnWhenResumed) {
  initialize();
  QVAPI_Interface* s = AG_GetQVAPIInterface();
  QVAPI_Thread unknown{};
  EXPECT_EQ(s->suspendThread(&unknown), 0);  // no native handle yet
  EXPECT_EQ(s->resumeThread(&unknown), 0);
  vm11::JavaThread* t = vm().newThread("sleeper");
  std::atomic<QVAPI_Thread*> record{nullptr};
  std::atomic<bool> back{false};
  std::thread sleeper([&] {
    vm().attach(t);
    // Drops older events, so that the only new-thread event found below is the one of this thread.
    take();
    AG11_ThreadStart(&t->vm, 0);
    QVAPI_Thread* mine = &unknown;
    for (const Seen& e : take())
      if (e.type == QVAPI_EVENT_NEW_THREAD) mine = e.qthread;
    // Published before the suspension, because the next call comes back only after the other
    // thread has resumed this one.
    record = mine;
    EXPECT_EQ(s->suspendThread(mine), 1);
    back = true;
  });
  while (record.load() == nullptr) std::this_thread::yield();
  EXPECT_NE(record.load(), &unknown);
  // Resuming succeeds once the thread has stopped.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The record is visible a little before the thread has really stopped, and resuming returns 0 in
  // that gap. Trying again closes it, and the deadline limits how long the loop runs.
  while (s->resumeThread(record.load()) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  sleeper.join();
  EXPECT_TRUE(back.load());
}

// Several Java threads at once through the monitor, object and method hooks.
TEST(Concurrency, MonitorObjectAndMethodHooksFromSeveralThreads) {
  initialize();
  resetMonitorTable(5003, 5003, 5003);
  vm11::ClassPlan plan;
  plan.name = "app/Busy";
  plan.methods = {{"work", "()V", 0x0001, {1, 2}}};
  VM11_ClassHandle* h = vm().defineClass(plan);
  AG11_ClassLoad(h);
  int before = AG_GetInstrumentation();
  AG_SetInstrumentation(INSTR_HEAPDUMP, 0);
  take();
  constexpr int kThreads = 6, kRounds = 200;
  std::vector<vm11::JavaThread*> ts;
  // All Java threads are made before the first OS thread starts, so the vector is only read while
  // they run.
  for (int i = 0; i < kThreads; i++) ts.push_back(vm().newThread(("busy-" + std::to_string(i)).c_str()));
  std::vector<std::thread> running;
  for (int i = 0; i < kThreads; i++) {
    running.emplace_back([&, i] {
      vm11::JavaThread* t = ts[i];
      vm().attach(t);
      AG11_ThreadStart(&t->vm, 0);
      uint32_t self = t->id;
      for (int k = 0; k < kRounds; k++) {
        // All threads go through the same five monitors in the same order, so they meet on the
        // same records and change their lists at the same time.
        uint32_t mon = 0x9000 + static_cast<uint32_t>(k % 5);
        monitor_info in = info(mon, self, 0, 0);
        AG11_MonitorEnter(mon, &in);
        monitor_info got = info(mon, self, self, 1);
        AG11_MonitorEntered(mon, &got, 1);
        AG11_MonitorUnowned(mon);
        AG11_objAlloc(&t->ee, vm().newObjectId(), 0, 16, h);
        vm().enter(t, vm().method(h, "work"));
        vm().callNative(t, "methodEntry");
        vm().callNative(t, "lineExecute", 2);
        vm().callNative(t, "methodExit");
        vm().leave(t);
        // Rounds 0, 50, 100 and 150 ask for a dump while other threads change the table, so the
        // dumps have to come out well-formed in the midst of changes.
        if (k % 50 == 0) AG_GetQVAPIInterface()->monitorDump();
      }
      AG11_ThreadEnd(vm11::StandIn::env(t));
    });
  }
  for (auto& r : running) r.join();
  AG_SetInstrumentation(before, ~before);
  auto v = take();
  // Six threads with 200 rounds each give 1200. Only counts are compared, because the order across
  // threads is open; a lost or doubled event still shows.
  EXPECT_EQ(ofType(v, QVAPI_EVENT_MONITOR_ENTER).size(), static_cast<size_t>(kThreads * kRounds));
  EXPECT_EQ(ofType(v, QVAPI_EVENT_MONITOR_ENTERED).size(), static_cast<size_t>(kThreads * kRounds));
  EXPECT_EQ(ofType(v, QVAPI_EVENT_OBJECT_ALLOC).size(), static_cast<size_t>(kThreads * kRounds));
  EXPECT_EQ(ofType(v, QVAPI_EVENT_METHODENTERED).size(), static_cast<size_t>(kThreads * kRounds));
  EXPECT_EQ(ofType(v, QVAPI_EVENT_NEW_THREAD).size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(ofType(v, QVAPI_EVENT_THREAD_DEAD).size(), static_cast<size_t>(kThreads));
  for (const Seen& s : ofType(v, QVAPI_EVENT_MONITOR_DUMP)) {
    std::vector<DumpedMonitor> monitors;
    EXPECT_TRUE(s.dumpNull || readDump(s.dump, &monitors));
  }
  // Every thread left every monitor: all entries came off the lists again.
  UT_LOCK(UT_GLOBAL_LOCK);
  for (uint32_t m = 0x9000; m < 0x9005; m++) {
    // The monitors are unused by now but still in the table: five of them are far from outgrowing
    // 5003 buckets, so no sweep has removed them.
    ASSERT_NE(findMonitor(m), nullptr);
    EXPECT_EQ(findMonitor(m)->m.contendedCount, 0);
  }
  UT_UNLOCK(UT_GLOBAL_LOCK);
}

// Exit with a collection still open: the exiting thread's own is finished, another thread's is
// waited for only so long.
TEST(ProgramExit, NeverWaitsForeverOnACollectionThatDoesNotFinish) {
  initialize();
  // The exit hook delivers events only with a function set, as the last part of the test shows.
  settings.qelvar_function = QVAPI_FUNCTION_COVERAGE;
  take();
  // A collection that finishes while exit waits for it.
  std::atomic<bool> started{false};
  std::thread collector([&] {
    AG11_GCStart();
    // Set after AG11_GCStart has returned, so the test thread calls the exit hook only once the
    // collection is really open.
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    AG11_GCFinish();
  });
  while (!started) std::this_thread::yield();
  testing::internal::CaptureStderr();
  AG11_ProgramExited();
  // No output means that the wait ended because the collection finished, not because the time ran
  // out.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  collector.join();
  EXPECT_EQ(types(take()), (std::vector<int>{QVAPI_EVENT_GC_START, QVAPI_EVENT_GC_FINISH,
                                             QVAPI_EVENT_PROGRAMEXITED}));
  // The exiting thread's own open collection is finished first.
  AG11_GCStart();
  AG11_ProgramExited();
  EXPECT_EQ(UT_Locked(UT_GLOBAL_LOCK), 0);
  auto v = take();
  ASSERT_EQ(types(v), (std::vector<int>{QVAPI_EVENT_GC_START, QVAPI_EVENT_GC_FINISH,
                                        QVAPI_EVENT_PROGRAMEXITED}));
  EXPECT_FALSE(v[2].globalLockHeld);
  // One that never finishes before exit: exit goes on after a while, with a warning.
  std::atomic<bool> release{false};
  // Reset before the thread starts; left at true from the first part, it would let the exit begin
  // ahead of the collection.
  started = false;
  std::thread stuck([&] {
    AG11_GCStart();
    started = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    AG11_GCFinish();
  });
  while (!started) std::this_thread::yield();
  testing::internal::CaptureStderr();
  auto t0 = std::chrono::steady_clock::now();
  AG11_ProgramExited();
  auto waited = std::chrono::steady_clock::now() - t0;
  // The exit event is delivered although the other thread still holds the collection open, which
  // the order of events below confirms.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: garbage collection did not finish before the program exited\n");
  EXPECT_LT(waited, std::chrono::seconds(10));
  // Released only after the time has been taken and the output compared, so the collection stays
  // open for the whole of the exit call.
  release = true;
  stuck.join();
  EXPECT_EQ(types(take()), (std::vector<int>{QVAPI_EVENT_GC_START, QVAPI_EVENT_PROGRAMEXITED,
                                             QVAPI_EVENT_GC_FINISH}));
  // Without a function nothing is delivered.
  settings.qelvar_function = QVAPI_FUNCTION_NONE;
  AG11_ProgramExited();
  EXPECT_TRUE(take().empty());
}

}  // namespace
