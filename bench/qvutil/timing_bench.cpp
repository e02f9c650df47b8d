// The cost of one read of each clock that method events use, and of one name-pattern match.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "qvutil.h"

namespace {

void BM_TickCounterRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(UT_GetTicks());
}
BENCHMARK(BM_TickCounterRead);

void BM_ElapsedTimeRead(benchmark::State& state) {
  int64_t t;
  for (auto _ : state) {
    UT_GetElapsedTime(&t);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ElapsedTimeRead);

void BM_ThreadCpuTimeRead(benchmark::State& state) {
  pid_t self = gettid();
  int64_t t;
  for (auto _ : state) {
    UT_GetThreadTime(&t, self);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ThreadCpuTimeRead);

void BM_OtherThreadCpuTimeRead(benchmark::State& state) {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> stop{false};
  std::thread idle([&] {
    tid = gettid();
    while (!stop) usleep(1000);
  });
  while (tid == 0) std::this_thread::yield();
  int64_t t;
  for (auto _ : state) {
    UT_GetThreadTime(&t, tid);
    benchmark::DoNotOptimize(t);
  }
  stop = true;
  idle.join();
}
BENCHMARK(BM_OtherThreadCpuTimeRead);

// For comparison: the system's own clocks behind the two slower reads.
void BM_ClockMonotonic(benchmark::State& state) {
  timespec ts;
  for (auto _ : state) {
    clock_gettime(CLOCK_MONOTONIC, &ts);
    benchmark::DoNotOptimize(ts);
  }
}
BENCHMARK(BM_ClockMonotonic);

void BM_PatternMatch(benchmark::State& state) {
  UT_Regexp* re = UT_RegexpMakeExpr("com.*.util.*Map*", 0);
  for (auto _ : state) benchmark::DoNotOptimize(UT_RegexpMatch(re, "com/wmq/qelvar/util/ConcurrentHashMap$Node"));
  UT_RegexpDelRegexp(re);
}
BENCHMARK(BM_PatternMatch);

}  // namespace

int main(int argc, char** argv) {
  // Measure the rate and settle the tick-counter verdict before anything is timed.
  uint64_t rate = UT_GetClockRate();
  std::printf("clock rate %llu Hz, supported timings %d\n", static_cast<unsigned long long>(rate),
              UT_GetSupportedTimings());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
