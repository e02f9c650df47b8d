// The suspension protocol, from real threads, with time limits on every wait. Also run under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "ag_internal.h"

using namespace agent;
using namespace std::chrono_literals;

namespace {

constexpr auto kLong = 10s;      // what a wait that must end may take at most
constexpr auto kShort = 150ms;   // how long something that must not happen is watched for

std::atomic<int> delivered[QVAPI_NUM_EVENTS];
std::atomic<int> inClient{0};    // threads inside the probe client right now
// Per-test behaviour of the probe client, called inside its dispatch.
std::atomic<void (*)(QVAPI_Event*)> hook{nullptr};

int probe(QVAPI_Event* e) {
  inClient.fetch_add(1);
  if (auto h = hook.load()) h(e);
  delivered[e->type].fetch_add(1);
  inClient.fetch_sub(1);
  return 1;
}

std::atomic<int> heapCalls{0};
std::atomic<void (*)()> heapHook{nullptr};
void heapDump(const char*) {
  if (auto h = heapHook.load()) h();
  heapCalls.fetch_add(1);
}

QVAPI_Interface services;

class ProbeClient : public testing::Environment {
 public:
  void SetUp() override {
    services.version = 1;
    services.vmKind = QVAPI_VM_JAVA2;
    services.heapDump = heapDump;
    // As on a kernel without the process-wide barrier: the counts carry the fence themselves.
    if (getenv("QV_TEST_FULL_FENCE") != nullptr) {
      ASSERT_EQ(tls_record, nullptr) << "a record was made before the choice";
      asymmetric_barrier = false;
    }
    unsetenv("QELVAR_ARGS_0");
    AG_Initialize("", &services);
    int id = AG_RegisterDll("probe", probe);
    ASSERT_EQ(id, 0);
    for (int ev = 0; ev < QVAPI_NUM_EVENTS; ev++) AG_RegisterEvent(id, ev, 1);
  }
};
testing::Environment* const env = testing::AddGlobalTestEnvironment(new ProbeClient);

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kLong) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// True when done() stays false for the whole watch.
bool staysFalse(const std::function<bool()>& done, std::chrono::milliseconds watch = kShort) {
  return !eventually(done, watch);
}

int count(int event) { return delivered[event].load(); }

void send(int type) {
  QVAPI_Event e{};
  e.type = type;
  AG_DispatchEvent(&e);
}

// A thread that raises one event when told to, and says when the delivery is over.
class Raiser {
 public:
  explicit Raiser(std::function<void()> action)
      : thread_([this, action] {
          AG_GetThreadLocalStorage();
          ready_ = true;
          while (!go_) std::this_thread::sleep_for(1ms);
          action();
          done_ = true;
        }) {
    while (!ready_) std::this_thread::sleep_for(1ms);
  }
  ~Raiser() {
    go_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void go() { go_ = true; }
  bool done() const { return done_; }
  std::function<bool()> doneFn() const {
    return [this] { return done_.load(); };
  }

 private:
  std::atomic<bool> ready_{false}, go_{false}, done_{false};
  std::thread thread_;
};

class Suspension : public testing::Test {
 protected:
  void TearDown() override {
    hook = nullptr;
    heapHook = nullptr;
    EXPECT_EQ(request_suspend.flag.load(), 0) << "a test left a suspension in force";
  }
};

}  // namespace

