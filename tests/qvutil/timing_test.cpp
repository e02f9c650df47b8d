// The clocks in ticks: their rate against CLOCK_MONOTONIC, their order, thread CPU time of the
// caller and of other threads, and the tick-counter verdict.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qvutil.h"
#include "tick_test_support.h"

namespace {

int64_t monotonic_nanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int64_t thread_cpu_nanos() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int64_t elapsed() {
  int64_t t;
  UT_GetElapsedTime(&t);
  return t;
}

int64_t thread_time(pid_t tid) {
  int64_t t = -1;
  UT_GetThreadTime(&t, tid);
  return t;
}

int64_t own_thread_time() { return thread_time(gettid()); }

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &set)) cpus.push_back(i);
  }
  return cpus;
}

TEST(Timing, SupportedTimingsFollowTheTickCounter) {
  int timings = UT_GetSupportedTimings();
  EXPECT_TRUE(timings & UT_TIMING_CLOCKS);
  EXPECT_EQ((timings & UT_TIMING_TICKS) != 0, tsc_expected_usable());
  EXPECT_EQ(_qelvar_supported_timings, timings);
}

TEST(Timing, ClockRateAgreesWithMonotonicClock) {
  uint64_t rate = UT_GetClockRate();
  EXPECT_EQ(rate, _qelvar_clock_speed);
  EXPECT_EQ(rate / 1000, _qelvar_clock_speed_khz);
  EXPECT_EQ(UT_GetClockRate(), rate);
  ASSERT_GE(rate, 1000000u);
  if (!(UT_GetSupportedTimings() & UT_TIMING_TICKS)) {
    EXPECT_EQ(rate, 1000000000u);
  }

  int64_t m0 = monotonic_nanos();
  int64_t e0 = elapsed();
  usleep(200 * 1000);
  int64_t e1 = elapsed();
  int64_t m1 = monotonic_nanos();
  double measured = double(e1 - e0) / double(rate);
  double reference = double(m1 - m0) / 1e9;
  EXPECT_NEAR(measured, reference, reference * 0.1) << "rate " << rate;
}

TEST(Timing, TickClockIsTheElapsedClock) {
  for (int i = 0; i < 1000; ++i) {
    int64_t a = UT_GetTicks();
    int64_t b = elapsed();
    int64_t c = UT_GetTicks();
    ASSERT_LE(a, b);
    ASSERT_LE(b, c);
  }
}

