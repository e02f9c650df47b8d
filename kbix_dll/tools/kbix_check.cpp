// kbix_check [--insert] [--out DIR] PATH...
//
// For every class file (PATH is a class file or a folder searched recursively for .class
// files): parse, validate, build every level of every method, write unchanged, read the output
// back and write it again. The first output must be the input with at most its attributes
// reordered, the second the first. With --insert, also instrument the class as the client does
// for a class loaded once the VM runs (entry call, line calls, exit calls, exit handler with its
// catch-all entry), write it, read it back, and check with an independent decoding that every
// inserted instruction stands where it was asked for and every branch, switch, exception-table
// and line entry lands on the instruction it meant. With --out the written classes go to DIR
// under their paths relative to PATH.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "classDecode.h"
#include "kbixInstrument.h"

namespace {

struct Input {
  std::string path;  // as found
  std::string rel;   // relative to its PATH argument
};

void findClasses(const std::string& dir, const std::string& rel, std::vector<Input>& out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    std::string r = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      findClasses(path, r, out);
    else if (name.size() > 6 && name.compare(name.size() - 6, 6, ".class") == 0)
      out.push_back(Input{path, r});
  }
}

bool makeDirs(const std::string& path) {
  for (size_t p = 1; p <= path.size(); p++) {
    if (p < path.size() && path[p] != '/') continue;
    std::string d = path.substr(0, p);
    if (mkdir(d.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Empty when written, else the system's reason.
std::string saveFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && !makeDirs(path.substr(0, slash))) return strerror(errno);
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return strerror(errno);
  bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  int e = ok ? 0 : errno;
  if (fclose(f) != 0 && ok) {
    ok = false;
    e = errno;
  }
  return ok ? std::string() : std::string(strerror(e != 0 ? e : EIO));
}

// The library's error entries left by the last class, oldest first, then none are left.
std::vector<std::string> takeErrorEntries() {
  std::vector<std::string> out;
  while (HasError()) {
    KB_ErrorEntry e = KB_ClearLastError();
    out.insert(out.begin(), e.message != nullptr ? e.message : "");
  }
  return out;
}

bool endsWith(const std::string& s, const char* tail) {
  size_t n = strlen(tail);
  return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, tail) == 0;
}

// A model over bytes that must be a valid class, with every level built.
struct Model {
  KB_ClassInfo* cls;
  explicit Model(const std::vector<uint8_t>& b)
      : cls(new KB_ClassInfo(int32_t(b.size()), reinterpret_cast<const char*>(b.data()), false)) {}
  ~Model() { delete cls; }
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  bool valid() { return cls->isValid(); }
  bool allLevels() {
    KB_JumpEnv env;
    return KB_guard(env, [&] { kbcheck::parseAllLevels(*cls); });
  }
};

// Write unchanged, read back, write again: the reason of a failure, or empty.
std::string roundTrip(const std::vector<uint8_t>& in, std::vector<uint8_t>& written,
                      bool mayReorder, uint32_t& reordered) {
  {
    Model m(in);
    if (!m.valid()) return "not a valid class";
    if (!m.allLevels()) return "parsing the code failed";
    if (!kbcheck::writeClass(*m.cls, written)) return "writing the unchanged class failed";
  }
  if (written != in) {
    std::string why;
    kbcheck::ClassFile a, b;
    if (!a.parse(in.data(), in.size())) return "input: " + a.error();
    if (!b.parse(written.data(), written.size())) return "output: " + b.error();
    if (!mayReorder || !kbcheck::sameUpToAttributeOrder(a, b, why))
      return "written unchanged class differs: " + (why.empty() ? std::string("bytes") : why);
    reordered++;
  }
  std::vector<uint8_t> again;
  Model m(written);
  if (!m.valid()) return "written class is not valid";
  if (!m.allLevels()) return "parsing the written code failed";
  if (!kbcheck::writeClass(*m.cls, again)) return "writing the written class failed";
  if (again != written) return "second write differs from the first";
  return std::string();
}

struct Stats {
  uint32_t passed = 0, failed = 0, reordered = 0, edited = 0, methods = 0, tooLarge = 0,
           unwalked = 0;
};

// The client's two passes, then the independent check: the reason of a failure, or empty.
std::string insertAndCheck(kbcheck::Instrumenter& ins, const std::vector<uint8_t>& in,
                           std::vector<uint8_t>& out, Stats& st) {
  kbcheck::ClassPlan plan;
  std::vector<uint8_t> first;
  bool edited = false;
  {
    Model m(in);
    if (!m.valid()) return "not a valid class";
    KB_JumpEnv env;
    if (!KB_guard(env, [&] { edited = ins.firstPass(*m.cls, plan); }))
      return "first pass refused";
    if (!kbcheck::writeClass(*m.cls, first)) return "writing the first pass refused";
  }
  if (!edited) {
    out = in;
    return std::string();
  }
  st.edited++;
  st.methods += uint32_t(plan.methods.size());
  st.tooLarge += ins.tooLarge();
  st.unwalked += ins.unwalkedConstructors();
  {
    Model m(first);
    if (!m.valid()) return "first pass output is not valid";
    KB_JumpEnv env;
    if (!KB_guard(env, [&] { ins.secondPass(*m.cls, plan); })) return "second pass refused";
    if (!kbcheck::writeClass(*m.cls, out)) return "writing the second pass refused";
  }
  std::vector<uint8_t> again;
  uint32_t unused = 0;
  std::string e = roundTrip(out, again, true, unused);
  if (!e.empty()) return "instrumented class: " + e;
  // The same edit in one pass, with the catch-all entries given in the offsets as read, must
  // write the same class.
  {
    Model m(in);
    kbcheck::ClassPlan one;
    std::vector<uint8_t> single;
    KB_JumpEnv env;
    if (!m.valid() || !KB_guard(env, [&] { ins.onePass(*m.cls, one); }) ||
        !kbcheck::writeClass(*m.cls, single))
      return "one-pass edit refused";
    if (single != out) return "one-pass edit differs from the two passes";
  }
  kbcheck::ClassFile a, b;
  if (!a.parse(in.data(), in.size())) return "input: " + a.error();
  if (!b.parse(out.data(), out.size())) return "output: " + b.error();
  return kbcheck::checkInstrumented(a, b, plan);
}

const char* const USAGE =
    "usage: kbix_check [--insert] [--out DIR] PATH...\n"
    "  PATH     a class file, or a folder searched for .class files (a jar: extract it first)\n"
    "  --insert also insert the measuring calls and check where everything lands\n"
    "  --out    write the resulting classes under DIR, at their paths relative to PATH\n";

int usage() {
  fputs(USAGE, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool insert = false;
  std::string outDir;
  std::vector<Input> inputs;
  int paths = 0;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      fputs(USAGE, stdout);
      return 0;
    } else if (a == "--insert") {
      insert = true;
    } else if (a == "--out") {
      if (++i >= argc) return usage();
      outDir = argv[i];
    } else if (a.size() > 1 && a[0] == '-') {
      return usage();
    } else {
      paths++;
      struct stat st;
      if (stat(a.c_str(), &st) != 0) {
        fprintf(stderr, "kbix_check: cannot read %s: %s\n", a.c_str(), strerror(errno));
        return 2;
      }
      while (a.size() > 1 && a.back() == '/') a.pop_back();
      if (!S_ISDIR(st.st_mode) && (endsWith(a, ".jar") || endsWith(a, ".zip"))) {
        fprintf(stderr,
                "kbix_check: %s is an archive: jars are read as folders of extracted classes "
                "(unzip -d DIR %s, then pass DIR)\n",
                a.c_str(), a.c_str());
        return 2;
      }
      if (S_ISDIR(st.st_mode)) {
        findClasses(a, "", inputs);
      } else {
        size_t slash = a.rfind('/');
        inputs.push_back(Input{a, slash == std::string::npos ? a : a.substr(slash + 1)});
      }
    }
  }
  if (paths == 0) return usage();

  kbcheck::Instrumenter ins;
  Stats st;
  std::vector<uint8_t> in, out, inserted;
  takeErrorEntries();
  for (const Input& f : inputs) {
    std::string reason;
    if (!kbcheck::readFile(f.path.c_str(), in)) {
      reason = "cannot be read";
    } else {
      reason = roundTrip(in, out, true, st.reordered);
      if (reason.empty() && insert) {
        reason = insertAndCheck(ins, in, inserted, st);
        if (reason.empty()) out.swap(inserted);
      }
    }
    std::vector<std::string> entries = takeErrorEntries();
    if (reason.empty() && !outDir.empty()) {
      std::string why = saveFile(outDir + "/" + f.rel, out);
      if (!why.empty()) reason = "cannot write " + outDir + "/" + f.rel + ": " + why;
    }
    if (reason.empty()) {
      st.passed++;
    } else {
      st.failed++;
      printf("FAIL %s: %s\n", f.path.c_str(), reason.c_str());
      // What the library itself said about the class: which of its checks refused it.
      for (const std::string& e : entries) printf("  error: %s\n", e.c_str());
      fflush(stdout);
    }
  }
  if (insert)
    fprintf(stderr,
            "kbix_check: %u classes edited, %u methods instrumented, %u too large, %u "
            "constructors not followed\n",
            st.edited, st.methods, st.tooLarge, st.unwalked);
  if (st.reordered != 0)
    fprintf(stderr, "kbix_check: %u classes written with attributes reordered\n", st.reordered);
  printf("%u passed, %u failed\n", st.passed, st.failed);
  return st.failed == 0 ? 0 : 1;
}
