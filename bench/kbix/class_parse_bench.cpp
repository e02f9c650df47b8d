// Class parsing over every class of the JDK 17 image, on one core (the classes are in memory
// first): parse and validate (what the client does for every class), and the same with every
// method's code decoded into instructions and line starts, and into basic blocks.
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
int64_t totalBytes = 0;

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
    if (fread(b.data(), 1, b.size(), in) == b.size()) {
      totalBytes += n;
      classes.push_back(std::move(b));
    }
    fclose(in);
  }
}

// level 0: parse and validate; 2: also every method's instructions; 3: also basic blocks.
void Parse(benchmark::State& state, int level) {
  if (classes.empty()) load();
  if (classes.empty()) {
    state.SkipWithError("no JDK classes");
    return;
  }
  for (auto _ : state) {
    for (const std::vector<char>& c : classes) {
      KB_ClassInfo* cls = new KB_ClassInfo(int32_t(c.size()), c.data(), false);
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
  state.SetBytesProcessed(totalBytes * int64_t(state.iterations()));
  state.counters["classes/s"] =
      benchmark::Counter(double(classes.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(Parse, validate, 0)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(Parse, instructions, 2)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(Parse, basic_blocks, 3)->Unit(benchmark::kMillisecond)->MinTime(3.0);
}  // namespace

BENCHMARK_MAIN();
