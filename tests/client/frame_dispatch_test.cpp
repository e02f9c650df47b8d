// The client's dispatcher driven through the agent's own dispatch with records made here: event
// checks, the per-thread record, class records and flags, program stop and start, the GC bracket,
// and the requests that add filters and triggers.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "cct.h"
#include "client.h"
#include "filters.h"
#include "qvutil.h"
#include "triggers.h"

namespace {

// Client records live as long as the process, as the client's own do.
std::mutex kept_lock;
std::vector<void*>* kept = new std::vector<void*>;  // never destroyed: still reachable at exit
void keep(void* p) {
  std::lock_guard<std::mutex> hold(kept_lock);
  kept->push_back(p);
}

// The client registered once for the whole program, as the profiler with line records.
class Dispatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    functionality = CLIENT_PROFILER;
    client_name = "Profiler";
    howInstrumenting = 0x03A;
    InitializeEvents();
  }
  void SetUp() override {
    ASSERT_GE(client_id, 0);
    functionality = CLIENT_PROFILER;
    Default_Filter = 0x9C2;
  }
};

QVAPI_Event event(int type) {
  QVAPI_Event e;
  memset(&e, 0, sizeof e);
  e.type = type;
  return e;
}

// A class record as the agent makes it, with methods of the given names.
struct FakeClass {
  FakeClass(const char* name, std::vector<std::string> methodNames) : names(std::move(methodNames)) {
    cls.name = name;
    methods.resize(names.size());
    for (size_t i = 0; i < names.size(); i++) {
      methods[i].name = names[i].c_str();
      methods[i].signature = "()V";
      methods[i].methodClass = &cls;
      pointers.push_back(&methods[i]);
    }
    cls.numMethods = static_cast<int>(names.size());
    cls.methods = pointers.data();
  }
  QVAPI_Method& m(size_t i) { return methods[i]; }
  QVAPI_Class cls{};
  std::vector<std::string> names;
  std::vector<QVAPI_Method> methods;
  std::vector<QVAPI_Method*> pointers;
};

int add(const char* pattern, const char* letters, filter_t kind = FILTER_METHODS) {
  std::string p = pattern, l = letters;
  return addFilter(&p[0], &l[0], kind);
}

