#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qvutil.h"

using namespace std::chrono_literals;

namespace {

// Plain data that only the lock under test protects: a lost update shows a broken lock, and
// ThreadSanitizer reports the race.
template <typename Lock, typename Unlock>
long hammer(int threads, int rounds, Lock lock, Unlock unlock) {
  long counter = 0;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        lock();
        long seen = counter;
        counter = seen + 1;
        unlock();
      }
    });
  }
  for (auto& th : pool) th.join();
  return counter;
}

// Starts fn on a thread and answers whether it finished within a short wait.
struct Probe {
  std::atomic<bool> done{false};
  std::thread thread;
  template <typename Fn>
  explicit Probe(Fn fn) : thread([this, fn] {
    fn();
    done = true;
  }) {}
  bool finishes_soon() {
    for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(10ms);
    return done;
  }
  ~Probe() { thread.join(); }
};

}  // namespace

TEST(CritSection, RecursiveAndExclusive) {
  UT_LOCK(UT_GLOBAL_LOCK);
  UT_LOCK(UT_GLOBAL_LOCK);
  UT_UNLOCK(UT_GLOBAL_LOCK);
  EXPECT_EQ(UT_Locked(UT_GLOBAL_LOCK), 1);
  {
    Probe other([] {
      UT_LOCK(UT_GLOBAL_LOCK);
      UT_UNLOCK(UT_GLOBAL_LOCK);
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(other.done) << "another thread entered a held section";
    UT_UNLOCK(UT_GLOBAL_LOCK);
    EXPECT_TRUE(other.finishes_soon());
  }
  EXPECT_EQ(UT_Locked(UT_GLOBAL_LOCK), 0);

  // Sections are independent of each other.
  UT_LOCK(UT_SOCKET_LOCK);
  {
    Probe other([] {
      UT_LOCK(UT_GLOBAL_LOCK);
      UT_UNLOCK(UT_GLOBAL_LOCK);
    });
    EXPECT_TRUE(other.finishes_soon());
  }
  UT_UNLOCK(UT_SOCKET_LOCK);
}

TEST(CritSection, CountsUnderContention) {
  long n = hammer(
      8, 20000,
      [] {
        UT_LOCK(2);
        UT_LOCK(2);
      },
      [] {
        UT_UNLOCK(2);
        UT_UNLOCK(2);
      });
  EXPECT_EQ(n, 8 * 20000);
  EXPECT_EQ(UT_Locked(2), 0);
}

TEST(CritSection, BadNumberAndForeignUnlockAreDiagnosed) {
  testing::internal::CaptureStderr();
  UT_Lock("caller.cpp", 12, 5);
  UT_Lock("caller.cpp", 13, -1);
  UT_UnLock("caller.cpp", 14, 5);
  UT_UnLock("caller.cpp", 15, 1);  // not held
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("caller.cpp::12 Entry of critical section 5"), std::string::npos) << err;
  EXPECT_NE(err.find("caller.cpp::13 Entry of critical section -1"), std::string::npos) << err;
  EXPECT_NE(err.find("caller.cpp::14 Exit of critical section 5"), std::string::npos) << err;
  EXPECT_NE(err.find("caller.cpp::15 Exit of Vantor Object Lock"), std::string::npos) << err;
  EXPECT_EQ(UT_Locked(5), 0);
  EXPECT_EQ(UT_Locked(-1), 0);
  EXPECT_EQ(UT_Locked(1), 0);

  // A section held by one thread cannot be left by another.
  UT_LOCK(3);
  testing::internal::CaptureStderr();
  std::thread([] { UT_UnLock("other.cpp", 1, 3); }).join();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Vantor VMState Lock"), std::string::npos);
  EXPECT_EQ(UT_Locked(3), 1);
  UT_UNLOCK(3);
}

class RecursiveMutex : public testing::Test {
 protected:
  void SetUp() override {
    UT_MutexInit(&m_);
    UT_CondInit(&c_);
  }
  void TearDown() override {
    UT_CondDestroy(&c_);
    UT_MutexDestroy(&m_);
  }
  UT_RecursiveMutex m_;
  UT_Cond c_;
};

TEST_F(RecursiveMutex, TryLockIsRecursiveForTheOwnerOnly) {
  EXPECT_EQ(UT_mutex_trylock(&m_), 0);
  EXPECT_EQ(thread_recursive_mutex_lock(&m_), 0);
  EXPECT_EQ(UT_mutex_trylock(&m_), 0);
  int other = -1;
  std::thread([&] { other = UT_mutex_trylock(&m_); }).join();
  EXPECT_EQ(other, UT_BUSY);
  UT_MutexUnlock(&m_);
  EXPECT_EQ(thread_recursive_mutex_unlock(&m_), 0);
  UT_MutexUnlock(&m_);
  std::thread([&] {
    other = UT_mutex_trylock(&m_);
    if (other == 0) UT_MutexUnlock(&m_);
  }).join();
  EXPECT_EQ(other, 0);
}

TEST_F(RecursiveMutex, CountsUnderContention) {
  long n = hammer(
      8, 10000,
      [&] {
        UT_MutexLock(&m_);
        UT_MutexLock(&m_);
      },
      [&] {
        UT_MutexUnlock(&m_);
        UT_MutexUnlock(&m_);
      });
  EXPECT_EQ(n, 8 * 10000);
}

TEST_F(RecursiveMutex, ConditionWaitGivesUpAndRestoresEveryLevel) {
  bool ready = false;
  std::atomic<bool> holding{false};
  int count_after_wait = -1;
  std::thread waiter([&] {
    UT_MutexLock(&m_);
    UT_MutexLock(&m_);
    UT_MutexLock(&m_);
    holding = true;
    while (!ready) UT_CondWait(&c_, &m_);
    count_after_wait = m_.count;
    UT_MutexUnlock(&m_);
    UT_MutexUnlock(&m_);
    UT_MutexUnlock(&m_);
  });
  while (!holding) std::this_thread::sleep_for(1ms);
  // Held three times by the waiter, m becomes ours only once it waits.
  UT_MutexLock(&m_);
  EXPECT_EQ(m_.count, 1);
  ready = true;
  UT_CondNotify(&c_);
  UT_MutexUnlock(&m_);
  waiter.join();
  EXPECT_EQ(count_after_wait, 3);
  EXPECT_EQ(UT_mutex_trylock(&m_), 0);
  UT_MutexUnlock(&m_);
}

TEST_F(RecursiveMutex, NotifyAllWakesEveryWaiter) {
  int generation = 0, woken = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      UT_MutexLock(&m_);
      UT_MutexLock(&m_);
      while (generation == 0) UT_CondWait(&c_, &m_);
      ++woken;
      UT_MutexUnlock(&m_);
      UT_MutexUnlock(&m_);
    });
  }
  std::this_thread::sleep_for(30ms);
  UT_MutexLock(&m_);
  generation = 1;
  UT_CondNotifyAll(&c_);
  UT_MutexUnlock(&m_);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 4);
}

