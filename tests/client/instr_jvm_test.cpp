// Classes instrumented by the client (through the driver, both forms) run on the JDKs here with
// the verifier checking every class (-Xverify:all), beside a counting AgentInfo:
// - programs that throw through several frames, overflow their stack, come near 64 KB, and the
//   coverage fixture, at two class versions, and the bytecode library's verifier fixtures: the
//   same output as unedited, as many exits as entries;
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
#include <string>
#include <vector>

#include "shell_run.h"

namespace {
// Fixture classes are read from v52 and v61 in this folder, and what the tests write goes to
// edited, runs and jars beside them.
const std::string DIR = INSTR_JVM_DIR;
const std::string KBV = KBV_DIR;
const std::string JAVA17 = std::string(QV_JAVA_HOME) + "/bin/java";
// Empty when no second JDK home is configured; javas() and the v69 fixtures test for that before
// using it.
const std::string JAVA25 =
    std::string(QV_JAVA25_HOME).empty() ? "" : std::string(QV_JAVA25_HOME) + "/bin/java";

using qvtest::exists;
using qvtest::quote;
using qvtest::run;
using qvtest::slurp;

// Instruments a folder once per form with the driver, which checks every class it writes.
std::string instrumented(const std::string& classes, const std::string& tag, bool full) {
  // Keyed by the destination alone, so a tag must stand for one classes folder within the process.
  // Two folders under the same tag and form would share the first one's results.
  static std::set<std::string> done;
  std::string dest = DIR + "/edited/" + tag + (full ? "-full" : "-lines");
  if (done.count(dest)) return dest;
  EXPECT_EQ(system(("rm -rf " + quote(dest) + " && mkdir -p " + quote(dest)).c_str()), 0);
  std::vector<std::string> args = {INSTR_DRIVER};
  if (full) args.push_back("--full");
  // The driver keeps each class's path relative to the source folder, so dest can itself serve as
  // a class path.
  args.insert(args.end(), {"--out", dest, classes});
  int st = run(args, dest + ".log", dest + ".err");
  std::string log = slurp(dest + ".log");
  EXPECT_EQ(st, 0) << log << slurp(dest + ".err");
  // The comma and space before the 0 matter: "90 passed, 10 failed" does not match, while "90
  // passed, 0 failed" does.
  EXPECT_NE(log.find(" passed, 0 failed"), std::string::npos) << log;
  done.insert(dest);
  return dest;
}

struct Counts {
  // No real count is -1, so a run without the summary line also fails the line-call form's demand
  // for exactly 0 entries and exits.
  long entries = -1, exits = -1, handler = -1, lines = -1, unmatched = -1;
};

Counts counts(const std::string& err) {
  Counts c;
  // The summary is searched for because other text may come before it on the error output. Fields
  // that sscanf does not reach keep their -1.
  size_t at = err.find("AgentInfo entries=");
  if (at == std::string::npos) return c;
  sscanf(err.c_str() + at, "AgentInfo entries=%ld exits=%ld handler=%ld lines=%ld unmatched=%ld",
         &c.entries, &c.exits, &c.handler, &c.lines, &c.unmatched);
  return c;
}

struct Expect {
  bool balanced = true;    // as many exits as entries (not when the stack overflows)
  bool handlerRuns = false;  // some exception leaves an instrumented method
};

// Runs main plain and instrumented, verifier on: the same output; the counts as the form wants.
void sameRun(const std::string& java, const std::string& plainCp, const std::string& editedCp,
             const std::vector<std::string>& mainArgs, const std::string& tag, bool full,
             Expect expect, const std::string& cwd = "") {
  SCOPED_TRACE(tag);
  // The form is added here but not the JDK or the class version: callers put those into the tag,
  // or one run would overwrite another's files.
  std::string base = DIR + "/runs/" + tag + (full ? "-full" : "-lines");
  ASSERT_EQ(system(("mkdir -p " + quote(DIR + "/runs")).c_str()), 0);
  std::vector<std::string> plain = {java, "-Xverify:all", "-cp", plainCp};
  // The agent folder supplies the AgentInfo that the edited classes call. The class path is
  // searched in order, so it comes before the edited classes.
  std::vector<std::string> edited = {java, "-Xverify:all", "-cp", KBV + "/agent:" + editedCp};
  plain.insert(plain.end(), mainArgs.begin(), mainArgs.end());
  edited.insert(edited.end(), mainArgs.begin(), mainArgs.end());
  ASSERT_EQ(run(plain, base + ".plain.out", base + ".plain.err", cwd), 0) << slurp(base + ".plain.err");
  int st = run(edited, base + ".edited.out", base + ".edited.err", cwd);
  std::string err = slurp(base + ".edited.err");
  ASSERT_EQ(st, 0) << err;
  // The exit status alone would miss a VerifyError that the program itself caught and printed.
  EXPECT_EQ(err.find("VerifyError"), std::string::npos) << err;
  std::string expected = slurp(base + ".plain.out");
  // Two empty outputs would compare equal and prove nothing.
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(slurp(base + ".edited.out"), expected);
  Counts c = counts(err);
  EXPECT_GT(c.lines, 0) << err;
  if (full) {
    EXPECT_GT(c.entries, 0) << err;
    if (expect.balanced) {
      EXPECT_EQ(c.exits, c.entries) << err;
      // Checked beside the totals, because equal sums of entries and exits could still hide calls
      // that do not pair up.
      EXPECT_EQ(c.unmatched, 0) << err;
    }
    // One-sided: with handlerRuns false nothing is asked of the handler count.
    if (expect.handlerRuns) {
      EXPECT_GT(c.handler, 0) << err;
    }
  } else {
    EXPECT_EQ(c.entries, 0) << err;
    EXPECT_EQ(c.exits, 0) << err;
  }
}

// JAVA17 is present in each case; callers compare against it to choose the JDK part of a tag.
std::vector<std::string> javas() {
  std::vector<std::string> v = {JAVA17};
  if (!JAVA25.empty()) v.push_back(JAVA25);
  return v;
}
}  // namespace