TEST_F(Dispatch, UnknownAndUnregisteredEventsAreRefused) {
  QVAPI_Event e = event(37);
  testing::internal::CaptureStderr();
  EXPECT_EQ(EventDispatcher(&e), -1);
  e.type = -2;
  EXPECT_EQ(EventDispatcher(&e), -1);
  e.type = QVAPI_EVENT_MONITOR_DUMP;
  EXPECT_EQ(EventDispatcher(&e), -1);
  e.type = QVAPI_EVENT_KBIX_REGISTER;
  EXPECT_EQ(EventDispatcher(&e), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" Profiler received unknown event 37\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" Profiler received unknown event -2\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" Profiler received unregistered event 13\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" Profiler received unregistered event 29\n"), std::string::npos) << err;
  // The diagnostic form: source, line, text.
  EXPECT_NE(err.find("dispatch.cpp::"), std::string::npos) << err;
}

TEST_F(Dispatch, AMethodEventWithoutAMethodIsIgnored) {
  QVAPI_Event e = event(QVAPI_EVENT_METHODENTERED);
  e.u.methodEntered.method = nullptr;
  EXPECT_EQ(AG_DispatchEvent(&e), 1);
}

TEST_F(Dispatch, TheThreadRecordIsNeverNull) {
  // A thread the agent knows, whose client word is still empty: the client makes a record
  // instead of storing the empty word.
  std::thread t([] {
    AG_HashedThread hashed(0);
    AG_HashedThread* known = &hashed;
    known->vmid = reinterpret_cast<AG_VmId>(known);
    known->qvapi.threadId = static_cast<int32_t>(UT_CurrentThread());
    UT_LOCK(UT_GLOBAL_LOCK);
    AG_AddHashedThread(known);
    UT_UNLOCK(UT_GLOBAL_LOCK);
    QVAPI_Event e = event(QVAPI_EVENT_METHODEXITED);
    EXPECT_EQ(AG_DispatchEvent(&e), 1);
    void* slot = AG_GetClientThreadLocal(client_id);
    EXPECT_NE(slot, nullptr);
    keep(slot);
    // Further events keep using it.
    EXPECT_EQ(AG_DispatchEvent(&e), 1);
    EXPECT_EQ(AG_GetClientThreadLocal(client_id), slot);
    UT_LOCK(UT_GLOBAL_LOCK);
    AG_RemoveHashedThread(known->vmid);
    UT_UNLOCK(UT_GLOBAL_LOCK);
  });
  t.join();
  // A known thread whose client word holds a record: that record is adopted.
  std::thread u([] {
    thread_local_t* own = allocThreadLocal();
    keep(own);
    thread_local_t* cellWord = own;
    thread_local_t** cell = &cellWord;
    AG_HashedThread hashed(0);
    AG_HashedThread* known = &hashed;
    known->vmid = reinterpret_cast<AG_VmId>(known);
    known->qvapi.threadId = static_cast<int32_t>(UT_CurrentThread());
    known->qvapi.clientData = cell;
    UT_LOCK(UT_GLOBAL_LOCK);
    AG_AddHashedThread(known);
    UT_UNLOCK(UT_GLOBAL_LOCK);
    QVAPI_Event e = event(QVAPI_EVENT_METHODEXITED);
    EXPECT_EQ(AG_DispatchEvent(&e), 1);
    EXPECT_EQ(AG_GetClientThreadLocal(client_id), own);
    UT_LOCK(UT_GLOBAL_LOCK);
    AG_RemoveHashedThread(known->vmid);
    UT_UNLOCK(UT_GLOBAL_LOCK);
  });
  u.join();
}

TEST_F(Dispatch, NewThreadAsTheFirstEventStartsInTheRecordItsLookupMade) {
  // The slot, the thread's client word and the record the first event's lookup made are one
  // record: none is left behind with its frame chunk (LeakSanitizer sees one that is).
  std::thread t([] {
    QVAPI_Thread thread{};
    thread.threadId = static_cast<int32_t>(UT_CurrentThread());
    thread.nativeHandle = thread.threadId;
    QVAPI_Event e = event(QVAPI_EVENT_NEW_THREAD);
    e.u.thread.thread = &thread;
    EXPECT_EQ(AG_DispatchEvent(&e), 1);
    ASSERT_NE(thread.clientData, nullptr);
    thread_local_t* adopted = *static_cast<thread_local_t**>(thread.clientData);
    EXPECT_EQ(AG_GetClientThreadLocal(client_id), adopted);
    EXPECT_NE(adopted->chunk, nullptr);
    EXPECT_EQ(adopted->threadHandle, thread.nativeHandle);
    keep(thread.clientData);
    keep(adopted);
    e = event(QVAPI_EVENT_THREAD_DEAD);
    e.u.thread.thread = &thread;
    EXPECT_EQ(AG_DispatchEvent(&e), 1);
    EXPECT_EQ(adopted->chunk, nullptr);
  });
  t.join();
}

TEST_F(Dispatch, ClassLoadGivesRecordsAndFlagsFromTheFilters) {
  ASSERT_EQ(add("flags.A.folded()", "SIN"), 1);       // folded into the caller, own time: filtered
  ASSERT_EQ(add("flags.A.foldedNoOwn()", "IZ"), 1);   // folded without own time: not filtered
  ASSERT_EQ(add("flags.A.hidden()", "H"), 1);
  ASSERT_EQ(add("flags.A.visible()", "V"), 1);
  ASSERT_EQ(add("flags.A.brokenJit()", "H", FILTER_HIDDEN), 1);
  FakeClass c("flags/A", {"folded", "foldedNoOwn", "hidden", "visible", "brokenJit", "helperQV58R7TNWX"});
  QVAPI_Event e = event(QVAPI_EVENT_CLASSLOAD);
  e.u.classLoad.cls = &c.cls;
  EXPECT_EQ(AG_DispatchEvent(&e), 1);
  ASSERT_NE(c.cls.clientData, nullptr);
  EXPECT_EQ(static_cast<ClassInfo*>(c.cls.clientData)->reported, 1);
  struct {
    size_t index;
    int clientFlags;
    int kindBits;  // visible, folded, hidden bits of the method's own flags
  } want[] = {
      {0, QVAPI_METHOD_FILTERED, 0x4}, {1, 0, 0x4}, {2, QVAPI_METHOD_NEVER_REPORT, 0x8},
      {3, 0, 0x2}, {4, QVAPI_METHOD_NEVER_REPORT, 0x8}, {5, 0, 0x8},
  };
  for (const auto& w : want) {
    QVAPI_Method& m = c.m(w.index);
    ASSERT_NE(m.clientData, nullptr) << m.name;
    EXPECT_EQ(m.clientFlags, w.clientFlags) << m.name;
    EXPECT_EQ(static_cast<MethodInfo*>(m.clientData)->flags & 0xE, w.kindBits) << m.name;
    EXPECT_NE(static_cast<MethodInfo*>(m.clientData)->flags & 0x1000, 0) << m.name;
  }
}

TEST_F(Dispatch, ANativeMethodIsHiddenThoughItsRecordShowsNoAccess) {
  // The per-class record the instrumentation hands back names the native method; the agent's
  // method record then carries access 0 (its span is 0).
  QVAPI_PerClassData* pc = static_cast<QVAPI_PerClassData*>(calloc(1, sizeof(QVAPI_PerClassData) + sizeof(QVAPI_PerMethodData)));
  pc->className = strdup("natives/N");
  pc->numMethods = 1;
  pc->methods[0].name = strdup("callOut");
  pc->methods[0].signature = strdup("()V");
  pc->methods[0].access = 0x0109;
  // The client keeps what it needs when the instrumentation has handed the record back (here a
  // record without class bytes, which the instrumentation leaves alone).
  QVAPI_ClassBytes bytes{};
  bytes.perClass = pc;
  QVAPI_Event cb = event(QVAPI_EVENT_CLASSBYTES);
  cb.u.classBytes.bytes = &bytes;
  EXPECT_EQ(AG_DispatchEvent(&cb), 1);
  ASSERT_EQ(add("natives.N.*()", "V"), 1);
  FakeClass c("natives/N", {"callOut", "plain"});
  classLoaded(&c.cls);
  EXPECT_EQ(static_cast<MethodInfo*>(c.m(0).clientData)->flags & 0xA, 0x8);
  EXPECT_EQ(static_cast<MethodInfo*>(c.m(1).clientData)->flags & 0xA, 0x2);
  free(pc->methods[0].name);
  free(pc->methods[0].signature);
  free(pc->className);
  free(pc);
}

TEST_F(Dispatch, UnderCoverageAClassWithoutVisibleMethodsIsNotReported) {
  functionality = CLIENT_COVERAGE;
  ASSERT_EQ(add("cov.Hidden.*()", "E"), 1);
  FakeClass hidden("cov/Hidden", {"a", "b"});
  classLoaded(&hidden.cls);
  EXPECT_EQ(static_cast<ClassInfo*>(hidden.cls.clientData)->reported, 0);
  FakeClass shown("cov/Shown", {"a"});
  classLoaded(&shown.cls);
  EXPECT_EQ(static_cast<ClassInfo*>(shown.cls.clientData)->reported, 1);
  FakeClass iface("cov/Iface", {"a"});
  iface.cls.access = 0x0200;
  classLoaded(&iface.cls);
  EXPECT_EQ(static_cast<ClassInfo*>(iface.cls.clientData)->reported, 0);
}

// Threads of the agent with client records, for program stop and start.
struct FakeThread {
  FakeThread() : hashed(reinterpret_cast<AG_VmId>(this)) {
    record = allocThreadLocal();
    keep(record);
    cell = record;
    hashed.qvapi.clientData = &cell;
    record->frame = reinterpret_cast<cct_frame*>(&frameBytes);
    UT_LOCK(UT_GLOBAL_LOCK);
    AG_AddHashedThread(&hashed);
    UT_UNLOCK(UT_GLOBAL_LOCK);
  }
  ~FakeThread() {
    UT_LOCK(UT_GLOBAL_LOCK);
    AG_RemoveHashedThread(hashed.vmid);
    UT_UNLOCK(UT_GLOBAL_LOCK);
  }
  AG_HashedThread hashed;
  thread_local_t* record;
  thread_local_t* cell;
  long frameBytes[16] = {};
};

TEST_F(Dispatch, ProgramStopMarksFramesOnlyWithAllItsBitsAndForgetsDeadThreads) {
  FakeThread a, b;
  QVAPI_Event stop = event(QVAPI_EVENT_PROGRAMSTOPPED);
  stop.u.program.flags = 0x80;  // one bit of the mark's two
  AG_DispatchEvent(&stop);
  EXPECT_EQ(a.record->stopMark, nullptr);
  EXPECT_EQ(stoppedThreadCount(), 2);
  QVAPI_Event start = event(QVAPI_EVENT_PROGRAMSTARTED);
  AG_DispatchEvent(&start);
  EXPECT_EQ(stoppedThreadCount(), 0);

  stop.u.program.flags = 0x84;
  AG_DispatchEvent(&stop);
  EXPECT_EQ(a.record->stopMark, a.record->frame);
  EXPECT_EQ(b.record->stopMark, b.record->frame);
  // A thread that dies while the program is stopped is not touched at the start.
  QVAPI_Event dead = event(QVAPI_EVENT_THREAD_DEAD);
  dead.u.thread.thread = &b.hashed.qvapi;
  AG_DispatchEvent(&dead);
  EXPECT_EQ(stoppedThreadCount(), 1);
  AG_DispatchEvent(&start);
  EXPECT_EQ(stoppedThreadCount(), 0);
}

TEST_F(Dispatch, TheGlobalLockIsHeldFromCollectionStartToFinish) {
  int before = UT_Locked(UT_GLOBAL_LOCK);
  QVAPI_Event e = event(QVAPI_EVENT_GC_START);
  AG_DispatchEvent(&e);
  EXPECT_EQ(UT_Locked(UT_GLOBAL_LOCK), before + 1);
  e.type = QVAPI_EVENT_GC_FINISH;
  AG_DispatchEvent(&e);
  EXPECT_EQ(UT_Locked(UT_GLOBAL_LOCK), before);
  // A finish without a start on this thread releases nothing.
  testing::internal::CaptureStderr();
  AG_DispatchEvent(&e);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(UT_Locked(UT_GLOBAL_LOCK), before);
}

TEST_F(Dispatch, RequestsAddFiltersAndTriggersFromCopies) {
  std::string text = "request.Added.*()", kind = "H";
  QVAPI_Event e = event(QVAPI_EVENT_ADD_FILTER);
  e.u.filter.text = text.c_str();
  e.u.filter.kind = kind.c_str();
  EXPECT_EQ(AG_DispatchEvent(&e), 1);
  text.assign(text.size(), 'x');
  EXPECT_EQ(findFilter("request/Added::run", FILTER_METHODS) & 0x40E, 0x8);

  char pattern[] = "request.Trig.run()";
  QVAPI_Event t = event(QVAPI_EVENT_ADD_TRIGGER);
  t.u.trigger.text = pattern;
  t.u.trigger.first = TRIGGER_EXIT;
  t.u.trigger.second = TRIGGER_CLEAR_PERFORMANCE;
  EXPECT_EQ(AG_DispatchEvent(&t), 1);
  memset(pattern, 'q', sizeof pattern - 1);
  FakeClass c("request/Trig", {"run"});
  const trigger_t* list = static_cast<const trigger_t*>(createTriggers(&c.m(0)));
  keep(const_cast<trigger_t*>(list));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->event, TRIGGER_EXIT);
  EXPECT_EQ(list->action, TRIGGER_CLEAR_PERFORMANCE);
}

}  // namespace