TEST_F(Suspension, NewThreadBlocksWhileUncountedEventsAndTheSuspenderFlow) {
  EXPECT_EQ(currentRecord()->fullFence, asymmetric_barrier ? 0 : 1);
  if (getenv("QV_TEST_FULL_FENCE") != nullptr) {
    EXPECT_FALSE(asymmetric_barrier);
  }
  AG_Suspend();
  int clears = count(QVAPI_EVENT_CLEARDATA);
  int entries = count(QVAPI_EVENT_METHODENTERED);
  Raiser counted([] { send(QVAPI_EVENT_CLEARDATA); });
  Raiser entry([] { methodEntered(currentRecord(), nullptr); });
  counted.go();
  entry.go();
  // A thread born during the suspension makes its record and blocks at its first event.
  std::atomic<bool> freshDone{false};
  std::thread fresh([&] {
    send(QVAPI_EVENT_CLEARDATA);
    freshDone = true;
  });
  EXPECT_TRUE(staysFalse(counted.doneFn()));
  EXPECT_TRUE(staysFalse(entry.doneFn()));
  EXPECT_FALSE(freshDone.load());
  EXPECT_EQ(count(QVAPI_EVENT_CLEARDATA), clears);
  EXPECT_EQ(count(QVAPI_EVENT_METHODENTERED), entries);

  // Object-free, object-move and collection events pass the gate.
  int before = count(QVAPI_EVENT_OBJECT_FREE) + count(QVAPI_EVENT_OBJECT_MOVE) +
               count(QVAPI_EVENT_GC_START) + count(QVAPI_EVENT_GC_FINISH);
  std::thread([] {
    for (int ev : {QVAPI_EVENT_OBJECT_FREE, QVAPI_EVENT_OBJECT_MOVE, QVAPI_EVENT_GC_START, QVAPI_EVENT_GC_FINISH})
      send(ev);
  }).join();
  EXPECT_EQ(count(QVAPI_EVENT_OBJECT_FREE) + count(QVAPI_EVENT_OBJECT_MOVE) + count(QVAPI_EVENT_GC_START) +
                count(QVAPI_EVENT_GC_FINISH),
            before + 4);

  // The suspending thread raises events of its own.
  send(QVAPI_EVENT_VIEWER_CONNECTED);
  methodEntered(currentRecord(), nullptr);
  methodExited(currentRecord());
  EXPECT_EQ(count(QVAPI_EVENT_METHODENTERED), entries + 1);

  AG_Resume();
  EXPECT_TRUE(eventually(counted.doneFn()));
  EXPECT_TRUE(eventually(entry.doneFn()));
  EXPECT_TRUE(eventually([&] { return freshDone.load(); }));
  fresh.join();
  EXPECT_EQ(count(QVAPI_EVENT_CLEARDATA), clears + 2);
}

TEST_F(Suspension, SuspenderWaitsForOpenSectionsWhileNestedEventsPass) {
  static std::atomic<bool> inside{false}, release{false}, nestedDone{false};
  inside = release = nestedDone = false;
  hook = [](QVAPI_Event* e) {
    if (e->type != QVAPI_EVENT_CLEARHEAPDATA) return;
    inside = true;
    while (request_suspend.flag.load() == 0) std::this_thread::sleep_for(1ms);
    // Requested meanwhile: this thread's nested events still pass, both kinds.
    send(QVAPI_EVENT_VIEWER_CONNECTED);
    methodEntered(currentRecord(), nullptr);
    methodExited(currentRecord());
    nestedDone = true;
    while (!release) std::this_thread::sleep_for(1ms);
  };
  Raiser worker([] {
    send(QVAPI_EVENT_CLEARHEAPDATA);
    send(QVAPI_EVENT_CLEARDATA);  // a new section: blocks until the resumption
  });
  int clears = count(QVAPI_EVENT_CLEARDATA);
  worker.go();
  ASSERT_TRUE(eventually([] { return inside.load(); }));

  std::atomic<bool> suspended{false};
  std::thread suspender([&] {
    AG_Suspend();
    suspended = true;
  });
  EXPECT_TRUE(eventually([] { return nestedDone.load(); }));
  EXPECT_TRUE(staysFalse([&] { return suspended.load(); }));
  release = true;
  EXPECT_TRUE(eventually([&] { return suspended.load(); }));
  EXPECT_TRUE(staysFalse(worker.doneFn()));
  EXPECT_EQ(count(QVAPI_EVENT_CLEARDATA), clears);
  suspender.join();
  AG_Resume();  // from another thread than the suspender
  EXPECT_TRUE(eventually(worker.doneFn()));
}

