// Whole classes through the bytecode library, over every class of the JDK 17 image in memory:
// (a) parse and validate, (b) the same and write unchanged, (c) the check tool's --insert edit
// (entry call, line calls, exit calls, exit handler and catch-all) and write, in one pass and in
// the client's two passes. Run on one core: taskset -c 2 build/bench/kbix_class_bench
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "jdk_image.h"
#include "kbixInstrument.h"

namespace {

KB_ClassInfo* model(const std::vector<uint8_t>& b) {
  return new KB_ClassInfo(int32_t(b.size()), reinterpret_cast<const char*>(b.data()), false);
}

// Writes into a buffer kept between classes, as a caller with its own allocator would.
bool writeInto(KB_ClassInfo& cls, std::vector<char>& buf, uint32_t& n) {
  KB_JumpEnv env;
  return KB_guard(env, [&] {
    n = cls.getWriteLength();
    if (buf.size() < n) buf.resize(n * 2);
    cls.write(n, buf.data());
  });
}

template <class Body>
void overImage(benchmark::State& state, Body body) {
  const kbbench::Image& img = kbbench::jdkImage();
  if (!img.error.empty()) {
    state.SkipWithError(img.error.c_str());
    return;
  }
  size_t failed = 0;
  for (auto _ : state)
    for (const std::vector<uint8_t>& c : img.classes)
      if (!body(c)) failed++;
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(img.classes.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(img.bytes));
  state.counters["failed"] = double(failed);
}

void BM_ParseValidate(benchmark::State& state) {
  overImage(state, [](const std::vector<uint8_t>& c) {
    KB_ClassInfo* cls = model(c);
    bool ok = cls->isValid();
    delete cls;
    return ok;
  });
}
BENCHMARK(BM_ParseValidate)->Unit(benchmark::kMillisecond);

void BM_WriteUnchanged(benchmark::State& state) {
  std::vector<char> buf;
  overImage(state, [&](const std::vector<uint8_t>& c) {
    KB_ClassInfo* cls = model(c);
    uint32_t n = 0;
    bool ok = cls->isValid() && writeInto(*cls, buf, n);
    delete cls;
    return ok;
  });
}
BENCHMARK(BM_WriteUnchanged)->Unit(benchmark::kMillisecond);

void BM_InsertOnePass(benchmark::State& state) {
  kbcheck::Instrumenter ins;
  kbcheck::ClassPlan plan;
  std::vector<char> buf;
  overImage(state, [&](const std::vector<uint8_t>& c) {
    KB_ClassInfo* cls = model(c);
    uint32_t n = 0;
    KB_JumpEnv env;
    bool ok = cls->isValid() && KB_guard(env, [&] { ins.onePass(*cls, plan); }) &&
              writeInto(*cls, buf, n);
    delete cls;
    return ok;
  });
}
BENCHMARK(BM_InsertOnePass)->Unit(benchmark::kMillisecond);

void BM_InsertTwoPasses(benchmark::State& state) {
  kbcheck::Instrumenter ins;
  kbcheck::ClassPlan plan;
  std::vector<char> first, second;
  overImage(state, [&](const std::vector<uint8_t>& c) {
    KB_ClassInfo* cls = model(c);
    uint32_t n = 0, m = 0;
    KB_JumpEnv env;
    bool ok = cls->isValid() && KB_guard(env, [&] { ins.firstPass(*cls, plan); }) &&
              writeInto(*cls, first, n);
    delete cls;
    if (!ok) return false;
    cls = new KB_ClassInfo(int32_t(n), first.data(), false);
    ok = cls->isValid() && KB_guard(env, [&] { ins.secondPass(*cls, plan); }) &&
         writeInto(*cls, second, m);
    delete cls;
    return ok;
  });
}
BENCHMARK(BM_InsertTwoPasses)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
