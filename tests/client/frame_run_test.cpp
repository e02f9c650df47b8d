// The installed client in whole runs: the launcher and plain java with the agent on JDK 17, the
// library's exports, a bad option, a trigger that reaches the controller, and the tracer.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child_wait.h"
#include "frame_support.h"

namespace {

using Strings = std::vector<std::string>;
// Drives the installed client as a user would: each run is a real child process, and the tests
// judge it by its exit status, its two output streams and the files it leaves. Launcher tests call
// run() directly with vmEnv(), while the java() helper puts the agent option in front of the
// program and then goes through the same run(). Tests of the controller pass a log path in the
// environment and compare the whole log afterwards. Tracer tests feed stderr to traced(), which
// turns trace lines into counts per event name.
const std::string kBin = QV_BIN_DIR;
const std::string kClasses = FRAME_CLASSES;
const std::string kJava = std::string(QV_JAVA_HOME) + "/bin/java";

// The status stays -1 until the child has been waited for. describe() cuts each stream to 4000
// characters to keep failure messages readable, while the checks themselves search the full
// strings.
struct VmRun {
  int status = -1;
  std::string out, err;
  std::string describe() const {
    return "status " + std::to_string(status) + "\n--- stdout\n" + out.substr(0, 4000) + "\n--- stderr\n" +
           err.substr(0, 4000);
  }
};

// Runs argv in the classes' folder with exactly this environment.
VmRun run(const Strings& argv, Strings env) {
  // The name carries the test process's own id, so test processes running side by side do not
  // share files. Runs within one process reuse the same two names, which works because each run
  // waits for its child and unlinks both files before returning.
  std::string base = std::string(QV_BINARY_DIR) + "/tests/frame-run-" + std::to_string(getpid());
  std::string outPath = base + ".out", errPath = base + ".err";
  // With a sanitizer runtime given, it has to be preloaded because the java binary itself is not
  // built with it. The options leave SIGSEGV and the other fault signals to the VM, which uses
  // them in normal operation, and turn off the leak report, which would count memory the VM keeps
  // until exit.
  std::string asan = FRAME_ASAN_RUNTIME;
  if (!asan.empty()) {
    env.push_back("LD_PRELOAD=" + asan);
    env.push_back(
        "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:allow_user_segv_handler=1:"
        "use_sigaltstack=0:detect_leaks=0:detect_stack_use_after_return=0");
  }
  pid_t pid = fork();
  if (pid == 0) {
    // Output is redirected first, so that messages from the later steps land in the captured
    // files. Status 126 means the redirection or the folder change failed and 127 that execve
    // failed, which sets both apart from the 0 and 1 the tests expect of a program. _exit keeps
    // the child from running the test process's exit handlers.
    if (!freopen(outPath.c_str(), "w", stdout) || !freopen(errPath.c_str(), "w", stderr)) _exit(126);
    if (chdir(kClasses.c_str()) != 0) _exit(126);
    // The pointers refer to the strings in argv and env, so neither may change before execve. Both
    // arrays need the closing null pointer, and execve does no PATH search, so argv[0] must be a
    // full path.
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  VmRun r;
  bool timedOut = false;
  // The files are read only after the wait, when the child has finished writing. The time-out flag
  // is not handed on, so a test notices a hung run through the status alone.
  r.status = qvtest::waitChild(pid, 120, &timedOut);
  r.out = frametest::readFile(outPath);
  r.err = frametest::readFile(errPath);
  unlink(outPath.c_str());
  unlink(errPath.c_str());
  return r;
}

// Built from nothing, so settings in the tester's shell cannot reach the VM. The library path is
// what lets the VM find the agent by its bare name. Extra entries are appended and do not replace
// an earlier one of the same name.
Strings vmEnv(Strings extra = {}) {
  Strings e{"PATH=/usr/bin:/bin", "LD_LIBRARY_PATH=" + kBin, "JAVA_HOME=" + std::string(QV_JAVA_HOME)};
  e.insert(e.end(), extra.begin(), extra.end());
  return e;
}

// The agent options travel as one comma-separated string after the colon of -Xrun, so they must
// come before the class name; whatever follows that name would go to the program.
VmRun java(const std::string& agentOptions, const Strings& program, Strings extraEnv = {}) {
  Strings argv{kJava, "-Xrunqelvaragent:" + agentOptions, "-cp", kClasses};
  argv.insert(argv.end(), program.begin(), program.end());
  return run(argv, vmEnv(extraEnv));
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Status and greeting show that the program ran with its two arguments. The last two checks also
// fail a run that succeeds but still prints one of these messages.
TEST(InstalledRuns, TheLauncherRunsHelloUnderCoverageAndPerformance) {
  for (const char* function : {"coverage", "performance"}) {
    VmRun r = run({kBin + "/qvlauncher", std::string("-qv_function=") + function, "-qv_batch", "-cp", kClasses,
                 "FrameHello", "a", "b"},
                vmEnv());
    EXPECT_EQ(r.status, 0) << function << "\n" << r.describe();
    EXPECT_TRUE(contains(r.out, "Hello from 2 arguments\n")) << function << "\n" << r.describe();
    EXPECT_FALSE(contains(r.out + r.err, "Could not find")) << function << "\n" << r.describe();
    EXPECT_FALSE(contains(r.err, "Unable to")) << function << "\n" << r.describe();
  }
}

TEST(InstalledRuns, TheLibraryExportsItsEntryUnderBothNames) {
  // Only defined dynamic symbols are listed, and the " T " in the expected text demands a global
  // function in the code section. A symbol the library merely imports would not match.
  FILE* p = popen(("nm -D --defined-only " + kBin + "/libcoverage.so").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string symbols;
  char line[1024];
  while (fgets(line, sizeof line, p)) symbols += line;
  ASSERT_EQ(pclose(p), 0);
  EXPECT_TRUE(contains(symbols, " T Qelvar_Initialize\n")) << symbols.substr(0, 2000);
  // realpath follows symbolic links, so equal results mean that both library names lead to one
  // file, not to two copies that could drift apart.
  char a[PATH_MAX], b[PATH_MAX];
  ASSERT_NE(realpath((kBin + "/libcoverage.so").c_str(), a), nullptr);
  ASSERT_NE(realpath((kBin + "/libprofiler.so").c_str(), b), nullptr);
  EXPECT_STREQ(a, b);
}

// The bad option goes through the launcher and the help request through plain java, so both ways
// in are covered. Both end with status 1, and the "Invalid" line is what tells a mistake from a
// plain request for help. The leading newline in the expected texts pins them to the start of a
// line.
TEST(InstalledRuns, ABadClientOptionPrintsTheUsageAndTheProgramDoesNotRun) {
  VmRun r = run({kBin + "/qvlauncher", "-qv_function=coverage", "-qv_batch", "-qv_granularity=word", "-cp", kClasses,
               "FrameHello"},
              vmEnv());
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_FALSE(contains(r.out, "Hello from")) << r.describe();
  EXPECT_TRUE(contains(r.err, "\n Qelvar Coverage options:\n -qv_help ")) << r.describe();
  EXPECT_TRUE(contains(r.err, "\nInvalid Qelvar Coverage argument -qv_granularity=word\n")) << r.describe();
  VmRun help = java("-qv_function=performance,-qv_help", {"FrameHello"});
  EXPECT_EQ(help.status, 1) << help.describe();
  EXPECT_TRUE(contains(help.err, "\n Qelvar Profiler options:\n")) << help.describe();
  EXPECT_FALSE(contains(help.err, "Invalid")) << help.describe();
}

// The log is compared as a whole, so an additional, missing or reordered request fails the test.
// The last part of the trigger, "end", comes back as the snapshot's name in the first log line.
TEST(InstalledRuns, AnExitTriggerAsksTheControllerForANamedSnapshot) {
  frametest::TempFile log;
  std::string dir = std::string(QV_BINARY_DIR) + "/tests/frame-run-snapshots";
  mkdir(dir.c_str(), 0755);
  VmRun r = java("-qv_function=coverage,-qv_quiet=true,-qv_snapshot_dir=" + dir +
                   ",-qv_trigger=FrameHello.main():X:SP:end",
               {"FrameHello"}, {"QV_CONTROLLER_LOG=" + log.path});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.out, "Hello from 0 arguments\n"));
  // The trigger's snapshot, then the program's exit with the coverage snapshot.
  EXPECT_EQ(log.text(), "snapshot end\nexit\nexit-snapshot\n");
}

// Each call is checked twice: the program prints what the API returned, and the log shows the
// request arriving in the same order. With the final snapshot set to none the log stops at "exit",
// where the trigger test also gets "exit-snapshot".
TEST(InstalledRuns, TheProfilerApisReachTheController) {
  frametest::TempFile log;
  VmRun r = java("-qv_function=profile,-qv_quiet=true,-qv_final_snapshot=none,-qv_snapshot_dir=/tmp",
                 {"FrameProfilerApi"}, {"QV_CONTROLLER_LOG=" + log.path});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.out,
                       "perf running=true recording=true pause=true recording=false resume=true recording=true "
                       "clear=true | heap running=true recording=true pause=true recording=false resume=true "
                       "recording=true checkpoint=true cleared=true\n"))
      << r.describe();
  EXPECT_TRUE(contains(r.err, "WARNING: Suspend Program API no longer supported; ignored\n")) << r.describe();
  EXPECT_EQ(log.text(),
            "pause\nrecord\nclear\npause-heap\nrecord-heap\nset-checkpoint\nclear-checkpoint\nexit\n");
}

