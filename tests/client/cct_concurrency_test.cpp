// Clear and the snapshot pass walk child lists that their owner thread reorders at the same time:
// every edge stays reachable for them at every moment. Run under ThreadSanitizer too.
#include <thread>

#include "cct_fixture.h"

using namespace cct_test;

namespace {

TEST(TreeConcurrency, WalksNeverMissAnEdgeTheOwnerMovesToTheFront) {
  start_performance();
  cct_test_clock = nullptr;  // the real clocks: the walkers must not depend on the fake one
  Program prog;
  QVAPI_Class* c = prog.addClass("Busy", {"main", "a", "b", "c", "d"});
  QVAPI_Method* main = c->methods[0];
  std::atomic<bool> ready{false}, stop{false};
  std::atomic<CctNode_t*> mainNode{nullptr};
  std::thread owner([&] {
    Thread t("owner");
    t.enter(main);
    for (int i = 1; i <= 4; i++) {
      t.enter(c->methods[i]);
      t.exit();
    }
    mainNode = t.record->node;
    ready = true;
    // Calls in an order that moves an edge from the back of the list to the front every time.
    for (unsigned long k = 0; !stop; k++) {
      t.enter(c->methods[1 + (k % 4)]);
      t.exit();
    }
    t.exit();
  });
  while (!ready) std::this_thread::yield();
  int walks = 0;
  for (; walks < 3000; walks++) {
    UT_LOCK(UT_GLOBAL_LOCK);
    if (walks % 2) {
      clearData();
    } else {
      int n = Filter(topvertex);
      EXPECT_GE(n, 1);
      cct_free();
    }
    lockAllRoots();
    int seen = count_children(mainNode.load());
    unlockAllRoots();
    UT_UNLOCK(UT_GLOBAL_LOCK);
    ASSERT_EQ(seen, 4) << "after " << walks << " walks";
  }
  stop = true;
  owner.join();
}

// Eight threads calling the same methods: one root each, and call counts that sum exactly.
TEST(TreeConcurrency, EightThreadsKeepTheirOwnRootsAndExactCounts) {
  start_performance();
  Program prog;
  QVAPI_Class* c = prog.addClass("Eight", {"run", "work"});
  constexpr int kThreads = 8, kCalls = 5000;
  std::vector<thread_local_t*> records(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++)
    threads.emplace_back([&, i] {
      Thread t("eight");
      records[i] = t.record;
      t.enter(c->methods[0]);
      for (int k = 0; k < kCalls; k++) {
        t.enter(c->methods[1]);
        t.exit();
      }
      t.exit();
    });
  for (auto& th : threads) th.join();
  int64_t sum = 0;
  for (thread_local_t* r : records) {
    ASSERT_NE(r->root, nullptr);
    EXPECT_EQ(r->root->parent, topvertex);
    CctEdge_t* run = child(r->root, c->methods[0]);
    ASSERT_NE(run, nullptr);
    CctEdge_t* work = child(run->target, c->methods[1]);
    ASSERT_NE(work, nullptr);
    sum += work->calls;
  }
  EXPECT_EQ(sum, int64_t{kThreads} * kCalls);
}

}  // namespace
