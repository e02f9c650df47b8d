// Constant-pool read and write over every class of the JDK 17 image, on one core.
// Reports the pool bytes read and written back per second (the classes are in memory first).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "jdk_image.h"
#include "kbix.h"

namespace {

void ConstantPoolReadWrite(benchmark::State& state) {
  const auto& classes = kbbench::jdkImage().classes;
  if (classes.empty()) {
    state.SkipWithError(kbbench::jdkImage().error.c_str());
    return;
  }
  std::vector<char> out(1 << 20);
  int64_t poolBytes = 0;
  for (auto _ : state) {
    for (const std::vector<uint8_t>& c : classes) {
      const char* bytes = reinterpret_cast<const char*>(c.data());
      KB_ClassInfo cls(int32_t(c.size()), bytes, false);
      KB_ConstantPool& pool = cls.getConstantPool();
      KB_JumpEnv env;
      bool ok = KB_guard(env, [&] {
        ByteCodeIStream in(int32_t(c.size()), bytes);
        in.setPosition(8);
        in >> pool;
        if (size_t(pool.getWriteLength()) > out.size()) out.resize(size_t(pool.getWriteLength()));
        ByteCodeOStream os(pool.getWriteLength(), out.data());
        os << pool;
      });
      if (!ok) {
        state.SkipWithError("a pool failed");
        return;
      }
      poolBytes += pool.getWriteLength();
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(poolBytes);
  state.counters["classes/s"] =
      benchmark::Counter(double(classes.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(ConstantPoolReadWrite)->Unit(benchmark::kMillisecond)->MinTime(3.0);
}  // namespace

BENCHMARK_MAIN();
