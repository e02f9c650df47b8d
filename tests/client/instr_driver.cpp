// Runs the client's class instrumentation over folders of class files as the agent would offer
// them, checks every result, and writes the results for a VM to run.
//   qv_instr_driver [--full] [--check|--no-check] [--out DIR] [--time] [--repeat N]
//                   [--part K/N] DIR...
// --full: method events from the bytecode (entry, exit, handler and line calls); otherwise line
// calls only. --time: times the instrumentation alone (all classes read first) and, for
// comparison, the check tool's one-pass edit of the same classes. --part K/N: only every N-th
// class from the K-th (counted from 1), so that a large image can be checked in parts.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <string>
#include <vector>

#include "instr_check.h"
#include "instrument.h"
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

bool writeFile(const std::string& path, const std::vector<uint8_t>& b) {
  for (size_t p = path.find('/', 1); p != std::string::npos; p = path.find('/', p + 1))
    mkdir(path.substr(0, p).c_str(), 0755);
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
  return fclose(f) == 0 && ok;
}

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}
}  // namespace

int main(int argc, char** argv) {
  instrcheck::Form form = instrcheck::LINES_ONLY;
  bool checking = true, timing = false;
  int repeat = 3;
  unsigned part = 1, parts = 1;
  std::string outDir;
  std::vector<std::string> dirs;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--full") form = instrcheck::FULL;
    else if (a == "--check") checking = true;
    else if (a == "--no-check") checking = false;
    else if (a == "--time") timing = true;
    else if (a == "--repeat" && i + 1 < argc) repeat = atoi(argv[++i]);
    else if (a == "--out" && i + 1 < argc) outDir = argv[++i];
    else if (a == "--part" && i + 1 < argc) {
      if (sscanf(argv[++i], "%u/%u", &part, &parts) != 2 || part < 1 || part > parts) return 2;
    }
    else dirs.push_back(a);
  }
  if (dirs.empty()) {
    fprintf(stderr, "usage: qv_instr_driver [--full] [--no-check] [--out DIR] [--time] DIR...\n");
    return 2;
  }
  instrcheck::setUp(form);

  std::vector<std::string> files, rel;
  for (const std::string& d : dirs) {
    size_t before = files.size();
    findClasses(d, files);
    for (size_t i = before; i < files.size(); i++) rel.push_back(files[i].substr(d.size() + 1));
  }
  if (parts > 1) {
    std::vector<std::string> f, r;
    for (size_t i = part - 1; i < files.size(); i += parts) {
      f.push_back(files[i]);
      r.push_back(rel[i]);
    }
    files.swap(f);
    rel.swap(r);
  }

  if (timing) {
    std::vector<std::vector<uint8_t>> classes(files.size());
    size_t total = 0;
    for (size_t i = 0; i < files.size(); i++) {
      kbcheck::readFile(files[i].c_str(), classes[i]);
      total += classes[i].size();
    }
    double best = 1e30;
    size_t changed = 0;
    for (int r = 0; r < repeat; r++) {
      changed = 0;
      double t0 = now();
      for (const auto& c : classes) {
        instrcheck::Result res = instrcheck::instrument(c);
        changed += res.changed;
        freePerClassData(res.perClass);
      }
      double t = now() - t0;
      if (t < best) best = t;
    }
    printf("%s: %zu classes, %.1f MB, %zu rewritten: %.0f classes/s, %.1f MB/s\n",
           form == instrcheck::FULL ? "full form" : "line calls", classes.size(), total / 1e6,
           changed, classes.size() / best, total / 1e6 / best);
    // The same classes through the check tool's one-pass edit, written once.
    kbcheck::Instrumenter tool;
    double bestTool = 1e30;
    for (int r = 0; r < repeat; r++) {
      double t0 = now();
      for (const auto& c : classes) {
        KB_ClassInfo cls(int32_t(c.size()), reinterpret_cast<const char*>(c.data()), false);
        if (!cls.isValid()) continue;
        std::vector<uint8_t> out;
        KB_JumpEnv env;
        kbcheck::ClassPlan plan;
        if (!KB_guard(env, [&] { tool.onePass(cls, plan); })) continue;
        kbcheck::writeClass(cls, out);
      }
      double t = now() - t0;
      if (t < bestTool) bestTool = t;
    }
    printf("library one-pass edit: %.0f classes/s, %.1f MB/s (instrumentation takes %.2fx its time)\n",
           classes.size() / bestTool, total / 1e6 / bestTool, best / bestTool);
    return 0;
  }

  size_t passed = 0, failed = 0;
  instrcheck::Counts counts;
  for (size_t i = 0; i < files.size(); i++) {
    std::vector<uint8_t> in;
    if (!kbcheck::readFile(files[i].c_str(), in)) {
      printf("FAIL %s: unreadable\n", files[i].c_str());
      failed++;
      continue;
    }
    instrcheck::Result res = instrcheck::instrument(in);
    freePerClassData(res.perClass);
    std::string why;
    if (!res.changed) why = "not rewritten";
    else if (checking) why = instrcheck::check(in, res.bytes, form, counts);
    if (!why.empty()) {
      if (++failed <= 50) printf("FAIL %s: %s\n", files[i].c_str(), why.c_str());
    } else {
      passed++;
    }
    if (!outDir.empty() && !writeFile(outDir + "/" + rel[i], res.changed ? res.bytes : in)) {
      printf("FAIL %s: cannot write\n", (outDir + "/" + rel[i]).c_str());
      failed++;
    }
  }
  printf("methods=%u entries=%u lineCalls=%u tooLarge=%u unwalked=%u\n", counts.methods,
         counts.entries, counts.lineCalls, counts.tooLarge, counts.unwalked);
  printf("%zu passed, %zu failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