struct ProgramCase {
  const char* main;
  bool balanced;
  bool handlerRuns;
};

class Programs : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(Programs, RunVerifiedWithTheSameOutputInBothForms) {
  ProgramCase pc = GetParam();
  // Class versions 52 and 61 belong to Java 8 and Java 17, so both JDKs can load either folder.
  for (const char* version : {"v52", "v61"}) {
    std::string classes = DIR + "/" + version;
    ASSERT_TRUE(exists(classes + "/instrfix/Main.class")) << classes;
    for (bool full : {false, true}) {
      std::string edited = instrumented(classes, version, full);
      // A failed ASSERT inside sameRun ends only that helper. This check ends the test at the next
      // form or version instead of running on.
      if (HasFatalFailure()) return;
      for (const std::string& java : javas()) {
        std::string tag = std::string(pc.main) + "-" + version + (java == JAVA17 ? "-jdk17" : "-jdk25");
        sameRun(java, classes, edited, {pc.main}, tag, full, Expect{pc.balanced, pc.handlerRuns});
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, Programs,
    // The coverage fixture catches its exception where it is thrown.
    ::testing::Values(ProgramCase{"instrfix.Main", true, false},
                      ProgramCase{"instrfix.Throws", true, true},
                      // An entry or exit call may itself overflow: no balance is promised there.
                      ProgramCase{"instrfix.Overflow", false, true},
                      ProgramCase{"instrfix.Near64k", true, false}),
    [](const ::testing::TestParamInfo<ProgramCase>& i) {
      std::string n = i.param.main;
      // Test names may not contain a dot, so "instrfix.Near64k" becomes "Near64k". Without a dot,
      // npos + 1 wraps to 0 and the whole name stays.
      return n.substr(n.find('.') + 1);
    });

class VerifierFixtures : public ::testing::TestWithParam<const char*> {};

TEST_P(VerifierFixtures, RunVerifiedWithTheSameOutputInBothForms) {
  std::string variant = GetParam();
  // Class version 69 is Java 25's; JDK 17 refuses anything above 61, hence the skip here and the
  // continue in the loop below.
  bool needs25 = variant == "v69";
  if (needs25 && JAVA25.empty()) GTEST_SKIP() << "no Temurin 25 here";
  std::string classes = KBV + "/" + variant;
  ASSERT_TRUE(exists(classes + "/kbverify/Main.class")) << classes;
  for (bool full : {false, true}) {
    // The prefix keeps v52 and v61 apart from the program fixtures' folders of the same names,
    // which instrumented() would otherwise take as already done.
    std::string edited = instrumented(classes, "kbv-" + variant, full);
    if (HasFatalFailure()) return;
    for (const std::string& java : javas()) {
      if (needs25 && java == JAVA17) continue;
      sameRun(java, classes, edited, {"kbverify.Main"},
              "kbv-" + variant + (java == JAVA17 ? "-jdk17" : "-jdk25"), full, Expect{true, true});
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ClassVersions, VerifierFixtures,
                         ::testing::Values("v51", "v52", "v55", "v61", "v69"));

namespace {
// Returns false only when the jar is missing; otherwise classes names the extracted folder.
bool jarClasses(const std::string& jar, const std::string& name, std::string& classes) {
  if (!exists(jar)) return false;
  std::string dir = DIR + "/jars/" + name;
  classes = dir + "/classes";
  // The marker outlives the process, so a replaced jar is extracted again only once this folder is
  // removed. It lies outside classes and does not mix with the class files.
  if (exists(dir + "/.extracted")) return true;
  std::string jarTool = std::string(QV_JAVA_HOME) + "/bin/jar";
  EXPECT_EQ(system(("rm -rf " + quote(dir) + " && mkdir -p " + quote(classes)).c_str()), 0);
  // The jar tool extracts into its working directory, so it is run inside classes.
  EXPECT_EQ(run({jarTool, "xf", jar}, dir + "/jar.out", dir + "/jar.err", classes), 0);
  // Written last: a process stopped during extraction leaves no marker, and the next one starts
  // over.
  EXPECT_EQ(system(("touch " + quote(dir + "/.extracted")).c_str()), 0);
  return true;
}

// FAIL and GTEST_SKIP return from this function only, so callers write "return requireJar(...)" to
// end the test as well.
void requireJar(const std::string& jar) {
  if (getenv("CI") != nullptr) FAIL() << jar << " is missing (Debian package not installed)";
  GTEST_SKIP() << jar << " is missing";
}

// Turns file paths into binary class names: "./a/b/C.class" becomes "a/b/C.class", then "a/b/C",
// then "a.b.C".
std::vector<std::string> classNames(const std::string& root) {
  std::vector<std::string> out;
  std::string cmd = "cd " + quote(root) + " && find . -name '*.class' | sort";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char line[4096];
  while (fgets(line, sizeof line, p) != nullptr) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (s.compare(0, 2, "./") == 0) s = s.substr(2);
    // Multi-release jars keep further copies of classes under META-INF, where the path is not the
    // class name, and module-info is no ordinary class that can be loaded.
    if (s.find("META-INF/") == 0 || s.find("module-info") != std::string::npos) continue;
    // Cuts the six characters of ".class", which is right only because the line end has already
    // been stripped.
    s = s.substr(0, s.size() - 6);
    for (char& c : s)
      if (c == '/') c = '.';
    out.push_back(s);
  }
  pclose(p);
  return out;
}

// Maps each reported class to "OK" or to the first word of its error. The runs folder must already
// exist, since the output files go there.
std::map<std::string, std::string> linkAll(const std::string& java, const std::string& cp,
                                           const std::string& names, const std::string& tag) {
  std::map<std::string, std::string> r;
  std::string out = DIR + "/runs/" + tag + ".link.out", err = DIR + "/runs/" + tag + ".link.err";
  EXPECT_EQ(run({java, "-Xverify:all", "-cp", KBV + "/tools:" + KBV + "/agent", "LinkAll", cp, names},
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

TEST_P(Jars, EveryClassThatLinksUneditedLinksEditedInBothForms) {
  JarCase jc = GetParam();
  std::string classes;
  if (!jarClasses(jc.jar, jc.name, classes)) return requireJar(jc.jar);
  std::vector<std::string> names = classNames(classes);
  // Guards against an extraction that yielded next to nothing, with which the comparison would
  // pass trivially.
  ASSERT_GT(names.size(), 100u);
  std::string list = DIR + "/jars/" + jc.name + "/names.txt";
  {
    std::ofstream f(list);
    for (const std::string& n : names) f << n << "\n";
  }
  ASSERT_EQ(system(("mkdir -p " + quote(DIR + "/runs")).c_str()), 0);
  std::map<std::string, std::string> plain = linkAll(JAVA17, classes, list, std::string(jc.name) + "-plain");
  // Each listed name must have been answered; a lost one would silently drop out of the comparison
  // below.
  ASSERT_EQ(plain.size(), names.size());
  for (bool full : {false, true}) {
    std::string edited = instrumented(classes, jc.name, full);
    if (HasFatalFailure()) return;
    std::string tag = std::string(jc.name) + (full ? "-full" : "-lines");
    SCOPED_TRACE(tag);
    std::map<std::string, std::string> after = linkAll(JAVA17, edited, list, tag);
    size_t linked = 0, refused = 0;
    for (const auto& p : plain) {
      // A class that does not link even unedited says nothing about the instrumentation, so it is
      // left out.
      if (p.second != "OK") continue;
      linked++;
      auto it = after.find(p.first);
      if (it == after.end() || it->second != "OK") {
        // Only the first 20 refusals are spelled out, but the count goes on and the check after
        // the loop gives the total.
        if (++refused <= 20)
          ADD_FAILURE() << p.first << " links unedited, edited: " << (it == after.end() ? "missing" : it->second);
      }
    }
    EXPECT_EQ(refused, 0u);
    // If most classes failed to link unedited, few would be compared, so more than half must
    // count.
    EXPECT_GT(linked, names.size() / 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Debian, Jars,
                         ::testing::Values(JarCase{"rhino", "/usr/share/java/js.jar"},
                                           JarCase{"commons_lang3", "/usr/share/java/commons-lang3.jar"},
                                           JarCase{"guava", "/usr/share/java/guava.jar"}),
                         [](const ::testing::TestParamInfo<JarCase>& i) { return std::string(i.param.name); });

TEST(RealJob, InstrumentedInterpreterRunsAScriptInBothForms) {
  std::string classes;
  // Folders of its own: the jar tests may run at the same time.
  if (!jarClasses("/usr/share/java/js.jar", "rhino_job", classes)) return requireJar("/usr/share/java/js.jar");
  std::string script = KBV_SRC "/job.js";
  for (bool full : {false, true}) {
    std::string edited = instrumented(classes, "rhino_job", full);
    if (HasFatalFailure()) return;
    // Optimization level -1 makes Rhino interpret the script instead of generating classes for it,
    // so the work runs through the instrumented interpreter. The tag names no JDK because only
    // JAVA17 is used.
    sameRun(JAVA17, classes, edited, {"org.mozilla.javascript.tools.shell.Main", "-opt", "-1", script},
            "rhino-interpreted", full, Expect{true, true});
  }
}
