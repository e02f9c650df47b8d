// Real coverage runs under qvlauncher on JDK 17 and Temurin 25: the instrumentation class gets
// its natives; the coverage fixture's snapshot, read by qv_view and by the tests' own reader,
// marks exactly the lines that ran (the fixture's source says which); the same classes in the
// full form beside a counting AgentInfo make as many calls as the snapshot counts; a real
// program of a Debian jar, and programs that throw, overflow their stack or come near 64 KB, run
// with the same output.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shell_run.h"

namespace {
const std::string WORK = INSTR_JVM_DIR;
const std::string BIN = QV_BIN_DIR;
const std::string READER = INSTR_LINES_PY;
const std::string SOURCE = INSTR_FIXTURE_SRC "/instrfix/Main.java";

using qvtest::exists;
using qvtest::quote;
using qvtest::run;
using qvtest::slurp;

std::vector<std::string> javaHomes() {
  std::vector<std::string> v = {QV_JAVA_HOME};
  if (!std::string(QV_JAVA25_HOME).empty()) v.push_back(QV_JAVA25_HOME);
  return v;
}

// A sanitizer build's libraries need their runtime loaded first into the VM.
std::vector<std::string> underSystem(std::vector<std::string> args) {
  std::string asan = INSTR_ASAN_RUNTIME;
  if (asan.empty()) return args;
  std::vector<std::string> v = {"env", "LD_PRELOAD=" + asan,
                                "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
                                "allow_user_segv_handler=1:use_sigaltstack=0:detect_leaks=0:"
                                "detect_stack_use_after_return=0"};
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

std::string tagOf(const std::string& home) { return home == QV_JAVA_HOME ? "jdk17" : "jdk25"; }

// A fresh folder for one run.
std::string fresh(const std::string& name) {
  std::string d = WORK + "/coverage/" + name;
  EXPECT_EQ(system(("rm -rf " + quote(d) + " && mkdir -p " + quote(d)).c_str()), 0);
  return d;
}

// The only snapshot file a run left in its folder.
std::string snapshotIn(const std::string& dir) {
  std::string found;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return found;
  int n = 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".qvc") == 0) {
      found = dir + "/" + name;
      n++;
    }
  }
  closedir(d);
  return n == 1 ? found : std::string();
}

// Lines (with hits) and call counts of the classes under a prefix, as the tests' reader sees
// them in a snapshot.
struct Coverage {
  std::map<std::pair<std::string, int>, long> hits;
  std::map<std::pair<std::string, std::string>, long> calls;
};

Coverage read(const std::string& file, const std::string& prefix) {
  Coverage c;
  std::string out = file + ".txt", err = file + ".err";
  EXPECT_EQ(run({"python3", READER, prefix, file}, out, err), 0) << slurp(err);
  std::istringstream in(slurp(out));
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::string first;
    l >> first;
    if (first == "calls") {
      std::string cls, method;
      long n = 0;
      l >> cls >> method >> n;
      c.calls[{cls, method}] = n;
    } else {
      int ln = 0;
      long h = 0;
      l >> ln >> h;
      c.hits[{first, ln}] = h;
    }
  }
  return c;
}

// The run's output without the system's own lines before it.
bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
}  // namespace

TEST(Coverage, TheInstrumentationClassGetsItsNatives) {
  for (const std::string& home : javaHomes()) {
    SCOPED_TRACE(home);
    std::string d = fresh("probe-" + tagOf(home));
    int st = run(underSystem({BIN + "/qvlauncher", "-qv_java_exe=" + home + "/bin/java",
                              "-qv_function=coverage", "-qv_batch", "-cp", WORK + "/v61",
                              "instrfix.AgentInfoProbe"}),
                 d + "/out", d + "/err", d);
    std::string err = slurp(d + "/err");
    ASSERT_EQ(st, 0) << err;
    EXPECT_EQ(err.find("Unable to"), std::string::npos) << err;
    EXPECT_TRUE(endsWith(slurp(d + "/out"), "profile=true natives=9\n")) << slurp(d + "/out");
  }
}