TEST_F(RecursiveMutex, MisuseIsDiagnosed) {
  testing::internal::CaptureStderr();
  UT_MutexUnlock(&m_);
  UT_CondWait(&c_, &m_);  // returns at once: the caller does not hold m
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("does not hold"), std::string::npos) << err;
  EXPECT_NE(err.find("without holding"), std::string::npos) << err;
  EXPECT_EQ(UT_mutex_trylock(&m_), 0);
  UT_MutexUnlock(&m_);
}

namespace {
void on_usr1(int) {}
}  // namespace

TEST(Semaphore, CountsAndBlocks) {
  UT_Semaphore s;
  UT_SemaphoreInit(&s, 2);
  EXPECT_EQ(UT_SemaphoreTry(&s), 1);
  UT_SemaphoreLock(&s);
  EXPECT_EQ(UT_SemaphoreTry(&s), 0);
  UT_SemaphoreUnlock(&s);
  EXPECT_EQ(UT_SemaphoreTry(&s), 1);

  // A waiter interrupted by signals keeps waiting until the post.
  struct sigaction sa = {}, old = {};
  sa.sa_handler = on_usr1;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  std::atomic<pid_t> tid{0};
  std::atomic<bool> through{false};
  std::thread waiter([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    UT_SemaphoreLock(&s);
    through = true;
  });
  while (tid == 0) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(10ms);
    syscall(SYS_tgkill, getpid(), tid.load(), SIGUSR1);
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(through) << "a signal ended the wait";
  UT_SemaphoreUnlock(&s);
  waiter.join();
  EXPECT_TRUE(through);
  EXPECT_EQ(UT_SemaphoreTry(&s), 0);
  sigaction(SIGUSR1, &old, nullptr);
  UT_SemaphoreDestroy(&s);

  UT_SemaphoreInit(&s, -3);  // a negative count starts empty
  EXPECT_EQ(UT_SemaphoreTry(&s), 0);
  UT_SemaphoreDestroy(&s);
}

namespace {

UT_Semaphore started;
std::atomic<UT_ThreadId> started_id{0};
std::atomic<bool> started_arg_null{false};
std::atomic<bool> ran_past_stop{false};

void* record_and_stop(void* arg) {
  started_arg_null = arg == nullptr;
  started_id = UT_CurrentThread();
  UT_SemaphoreUnlock(&started);
  UT_StopThread();
  ran_past_stop = true;
  return nullptr;
}

}  // namespace

