// Client registration, delivery and the fast paths. Registrations last for the life of a process,
// so every test runs its body in a child process of its own.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ag_internal.h"

using namespace agent;

namespace {

void inChild(const std::function<void()>& body) {
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    fflush(stdout);
    fflush(stderr);
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed, status " << status;
}

// What the test clients saw: one entry per call, "<client>:<event>".
std::vector<std::string> calls;
QVAPI_Event last;
int lastActive = -1;

template <char Name, int Result>
int client(QVAPI_Event* e) {
  calls.push_back(std::string(1, Name) + ":" + std::to_string(e->type));
  last = *e;
  lastActive = e->thread ? e->thread->active : -1;
  return Result;
}

std::string captured(const std::function<void()>& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

#define EXPECT_HAS(text, part) EXPECT_NE(std::string(text).find(part), std::string::npos) << (text)

}  // namespace

TEST(Dispatch, NothingRegistered) {
  inChild([] {
    QVAPI_Event e{};
    e.type = QVAPI_EVENT_CLEARDATA;
    EXPECT_EQ(AG_DispatchEvent(&e), 0);
    EXPECT_EQ(e.thread, AG_GetThreadLocalStorage());
    EXPECT_EQ(AG_HasListener(QVAPI_EVENT_CLEARDATA), 0);
    EXPECT_EQ(AG_Snapshot("s"), 1);
    ThreadRecord* r = currentRecord();
    EXPECT_EQ(methodEntered(r, nullptr), 0);
    EXPECT_EQ(methodExited(r), 0);
    EXPECT_EQ(lineChanged(r, 5), 0);
    EXPECT_EQ(methodExitedToLastClient(r), 0);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(r->pub.active, 0);
  });
}

TEST(Dispatch, RegistrationChecksItsArguments) {
  inChild([] {
    std::string err = captured([] { EXPECT_EQ(AG_RegisterDll("nobody", nullptr), -1); });
    EXPECT_HAS(err, "Client nobody must provide a dispatch function");
    EXPECT_EQ(AG_RegisterDll("A", client<'A', 1>), 0);
    err = captured([] {
      EXPECT_EQ(AG_RegisterEvent(0, 37, 1), -1);
      EXPECT_EQ(AG_RegisterEvent(0, -1, 1), -1);
      EXPECT_EQ(AG_RegisterEvent(1, 5, 1), -1);  // not registered yet
      EXPECT_EQ(AG_RegisterEvent(-1, 5, 1), -1);
      EXPECT_EQ(AG_RegisterEvent(3, 5, 1), -1);
    });
    EXPECT_HAS(err, "Bad callback event 37");
    EXPECT_HAS(err, "Bad callback event -1");
    EXPECT_HAS(err, "Bad client id 1");
    EXPECT_HAS(err, "Bad client id -1");
    EXPECT_HAS(err, "Bad client id 3");
    EXPECT_EQ(AG_HasListener(37), 0);
    EXPECT_EQ(AG_HasListener(-1), 0);

    EXPECT_EQ(AG_RegisterEvent(0, 5, 1), 0);
    EXPECT_EQ(AG_RegisterEvent(0, 5, 7), 1);  // the previous word comes back
    EXPECT_EQ(AG_HasListener(5), 1);
    EXPECT_EQ(AG_RegisterDll("B", client<'B', 2>), 1);
    EXPECT_EQ(AG_RegisterDll("C", client<'C', 4>), 2);
    err = captured([] { EXPECT_EQ(AG_RegisterDll("D", client<'D', 8>), -1); });
    EXPECT_HAS(err, "Already have the maximum 3 clients");
    EXPECT_STREQ(client_dlls[0].name, "A");
  });
}

// Which client the fast paths reach after each registration in turn.
TEST(Dispatch, LastRegistrationDecidesTheFastPath) {
  inChild([] {
    QVAPI_DispatchFunction A = client<'A', 1>, B = client<'B', 2>;
    AG_RegisterDll("A", A);
    AG_RegisterDll("B", B);
    struct Step {
      int client, event, value;
      QVAPI_DispatchFunction enter, exit;
    } steps[] = {
        {0, 1, 1, A, nullptr},  {1, 1, 1, B, nullptr}, {0, 2, 1, B, A},       {0, 1, 1, A, A},
        {1, 1, 0, nullptr, A},  // A still listens, but the last word for event 1 was B's 0
        {1, 2, 5, nullptr, B},  {0, 1, 1, A, B},       {1, 2, 0, A, nullptr},
    };
    ThreadRecord* r = currentRecord();
    int i = 0;
    for (const Step& s : steps) {
      SCOPED_TRACE("step " + std::to_string(i++));
      AG_RegisterEvent(s.client, s.event, s.value);
      EXPECT_EQ(EnterCallBack.load(), s.enter);
      EXPECT_EQ(ExitCallBack.load(), s.exit);
      calls.clear();
      methodEntered(r, nullptr);
      methodExited(r);
      std::vector<std::string> expected;
      if (s.enter) expected.push_back(std::string(s.enter == A ? "A" : "B") + ":1");
      if (s.exit) expected.push_back(std::string(s.exit == A ? "A" : "B") + ":2");
      EXPECT_EQ(calls, expected);
    }
    EXPECT_EQ(AG_HasListener(1), 1);
  });
}

TEST(Dispatch, ListenersInRegistrationOrderResultsOred) {
  inChild([] {
    AG_RegisterDll("A", client<'A', 1>);
    AG_RegisterDll("B", client<'B', 2>);
    AG_RegisterDll("C", client<'C', 4>);
    AG_RegisterEvent(2, QVAPI_EVENT_CLEARDATA, 1);
    AG_RegisterEvent(0, QVAPI_EVENT_CLEARDATA, 1);
    AG_RegisterEvent(1, QVAPI_EVENT_ADD_FILTER, 1);
    AG_RegisterEvent(2, QVAPI_EVENT_OBJECT_FREE, 1);

    QVAPI_Event e{};
    e.type = QVAPI_EVENT_CLEARDATA;
    EXPECT_EQ(AG_DispatchEvent(&e), 1 | 4);
    EXPECT_EQ(calls, (std::vector<std::string>{"A:21", "C:21"}));
    EXPECT_EQ(lastActive, 1);  // a counted delivery runs inside a section

    calls.clear();
    e.type = QVAPI_EVENT_OBJECT_FREE;
    EXPECT_EQ(AG_DispatchEvent(&e), 4);
    EXPECT_EQ(lastActive, 0);  // uncounted
    e.type = QVAPI_EVENT_VIEWER_CONNECTED;
    EXPECT_EQ(AG_DispatchEvent(&e), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"C:8"}));

    for (int bad : {37, -1, 1000}) {
      e.type = bad;
      std::string err = captured([&] { EXPECT_EQ(AG_DispatchEvent(&e), -1); });
      EXPECT_HAS(err, "Bad event " + std::to_string(bad) + " being sent");
    }
    std::string err = captured([] { EXPECT_EQ(AG_DispatchEvent(nullptr), -1); });
    EXPECT_EQ(currentRecord()->pub.active, 0);
  });
}

