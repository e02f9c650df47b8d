// The agent in real VMs: JDK 17 and Temurin 25 run javac-built programs with -Xrunqelvaragent and
// the recording client (recording_client.cpp) installed as the client library; what it wrote is
// checked here.
#include <gtest/gtest.h>

#include "child_wait.h"
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

const std::string kDir = QVB_DIR;            // tests/ (programs), natives/, replace/, the test jar
const std::string kClient = QVB_CLIENT_DIR;  // the recording client as every function's library
const std::string kInstall = QVB_INSTALL;    // qvlauncher with the system and the recording client
const std::string kNoJar = kDir + "/nojar";  // the agent's libraries without qvagent.jar

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

Strings splitLines(const std::string& text) {
  Strings r;
  std::stringstream ss(text);
  std::string l;
  while (std::getline(ss, l)) r.push_back(l);
  return r;
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

struct VmRun {
  int status = -1;
  bool timedOut = false;
  std::string out, err;
  Strings lines;  // the recording

  Strings with(const std::string& prefix) const {
    Strings r;
    for (const auto& l : lines)
      if (startsWith(l, prefix)) r.push_back(l);
    return r;
  }
  int count(const std::string& prefix) const { return static_cast<int>(with(prefix).size()); }
  bool has(const std::string& line) const {
    for (const auto& l : lines)
      if (l == line) return true;
    return false;
  }
  // Position of the first line with the prefix, -1 when none.
  int index(const std::string& prefix) const {
    for (size_t i = 0; i < lines.size(); i++)
      if (startsWith(lines[i], prefix)) return static_cast<int>(i);
    return -1;
  }
  std::string describe() const {
    return "status " + std::to_string(status) + (timedOut ? " (timed out)" : "") + "\n--- stdout\n" +
           out.substr(0, 3000) + "\n--- stderr\n" + err.substr(0, 3000);
  }
};

// Runs argv in dir with exactly this environment; kills it after the time-out.
VmRun runCommand(const Strings& argv, const Strings& env, const std::string& dir, const std::string& record,
                 int timeoutSec = 240) {
  VmRun r;
  std::string outPath = record + ".stdout", errPath = record + ".stderr";
  unlink(record.c_str());
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen(outPath.c_str(), "w", stdout) || !freopen(errPath.c_str(), "w", stderr)) _exit(126);
    if (chdir(dir.c_str()) != 0) _exit(126);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  r.status = qvtest::waitChild(pid, timeoutSec, &r.timedOut);
  r.out = readFile(outPath);
  r.err = readFile(errPath);
  r.lines = splitLines(readFile(record));
  return r;
}

// The environment of a VM run: nothing inherited but PATH.
Strings vmEnv(const std::string& libraryPath, const std::string& record, const Strings& extra = {}) {
  Strings e{"PATH=/usr/bin:/bin", "LD_LIBRARY_PATH=" + libraryPath, "QV_REC_OUT=" + record};
  std::string asan = QVB_ASAN_RUNTIME;
  if (!asan.empty()) {
    // The VM handles SIGSEGV itself and keeps memory that ASan would call leaked.
    e.push_back("LD_PRELOAD=" + asan);
    e.push_back(
        "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
        "allow_user_segv_handler=1:use_sigaltstack=0:detect_leaks=0:detect_stack_use_after_return=0");
  }
  e.insert(e.end(), extra.begin(), extra.end());
  return e;
}

// The key=value words of a recorded line.
std::map<std::string, std::string> fields(const std::string& line) {
  std::map<std::string, std::string> r;
  std::stringstream ss(line);
  std::string word;
  while (ss >> word) {
    size_t eq = word.find('=');
    if (eq != std::string::npos) r[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return r;
}

class AgentJvm : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam().empty()) GTEST_SKIP() << "no second JDK here";
    std::string base = kDir + "/runs";
    mkdir(base.c_str(), 0755);
    std::string tmpl = base + "/run-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    dir_ = buf.data();
    record_ = dir_ + "/record.txt";
  }
  void TearDown() override {
    if (!dir_.empty() && !HasFailure()) {
      for (const char* f : {"record.txt", "record.txt.stdout", "record.txt.stderr"})
        unlink((dir_ + "/" + f).c_str());
      rmdir(dir_.c_str());
    }
  }
  std::string java() const { return GetParam() + "/bin/java"; }
  // java with the agent from build/bin and the recording client, in the fixtures' folder.
  VmRun vm(Strings args, Strings extraEnv = {}) {
    args.insert(args.begin(), java());
    return runCommand(args, vmEnv(kClient + ":" + QV_BIN_DIR, record_, extraEnv), kDir, record_);
  }
  std::string dir_, record_;
};

