#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qvutil.h"

using namespace std::chrono_literals;

// Runs first in this program: nothing else has taken a quick lock yet.
TEST(QuickLock, FirstHandleIsOneAndSharedByWaiters) {
  int lock = 0;
  ASSERT_EQ(UT_quicklock(&lock), 1);
  EXPECT_EQ(lock, 1);
  std::atomic<bool> through{false};
  std::thread other([&] {
    UT_quicklock(&lock);
    through = true;
    UT_quickunlock(&lock);
  });
  std::this_thread::sleep_for(50ms);  // long past the spin: the other thread sleeps
  EXPECT_FALSE(through);
  EXPECT_EQ(UT_quickunlock(&lock), 1);
  other.join();
  EXPECT_TRUE(through);
  EXPECT_EQ(lock, 1);
}

TEST(QuickLock, HandlesAreConsecutiveAndOpenNewPools) {
  // Past 8192 and 16384: the second and third pools.
  std::vector<int> locks(20000, 0);
  for (int& l : locks) {
    ASSERT_EQ(UT_quicklock(&l), 1);
    ASSERT_EQ(UT_quickunlock(&l), 1);
  }
  for (size_t i = 1; i < locks.size(); ++i) ASSERT_EQ(locks[i], locks[i - 1] + 1);
  int* at_8192 = &locks[8192 - locks[0]];
  ASSERT_EQ(*at_8192, 8192);
  // Locks in different pools are independent; the same lock excludes.
  int* at_8191 = at_8192 - 1;
  UT_quicklock(at_8192);
  std::atomic<int> state{0};
  std::thread other([&] {
    UT_quicklock(at_8191);
    UT_quickunlock(at_8191);
    state = 1;
    UT_quicklock(at_8192);
    state = 2;
    UT_quickunlock(at_8192);
  });
  while (state == 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(state, 1);
  UT_quickunlock(at_8192);
  other.join();
  EXPECT_EQ(state, 2);
}

TEST(QuickLock, FirstUseRacesAssignOneHandle) {
  for (int round = 0; round < 20; ++round) {
    int lock = 0;
    long counter = 0;
    std::atomic<int> ready{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < 8; ++t) {
      pool.emplace_back([&] {
        ready++;
        while (ready < 8) {
        }
        for (int i = 0; i < 200; ++i) {
          UT_quicklock(&lock);
          counter++;
          UT_quickunlock(&lock);
        }
      });
    }
    for (auto& t : pool) t.join();
    EXPECT_EQ(counter, 8 * 200);
    EXPECT_GT(lock, 0);
  }
}

TEST(QuickLock, ExcludesUnderHeavyContention) {
  int lock = 0;
  long counter = 0;
  std::vector<std::thread> pool;
  for (int t = 0; t < 8; ++t) {
    pool.emplace_back([&] {
      for (int i = 0; i < 50000; ++i) {
        UT_quicklock(&lock);
        long seen = counter;
        counter = seen + 1;
        UT_quickunlock(&lock);
      }
    });
  }
  for (auto& t : pool) t.join();
  EXPECT_EQ(counter, 8 * 50000);
}

TEST(QuickLock, PoolsGrowUnderReaders) {
  // Readers keep locking old handles while a writer assigns enough new ones to add many pools.
  std::vector<int> old_locks(64, 0);
  for (int& l : old_locks) {
    UT_quicklock(&l);
    UT_quickunlock(&l);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<std::atomic<long>> counts(4);
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      started++;
      while (!stop) {
        for (int& l : old_locks) {
          UT_quicklock(&l);
          counts[r]++;
          UT_quickunlock(&l);
        }
      }
    });
  }
  // The pools must grow while the readers run, not before they start.
  while (started < 4) std::this_thread::yield();
  std::vector<int> fresh(8192 * 6, 0);
  for (int& l : fresh) {
    UT_quicklock(&l);
    UT_quickunlock(&l);
  }
  stop = true;
  for (auto& t : readers) t.join();
  for (size_t i = 1; i < fresh.size(); ++i) ASSERT_EQ(fresh[i], fresh[i - 1] + 1);
  for (long c : counts) EXPECT_GT(c, 0);
}

TEST(QuickLock, NullOrForeignHandleIsDiagnosed) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(UT_quicklock(nullptr), 0);
  EXPECT_EQ(UT_quickunlock(nullptr), 0);
  int bogus = -7;
  EXPECT_EQ(UT_quicklock(&bogus), 0);
  int unassigned = 2000000000;  // a handle no pool holds
  EXPECT_EQ(UT_quicklock(&unassigned), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("without a handle"), std::string::npos) << err;
  EXPECT_NE(err.find("unknown handle -7"), std::string::npos) << err;
  EXPECT_NE(err.find("unknown handle 2000000000"), std::string::npos) << err;
}
