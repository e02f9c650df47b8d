// The Java 2 binding's method paths, through the agent library loaded with dlopen as the VM loads
// it: the entry and exit natives (calling method found, method looked up among 40000), the VM's
// method-entry and exit events through the event entry, and the line native; to an empty client, on
// one thread and on 8. ns_per_call_per_thread is the figure to read.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

using Call = void (*)();
Call setupThread = nullptr, nativePair = nullptr, jvmpiPair = nullptr, line = nullptr;

void load() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = dlopen(QV_BENCH_BINDING, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      fprintf(stderr, "cannot load %s: %s\n", QV_BENCH_BINDING, dlerror());
      exit(1);
    }
    reinterpret_cast<Call>(dlsym(lib, "bench_setup"))();
    setupThread = reinterpret_cast<Call>(dlsym(lib, "bench_thread"));
    nativePair = reinterpret_cast<Call>(dlsym(lib, "bench_native_pair"));
    jvmpiPair = reinterpret_cast<Call>(dlsym(lib, "bench_jvmpi_pair"));
    line = reinterpret_cast<Call>(dlsym(lib, "bench_line"));
  });
  setupThread();
}

void run(benchmark::State& state, Call* call) {
  load();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) (*call)();
  std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  state.counters["ns_per_call_per_thread"] = benchmark::Counter(
      took.count() / static_cast<double>(state.iterations()), benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
}

void BM_NativeEntryExitPair(benchmark::State& state) { run(state, &nativePair); }
BENCHMARK(BM_NativeEntryExitPair)->Threads(1)->Threads(8)->UseRealTime();

void BM_VmMethodEventPair(benchmark::State& state) { run(state, &jvmpiPair); }
BENCHMARK(BM_VmMethodEventPair)->Threads(1)->Threads(8)->UseRealTime();

void BM_LineNative(benchmark::State& state) { run(state, &line); }
BENCHMARK(BM_LineNative)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