TEST(Coverage, TheSnapshotMarksExactlyTheLinesThatRan) {
  // What ran and what never did, from the markers of the fixture's source.
  std::set<int> ran, never;
  {
    std::istringstream src(slurp(SOURCE));
    int n = 0;
    for (std::string line; std::getline(src, line);) {
      n++;
      if (endsWith(line, "// +")) ran.insert(n);
      if (endsWith(line, "// -")) never.insert(n);
    }
  }
  ASSERT_GT(ran.size(), 10u);
  ASSERT_GT(never.size(), 3u);
  for (const std::string& home : javaHomes()) {
    SCOPED_TRACE(home);
    std::string d = fresh("main-" + tagOf(home));
    std::string java = home + "/bin/java";
    ASSERT_EQ(run({java, "-cp", WORK + "/v61", "instrfix.Main"}, d + "/plain.out", d + "/plain.err"), 0);
    int st = run(underSystem({BIN + "/qvlauncher", "-qv_java_exe=" + java, "-qv_function=coverage",
                              "-qv_batch", "-cp", WORK + "/v61", "instrfix.Main"}),
                 d + "/out", d + "/err", d);
    ASSERT_EQ(st, 0) << slurp(d + "/err");
    std::string expected = slurp(d + "/plain.out");
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(endsWith(slurp(d + "/out"), expected)) << slurp(d + "/out");
    std::string file = snapshotIn(d);
    ASSERT_FALSE(file.empty()) << "no single .qvc in " << d;
    Coverage c = read(file, "instrfix/Main");
    std::set<int> hit, unhit;
    for (const auto& h : c.hits) {
      if (h.first.first != "instrfix/Main") continue;
      (h.second > 0 ? hit : unhit).insert(h.first.second);
    }
    EXPECT_EQ(hit, ran);
    EXPECT_EQ(unhit, never);
    // The viewer prints the same: hits of the lines that ran, the others as never run.
    ASSERT_EQ(run({BIN + "/qv_view", file}, d + "/view.out", d + "/view.err"), 0) << slurp(d + "/view.err");
    std::set<int> viewRan, viewNever;
    {
      std::istringstream view(slurp(d + "/view.out"));
      bool inMain = false;
      for (std::string line; std::getline(view, line);) {
        if (line.compare(0, 2, "  ") == 0 && line[2] != ' ') inMain = line.compare(2, 14, "instrfix/Main.") == 0;
        if (!inMain) continue;
        int ln = 0;
        long h = 0;
        if (sscanf(line.c_str(), "    line %d: %ld hits", &ln, &h) == 2) (h > 0 ? viewRan : viewNever).insert(ln);
        if (line.compare(0, 15, "    never ran: ") == 0) {
          std::istringstream nums(line.substr(15));
          for (int v; nums >> v;) viewNever.insert(v);
        }
      }
    }
    EXPECT_EQ(viewRan, ran);
    EXPECT_EQ(viewNever, never);
    // The loop's lines count every pass.
    EXPECT_EQ((c.hits[{"instrfix/Main", 20}]), 9);  // 0..4 and 0..3

    // The same classes in the full form beside the counting AgentInfo: as many entries as the
    // snapshot counts calls of the class, as many line calls as it counts hits.
    if (home != QV_JAVA_HOME) continue;
    std::string full = d + "/full";
    ASSERT_EQ(run({INSTR_DRIVER, "--full", "--out", full, WORK + "/v61"}, d + "/driver.out",
                  d + "/driver.err"),
              0)
        << slurp(d + "/driver.out");
    ASSERT_EQ(run({java, "-Xverify:all", "-cp", KBV_DIR "/agent:" + full, "instrfix.Main"},
                  d + "/full.out", d + "/full.err"),
              0)
        << slurp(d + "/full.err");
    EXPECT_EQ(slurp(d + "/full.out"), expected);
    long entries = -1, exits = -1, handler = -1, lines = -1, unmatched = -1;
    std::string err = slurp(d + "/full.err");
    size_t at = err.find("AgentInfo entries=");
    ASSERT_NE(at, std::string::npos) << err;
    sscanf(err.c_str() + at, "AgentInfo entries=%ld exits=%ld handler=%ld lines=%ld unmatched=%ld",
           &entries, &exits, &handler, &lines, &unmatched);
    long calls = 0, hits = 0;
    for (const auto& k : c.calls)
      if (k.first.first == "instrfix/Main") calls += k.second;
    for (const auto& h : c.hits)
      if (h.first.first == "instrfix/Main") hits += h.second;
    EXPECT_EQ(entries, calls);
    EXPECT_EQ(exits, entries);
    EXPECT_EQ(unmatched, 0);
    EXPECT_EQ(lines, hits);
  }
}