// The lines of one kind in order, without the program's own noise.
Strings lifecycle(const VmRun& r) {
  Strings out;
  for (const auto& l : r.lines)
    for (const char* p : {"INITIALIZE", "KBIX_REGISTER", "VM_INITIALIZED", "PROGRAMEXITED", "AFTER"})
      if (startsWith(l, p)) out.push_back(p);
  return out;
}

TEST_P(AgentJvm, HelloUnderCoveragePrintsItsOutputAndNoWarning) {
  VmRun r = vm({"-Xrunqelvaragent:-qv_function=coverage", "-cp", "tests", "Hello"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, "Hello from a measured program\n");
  EXPECT_EQ(r.err, "");
  // Function coverage on Java 2, the recording client found and its own natives registered.
  EXPECT_EQ(r.with("INITIALIZE"), Strings{"INITIALIZE bits=0x0e2 function=2 vm=3"});
  EXPECT_EQ(lifecycle(r),
            (Strings{"INITIALIZE", "KBIX_REGISTER", "VM_INITIALIZED", "PROGRAMEXITED", "AFTER"}));
  EXPECT_TRUE(r.has("KBIX_REGISTER class=1 profile=1"));
  EXPECT_TRUE(r.has(
      "VM_INITIALIZED env=1 native=1 instrumentation=com/wmq/qelvar/agentinfo/AgentInfo free=1 total=1"));
  // After the VM has gone the memory services answer 0 and a trace without environment is empty.
  EXPECT_TRUE(r.has("AFTER free=0 total=0 frames=0 env=0"));
  EXPECT_TRUE(r.has("CLASSBYTES Hello length=" +
                    std::to_string(readFile(kDir + "/tests/Hello.class").size()) + " flags=1"));
  EXPECT_TRUE(r.has("METHOD Hello main([Ljava/lang/String;)V first=3 span=2 access=0x0 table=0 class=1"));
}

TEST_P(AgentJvm, OptionsReachTheClientFromTheStartStringAndTheEnvironment) {
  VmRun fromString =
      vm({"-Xrunqelvaragent:-qv_function=coverage,-qv_quiet=true -qv_snapshot_dir=/tmp,-qv_x=a,b", "-cp",
          "tests", "Hello"});
  ASSERT_EQ(fromString.status, 0) << fromString.describe();
  EXPECT_EQ(fromString.with("OPTION"), (Strings{"OPTION -qv_quiet=true", "OPTION -qv_x=a,b"}));

  // Without a start string the agent reads QELVAR_ARGS_0, 1, ... up to the first one missing.
  VmRun fromEnv = vm({"-Xrunqelvaragent", "-cp", "tests", "Hello"},
                     {"QELVAR_ARGS_0=-qv_function=coverage", "QELVAR_ARGS_1=-qv_first=1",
                      "QELVAR_ARGS_2=-qv_second", "QELVAR_ARGS_4=-qv_after_gap"});
  ASSERT_EQ(fromEnv.status, 0) << fromEnv.describe();
  EXPECT_EQ(fromEnv.out, "Hello from a measured program\n");
  EXPECT_EQ(fromEnv.with("OPTION"), (Strings{"OPTION -qv_first=1", "OPTION -qv_second"}));
}

TEST_P(AgentJvm, EveryClassArrivesOnceWithItsMethodsAndThoseAfterInitialisationAsBytesFirst) {
  VmRun r = vm({"-Xrunqelvaragent:-qv_function=coverage", "-cp", "tests", "Workers"});
  ASSERT_EQ(r.status, 0) << r.describe();
  std::map<std::string, int> loads, bytesAt, loadAt;
  for (size_t i = 0; i < r.lines.size(); i++) {
    const std::string& l = r.lines[i];
    if (startsWith(l, "CLASSLOAD name=")) {
      std::string name = l.substr(15, l.find(' ', 15) - 15);
      loads[name]++;
      loadAt.emplace(name, static_cast<int>(i));
    } else if (startsWith(l, "CLASSBYTES ")) {
      bytesAt.emplace(l.substr(11, l.find(' ', 11) - 11), static_cast<int>(i));
    }
  }
  for (const auto& [name, n] : loads) EXPECT_EQ(n, 1) << name;
  // Loaded before the VM was initialised: reported, never hooked.
  for (const char* early : {"java/lang/Object", "java/lang/String", "java/lang/Thread"}) {
    EXPECT_EQ(loads[early], 1) << early;
    EXPECT_EQ(bytesAt.count(early), 0u) << early;
  }
  // Loaded afterwards: their bytes came first.
  for (const char* late : {"Workers", "Workers$Job"}) {
    ASSERT_EQ(loads[late], 1) << late;
    ASSERT_EQ(bytesAt.count(late), 1u) << late;
    EXPECT_LT(bytesAt[late], loadAt[late]) << late;
  }
  for (const auto& [name, at] : bytesAt) {
    if (loads.count(name)) {
      EXPECT_LT(at, loadAt[name]) << name;
    }
  }
  std::map<std::string, std::string> job = fields(r.with("CLASSLOAD name=Workers$Job")[0]);
  EXPECT_EQ(job["source"], "Workers.java");
  EXPECT_EQ(job["interfaces"], "1");
  EXPECT_EQ(job["methods"], "2");
  EXPECT_EQ(job["statics"] + job["instances"], "00");
  EXPECT_GE(std::stoi(job["id"]), 1);
  EXPECT_TRUE(r.has("METHOD Workers depth(I)I first=4 span=2 access=0x0 table=0 class=1"));
}

TEST_P(AgentJvm, PerClassRecordsAndFieldsJoinTheClassRecordUnderTheHeapFunction) {
  VmRun r = vm({"-Xrunqelvaragent:-qv_function=heapdump,-qv_rec_perclass=Lines", "-cp", "tests", "Lines"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, "Lines 6\n");
  EXPECT_EQ(r.with("INITIALIZE"), Strings{"INITIALIZE bits=0x032 function=1 vm=3"});
  auto cls = fields(r.with("CLASSLOAD name=Lines ")[0]);
  EXPECT_EQ(cls["access"], "0x421");
  EXPECT_EQ(cls["statics"], "1");
  EXPECT_EQ(cls["instances"], "2");
  // The record's entries, in another order than the VM's, found by name and descriptor; one with
  // no lines leaves the VM's lines and access 0.
  // The VM's order of methods is its own: compared sorted.
  Strings methods = r.with("METHOD Lines ");
  std::sort(methods.begin(), methods.end());
  EXPECT_EQ(methods,
            (Strings{"METHOD Lines <init>()V first=2 span=1 access=0x0 table=0 class=1",
                     "METHOD Lines main([Ljava/lang/String;)V first=8 span=6 access=0x0 table=0 class=1",
                     "METHOD Lines twice(I)I first=20 span=3 access=0xa table=1 class=1"}));
  // Field flags go to the static and instance lists in declaration order.
  EXPECT_EQ(
      r.with("FIELD Lines "),
      (Strings{"FIELD Lines static b I type=10 access=0x18", "FIELD Lines instance a I type=10 access=0x2",
               "FIELD Lines instance c Ljava/lang/String; type=2 access=0x41"}));
}

TEST_P(AgentJvm, WithoutTheHeapFunctionClassesCarryNoFields) {
  VmRun r = vm({"-Xrunqelvaragent:-qv_function=coverage,-qv_rec_perclass=Lines", "-cp", "tests", "Lines"});
  ASSERT_EQ(r.status, 0) << r.describe();
  auto cls = fields(r.with("CLASSLOAD name=Lines ")[0]);
  EXPECT_EQ(cls["access"], "0x421");
  EXPECT_EQ(cls["statics"] + cls["instances"], "00");
  EXPECT_EQ(r.count("FIELD "), 0);
}

TEST_P(AgentJvm, TheClientsReplacementBytesAreTheOnesTheVmLoads) {
  VmRun r = vm({"-Xrunqelvaragent:-qv_function=coverage", "-cp", "tests", "SwapMain"},
               {"QV_REC_REPLACE=" + kDir + "/replace"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, "greet=replaced\n");
  EXPECT_EQ(r.count("REPLACED Swapped "), 1);
  // A client that leaves the bytes alone leaves the VM's.
  VmRun plain = vm({"-Xrunqelvaragent:-qv_function=coverage", "-cp", "tests", "SwapMain"});
  ASSERT_EQ(plain.status, 0) << plain.describe();
  EXPECT_EQ(plain.out, "greet=original\n");
}

// NEW_THREAD once per thread, on that thread; THREAD_DEAD at most once and after it; entries and
// exits balanced on every thread that ended.
void checkThreads(const VmRun& r) {
  std::map<std::string, int> born, died;
  for (const auto& l : r.lines) {
    if (startsWith(l, "NEW_THREAD ")) {
      auto f = fields(l);
      std::string key = l.substr(16, l.find(" group=") - 16) + "#" + f["object"];
      EXPECT_EQ(++born[key], 1) << l;
      EXPECT_EQ(f["own"], "1") << l;
      EXPECT_EQ(f["started"], "1") << l;
      EXPECT_EQ(died.count(key), 0u) << l;
    } else if (startsWith(l, "THREAD_DEAD ")) {
      auto f = fields(l);
      std::string name = l.substr(17, l.find(" own=") - 17);
      int matches = 0;
      for (const auto& [key, n] : born)
        if (key.compare(0, name.size() + 1, name + "#") == 0) {
          matches++;
          EXPECT_EQ(++died[key], 1) << l;
        }
      EXPECT_EQ(matches, 1) << l;
      EXPECT_EQ(f["own"], "1") << l;
      EXPECT_EQ(f["entries"], f["exits"]) << l;
    }
  }
}

TEST_P(AgentJvm, ThreadsAreAnnouncedOnceAndTheirMethodEventsBalance) {
  VmRun r = vm({"-Xrunqelvaragent:-qv_function=coverage", "-cp", "tests", "Workers"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, "workers done\n");
  checkThreads(r);
  for (const char* name : {"worker-1", "worker-2"}) {
    EXPECT_EQ(r.count(std::string("NEW_THREAD name=") + name + " "), 1) << name;
    auto dead = r.with(std::string("THREAD_DEAD name=") + name + " ");
    ASSERT_EQ(dead.size(), 1u) << name;
    EXPECT_GT(std::stol(fields(dead[0])["entries"]), 300) << dead[0];
  }
}

TEST_P(AgentJvm, AThreadRunningBeforeInitialisationIsAnnouncedOnItsOwnFirstEvent) {
  VmRun r = vm({"-Xrunqelvaragent:-qv_function=coverage", "-cp", "tests", "Collect"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, "collected true\n");
  checkThreads(r);
  // The reference thread was running at VM initialisation and first ran Java code after a
  // collection: its record got its thread id then (own=1 above).
  EXPECT_EQ(r.count("NEW_THREAD name=Reference Handler "), 1);
  EXPECT_GT(r.index("NEW_THREAD name=Reference Handler "), r.index("GC_FINISH"));
  // Collections are bracketed with the global lock held.
  int starts = r.count("GC_START"), finishes = r.count("GC_FINISH");
  EXPECT_GE(starts, 1);
  EXPECT_EQ(starts, finishes);
  EXPECT_EQ(r.count("GC_START locked=1"), starts);
}

TEST_P(AgentJvm, TheNativesRaiseTheirEventsOnTheCallingThread) {
  VmRun r =
      vm({"-Xbootclasspath/a:agentinfo-test.jar",
          "-Xrunqelvaragent:-qv_function=coverage,-qv_rec_late=1,2,-qv_rec_calls,-qv_rec_filter=filtered,"
          "-qv_rec_jni_entry",
          "-cp", "natives", "NativesMain"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, "profile=true\nnatives done\n");
  EXPECT_EQ(r.err, "");
  Strings calls;
  for (const auto& l : r.lines)
    if (startsWith(l, "ENTER") || startsWith(l, "EXIT") || startsWith(l, "LINE")) calls.push_back(l);
  EXPECT_EQ(calls, (Strings{// called through JNI from a thread without Java frames: no method
                            "ENTER (null).(null) depth=0", "EXIT depth=0",
                            // three filtered methods deep: one entry, one exit
                            "ENTER NativesMain.filteredOne depth=0", "EXIT depth=1",
                            // the depth is the client's again
                            "ENTER NativesMain.probe depth=0", "LINE 4464", "LINE 12", "EXIT depth=0",
                            "ENTER NativesMain.nativeProbe depth=0", "EXIT depth=0"}));
}

TEST_P(AgentJvm, LineEventsGoOnlyToAFirstClientThatTakesThem) {
  VmRun r = vm({"-Xbootclasspath/a:agentinfo-test.jar",
                "-Xrunqelvaragent:-qv_function=coverage,-qv_rec_late=1,2,-qv_rec_skip=3,-qv_rec_calls", "-cp",
                "natives", "NativesMain"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, "profile=true\nnatives done\n");
  EXPECT_EQ(r.count("LINE"), 0);
  EXPECT_EQ(r.count("ENTER NativesMain.probe"), 1);
}

TEST_P(AgentJvm, CallTracesOfADeepRecursionComeBackWhole) {
  VmRun r =
      vm({"-Xrunqelvaragent:-qv_function=coverage,-qv_rec_trace=traceHere", "-cp", "tests", "Deep", "2500"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, "deep=2501\n");
  // main, 2501 frames of down and traceHere, every method known, the innermost first.
  EXPECT_EQ(r.with("TRACE"),
            (Strings{"TRACE complete=2503 known=2503 top=traceHere line=4", "TRACE partial=2503"}));
}

TEST_P(AgentJvm, AllocationsArriveWithTheirClassUnderTheHeapFunction) {
  VmRun r = vm({"-Xrunqelvaragent:-qv_function=heapdump", "-cp", "tests", "Allocs"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, "sum=4950\n");
  auto items = r.with("ALLOC Allocs$AllocItem ");
  ASSERT_EQ(items.size(), 100u);
  EXPECT_EQ(fields(items[0])["kind"], "0");
  EXPECT_GE(std::stol(fields(items[0])["size"]), 16);
}

TEST_P(AgentJvm, WithoutAClientLibraryTheProgramRunsUnmeasured) {
  // The agent from a folder that holds no client library.
  VmRun r = runCommand({java(), "-Xrunqelvaragent:-qv_function=coverage", "-cp", "tests", "Hello"},
                       vmEnv(QVB_NOCLIENT, record_), kDir, record_);
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, "Hello from a measured program\n");
  EXPECT_NE(r.err.find("Could not find coverage library"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Unable to"), std::string::npos) << r.err;
}

// An agent without qvagent.jar beside it: with no client the program runs plain, nothing looked
// up; with a client one line says where the jar was looked for, then the VM ends as unsupported.
TEST_P(AgentJvm, MissingAgentJar) {
  for (const char* function : {"none", "coverage"}) {
    SCOPED_TRACE(function);
    VmRun r = runCommand({java(), std::string("-Xrunqelvaragent:-qv_function=") + function, "-cp", "tests", "Hello"},
                         vmEnv(kNoJar, record_), kDir, record_);
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out, "Hello from a measured program\n");
    EXPECT_EQ(r.err.find("Unable to"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("qvagent.jar"), std::string::npos) << r.err;
  }
  VmRun r = runCommand({java(), "-Xrunqelvaragent:-qv_function=coverage", "-cp", "tests", "Hello"},
                       vmEnv(kNoJar + ":" + kClient, record_), kDir, record_);
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(r.out, "");
  const std::string said = "qvagent.jar was not found beside the agent library (looked for " + kNoJar + "/qvagent.jar)\n";
  size_t at = r.err.find(said);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(said, at + 1), std::string::npos) << r.err;
  EXPECT_EQ(r.err.substr(at + said.size()), "Unable to get class to instrument for Qelvar; VM may be unsupported\n");
}

TEST_P(AgentJvm, AnInstrumentationClassWithoutItsNativesEndsTheVm) {
  // The client leaves qvagent.jar's AgentInfo as it is: the natives cannot be registered.
  VmRun r = vm({"-Xrunqelvaragent:-qv_function=coverage,-qv_rec_noreplace", "-cp", "tests", "Hello"});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Unable to instrument for Qelvar; VM may be unsupported\n");
  EXPECT_EQ(r.count("KBIX_REGISTER"), 0);
}

TEST_P(AgentJvm, TheLauncherRunsHelloWithTheAgentAndTheRecordingClient) {
  VmRun r = runCommand({kInstall + "/qvlauncher", "-qv_function=coverage", "-qv_rec_calls", "Hello", "arg"},
                       vmEnv("", record_, {"JAVA_HOME=" + GetParam(), "CLASSPATH=" + kDir + "/tests"}), kDir,
                       record_);
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "Hello from a measured program\n") << r.describe();
  EXPECT_EQ(r.with("INITIALIZE"), Strings{"INITIALIZE bits=0x0e2 function=2 vm=3"});
  EXPECT_EQ(r.with("OPTION"), (Strings{"OPTION -qv_rec_calls"}));
  EXPECT_EQ(lifecycle(r),
            (Strings{"INITIALIZE", "KBIX_REGISTER", "VM_INITIALIZED", "PROGRAMEXITED", "AFTER"}));
  EXPECT_EQ(r.count("ENTER Hello.main"), 1);
}

INSTANTIATE_TEST_SUITE_P(Jdks, AgentJvm,
                         ::testing::Values(std::string(QV_JAVA_HOME), std::string(QV_JAVA25_HOME)),
                         [](const auto& info) {
                           return info.index == 0 ? std::string("jdk17") : std::string("jdk25");
                         });

}  // namespace