// A thread that moves between CPUs never sees either clock go back.
TEST(Timing, ReadsNeverGoBackAcrossCpus) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  std::vector<int> cpus = allowed_cpus();
  int64_t last = elapsed();
  for (int round = 0; round < 3; ++round) {
    for (int cpu : cpus) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
      for (int i = 0; i < 100; ++i) {
        int64_t e = elapsed();
        int64_t t = UT_GetTicks();
        ASSERT_LE(last, e) << "cpu " << cpu;
        ASSERT_LE(e, t) << "cpu " << cpu;
        last = t;
      }
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

// The caller's CPU time in ticks is the kernel's thread clock scaled by the rate.
TEST(Timing, ThreadTimeIsTheKernelThreadClock) {
  uint64_t rate = UT_GetClockRate();
  for (int i = 0; i < 100; ++i) {
    int64_t before = thread_cpu_nanos();
    int64_t ticks = own_thread_time();
    int64_t after = thread_cpu_nanos();
    int64_t low = static_cast<int64_t>(static_cast<unsigned __int128>(before) * rate / 1000000000u);
    int64_t high = static_cast<int64_t>(static_cast<unsigned __int128>(after) * rate / 1000000000u);
    ASSERT_LE(low - 1, ticks);
    ASSERT_LE(ticks, high + 1);
  }
}

TEST(Timing, BusyThreadGainsCpuTimeSleepingThreadDoesNot) {
  const int64_t rate = static_cast<int64_t>(UT_GetClockRate());
  const int64_t target = rate / 20;  // 50 ms of CPU
  int64_t busy = 0, sleeping = 0;
  std::thread spinner([&] {
    int64_t start = own_thread_time();
    int64_t deadline = monotonic_nanos() + 20 * 1000000000LL;
    volatile uint64_t sink = 0;
    while (own_thread_time() - start < target && monotonic_nanos() < deadline)
      for (int i = 0; i < 10000; ++i) sink = sink + i;
    busy = own_thread_time() - start;
  });
  std::thread sleeper([&] {
    int64_t start = own_thread_time();
    usleep(100 * 1000);
    sleeping = own_thread_time() - start;
  });
  spinner.join();
  sleeper.join();
  EXPECT_GE(busy, target);
  EXPECT_GE(sleeping, 0);
  EXPECT_LT(sleeping, busy / 5);
}

TEST(Timing, AnotherThreadsTimeByItsId) {
  const int64_t rate = static_cast<int64_t>(UT_GetClockRate());
  std::atomic<pid_t> tid{0};
  std::atomic<bool> stop{false};
  int64_t own_final = 0;
  std::thread worker([&] {
    tid = gettid();
    volatile uint64_t sink = 0;
    while (!stop)
      for (int i = 0; i < 1000; ++i) sink = sink + i;
    own_final = own_thread_time();
  });
  while (tid == 0) sched_yield();
  int64_t first = thread_time(tid);
  ASSERT_GE(first, 0);
  int64_t later = first;
  int64_t deadline = monotonic_nanos() + 20 * 1000000000LL;
  while (later - first < rate / 100 && monotonic_nanos() < deadline) {
    usleep(1000);
    later = thread_time(tid);
  }
  stop = true;
  worker.join();
  EXPECT_GE(later - first, rate / 100);
  EXPECT_GE(own_final, later);  // the thread's own view, read last, is the latest

  // Once it has ended, its id names nothing.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(thread_time(tid), 0);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Error, no usage entry for thread " + std::to_string(tid) + "\n");
}

TEST(Timing, IdsOutsideTheProcessAreRefused) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  for (pid_t id : {child, pid_t(0), pid_t(-1)}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(thread_time(id), 0) << id;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Error, no usage entry for thread " + std::to_string(id) + "\n");
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST(Timing, WallClockMillisecondsAndSeconds) {
  int64_t seconds = 0;
  time_t before = time(nullptr);
  int64_t millis = UT_GetTimeMillisec();
  UT_GetTime(&seconds);
  // time() may read the kernel's coarse clock, which lags the precise one by up to a tick: the
  // upper bound comes from the precise clock.
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  time_t after = now.tv_sec;
  EXPECT_GE(millis / 1000, before);
  EXPECT_LE(millis / 1000, after);
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
}

void ignore_signal(int) {}

// Signals that arrive during the sleep do not cut it short.
TEST(Timing, SleepOutlastsSignals) {
  struct sigaction action, old;
  memset(&action, 0, sizeof action);
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  pthread_t sleeper = pthread_self();
  std::atomic<bool> done{false};
  std::thread poker([&] {
    for (int i = 0; i < 5 && !done; ++i) {
      usleep(100 * 1000);
      if (!done) pthread_kill(sleeper, SIGUSR1);
    }
  });
  int64_t start = monotonic_nanos();
  UT_sleep(1);
  int64_t slept = monotonic_nanos() - start;
  done = true;
  poker.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GE(slept, 1000000000LL);
}

TEST(Timing, CheckCycleTimerPrintsItsVerdict) {
  bool usable = tsc_expected_usable();
  ::testing::internal::CaptureStdout();
  int verdict = checkCycleTimer();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(verdict, usable ? 1 : 0);
  EXPECT_EQ(out, usable ? "CPU tick counter available.\n"
                        : "CPU tick counter unavailable, using high-resolution time API.\n");
}

// With reads of the TSC made to trap (PR_SET_TSC), the check says no and the process lives on.
TEST(Timing, CheckCycleTimerSeesTrappingReads) {
  int out[2], err[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(err), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    if (prctl(PR_SET_TSC, PR_TSC_SIGSEGV) != 0) _exit(3);
    int verdict = checkCycleTimer();
    _exit(verdict == 0 ? 0 : 1);
  }
  close(out[1]);
  close(err[1]);
  std::string stdout_text = read_all(out[0]);
  std::string stderr_text = read_all(err[0]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(stdout_text, "CPU tick counter unavailable, using high-resolution time API.\n");
  // A trap on the first CPU is a plain no, without the out-of-sync message.
  EXPECT_EQ(stderr_text, "");
}

TEST(Timing, ExportedUnmangled) {
  std::string command = std::string("nm -D --defined-only ") + QV_BIN_DIR + "/libqvutil.so";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string symbols = read_all(fileno(p));
  pclose(p);
  for (const char* name :
       {"UT_GetClockRate", "UT_cpunormspeed", "UT_GetSupportedTimings", "checkCycleTimer",
        "illegalInstHandler", "UT_GetThreadTime", "UT_GetElapsedTime", "UT_GetTimeMillisec",
        "UT_GetTime", "UT_sleep", "_qelvar_clock_speed", "_qelvar_clock_speed_khz",
        "_qelvar_supported_timings", "UT_RegexpMakeExpr", "UT_RegexpMatch", "UT_RegexpSame",
        "UT_RegexpSameString", "UT_RegexpDelRegexp"})
    EXPECT_NE(symbols.find(std::string(" ") + name + "\n"), std::string::npos) << name;
}

}  // namespace
