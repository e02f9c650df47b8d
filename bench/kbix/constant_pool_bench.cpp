// Constant-pool read and write over every class of the JDK 17 image, on one core.
// Reports the pool bytes read and written back per second (the classes are in memory first).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "kbix.h"

namespace {
std::vector<std::vector<char>> classes;

void find(const std::string& dir, std::vector<std::string>& out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name, p = dir + "/" + n;
    struct stat st;
    if (n == "." || n == ".." || stat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      find(p, out);
    else if (n.size() > 6 && n.compare(n.size() - 6, 6, ".class") == 0)
      out.push_back(p);
  }
  closedir(d);
}

void load() {
  std::string dir = std::string(QV_BINARY_DIR) + "/jdk17-classes";
  struct stat st;
  if (stat((dir + "/.complete").c_str(), &st) != 0) {
    std::string cmd = std::string("cmake -DJIMAGE=") + QV_JAVA_HOME + "/bin/jimage -DMODULES=" +
                      QV_JAVA_HOME + "/lib/modules -DDEST=" + dir + " -P " + QV_SOURCE_DIR +
                      "/tests/kbix/extract_jdk.cmake";
    if (system(cmd.c_str()) != 0) return;
  }
  std::vector<std::string> files;
  find(dir, files);
  for (const std::string& f : files) {
    FILE* in = fopen(f.c_str(), "rb");
    if (in == nullptr) continue;
    fseek(in, 0, SEEK_END);
    long n = ftell(in);
    fseek(in, 0, SEEK_SET);
    std::vector<char> b(static_cast<size_t>(n));
    if (fread(b.data(), 1, b.size(), in) == b.size()) classes.push_back(std::move(b));
    fclose(in);
  }
}

void ConstantPoolReadWrite(benchmark::State& state) {
  if (classes.empty()) load();
  if (classes.empty()) {
    state.SkipWithError("no JDK classes");
    return;
  }
  std::vector<char> out(1 << 20);
  int64_t poolBytes = 0;
  for (auto _ : state) {
    for (const std::vector<char>& c : classes) {
      KB_ClassInfo cls(int32_t(c.size()), c.data(), false);
      KB_ConstantPool& pool = cls.getConstantPool();
      KB_JumpEnv env;
      bool ok = KB_guard(env, [&] {
        ByteCodeIStream in(int32_t(c.size()), c.data());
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
