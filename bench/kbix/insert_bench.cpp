// The client's two-pass instrumenting edit (entry, line and exit calls, exit handler with its
// catch-all entry) over the classes of the JDK 17 image, on one core: classes/s and MB/s of
// input. With the classes of version 50 on, the edit moves and re-encodes their stack map frames
// and adds the handler's frame. KBIX_BENCH_CLASSES names the folder (default: the build's
// extracted image; run the jdk17_classes test fixture first).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "kbixInstrument.h"

namespace {
void findClasses(const std::string& dir, std::vector<std::string>& out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      findClasses(path, out);
    else if (name.size() > 6 && name.compare(name.size() - 6, 6, ".class") == 0)
      out.push_back(path);
  }
  closedir(d);
}

const std::vector<std::vector<uint8_t>>& image() {
  static std::vector<std::vector<uint8_t>> classes;
  if (classes.empty()) {
    const char* env = getenv("KBIX_BENCH_CLASSES");
    std::string dir = env && *env ? env : std::string(QV_BINARY_DIR) + "/jdk17-classes";
    std::vector<std::string> files;
    findClasses(dir, files);
    for (const std::string& f : files) {
      std::vector<uint8_t> b;
      if (kbcheck::readFile(f.c_str(), b)) classes.push_back(std::move(b));
    }
  }
  return classes;
}

void BM_InsertEditAndWrite(benchmark::State& state) {
  const auto& classes = image();
  if (classes.empty()) {
    state.SkipWithError("no classes: run the jdk17_classes fixture or set KBIX_BENCH_CLASSES");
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