// The client count is read afresh before each client: one registered during a delivery takes part
// in it.
TEST(Dispatch, ClientRegisteredDuringDeliveryIsCalled) {
  inChild([] {
    static QVAPI_DispatchFunction late = client<'L', 16>;
    AG_RegisterDll("first", [](QVAPI_Event* e) {
      calls.push_back("first");
      int id = AG_RegisterDll("late", late);
      AG_RegisterEvent(id, e->type, 1);
      return 1;
    });
    AG_RegisterEvent(0, QVAPI_EVENT_CLEARDATA, 1);
    QVAPI_Event e{};
    e.type = QVAPI_EVENT_CLEARDATA;
    EXPECT_EQ(AG_DispatchEvent(&e), 1 | 16);
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "L:21"}));
  });
}

TEST(Dispatch, FastPathsCarryTheirPayloads) {
  inChild([] {
    AG_RegisterDll("A", client<'A', 1>);
    AG_RegisterDll("B", client<'B', 2>);
    AG_RegisterEvent(1, QVAPI_EVENT_METHODENTERED, 1);
    AG_RegisterEvent(1, QVAPI_EVENT_METHODEXITED, 1);
    ThreadRecord* r = currentRecord();
    QVAPI_Method m{};
    EXPECT_EQ(methodEntered(r, &m), 2);
    EXPECT_EQ(last.type, QVAPI_EVENT_METHODENTERED);
    EXPECT_EQ(last.thread, &r->pub);
    EXPECT_EQ(last.u.methodEntered.method, &m);
    EXPECT_EQ(lastActive, 1);
    EXPECT_EQ(methodExited(r), 2);
    EXPECT_EQ(last.type, QVAPI_EVENT_METHODEXITED);

    // Lines go to the first client whatever it registered, with the low 16 bits.
    calls.clear();
    EXPECT_EQ(lineChanged(r, 70000), 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"A:3"}));
    EXPECT_EQ(last.u.lineChanged.line, 4464);
    EXPECT_EQ(lastActive, 1);

    // The VM's exit event goes to the most recently registered client, when it listens.
    calls.clear();
    EXPECT_EQ(methodExitedToLastClient(r), 2);
    AG_RegisterEvent(1, QVAPI_EVENT_METHODEXITED, 0);
    AG_RegisterEvent(0, QVAPI_EVENT_METHODEXITED, 1);
    EXPECT_EQ(methodExitedToLastClient(r), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"B:2"}));
    EXPECT_EQ(r->pub.active, 0);
  });
}