TEST(Thread, StartRunsFunctionOnNewKernelThread) {
  UT_SemaphoreInit(&started, 0);
  ASSERT_EQ(UT_StartThread(record_and_stop), 1);
  UT_SemaphoreLock(&started);
  EXPECT_TRUE(started_arg_null);
  EXPECT_NE(started_id, UT_CurrentThread());
  EXPECT_GT(started_id, 0);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ran_past_stop);
  EXPECT_EQ(UT_StartThread(nullptr), 0);
  UT_SemaphoreDestroy(&started);
}

TEST(Thread, CurrentThreadIsKernelIdAlsoAfterFork) {
  EXPECT_EQ(UT_CurrentThread(), static_cast<UT_ThreadId>(syscall(SYS_gettid)));
  EXPECT_EQ(UT_CurrentThread(), getpid());  // the main thread
  UT_ThreadId other = 0;
  std::thread([&] { other = UT_CurrentThread(); }).join();
  EXPECT_NE(other, UT_CurrentThread());
  pid_t child = fork();
  if (child == 0) _exit(UT_CurrentThread() == getpid() ? 0 : 1);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child kept the parent's id";
}

TEST(Thread, SuspendSelfUntilResumed) {
  std::atomic<UT_ThreadId> id{0};
  std::atomic<int> result{-1};
  std::thread sleeper([&] {
    id = UT_CurrentThread();
    result = UT_SuspendThread(UT_CurrentThread());
  });
  while (id == 0) std::this_thread::sleep_for(1ms);
  int resumed = 0;
  for (int i = 0; i < 500 && !resumed; ++i) {
    resumed = UT_ResumeThread(id);
    if (!resumed) std::this_thread::sleep_for(2ms);
  }
  sleeper.join();
  EXPECT_EQ(resumed, 1);
  EXPECT_EQ(result, 1);

  std::atomic<bool> back{false};
  std::thread self([&] {
    id = UT_CurrentThread();
    UT_SuspendSelf();
    back = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(back);
  while (!UT_ResumeThread(id)) std::this_thread::sleep_for(1ms);
  self.join();
  EXPECT_TRUE(back);
}

TEST(Thread, SuspendingAnotherThreadOrResumingARunningOneFails) {
  UT_ThreadId other = 0;
  std::thread([&] { other = UT_CurrentThread(); }).join();
  EXPECT_EQ(UT_SuspendThread(other), 0);
  char expected[100];
  snprintf(expected, sizeof expected, "Suspension of thread %x failed::", static_cast<unsigned>(other));
  EXPECT_EQ(std::string(UT_ErrorMessage()).rfind(expected, 0), 0u) << UT_ErrorMessage();
  EXPECT_EQ(UT_ResumeThread(UT_CurrentThread()), 0);
  snprintf(expected, sizeof expected, "Resumption of thread %x failed::",
           static_cast<unsigned>(UT_CurrentThread()));
  EXPECT_EQ(std::string(UT_ErrorMessage()).rfind(expected, 0), 0u) << UT_ErrorMessage();
}

TEST(ThreadLocal, OneSlotPerThread) {
  void* seen_before = reinterpret_cast<void*>(1);
  void* seen_after = nullptr;
  int a = 0, b = 0;
  UT_SetThreadLocalStorage(&a);
  std::thread([&] {
    seen_before = UT_GetThreadLocalStorage();
    UT_SetThreadLocalStorage(&b);
    seen_after = UT_GetThreadLocalStorage();
  }).join();
  EXPECT_EQ(seen_before, nullptr);
  EXPECT_EQ(seen_after, &b);
  EXPECT_EQ(UT_GetThreadLocalStorage(), &a);
  UT_SetThreadLocalStorage(nullptr);
  EXPECT_EQ(UT_GetThreadLocalStorage(), nullptr);
}

TEST(ThreadLocal, FirstStoresRace) {
  std::vector<std::thread> pool;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 16; ++i) {
    pool.emplace_back([&, i] {
      int mine = i;
      UT_SetThreadLocalStorage(&mine);
      for (int k = 0; k < 1000; ++k)
        if (UT_GetThreadLocalStorage() != &mine) ++wrong;
    });
  }
  for (auto& t : pool) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST(ThreadLwpMap, RecordsCallingThreads) {
  EXPECT_EQ(UT_GetThreadLwp(-12345), -1);
  UT_PlatformThreadInit();
  UT_PlatformThreadInit();  // again: updated, not duplicated
  EXPECT_EQ(UT_GetThreadLwp(UT_CurrentThread()), UT_CurrentThread());
  std::vector<std::thread> pool;
  std::vector<UT_ThreadId> ids(40);
  for (int i = 0; i < 40; ++i) {
    pool.emplace_back([&, i] {
      UT_PlatformThreadInit();
      ids[i] = UT_CurrentThread();
    });
  }
  for (auto& t : pool) t.join();
  for (UT_ThreadId id : ids) EXPECT_EQ(UT_GetThreadLwp(id), id);
  EXPECT_EQ(UT_GetThreadLwp(UT_CurrentThread() + 1023 * 1000), -1);  // same bucket, other id
}
