// Cost of the lock primitives: one lock-unlock pair, alone and with threads contending.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include "qvutil.h"

namespace {

int quick = 0;
UT_RecursiveMutex recursive;
pthread_mutex_t plain = PTHREAD_MUTEX_INITIALIZER;
long shared_counter = 0;

void QuickLockPair(benchmark::State& state) {
  for (auto _ : state) {
    UT_quicklock(&quick);
    benchmark::DoNotOptimize(++shared_counter);
    UT_quickunlock(&quick);
  }
}
BENCHMARK(QuickLockPair)->ThreadRange(1, 8)->UseRealTime();

void PthreadMutexPair(benchmark::State& state) {
  for (auto _ : state) {
    pthread_mutex_lock(&plain);
    benchmark::DoNotOptimize(++shared_counter);
    pthread_mutex_unlock(&plain);
  }
}
BENCHMARK(PthreadMutexPair)->ThreadRange(1, 8)->UseRealTime();

void CritSectionPair(benchmark::State& state) {
  for (auto _ : state) {
    UT_LOCK(UT_GLOBAL_LOCK);
    benchmark::DoNotOptimize(++shared_counter);
    UT_UNLOCK(UT_GLOBAL_LOCK);
  }
}
BENCHMARK(CritSectionPair)->ThreadRange(1, 8)->UseRealTime();

void RecursiveMutexPair(benchmark::State& state) {
  for (auto _ : state) {
    UT_MutexLock(&recursive);
    benchmark::DoNotOptimize(++shared_counter);
    UT_MutexUnlock(&recursive);
  }
}
BENCHMARK(RecursiveMutexPair)->ThreadRange(1, 8)->UseRealTime();

// Closer to a record pool: a little work inside the lock, more outside.
void spin_work(int n) {
  for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(i);
}

void QuickLockWithWork(benchmark::State& state) {
  int inside = 20, outside = 400;
  for (auto _ : state) {
    UT_quicklock(&quick);
    spin_work(inside);
    UT_quickunlock(&quick);
    spin_work(outside);
  }
}
BENCHMARK(QuickLockWithWork)->ThreadRange(1, 8)->UseRealTime();

void PthreadMutexWithWork(benchmark::State& state) {
  int inside = 20, outside = 400;
  for (auto _ : state) {
    pthread_mutex_lock(&plain);
    spin_work(inside);
    pthread_mutex_unlock(&plain);
    spin_work(outside);
  }
}
BENCHMARK(PthreadMutexWithWork)->ThreadRange(1, 8)->UseRealTime();

void ThreadLocalRead(benchmark::State& state) {
  UT_SetThreadLocalStorage(&state);
  for (auto _ : state) benchmark::DoNotOptimize(UT_GetThreadLocalStorage());
}
BENCHMARK(ThreadLocalRead);

void CurrentThread(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(UT_CurrentThread());
}
BENCHMARK(CurrentThread);

}  // namespace

int main(int argc, char** argv) {
  UT_MutexInit(&recursive);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
