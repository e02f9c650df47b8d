// qv_checktick and the probe behind it.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tick_test_support.h"
#include "ut_ticktest.h"

namespace {

std::vector<int> cpus_of(const cpu_set_t& set) {
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  return cpus;
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs qv_checktick with extra environment entries.
Outcome run_checktick(const std::vector<std::string>& env, const std::vector<std::string>& args = {}) {
  int out[2], err[2];
  Outcome run;
  if (pipe(out) != 0 || pipe(err) != 0) return run;
  pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv = {const_cast<char*>(QV_CHECKTICK)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(QV_CHECKTICK, argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  run.out = read_all(out[0]);
  run.err = read_all(err[0]);
  close(out[0]);
  close(err[0]);
  waitpid(child, &run.status, 0);
  return run;
}

TEST(CheckTick, ProgramReportsTheVerdict) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               std::vector<std::string>{"--help", "x"}}) {
    Outcome run = run_checktick({}, args);
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    EXPECT_EQ(run.out, tsc_expected_usable() ? "CPU tick counter available.\n"
                                             : "CPU tick counter unavailable.\n");
    if (tsc_expected_usable()) {
      EXPECT_EQ(run.err, "");
    }
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define QV_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_UNDER_ASAN 1
#endif
#endif

TEST(CheckTick, ProgramReportsATrappingCounter) {
#ifdef QV_UNDER_ASAN
  GTEST_SKIP() << "the sanitizer's allocator reads the TSC itself (through the vDSO clock)";
#endif
  std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
  if (const char* old = getenv("ASAN_OPTIONS")) asan += std::string(":") + old;
  Outcome run = run_checktick({std::string("LD_PRELOAD=") + QV_TSC_TRAP_LIB, asan});
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status << " " << run.err;
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_EQ(run.out, "CPU tick counter unavailable.\n");
}

// What the probe's child saw, kept in memory it shares with the test.
struct Visits {
  int count;
  int cpu[CPU_SETSIZE];
  int running_on[CPU_SETSIZE];
};
Visits* visits;
int trap_at_index = -1;

void record_visit(int index, int cpu) {
  if (index < CPU_SETSIZE) {
    visits->cpu[index] = cpu;
    visits->running_on[index] = sched_getcpu();
    visits->count = index + 1;
  }
  if (index == trap_at_index) prctl(PR_SET_TSC, PR_TSC_SIGSEGV);
}

class Probe : public ::testing::Test {
 protected:
  void SetUp() override {
    void* p = mmap(nullptr, sizeof(Visits), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    visits = static_cast<Visits*>(p);
    memset(visits, 0, sizeof *visits);
    trap_at_index = -1;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved_, &saved_), 0);
  }
  void TearDown() override {
    sched_setaffinity(0, sizeof saved_, &saved_);
    munmap(visits, sizeof(Visits));
  }
  cpu_set_t saved_;
};

// The probe binds to exactly the CPUs the caller may use, one after the other, and leaves the
// caller's mask and signal actions as they were.
TEST_F(Probe, WalksTheCallersMaskAndLeavesTheCallerAlone) {
  std::vector<int> all = cpus_of(saved_);
  cpu_set_t subset;
  CPU_ZERO(&subset);
  for (size_t i = 0; i < all.size(); i += 2) CPU_SET(all[i], &subset);
  if (all.size() > 2) CPU_SET(all.back(), &subset);
  ASSERT_EQ(sched_setaffinity(0, sizeof subset, &subset), 0);
  std::vector<int> expected = cpus_of(subset);

  struct sigaction mine, before, after;
  memset(&mine, 0, sizeof mine);
  mine.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGILL, &mine, &before), 0);

  EXPECT_EQ(ut_TickCounterTest(record_visit), tsc_expected_usable() ? 1 : 0);

  // Without a usable counter the walk stops at the first CPU that says no.
  size_t walked = tsc_expected_usable() ? expected.size() : 1;
  ASSERT_EQ(visits->count, static_cast<int>(walked));
  for (size_t i = 0; i < walked; ++i) {
    EXPECT_EQ(visits->cpu[i], expected[i]);
    EXPECT_EQ(visits->running_on[i], expected[i]);
  }
  cpu_set_t now;
  ASSERT_EQ(sched_getaffinity(0, sizeof now, &now), 0);
  EXPECT_TRUE(CPU_EQUAL(&now, &subset));
  ASSERT_EQ(sigaction(SIGILL, &before, &after), 0);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
}

TEST_F(Probe, TrapOnTheFirstCpuIsAPlainNo) {
  trap_at_index = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ut_TickCounterTest(record_visit), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(visits->count, 1);
}

TEST_F(Probe, TrapAfterAGoodCpuIsOutOfSync) {
  if (cpus_of(saved_).size() < 2 || !tsc_expected_usable()) GTEST_SKIP() << "needs two CPUs";
  trap_at_index = 1;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ut_TickCounterTest(record_visit), 0);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(visits->count, 2);
  EXPECT_EQ(err, "Error, processor " + std::to_string(visits->cpu[1]) +
                     " TICK register access is out of sync.\n");
}

}  // namespace