// Trace lines "thread: > NAME details" per event name.
std::map<std::string, int> traced(const std::string& err, const char* arrow) {
  // In "12: > CLASSLOAD FrameHello" the separator is found at 2 and everything before it is
  // digits, so the line counts. The name starts 4 characters later, at 6, and ends at the next
  // space, which adds one to CLASSLOAD. Program output that merely contains ": > " is skipped
  // unless only digits precede it.
  std::map<std::string, int> n;
  std::stringstream ss(err);
  std::string line;
  while (std::getline(ss, line)) {
    size_t at = line.find(std::string(": ") + arrow + " ");
    if (at == std::string::npos || at == 0) continue;
    bool digits = line.find_first_not_of("0123456789") == at;
    if (!digits) continue;
    std::string rest = line.substr(at + 4);
    n[rest.substr(0, rest.find(' '))]++;
  }
  return n;
}

TEST(InstalledRuns, TheTracerCountsEveryEventItTraces) {
  VmRun r = java("-qv_function=coverage,-qv_quiet=true,-qv_debug=COUNT,-qv_snapshot_dir=/tmp", {"FrameHello"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.out, "Hello from 0 arguments\n"));
  std::map<std::string, int> lines = traced(r.err, ">");
  size_t at = r.err.find("EVENT COUNT:\n");
  ASSERT_NE(at, std::string::npos) << r.describe();
  std::map<std::string, int> counts;
  // The heading with its newline is 13 characters long. Pairs such as "CLASSLOAD: 431" follow, and
  // the colon is cut from the name. Reading stops at the first text that does not fit this
  // pattern.
  std::stringstream ss(r.err.substr(at + 13));
  std::string name;
  int n;
  while (ss >> name >> n) counts[name.substr(0, name.size() - 1)] = n;
  EXPECT_GT(counts["CLASSLOAD"], 100);
  EXPECT_GT(counts["METHODENTERED"], 0);
  EXPECT_EQ(counts["VM_INITIALIZED"], 1);
  EXPECT_EQ(counts["PROGRAMEXITED"], 1);
  // A counted event without trace lines reads as 0 from the map and so fails the comparison.
  for (const auto& c : counts) EXPECT_EQ(lines[c.first], c.second) << c.first;
  EXPECT_TRUE(contains(r.err, "> CLASSLOAD FrameHello\n")) << r.describe();
  EXPECT_TRUE(contains(r.err, "> METHODENTERED FrameHello.main([Ljava/lang/String;)V\n")) << r.describe();
  // Only post traces without a level keyword.
  EXPECT_TRUE(traced(r.err, "<").empty());
}