TEST_F(Suspension, TwoSuspendersTakeTurns) {
  std::atomic<int> stage{0};
  std::thread first([&] {
    AG_Suspend();
    stage = 1;
    while (stage != 2) std::this_thread::sleep_for(1ms);
    AG_Resume();
  });
  ASSERT_TRUE(eventually([&] { return stage.load() == 1; }));
  std::atomic<bool> secondHolds{false};
  std::thread second([&] {
    AG_Suspend();
    secondHolds = true;
    AG_Resume();
  });
  EXPECT_TRUE(staysFalse([&] { return secondHolds.load(); }));
  stage = 2;
  EXPECT_TRUE(eventually([&] { return secondHolds.load(); }));
  first.join();
  second.join();
}

TEST_F(Suspension, BadEventIsNotCountedAndHoldsUpNobody) {
  std::thread([] {
    testing::internal::CaptureStderr();
    QVAPI_Event e{};
    e.type = 37;
    EXPECT_EQ(AG_DispatchEvent(&e), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Bad event 37 being sent"), std::string::npos) << err;
    EXPECT_EQ(AG_GetThreadLocalStorage()->active, 0);
  }).join();
  std::atomic<bool> held{false};
  std::thread s([&] {
    AG_Suspend();
    held = true;
    AG_Resume();
  });
  EXPECT_TRUE(eventually([&] { return held.load(); }));
  s.join();
}

TEST_F(Suspension, HeapSnapshotWaitsForASuspensionAndHoldsOneOff) {
  // A heap snapshot requested during a suspension waits for the resumption.
  AG_Suspend();
  int calls = heapCalls.load();
  Raiser heap([] { EXPECT_EQ(AG_HeapSnapshot("h"), 1); });
  heap.go();
  EXPECT_TRUE(staysFalse(heap.doneFn()));
  EXPECT_EQ(heapCalls.load(), calls);
  AG_Resume();
  EXPECT_TRUE(eventually(heap.doneFn()));
  EXPECT_EQ(heapCalls.load(), calls + 1);

  // A suspension requested during a heap snapshot waits for its end.
  static std::atomic<bool> dumping{false}, finish{false};
  dumping = finish = false;
  heapHook = [] {
    dumping = true;
    while (!finish) std::this_thread::sleep_for(1ms);
  };
  Raiser heap2([] { AG_HeapSnapshot("h2"); });
  heap2.go();
  ASSERT_TRUE(eventually([] { return dumping.load(); }));
  std::atomic<bool> held{false};
  std::thread s([&] {
    AG_Suspend();
    held = true;
  });
  EXPECT_TRUE(staysFalse([&] { return held.load(); }));
  finish = true;
  EXPECT_TRUE(eventually([&] { return held.load(); }));
  s.join();
  AG_Resume();
  EXPECT_TRUE(eventually(heap2.doneFn()));
}

TEST_F(Suspension, HolderMayTakeAHeapSnapshotAndSuspendAgain) {
  std::atomic<bool> finished{false};
  std::thread holder([&] {
    AG_Suspend();
    EXPECT_EQ(AG_HeapSnapshot("while held"), 1);
    AG_Suspend();  // nested: needs its own resumption
    AG_Resume();
    finished = true;
  });
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  holder.join();
  // Still held after one resumption of two.
  Raiser r([] { send(QVAPI_EVENT_CLEARDATA); });
  r.go();
  EXPECT_TRUE(staysFalse(r.doneFn()));
  AG_Resume();
  EXPECT_TRUE(eventually(r.doneFn()));
}

TEST_F(Suspension, HeapReplyInsideTheBracketMaySnapshotAndSuspend) {
  static std::atomic<int> depth{0};
  depth = 0;
  heapHook = [] {
    if (depth.fetch_add(1) != 0) return;
    AG_HeapSnapshot("nested");
    AG_Suspend();  // inside its own bracket
    AG_Resume();
  };
  std::atomic<bool> done{false};
  std::thread t([&] {
    AG_HeapSnapshot("outer");
    done = true;
  });
  EXPECT_TRUE(eventually([&] { return done.load(); }));
  t.join();
  EXPECT_EQ(depth.load(), 2);
  std::thread([] {
    AG_Suspend();  // the bracket is closed again
    AG_Resume();
  }).join();
}

TEST_F(Suspension, PreventedThreadNeitherBlocksNorHoldsUp) {
  std::atomic<int> stage{0};
  int clears = count(QVAPI_EVENT_CLEARDATA);
  std::thread p([&] {
    AG_PreventThreadSuspend();
    stage = 1;
    while (stage != 2) std::this_thread::sleep_for(1ms);
    send(QVAPI_EVENT_CLEARDATA);  // passes during the suspension
    AG_AllowThreadSuspend();
    stage = 3;
    send(QVAPI_EVENT_CLEARDATA);  // no longer exempt: waits
    stage = 4;
  });
  ASSERT_TRUE(eventually([&] { return stage.load() == 1; }));
  AG_Suspend();
  stage = 2;
  EXPECT_TRUE(eventually([&] { return stage.load() == 3; }));
  EXPECT_EQ(count(QVAPI_EVENT_CLEARDATA), clears + 1);
  EXPECT_TRUE(staysFalse([&] { return stage.load() == 4; }));
  AG_Resume();
  EXPECT_TRUE(eventually([&] { return stage.load() == 4; }));
  p.join();
}

// A thread inside a section that asks for a suspension does not wait for itself, nor does it hold
// up another thread's suspension while it waits for its turn.
TEST_F(Suspension, SuspendFromInsideASection) {
  static std::atomic<int> stage{0};
  stage = 0;
  hook = [](QVAPI_Event* e) {
    if (e->type != QVAPI_EVENT_MR_REQUEST) return;
    AG_Suspend();
    AG_Resume();
    stage = 1;
    while (stage != 2) std::this_thread::sleep_for(1ms);
    while (request_suspend.flag.load() == 0) std::this_thread::sleep_for(1ms);
    AG_Suspend();  // another thread holds one: wait for it with this section taken off
    stage = 3;
    AG_Resume();
  };
  std::thread a([] { send(QVAPI_EVENT_MR_REQUEST); });
  ASSERT_TRUE(eventually([] { return stage.load() == 1; }));
  std::atomic<bool> held{false};
  std::thread b([&] {
    stage = 2;
    AG_Suspend();  // waits for a's open section until a parks in its own AG_Suspend
    held = true;
    while (stage != 4) std::this_thread::sleep_for(1ms);
    AG_Resume();
  });
  EXPECT_TRUE(eventually([&] { return held.load(); }));
  EXPECT_EQ(stage.load(), 2);
  stage = 4;
  EXPECT_TRUE(eventually([] { return stage.load() == 3; }));
  a.join();
  b.join();
}

// Many threads on the fast paths and in ordinary deliveries while suspensions come and go: once
// AG_Suspend returns, no other thread is in client code until AG_Resume.
TEST_F(Suspension, NoClientCodeRunsDuringASuspension) {
  constexpr int kWorkers = 8;
  std::atomic<bool> stop{false};
  std::atomic<long> events{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; w++) {
    workers.emplace_back([&, w] {
      ThreadRecord* r = currentRecord();
      for (long i = 0; !stop.load(std::memory_order_relaxed); i++) {
        if ((i + w) % 16 == 0) {
          send(QVAPI_EVENT_CLEARHEAPCHECKPOINT);
        } else {
          methodEntered(r, nullptr);
          methodExited(r);
        }
        events.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  int violations = 0;
  for (int cycle = 0; cycle < 200; cycle++) {
    AG_Suspend();
    for (int look = 0; look < 20; look++)
      if (inClient.load() != 0) violations++;
    long frozen = events.load();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Each worker may finish the one loop turn that was past the gate.
    if (events.load() > frozen + kWorkers) violations++;
    AG_Resume();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  long before = events.load();
  EXPECT_TRUE(eventually([&] { return events.load() > before + 1000; }));
  stop = true;
  for (auto& t : workers) t.join();
  EXPECT_EQ(violations, 0);
}
