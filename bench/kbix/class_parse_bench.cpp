// Class parsing over every class of the JDK 17 image, on one core (the classes are in memory
// first): parse and validate (what the client does for every class), and the same with every
// method's code decoded into instructions and line starts, and into basic blocks.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "jdk_image.h"
#include "kbix.h"

namespace {

// level 0: parse and validate; 2: also every method's instructions; 3: also basic blocks.
void Parse(benchmark::State& state, int level) {
  const auto& classes = kbbench::jdkImage().classes;
  if (classes.empty()) {
    state.SkipWithError(kbbench::jdkImage().error.c_str());
    return;
  }
  for (auto _ : state) {
    for (const std::vector<uint8_t>& c : classes) {
      const char* bytes = reinterpret_cast<const char*>(c.data());
      KB_ClassInfo* cls = new KB_ClassInfo(int32_t(c.size()), bytes, false);
      if (!cls->isValid()) {
        state.SkipWithError("a class is not valid");
        delete cls;
        return;
      }
      if (level > 0) {
        cls->getMethodList().forEach([level](void* p) {
          KB_MethodInfo* m = static_cast<KB_MethodInfo*>(p);
          if (!m->hasCode()) return;
          if (level == 2)
            m->getCode()->parseCode();
          else
            m->getCode()->parseBasicBlocks();
        });
      }
      delete cls;
    }
  }
  state.SetBytesProcessed(int64_t(kbbench::jdkImage().bytes) * int64_t(state.iterations()));
  state.counters["classes/s"] =
      benchmark::Counter(double(classes.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(Parse, validate, 0)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(Parse, instructions, 2)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(Parse, basic_blocks, 3)->Unit(benchmark::kMillisecond)->MinTime(3.0);
}  // namespace

BENCHMARK_MAIN();
