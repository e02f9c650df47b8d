// Instrumented classes of current versions on the JDKs here, with the verifier checking every
// class (-Xverify:all):
// - the fixtures, compiled at the class versions of Java 7, 8, 11, 17 (and 25 with Temurin 25),
//   edited by kbix_check --insert, run with a counting AgentInfo: the same output as unedited,
//   as many exits as entries, none unmatched;
// - jars of Debian's Java packages: every class that links unedited links edited, and the
//   JavaScript interpreter runs a job with the same output.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <cstdio>
#include <string>
#include <vector>

#include "shell_run.h"

namespace {
const std::string DIR = KBV_DIR;
const std::string JAVA17 = std::string(QV_JAVA_HOME) + "/bin/java";
const std::string JAVA25 = std::string(QV_JAVA25_HOME).empty() ? "" : std::string(QV_JAVA25_HOME) + "/bin/java";

using qvtest::exists;
using qvtest::quote;
using qvtest::run;
using qvtest::slurp;

// Instruments a folder of classes into dest with kbix_check --insert; every class must pass.
void instrument(const std::string& classes, const std::string& dest) {
  ASSERT_EQ(system(("rm -rf " + quote(dest) + " && mkdir -p " + quote(dest)).c_str()), 0);
  std::string log = dest + ".log", err = dest + ".err";
  int st = run({KBV_CHECK, "--insert", "--out", dest, classes}, log, err);
  std::string text = slurp(log);
  ASSERT_EQ(st, 0) << text << slurp(err);
  ASSERT_NE(text.find(" passed, 0 failed"), std::string::npos) << text;
}

struct Counts {
  long entries = -1, exits = -1, handler = -1, lines = -1, unmatched = -1;
};

Counts counts(const std::string& err) {
  Counts c;
  size_t at = err.find("AgentInfo entries=");
  if (at == std::string::npos) return c;
  long v[5];
  if (sscanf(err.c_str() + at, "AgentInfo entries=%ld exits=%ld handler=%ld lines=%ld unmatched=%ld", &v[0],
             &v[1], &v[2], &v[3], &v[4]) == 5) {
    c.entries = v[0];
    c.exits = v[1];
    c.handler = v[2];
    c.lines = v[3];
    c.unmatched = v[4];
  }
  return c;
}

// Runs main of a class path plain and instrumented, verifier on: same output, calls balanced.
void sameRun(const std::string& java, const std::string& plainCp, const std::string& editedCp,
             const std::vector<std::string>& mainArgs, const std::string& tag, long minEntries,
             const std::string& cwd = "") {
  SCOPED_TRACE(tag);
  std::string base = DIR + "/runs/" + tag;
  ASSERT_EQ(system(("mkdir -p " + quote(DIR + "/runs")).c_str()), 0);
  std::vector<std::string> plain = {java, "-Xverify:all", "-cp", plainCp};
  std::vector<std::string> edited = {java, "-Xverify:all", "-cp", DIR + "/agent:" + editedCp};
  plain.insert(plain.end(), mainArgs.begin(), mainArgs.end());
  edited.insert(edited.end(), mainArgs.begin(), mainArgs.end());
  ASSERT_EQ(run(plain, base + ".plain.out", base + ".plain.err", cwd), 0) << slurp(base + ".plain.err");
  int st = run(edited, base + ".edited.out", base + ".edited.err", cwd);
  std::string err = slurp(base + ".edited.err");
  ASSERT_EQ(st, 0) << err;
  EXPECT_EQ(err.find("VerifyError"), std::string::npos) << err;
  std::string expected = slurp(base + ".plain.out");
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(slurp(base + ".edited.out"), expected);
  Counts c = counts(err);
  EXPECT_GE(c.entries, minEntries) << err;
  EXPECT_EQ(c.exits, c.entries) << err;
  EXPECT_EQ(c.unmatched, 0) << err;
  EXPECT_GT(c.handler, 0) << "no exception left an instrumented method: " << err;
  EXPECT_GT(c.lines, 0) << err;
}
}  // namespace

class Fixtures : public ::testing::TestWithParam<const char*> {};

TEST_P(Fixtures, RunVerifiedWithSameOutputAndBalancedCalls) {
  std::string variant = GetParam();
  bool needs25 = variant == "v69";
  if (needs25 && JAVA25.empty()) GTEST_SKIP() << "no Temurin 25 here";
  std::string classes = DIR + "/" + variant;
  ASSERT_TRUE(exists(classes + "/kbverify/Main.class")) << classes;
  std::string edited = DIR + "/instrumented/" + variant;
  instrument(classes, edited);
  if (HasFatalFailure()) return;
  if (!needs25) sameRun(JAVA17, classes, edited, {"kbverify.Main"}, variant + "-jdk17", 150);
  if (!JAVA25.empty()) sameRun(JAVA25, classes, edited, {"kbverify.Main"}, variant + "-jdk25", 150);
}

INSTANTIATE_TEST_SUITE_P(ClassVersions, Fixtures, ::testing::Values("v51", "v52", "v55", "v61", "v69"));

