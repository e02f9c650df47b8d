// The VM layer's parts that need no VM: id pool, lock-free map, GC sequencer.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jp_concurrent.h"

using qvjvmpi::GcSequencer;
using qvjvmpi::IdMap;
using qvjvmpi::TagPool;

TEST(TagPool, IdsAreUniqueReusedAfterReleaseAndRunOut) {
  TagPool pool(5);
  std::set<uint32_t> ids;
  for (int i = 0; i < 5; i++) ids.insert(pool.allocate());
  EXPECT_EQ(ids, (std::set<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(pool.allocate(), 0u) << "no id past the limit";
  pool.release(3);
  pool.release(0);  // no id: ignored
  EXPECT_EQ(pool.allocate(), 3u);
  EXPECT_EQ(pool.allocate(), 0u);
}

TEST(TagPool, TheLastIdIsHandedOutOnceAndTheCounterNeverWraps) {
  TagPool pool(3);
  EXPECT_EQ(pool.allocate(), 1u);
  EXPECT_EQ(pool.allocate(), 2u);
  EXPECT_EQ(pool.allocate(), 3u);
  EXPECT_EQ(pool.allocate(), 0u);
  EXPECT_EQ(pool.allocate(), 0u) << "the counter must not wrap to ids still in use";
}

TEST(TagPool, ConcurrentAllocateAndReleaseNeverShareALiveId) {
  TagPool pool(100000);
  std::vector<std::vector<uint32_t>> held(4);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&, t] {
      std::vector<uint32_t> mine;
      for (int i = 0; i < 20000; i++) {
        mine.push_back(pool.allocate());
        if (i % 3 == 0) {
          pool.release(mine.back());
          mine.pop_back();
        }
      }
      held[t] = mine;
    });
  }
  for (auto& t : ts) t.join();
  std::set<uint32_t> all;
  size_t n = 0;
  for (auto& v : held) {
    for (uint32_t id : v) {
      EXPECT_NE(id, 0u);
      all.insert(id);
      n++;
    }
  }
  EXPECT_EQ(all.size(), n) << "an id was handed to two live holders";
}

TEST(IdMap, PutGetOverwriteAndPutIfAbsent) {
  IdMap<int> map(4);  // 16 buckets: chains get long
  std::vector<int> values(200);
  for (int i = 0; i < 200; i++) EXPECT_EQ(map.put(i + 1, &values[i]), nullptr);
  for (int i = 0; i < 200; i++) EXPECT_EQ(map.get(i + 1), &values[i]);
  EXPECT_EQ(map.get(1000), nullptr);
  int other = 0;
  EXPECT_EQ(map.put(7, &other), &values[6]);
  EXPECT_EQ(map.get(7), &other);
  int third = 0;
  EXPECT_EQ(map.putIfAbsent(7, &third), &other);
  EXPECT_EQ(map.putIfAbsent(500, &third), &third);
  EXPECT_EQ(map.get(500), &third);
}

TEST(IdMap, ConcurrentWritersAgreeOnOneValuePerKey) {
  IdMap<int> map(6);
  constexpr int kKeys = 3000;
  std::vector<int> slots(4 * kKeys);
  std::vector<std::vector<int*>> won(4, std::vector<int*>(kKeys));
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&, t] {
      for (int k = 0; k < kKeys; k++) won[t][k] = map.putIfAbsent(k + 1, &slots[t * kKeys + k]);
    });
  }
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load())
      for (int k = 1; k <= kKeys; k++) (void)map.get(k);
  });
  for (auto& t : ts) t.join();
  stop = true;
  reader.join();
  for (int k = 0; k < kKeys; k++) {
    int* v = map.get(k + 1);
    ASSERT_NE(v, nullptr);
    for (int t = 0; t < 4; t++) EXPECT_EQ(won[t][k], v) << "key " << k + 1;
  }
}

TEST(GcSequencer, DeliversEachCollectionAsAnOrderedPair) {
  GcSequencer gc;
  std::string seen;
  std::atomic<int> delivered{0};
  std::thread delivery([&] {
    gc.run(
        [&] {
          seen += 'S';
          delivered++;
        },
        [&] {
          seen += 'F';
          delivered++;
        });
  });
  // Collections signalled from another thread, some piling up before delivery catches up.
  std::thread vm([&] {
    for (int i = 0; i < 200; i++) {
      gc.started();
      if (i % 7 == 0) std::this_thread::yield();
      gc.finished();
    }
  });
  vm.join();
  while (gc.starts() != 200) std::this_thread::yield();
  // stop() ends the loop only between pairs; wait until everything is out first.
  for (int spin = 0; spin < 2000 && delivered.load() < 400; spin++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  gc.stop();
  delivery.join();
  std::string expected;
  for (int i = 0; i < 200; i++) expected += "SF";
  EXPECT_EQ(seen, expected);
}

TEST(GcSequencer, StopClosesAnOpenPairAndDeliversNoNewStart) {
  GcSequencer gc;
  std::string seen;
  std::atomic<bool> started{false};
  gc.started();
  std::thread delivery([&] {
    gc.run(
        [&] {
          seen += 'S';
          started = true;
        },
        [&] { seen += 'F'; });
  });
  while (!started.load()) std::this_thread::yield();
  gc.stop();        // the pair is open: its finish still comes
  gc.started();     // a start after stop is not delivered
  gc.finished();
  gc.finished();
  delivery.join();
  EXPECT_EQ(seen, "SF");
}
