// The bytecode library's side of the paired benchmark against a Java bytecode library
// (asm_pair.py runs both). Holds the classes of one folder in memory and answers one line per
// request on stdin:
//   onepass | twopass | parse | copy   one timed pass over every class: "<ns> <output bytes>"
//   warm N                             N untimed passes of every mode
//   quit
// onepass: the client's edit in one pass (calls, exit handler and its catch-all entry), written.
// twopass: the client's two passes (edit and write, read back, catch-all entries, write).
// parse:   the model built and validated.
// copy:    validated and written unchanged.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "kbixInstrument.h"
#include "kbix_test_util.h"

namespace {

uint64_t nowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// Writes the class into buf, grown as needed and never cleared (the client writes into memory the
// VM hands it): n is the class's length. False when the library refused.
bool writeInto(KB_ClassInfo& cls, std::vector<uint8_t>& buf, uint32_t& n) {
  KB_JumpEnv env;
  return KB_guard(env, [&] {
    n = cls.getWriteLength();
    if (buf.size() < n) buf.resize(size_t(n) * 2);
    cls.write(n, reinterpret_cast<char*>(buf.data()));
  });
}

struct Pass {
  kbcheck::Instrumenter ins;
  kbcheck::ClassPlan plan;
  std::vector<uint8_t> first, second;
  uint32_t firstLength = 0, secondLength = 0;
  uint64_t out = 0;
  uint32_t refused = 0;

  void onePass(const std::vector<uint8_t>& c) {
    KB_ClassInfo cls(int32_t(c.size()), reinterpret_cast<const char*>(c.data()), false);
    KB_JumpEnv env;
    bool edited = false;
    if (!cls.isValid() || !KB_guard(env, [&] { edited = ins.onePass(cls, plan); }) ||
        !writeInto(cls, first, firstLength)) {
      refused++;
      return;
    }
    out += edited ? firstLength : c.size();
  }

  void twoPass(const std::vector<uint8_t>& c) {
    bool edited = false;
    {
      KB_ClassInfo cls(int32_t(c.size()), reinterpret_cast<const char*>(c.data()), false);
      KB_JumpEnv env;
      if (!cls.isValid() || !KB_guard(env, [&] { edited = ins.firstPass(cls, plan); }) ||
          !writeInto(cls, first, firstLength)) {
        refused++;
        return;
      }
    }
    if (!edited) {
      out += c.size();
      return;
    }
    KB_ClassInfo cls(int32_t(firstLength), reinterpret_cast<const char*>(first.data()), false);
    KB_JumpEnv env;
    if (!cls.isValid() || !KB_guard(env, [&] { ins.secondPass(cls, plan); }) ||
        !writeInto(cls, second, secondLength)) {
      refused++;
      return;
    }
    out += secondLength;
  }

  void parse(const std::vector<uint8_t>& c) {
    KB_ClassInfo cls(int32_t(c.size()), reinterpret_cast<const char*>(c.data()), false);
    if (!cls.isValid()) refused++;
    out += c.size();
  }

  void copy(const std::vector<uint8_t>& c) {
    KB_ClassInfo cls(int32_t(c.size()), reinterpret_cast<const char*>(c.data()), false);
    if (!cls.isValid()) {
      refused++;
      return;
    }
    if (!writeInto(cls, first, firstLength)) {
      refused++;
      return;
    }
    out += firstLength;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: kbix_pair_driver CLASS_FOLDER\n");
    return 2;
  }
  std::vector<std::string> paths;
  kbtest::findClasses(argv[1], paths);
  std::vector<std::vector<uint8_t>> classes;
  for (const std::string& p : paths) {
    std::vector<uint8_t> b;
    if (kbtest::readFile(p, b)) classes.push_back(std::move(b));
  }
  if (classes.empty()) {
    fprintf(stderr, "kbix_pair_driver: no classes in %s\n", argv[1]);
    return 1;
  }
  printf("ready %zu\n", classes.size());
  fflush(stdout);
  char line[64];
  Pass pass;
  while (fgets(line, sizeof line, stdin) != nullptr) {
    std::string mode(line, strcspn(line, "\r\n"));
    if (mode == "quit") break;
    if (mode.compare(0, 5, "warm ") == 0) {
      // Untimed passes of every mode: caches and the allocator's free lists filled.
      int n = atoi(mode.c_str() + 5);
      for (int k = 0; k < n; k++)
        for (auto g : {&Pass::onePass, &Pass::twoPass, &Pass::parse, &Pass::copy})
          for (const auto& c : classes) (pass.*g)(c);
      printf("warmed\n");
      fflush(stdout);
      continue;
    }
    void (Pass::*f)(const std::vector<uint8_t>&) = nullptr;
    if (mode == "onepass") f = &Pass::onePass;
    else if (mode == "twopass") f = &Pass::twoPass;
    else if (mode == "parse") f = &Pass::parse;
    else if (mode == "copy") f = &Pass::copy;
    if (f == nullptr) {
      printf("error unknown mode %s\n", mode.c_str());
      fflush(stdout);
      continue;
    }
    pass.out = 0;
    pass.refused = 0;
    uint64_t t0 = nowNs();
    for (const auto& c : classes) (pass.*f)(c);
    uint64_t t = nowNs() - t0;
    printf("%llu %llu %u\n", (unsigned long long)t, (unsigned long long)pass.out, pass.refused);
    fflush(stdout);
  }
  return 0;
}
