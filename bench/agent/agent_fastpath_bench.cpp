// Method entry plus exit through the agent's fast paths to an empty client, inside agent sections,
// on one thread and on 8 at once. ns_per_pair_per_thread is the figure to read: with 8 threads the
// Time column divides the wall time by the pairs of all threads together.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

using Call = void (*)();
Call entry = nullptr;
Call exitCall = nullptr;
Call bareEntry = nullptr;
Call bareExit = nullptr;

void load() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = dlopen(QV_BENCH_NATIVES, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      fprintf(stderr, "cannot load %s: %s\n", QV_BENCH_NATIVES, dlerror());
      exit(1);
    }
    reinterpret_cast<Call>(dlsym(lib, "bench_register"))();
    entry = reinterpret_cast<Call>(dlsym(lib, "bench_method_entry"));
    exitCall = reinterpret_cast<Call>(dlsym(lib, "bench_method_exit"));
    bareEntry = reinterpret_cast<Call>(dlsym(lib, "bench_bare_entry"));
    bareExit = reinterpret_cast<Call>(dlsym(lib, "bench_bare_exit"));
  });
}

// Wall time per pair as each thread sees it, averaged over the threads.
template <class Body>
void timed(benchmark::State& state, Body body) {
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  state.counters["ns_per_pair_per_thread"] =
      benchmark::Counter(took.count() / static_cast<double>(state.iterations()), benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
}

void BM_EntryExitPair(benchmark::State& state) {
  load();
  timed(state, [] {
    entry();
    exitCall();
  });
}
BENCHMARK(BM_EntryExitPair)->Threads(1)->Threads(8)->UseRealTime();

// For scale: the calls alone, without the thread's record and the sections.
void BM_BareCallPair(benchmark::State& state) {
  load();
  timed(state, [] {
    bareEntry();
    bareExit();
  });
}
BENCHMARK(BM_BareCallPair)->Threads(1)->Threads(8)->UseRealTime();

// For scale: the same empty calls with one process-wide mutex around each, as a delivery through a
// shared lock would be.
std::mutex global;
__attribute__((noinline)) int emptyCall(int x) {
  benchmark::DoNotOptimize(x);
  return x;
}
void BM_GlobalMutexPair(benchmark::State& state) {
  timed(state, [] {
    {
      std::lock_guard<std::mutex> hold(global);
      emptyCall(1);
    }
    {
      std::lock_guard<std::mutex> hold(global);
      emptyCall(2);
    }
  });
}
BENCHMARK(BM_GlobalMutexPair)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