TEST(Coverage, AJavaScriptJobRunsWithTheSameOutputAndItsClassesHaveLineHits) {
  const std::string jar = "/usr/share/java/js.jar";
  if (!exists(jar)) {
    if (getenv("CI") != nullptr) FAIL() << jar << " is missing";
    GTEST_SKIP() << jar << " is missing";
  }
  std::string java = std::string(QV_JAVA_HOME) + "/bin/java";
  std::string d = fresh("rhino");
  std::string script = KBV_SRC "/job.js";
  std::vector<std::string> args = {"-cp", jar, "org.mozilla.javascript.tools.shell.Main", "-opt", "-1", script};
  std::vector<std::string> plain = {java};
  plain.insert(plain.end(), args.begin(), args.end());
  ASSERT_EQ(run(plain, d + "/plain.out", d + "/plain.err"), 0);
  std::vector<std::string> measured = {BIN + "/qvlauncher", "-qv_java_exe=" + java,
                                       "-qv_function=coverage", "-qv_batch"};
  measured.insert(measured.end(), args.begin(), args.end());
  ASSERT_EQ(run(underSystem(measured), d + "/out", d + "/err", d), 0) << slurp(d + "/err");
  std::string expected = slurp(d + "/plain.out");
  ASSERT_FALSE(expected.empty());
  EXPECT_TRUE(endsWith(slurp(d + "/out"), expected));
  std::string file = snapshotIn(d);
  ASSERT_FALSE(file.empty());
  Coverage c = read(file, "org/mozilla/javascript/");
  std::set<std::string> classesHit;
  long hits = 0;
  for (const auto& h : c.hits)
    if (h.second > 0) {
      classesHit.insert(h.first.first);
      hits += h.second;
    }
  EXPECT_GT(classesHit.size(), 50u);
  EXPECT_GT(hits, 100000);
  EXPECT_TRUE(classesHit.count("org/mozilla/javascript/Interpreter")) << "the interpreter ran";
}

TEST(Coverage, ProgramsThatThrowOverflowOrComeNear64KbRunMeasuredWithTheSameOutput) {
  for (const char* program : {"instrfix.Throws", "instrfix.Overflow", "instrfix.Near64k"}) {
    for (const std::string& home : javaHomes()) {
      SCOPED_TRACE(std::string(program) + " " + home);
      std::string d = fresh(std::string(program) + "-" + tagOf(home));
      std::string java = home + "/bin/java";
      ASSERT_EQ(run({java, "-cp", WORK + "/v61", program}, d + "/plain.out", d + "/plain.err"), 0);
      int st = run(underSystem({BIN + "/qvlauncher", "-qv_java_exe=" + java, "-qv_function=coverage",
                                "-qv_batch", "-cp", WORK + "/v61", program}),
                   d + "/out", d + "/err", d);
      ASSERT_EQ(st, 0) << slurp(d + "/err");
      std::string expected = slurp(d + "/plain.out");
      ASSERT_FALSE(expected.empty());
      EXPECT_TRUE(endsWith(slurp(d + "/out"), expected)) << slurp(d + "/out");
      EXPECT_FALSE(snapshotIn(d).empty());
    }
  }
}