TEST(Dispatch, NestedEventsNestSections) {
  inChild([] {
    static int innerActive = -1;
    AG_RegisterDll("A", [](QVAPI_Event* e) {
      if (e->type == QVAPI_EVENT_CLEARDATA) {
        QVAPI_Event inner{};
        inner.type = QVAPI_EVENT_VIEWER_CONNECTED;
        AG_DispatchEvent(&inner);
      } else {
        innerActive = e->thread->active;
      }
      return 1;
    });
    AG_RegisterEvent(0, QVAPI_EVENT_CLEARDATA, 1);
    AG_RegisterEvent(0, QVAPI_EVENT_VIEWER_CONNECTED, 1);
    AG_ClearData();
    EXPECT_EQ(innerActive, 2);
    EXPECT_EQ(AG_GetThreadLocalStorage()->active, 0);
  });
}

TEST(Dispatch, PerThreadRecordsAndClientSlots) {
  inChild([] {
    QVAPI_Thread_Local* mine = AG_GetThreadLocalStorage();
    EXPECT_EQ(AG_GetThreadLocalStorage(), mine);
    EXPECT_EQ(UT_GetThreadLocalStorage(), static_cast<void*>(mine));
    EXPECT_EQ(mine->filterDepth, 0);
    EXPECT_EQ(mine->announced, 0);
    for (int i = 0; i < QVAPI_MAX_CLIENTS; i++) EXPECT_EQ(mine->clientSlots[i], nullptr);
    int value = 0;
    AG_SetClientThreadLocal(2, &value);
    EXPECT_EQ(AG_GetClientThreadLocal(2), &value);
    EXPECT_EQ(mine->clientSlots[2], &value);
    std::string err = captured([&] {
      AG_SetClientThreadLocal(-1, &value);
      AG_SetClientThreadLocal(3, &value);
      EXPECT_EQ(AG_GetClientThreadLocal(-1), nullptr);
      EXPECT_EQ(AG_GetClientThreadLocal(3), nullptr);
    });
    EXPECT_HAS(err, "Bad client id -1");
    EXPECT_HAS(err, "Bad client id 3");
    EXPECT_EQ(mine->clientSlots[0], nullptr);
    EXPECT_EQ(mine->clientSlots[1], nullptr);

    QVAPI_Thread_Local* other = nullptr;
    void* otherSlot = &value;
    std::thread([&] {
      other = AG_GetThreadLocalStorage();
      otherSlot = AG_GetClientThreadLocal(2);
    }).join();
    EXPECT_NE(other, mine);
    EXPECT_EQ(otherSlot, nullptr);
    // Records never share a cache line.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(mine) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(other) % 64, 0u);
  });
}