namespace {
// A jar of a Debian package, its classes extracted; skipped where the package is missing,
// unless in CI, which installs them.
bool jarClasses(const std::string& jar, const std::string& name, std::string& classes) {
  if (!exists(jar)) return false;
  std::string dir = DIR + "/jars/" + name;
  classes = dir + "/classes";
  std::string jarTool = std::string(QV_JAVA_HOME) + "/bin/jar";
  EXPECT_EQ(system(("rm -rf " + quote(dir) + " && mkdir -p " + quote(classes)).c_str()), 0);
  EXPECT_EQ(run({jarTool, "xf", jar}, dir + "/jar.out", dir + "/jar.err", classes), 0);
  return true;
}

void requireJar(const std::string& jar) {
  if (getenv("CI") != nullptr) FAIL() << jar << " is missing (Debian package not installed)";
  GTEST_SKIP() << jar << " is missing";
}

// Class names under a folder (module-info and versioned copies left out).
void classNames(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
  std::string cmd = "cd " + quote(root) + " && find . -name '*.class' | sort";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[4096];
  while (fgets(line, sizeof line, p) != nullptr) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (s.compare(0, 2, "./") == 0) s = s.substr(2);
    if (s.find("META-INF/") == 0 || s.find("module-info") != std::string::npos) continue;
    s = s.substr(0, s.size() - 6);
    for (char& c : s)
      if (c == '/') c = '.';
    out.push_back(s);
  }
  pclose(p);
  (void)rel;
}

std::map<std::string, std::string> linkAll(const std::string& java, const std::string& cp,
                                           const std::string& names, const std::string& tag) {
  std::map<std::string, std::string> r;
  std::string out = DIR + "/runs/" + tag + ".link.out", err = DIR + "/runs/" + tag + ".link.err";
  EXPECT_EQ(run({java, "-Xverify:all", "-cp", DIR + "/tools:" + DIR + "/agent", "LinkAll", cp, names},
                out, err),
            0)
      << slurp(err);
  std::istringstream in(slurp(out));
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::string status, name, error;
    l >> status >> name >> error;
    r[name] = status == "OK" ? "OK" : error;
  }
  return r;
}
}  // namespace

struct JarCase {
  const char* name;
  const char* jar;
};

class Jars : public ::testing::TestWithParam<JarCase> {};

TEST_P(Jars, EveryClassThatLinksUneditedLinksEdited) {
  JarCase jc = GetParam();
  std::string classes;
  if (!jarClasses(jc.jar, jc.name, classes)) return requireJar(jc.jar);
  std::string edited = DIR + "/jars/" + jc.name + "/instrumented";
  instrument(classes, edited);
  if (HasFatalFailure()) return;
  std::vector<std::string> names;
  classNames(classes, "", names);
  ASSERT_GT(names.size(), 100u);
  std::string list = DIR + "/jars/" + jc.name + "/names.txt";
  {
    std::ofstream f(list);
    for (const std::string& n : names) f << n << "\n";
  }
  ASSERT_EQ(system(("mkdir -p " + quote(DIR + "/runs")).c_str()), 0);
  for (const std::string& java : {JAVA17, JAVA25}) {
    if (java.empty()) continue;
    std::string tag = std::string(jc.name) + (java == JAVA17 ? "-jdk17" : "-jdk25");
    SCOPED_TRACE(tag);
    std::map<std::string, std::string> plain = linkAll(java, classes, list, tag + "-plain");
    std::map<std::string, std::string> after = linkAll(java, edited, list, tag + "-edited");
    ASSERT_EQ(plain.size(), names.size());
    size_t linked = 0, refused = 0;
    for (const auto& p : plain) {
      if (p.second != "OK") continue;
      linked++;
      auto it = after.find(p.first);
      if (it == after.end() || it->second != "OK") {
        if (++refused <= 20) ADD_FAILURE() << p.first << " links unedited, edited: " << (it == after.end() ? "missing" : it->second);
      }
    }
    EXPECT_EQ(refused, 0u);
    EXPECT_GT(linked, names.size() / 2) << "most classes should link";
    printf("%s: %zu classes, %zu link unedited, all of them edited too\n", tag.c_str(), names.size(), linked);
  }
}

INSTANTIATE_TEST_SUITE_P(Debian, Jars,
                         ::testing::Values(JarCase{"rhino", "/usr/share/java/js.jar"},
                                           JarCase{"commons_lang3", "/usr/share/java/commons-lang3.jar"},
                                           JarCase{"guava", "/usr/share/java/guava.jar"}),
                         [](const ::testing::TestParamInfo<JarCase>& i) { return std::string(i.param.name); });

TEST(RealJob, InstrumentedInterpreterRunsAScript) {
  std::string classes;
  if (!jarClasses("/usr/share/java/js.jar", "rhino_job", classes)) return requireJar("/usr/share/java/js.jar");
  std::string edited = DIR + "/jars/rhino_job/instrumented";
  instrument(classes, edited);
  if (HasFatalFailure()) return;
  std::string script = std::string(KBV_SRC) + "/job.js";
  // Interpreted (the interpreter's own code runs the script) and compiled.
  sameRun(JAVA17, classes, edited, {"org.mozilla.javascript.tools.shell.Main", "-opt", "-1", script},
          "rhino-interpreted", 100000);
  sameRun(JAVA17, classes, edited, {"org.mozilla.javascript.tools.shell.Main", script},
          "rhino-compiled", 10000);
}