TEST(InstalledRuns, TheTracerDumpsRewrittenClassesAndLevelsSelectEvents) {
  std::string dir = std::string(QV_BINARY_DIR) + "/tests/frame-run-dump";
  // Clearing the folder first ensures that a class file found there was dumped by this run and not
  // by an earlier one.
  system(("rm -rf '" + dir + "'").c_str());
  mkdir(dir.c_str(), 0755);
  VmRun r = java("-qv_function=coverage,-qv_quiet=true,-qv_snapshot_dir=/tmp,-qv_debug=DUMP=" + dir, {"FrameHello"});
  ASSERT_EQ(r.status, 0) << r.describe();
  std::string dumped = frametest::readFile(dir + "/FrameHello.class");
  std::string original = frametest::readFile(kClasses + "/FrameHello.class");
  ASSERT_GT(dumped.size(), 4u) << r.describe();
  // These four bytes open every Java class file. Together with the difference from the original
  // they show that the dump is a class and that it was rewritten.
  EXPECT_EQ(dumped.substr(0, 4), "\xCA\xFE\xBA\xBE");
  EXPECT_NE(dumped, original);
  EXPECT_TRUE(contains(r.err, "> CLASSBYTES modified " + std::to_string(original.size()) + " -> " +
                                  std::to_string(dumped.size()) + " bytes FrameHello dumped to \"" + dir +
                                  "/FrameHello.class\"\n"))
      << r.describe();
  // Only the class bytes are traced when dumping.
  std::map<std::string, int> lines = traced(r.err, ">");
  // The map has one key per event name, so size 1 allows many lines but a single kind of event.
  EXPECT_EQ(lines.size(), 1u) << r.describe();

  // METHOD:PRE=2 traces method entries and exits before dispatch, nothing after.
  VmRun pre = java("-qv_function=coverage,-qv_quiet=true,-qv_snapshot_dir=/tmp,-qv_debug=METHOD:PRE=2", {"FrameHello"});
  ASSERT_EQ(pre.status, 0) << pre.describe();
  std::map<std::string, int> before = traced(pre.err, "<");
  EXPECT_GT(before["METHODENTERED"], 0);
  EXPECT_GT(before["METHODEXITED"], 0);
  EXPECT_EQ(before.size(), 2u);
  EXPECT_TRUE(traced(pre.err, ">").empty());
  // A dump folder that does not exist turns dumping off with a message.
  VmRun missing = java("-qv_function=coverage,-qv_quiet=true,-qv_snapshot_dir=/tmp,-qv_debug=DUMP=" + dir + "/none",
                     {"FrameHello"});
  EXPECT_EQ(missing.status, 0);
  EXPECT_TRUE(contains(missing.err, "DEBUG: dump directory \"" + dir + "/none\" not found\n")) << missing.describe();
}

}  // namespace