// A virtual thread's record moves between system threads: swapped in, it is the calling thread's
// record (with its clients' slots), and the one it replaced comes back when swapped out.
TEST(Dispatch, ThreadRecordsSwapBetweenSystemThreads) {
  inChild([] {
    QVAPI_Thread_Local* carrier = AG_GetThreadLocalStorage();
    int carrierValue = 0, movedValue = 0;
    AG_SetClientThreadLocal(0, &carrierValue);
    // A thread with no record yet gets a new one on its first use.
    void* replaced = swapThreadRecord(nullptr);
    EXPECT_EQ(replaced, static_cast<void*>(carrier));
    QVAPI_Thread_Local* moved = AG_GetThreadLocalStorage();
    EXPECT_NE(moved, carrier);
    EXPECT_EQ(AG_GetClientThreadLocal(0), nullptr);
    AG_SetClientThreadLocal(0, &movedValue);
    void* back = swapThreadRecord(replaced);
    EXPECT_EQ(back, static_cast<void*>(moved));
    EXPECT_EQ(AG_GetThreadLocalStorage(), carrier);
    EXPECT_EQ(UT_GetThreadLocalStorage(), static_cast<void*>(carrier));
    EXPECT_EQ(AG_GetClientThreadLocal(0), &carrierValue);
    // On another system thread it is the same record, events included.
    void* seen = nullptr;
    void* slot = nullptr;
    QVAPI_Thread_Local* eventThread = nullptr;
    std::thread([&] {
      void* own = swapThreadRecord(back);
      seen = AG_GetThreadLocalStorage();
      slot = AG_GetClientThreadLocal(0);
      QVAPI_Event e{};
      e.type = QVAPI_EVENT_CLEARDATA;
      AG_DispatchEvent(&e);
      eventThread = e.thread;
      swapThreadRecord(own);
    }).join();
    EXPECT_EQ(seen, static_cast<void*>(moved));
    EXPECT_EQ(slot, &movedValue);
    EXPECT_EQ(eventThread, moved);
    EXPECT_EQ(moved->active, 0);
  });
}

namespace {
std::vector<std::string> heapCalls;
void refusingHeapDump(const char* name) {
  heapCalls.push_back(name);
  agent::heapDumpRefused();
}
void heapDump(const char* name) {
  heapCalls.push_back(name);
  // The reply comes back synchronously, as the VM layer delivers it.
  QVAPI_Heap heap{};
  QVAPI_Event e{};
  e.type = QVAPI_EVENT_HEAP_DUMP;
  e.u.heapDump.heap = &heap;
  e.u.heapDump.name = name;
  AG_DispatchEvent(&e);
}
}  // namespace

TEST(Requests, EventsAndPayloads) {
  inChild([] {
    EXPECT_EQ(AG_HeapSnapshot("before start-up"), 0);  // no service table
    QVAPI_Interface services{};
    services.vmKind = QVAPI_VM_JAVA2;
    AG_Initialize("", &services);
    EXPECT_EQ(AG_GetQVAPIInterface(), &services);
    EXPECT_EQ(AG_HeapSnapshot("no service"), 0);

    AG_RegisterDll("A", client<'A', 1>);
    for (int ev : {20, 21, 23, 25, 26, 10}) AG_RegisterEvent(0, ev, 1);
    EXPECT_EQ(AG_Snapshot("snap1"), 1);
    EXPECT_EQ(last.type, QVAPI_EVENT_SENDSNAPSHOT);
    EXPECT_STREQ(last.u.snapshot.name, "snap1");
    EXPECT_EQ(lastActive, 1);
    AG_ClearData();
    EXPECT_EQ(last.type, QVAPI_EVENT_CLEARDATA);
    AG_AddFilter("java.*.*():E", "F");
    EXPECT_EQ(last.type, QVAPI_EVENT_ADD_FILTER);
    EXPECT_STREQ(last.u.filter.text, "java.*.*():E");
    EXPECT_STREQ(last.u.filter.kind, "F");
    AG_ProgramStopped(0x84, 1234567890123LL);
    EXPECT_EQ(last.type, QVAPI_EVENT_PROGRAMSTOPPED);
    EXPECT_EQ(last.u.program.flags, 0x84);
    EXPECT_EQ(last.u.program.time, 1234567890123LL);
    AG_ProgramStarted(0x8, -5);
    EXPECT_EQ(last.type, QVAPI_EVENT_PROGRAMSTARTED);
    EXPECT_EQ(last.u.program.time, -5);

    // A VM that refuses the dump: the refusal, and no HEAP_DUMP follows.
    services.heapDump = refusingHeapDump;
    EXPECT_EQ(AG_HeapSnapshot("refused"), 0);
    EXPECT_EQ(heapCalls, (std::vector<std::string>{"refused"}));
    EXPECT_EQ(last.type, QVAPI_EVENT_PROGRAMSTARTED);
    heapCalls.clear();

    services.heapDump = heapDump;
    EXPECT_EQ(AG_HeapSnapshot("heap1"), 1);
    EXPECT_EQ(heapCalls, (std::vector<std::string>{"heap1"}));
    EXPECT_EQ(last.type, QVAPI_EVENT_HEAP_DUMP);
    EXPECT_STREQ(last.u.heapDump.name, "heap1");
  });
}
