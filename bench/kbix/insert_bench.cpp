// The client's two-pass instrumenting edit (entry, line and exit calls, exit handler with its
// catch-all entry) over the classes of the JDK 17 image, on one core: classes/s and MB/s of
// input. With the classes of version 50 on, the edit moves and re-encodes their stack map frames
// and adds the handler's frame. KBIX_JDK_CLASSES names another folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "jdk_image.h"
#include "kbixInstrument.h"

namespace {
void BM_InsertEditAndWrite(benchmark::State& state) {
  const auto& classes = kbbench::jdkImage().classes;
  if (classes.empty()) {
    state.SkipWithError(kbbench::jdkImage().error.c_str());
    return;
  }
  kbcheck::Instrumenter ins;
  kbcheck::ClassPlan plan;
  std::vector<uint8_t> first, second;
  size_t bytes = 0, done = 0, refused = 0;
  for (auto _ : state) {
    for (const auto& c : classes) {
      bool edited = false;
      {
        KB_ClassInfo cls(int32_t(c.size()), reinterpret_cast<const char*>(c.data()), false);
        KB_JumpEnv env;
        if (!cls.isValid() || !KB_guard(env, [&] { edited = ins.firstPass(cls, plan); }) ||
            !kbcheck::writeClass(cls, first)) {
          refused++;
          continue;
        }
      }
      if (edited) {
        KB_ClassInfo cls(int32_t(first.size()), reinterpret_cast<const char*>(first.data()), false);
        KB_JumpEnv env;
        if (!cls.isValid() || !KB_guard(env, [&] { ins.secondPass(cls, plan); }) ||
            !kbcheck::writeClass(cls, second))
          refused++;
      }
      benchmark::DoNotOptimize(second.data());
      bytes += c.size();
      done++;
    }
  }
  state.counters["classes/s"] = benchmark::Counter(double(done), benchmark::Counter::kIsRate);
  state.counters["MB/s"] = benchmark::Counter(double(bytes) / 1e6, benchmark::Counter::kIsRate);
  state.counters["refused"] = double(refused);
}
BENCHMARK(BM_InsertEditAndWrite)->Unit(benchmark::kMillisecond)->MinTime(3.0);
}  // namespace

BENCHMARK_MAIN();
