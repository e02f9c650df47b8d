// The VM layer in real VMs: the test consumer (consumer/jp_consumer.cpp) is loaded as the agent
// into JDK 17 and Temurin 25 running the fixtures of java/, and what it wrote is checked here.
#include <gtest/gtest.h>

#include "child_wait.h"
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct VmRun {
  int status = -1;  // exit status, or -1 when killed
  bool timedOut = false;
  std::string out, err;
  std::vector<std::string> lines;  // the consumer's file

  int count(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : lines)
      if (l.compare(0, prefix.size(), prefix) == 0) n++;
    return n;
  }
  std::vector<std::string> with(const std::string& prefix) const {
    std::vector<std::string> r;
    for (const auto& l : lines)
      if (l.compare(0, prefix.size(), prefix) == 0) r.push_back(l);
    return r;
  }
  std::string first(const std::string& prefix) const {
    auto r = with(prefix);
    return r.empty() ? std::string() : r[0];
  }
  std::string describe() const {
    std::string s = "status " + std::to_string(status) + (timedOut ? " (timed out)" : "") +
                    "\n--- stdout\n" + out.substr(0, 4000) + "\n--- stderr\n" +
                    err.substr(0, 4000) + "\n--- problems\n";
    for (const auto& l : lines)
      if (isProblem(l)) s += l + "\n";
    return s;
  }
  static bool isProblem(const std::string& l) {
    for (const char* p : {"UNANNOUNCED", "WRONG_ENV", "DUPLICATE_", "BAD_END", "MISSING_CLASS",
                          "ENABLE_FAILED", "UNEXPECTED", "ATTACH failed", "SYSTEM_THREAD failed"})
      if (l.find(p) == 0) return true;
    return false;
  }
  std::vector<std::string> problems() const {
    std::vector<std::string> r;
    for (const auto& l : lines)
      if (isProblem(l)) r.push_back(l);
    return r;
  }
};

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> r;
  std::stringstream ss(text);
  std::string l;
  while (std::getline(ss, l)) r.push_back(l);
  return r;
}

std::string tempDir() {
  std::string base = std::string(QV_BINARY_DIR) + "/tests/platform-runs";
  mkdir(base.c_str(), 0755);
  std::string tmpl = base + "/run-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  return mkdtemp(buf.data()) ? std::string(buf.data()) : base;
}

// Runs argv with stdout and stderr to files; kills it after the time-out.
VmRun runCommand(const std::vector<std::string>& argv, int timeoutSec, bool vmUnderAsan,
               const std::string& dir,
               const std::vector<std::pair<std::string, std::string>>& env = {}) {
  VmRun r;
  std::string outPath = dir + "/stdout.txt", errPath = dir + "/stderr.txt";
  pid_t pid = fork();
  if (pid == 0) {
    FILE* o = freopen(outPath.c_str(), "w", stdout);
    FILE* e = freopen(errPath.c_str(), "w", stderr);
    (void)o;
    (void)e;
    for (const auto& e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
    std::string asan = JP_ASAN_RUNTIME;
    if (vmUnderAsan && !asan.empty()) {
      // The VM handles SIGSEGV itself and keeps memory ASan would call leaked.
      setenv("LD_PRELOAD", asan.c_str(), 1);
      setenv("ASAN_OPTIONS",
             "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
             "allow_user_segv_handler=1:use_sigaltstack=0:detect_leaks=0:"
             "detect_stack_use_after_return=0:abort_on_error=1",
             1);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  r.status = qvtest::waitChild(pid, timeoutSec, &r.timedOut);
  r.out = readFile(outPath);
  r.err = readFile(errPath);
  return r;
}

std::string jdkHome(const std::string& jdk) { return jdk == "17" ? QV_JAVA_HOME : QV_JAVA25_HOME; }

struct Options {
  std::string consumer;  // consumer options after out=
  std::vector<std::string> vmArgs;
  bool xrun = false;
  int timeout = 240;
  std::vector<std::pair<std::string, std::string>> env = {};
  std::string mainClass = "JpMain";
  std::string classPath = JP_CLASSES;
  std::vector<std::string> args = {};  // after the mode
};

// The layer's two sources of method events, chosen by the environment.
const char* const kForms[] = {"probe", "jvmti"};
std::vector<std::pair<std::string, std::string>> formEnv(const std::string& form) {
  std::vector<std::pair<std::string, std::string>> env = {{"QV_JVMPI_PROBE_STATS", "1"}};
  if (form == "jvmti") env.push_back({"QV_JVMPI_METHOD_EVENTS", "jvmti"});
  return env;
}

VmRun runFixture(const std::string& jdk, const std::string& mode, const Options& o) {
  std::string dir = tempDir();
  std::string events = dir + "/events.txt";
  std::vector<std::string> argv = {jdkHome(jdk) + "/bin/java"};
  std::vector<std::pair<std::string, std::string>> env = o.env;
  std::string opts = "out=" + events + (o.consumer.empty() ? "" : "," + o.consumer);
  if (o.xrun) {
    // The VM looks for -Xrun libraries in its own folder, then where the dynamic linker looks.
    argv.push_back("-Xrunqvjvmpitest:" + opts);
    env.push_back({"LD_LIBRARY_PATH", JP_CONSUMER_DIR});
  } else {
    argv.push_back("-agentpath:" + std::string(JP_CONSUMER) + "=" + opts);
  }
  for (const auto& a : o.vmArgs) argv.push_back(a);
  argv.insert(argv.end(), {"-Xshare:auto", "-cp", o.classPath, o.mainClass});
  if (!mode.empty()) argv.push_back(mode);
  for (const auto& a : o.args) argv.push_back(a);
  VmRun r = runCommand(argv, o.timeout, true, dir, env);
  r.lines = splitLines(readFile(events));
  return r;
}

std::string field(const std::string& line, const std::string& key) {
  size_t p = line.find(" " + key + "=");
  if (p == std::string::npos) return "";
  p += key.size() + 2;
  size_t e = line.find(' ', p);
  return line.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

unsigned long long fnv(const std::string& bytes) {
  unsigned long long h = 1469598103934665603ULL;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ULL;
  return h;
}

// The name of the method or constructor a javap member line declares ("  static int f(int);"),
// empty for any other line.
std::string declaredMember(const std::string& l) {
  if (l.size() < 4 || l.compare(0, 2, "  ") != 0 || l[2] == ' ' || l.back() != ';') return "";
  size_t paren = l.find('(');
  if (paren == std::string::npos) return "";
  size_t start = paren;
  while (start > 2 && (isalnum(static_cast<unsigned char>(l[start - 1])) ||
                       strchr("_$<>", l[start - 1])))
    start--;
  return l.substr(start, paren - start);
}

// Method name+descriptor -> smallest and largest line, from javap.
std::map<std::string, std::pair<int, int>> javapLines(const std::string& cls) {
  std::string dir = tempDir();
  VmRun r = runCommand({std::string(QV_JAVA_HOME) + "/bin/javap", "-l", "-s", "-p", "-cp",
                      JP_CLASSES, cls},
                     60, false, dir);
  std::map<std::string, std::pair<int, int>> result;
  std::string simple = cls.substr(cls.rfind('$') == std::string::npos ? 0 : cls.rfind('$') + 1);
  std::string name, current;
  bool inLines = false;
  for (const auto& l : splitLines(r.out)) {
    std::string member = declaredMember(l);
    int line = 0, pc = 0;
    char end = 0;
    if (l == "  static {};") {
      name = "<clinit>";
      inLines = false;
    } else if (!member.empty()) {
      name = member == cls || member == simple ? "<init>" : member;
      inLines = false;
    } else if (l.find("    descriptor: ") == 0 && !name.empty()) {
      current = name + l.substr(16);
      result[current] = {0, 0};
    } else if (l.find("LineNumberTable:") != std::string::npos) {
      inLines = true;
    } else if (inLines && sscanf(l.c_str(), " line %d: %d%c", &line, &pc, &end) == 2) {
      auto& range = result[current];
      if (range.first == 0 || line < range.first) range.first = line;
      if (line > range.second) range.second = line;
    } else if (l.find("LocalVariableTable:") != std::string::npos) {
      inLines = false;
    }
  }
  return result;
}

// The line of the fixture source that carries a marker comment.
int markerLine(const std::string& file, const std::string& marker) {
  auto lines = splitLines(readFile(std::string(JP_JAVA_SOURCES_DIR) + "/" + file));
  for (size_t i = 0; i < lines.size(); i++)
    if (lines[i].find(marker) != std::string::npos) return static_cast<int>(i + 1);
  return -1;
}

class VmTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (jdkHome(GetParam()).empty()) GTEST_SKIP() << "no JDK " << GetParam() << " here";
  }
  void expectClean(const VmRun& r, int status = 0) {
    EXPECT_FALSE(r.timedOut) << r.describe();
    EXPECT_EQ(r.status, status) << r.describe();
    EXPECT_EQ(r.problems(), std::vector<std::string>()) << r.describe();
    EXPECT_EQ(r.count("SHUTDOWN"), 1) << r.describe();
  }
};

std::string jdkName(const ::testing::TestParamInfo<std::string>& p) { return "jdk" + p.param; }

// ---- start-up, GetEnv, threads, shut-down with daemons alive ----

void checkThreads(const VmRun& r) {
  // Other versions are the real VM's business (it refuses this one).
  EXPECT_EQ(r.first("GETENV").substr(0, 28), "GETENV v1_1=0 v1=0 same=1 ot");
  EXPECT_NE(field(r.first("GETENV"), "other"), "0");
  EXPECT_EQ(field(r.first("GETENV"), "jvmti"), "0");
  EXPECT_EQ(r.first("VERSION"), "VERSION 0x10000002");
  EXPECT_EQ(r.first("UNKNOWN_EVENT"), "UNKNOWN_EVENT rc=1");
  // Dumps are requested, not enabled, and not available yet.
  EXPECT_EQ(r.first("DUMPS"), "DUMPS heap=1 monitor=1 enable_heap=1");
  EXPECT_EQ(r.count("INIT_DONE"), 1);
  // No allocation events asked for: the layer holds no allocation sampling.
  EXPECT_EQ(r.first("CAPS"), "CAPS sampling_left=1");
  std::map<std::string, int> starts, ends;
  for (const auto& l : r.with("THREAD_START ")) {
    starts[field(l, "name")]++;
    EXPECT_NE(field(l, "id"), "0") << l;
  }
  for (const auto& l : r.with("THREAD_END ")) ends[field(l, "name")]++;
  // Threads running before the consumer could see them, and those started later.
  for (const char* n : {"main", "Reference", "Finalizer", "Signal", "jp-worker-0", "jp-worker-1",
                        "jp-worker-2", "jp-child", "jp-ender", "jp-system"})
    EXPECT_EQ(starts[n], 1) << "thread " << n << " announced " << starts[n] << " times\n"
                            << r.describe();
  for (const char* n :
       {"jp-worker-0", "jp-worker-1", "jp-worker-2", "jp-child", "jp-ender", "main"})
    EXPECT_EQ(ends[n], 1) << "thread " << n;
  EXPECT_EQ(starts["qelvar"], 0) << "the layer's own thread is not the program's";
  std::string mainStart = r.first("THREAD_START name=main ");
  EXPECT_EQ(field(mainStart, "group"), "main") << mainStart;
  EXPECT_EQ(field(mainStart, "parent"), "system") << mainStart;
  // The pre-existing ones are announced by main; the later ones on themselves.
  for (const auto& l : r.with("THREAD_START name=Reference")) EXPECT_EQ(field(l, "own"), "0");
  for (const auto& l : r.with("THREAD_START name=jp-worker-1")) EXPECT_EQ(field(l, "own"), "1");
  EXPECT_EQ(r.count("ATTACHED"), 1);
  EXPECT_EQ(r.count("OUTSIDE_RUNGC"), 1);
  EXPECT_EQ(r.first("SYSTEM_THREAD"), "SYSTEM_THREAD env=ok");
}

TEST_P(VmTest, ThreadsAnnouncedOnceAndDaemonsLetTheVmExit) {
  VmRun r = runFixture(GetParam(), "threads", {"daemons=1", {}, false, 240});
  expectClean(r);
  checkThreads(r);
}

TEST_P(VmTest, LoadsThroughXrunToo) {
  VmRun r = runFixture(GetParam(), "threads", {"daemons=1", {}, true, 240});
  expectClean(r);
  checkThreads(r);
}

TEST_P(VmTest, ExitStatusAndOneShutDown) {
  VmRun exitRun = runFixture(GetParam(), "exit", {"daemons=1", {}, false, 240});
  expectClean(exitRun, 3);
  VmRun halt = runFixture(GetParam(), "halt", {"halt=1", {}, false, 240});
  expectClean(halt, 7);
  EXPECT_EQ(halt.count("HALTING"), 1);
  EXPECT_EQ(halt.out.find("JpHalt reached"), std::string::npos) << "halted before running on";
}

TEST_P(VmTest, AgentJarBesideTheLibraryIsOnTheBootClassPath) {
  for (bool xrun : {false, true}) {
    VmRun r = runFixture(GetParam(), "boot", {"", {}, xrun, 240});
    expectClean(r);
    EXPECT_NE(r.out.find("JpBootProbe loader=null"), std::string::npos)
        << (xrun ? "-Xrun: " : "-agentpath: ") << r.describe();
  }
}

// ---- classes, class bytes, methods and the services around them ----

TEST_P(VmTest, ClassesHooksMethodsAndServices) {
 for (const std::string form : kForms) {
  SCOPED_TRACE("method events from " + form);
  Options o{"method=1,method2=1,replace=1", {}, false, 400};
  o.env = formEnv(form);
  VmRun r = runFixture(GetParam(), "calls", o);
  expectClean(r);
  EXPECT_NE(r.err.find(form == "probe" ? "VM layer: method events from probes: "
                                       : "VM layer: method events from JVMTI"),
            std::string::npos)
      << r.err;
  if (form == "probe") {
    // Keys find their methods from their classes; a stack walk is left for the few calls made
    // while a class is being retransformed.
    size_t at = r.err.find("method ids of keys: ");
    ASSERT_NE(at, std::string::npos) << r.err;
    long fromClass = 0, fromStack = -1;
    sscanf(r.err.c_str() + at, "method ids of keys: %ld from their classes, %ld from the stack",
           &fromClass, &fromStack);
    EXPECT_GT(fromClass, 1000) << r.err.substr(at);
    EXPECT_GE(fromStack, 0) << r.err.substr(at);
    EXPECT_LE(fromStack * 20, fromClass) << r.err.substr(at);
  }

  // Every prepared class of the run, once, including those loaded before VM initialisation.
  std::string loaded = r.first("LOADED_CLASSES");
  EXPECT_EQ(field(loaded, "missing"), "0") << loaded;
  std::set<std::string> names;
  for (const auto& l : r.with("CLASS ")) names.insert(l.substr(6, l.find(' ', 6) - 6));
  for (const char* n : {"java/lang/Object", "java/lang/String", "java/lang/Thread", "JpMain",
                        "JpCalls", "JpFields", "JpShape", "JpHooked"})
    EXPECT_TRUE(names.count(n)) << n;

  std::string fields = r.first("CLASS JpFields ");
  EXPECT_EQ(field(fields, "src"), "JpFields.java");
  EXPECT_EQ(field(fields, "ifaces"), "2");
  EXPECT_EQ(field(fields, "statics"), "3");
  EXPECT_EQ(field(fields, "instances"), "3");
  std::set<std::string> statics, instances;
  for (const auto& l : r.with("STATIC JpFields ")) statics.insert(l.substr(16));
  for (const auto& l : r.with("FIELD JpFields ")) instances.insert(l.substr(15));
  EXPECT_EQ(statics, (std::set<std::string>{"serialVersionUID J", "counter I",
                                            "label Ljava/lang/String;"}));
  EXPECT_EQ(instances, (std::set<std::string>{"width D", "cells [I", "other Ljava/lang/Object;"}));
  EXPECT_EQ(field(r.first("CLASS JpShape "), "methods"), "1");

  // Methods and their line ranges as javap shows them.
  for (const char* cls : {"JpCalls", "JpFields", "JpShape", "JpMain"}) {
    auto expected = javapLines(cls);
    ASSERT_FALSE(expected.empty()) << cls;
    std::map<std::string, std::pair<int, int>> got;
    for (const auto& l : r.with(std::string("METHOD ") + cls + " ")) {
      std::istringstream is(l);
      std::string tag, c, m;
      int a, b;
      is >> tag >> c >> m >> a >> b;
      EXPECT_EQ(got.count(m), 0u) << "method listed twice: " << l;
      got[m] = {a, b};
    }
    EXPECT_EQ(got, expected) << cls;
  }

  // Class bytes as the class files hold them, once each; one class replaced.
  std::map<std::string, int> hooks;
  for (const auto& l : r.with("HOOK ")) hooks[field(l, "hash")]++;
  for (const char* cls : {"JpMain", "JpCalls", "JpFields", "JpShape", "JpHooked"}) {
    std::string bytes = readFile(std::string(JP_CLASSES) + "/" + cls + ".class");
    char hash[17];
    snprintf(hash, sizeof hash, "%016llx", fnv(bytes));
    EXPECT_EQ(hooks[hash], 1) << cls;
  }
  EXPECT_EQ(r.count("REPLACED"), 1);
  EXPECT_NE(r.out.find("JpHookedReplaced"), std::string::npos) << r.out;

  // Entries and exits in order, exception exits included.
  std::vector<std::string> seq;
  for (const auto& l : r.lines)
    if (l.compare(0, 14, "ENTER JpCalls.") == 0 || l.compare(0, 13, "EXIT JpCalls.") == 0)
      seq.push_back(l);
  std::vector<std::string> expected = {"ENTER JpCalls.run"};
  for (int i = 0; i < 3; i++)
    for (const char* s : {"ENTER JpCalls.a", "ENTER JpCalls.b", "ENTER JpCalls.c",
                          "EXIT JpCalls.c", "EXIT JpCalls.b", "EXIT JpCalls.a"})
      expected.push_back(s);
  for (int i = 0; i < 3; i++) expected.push_back("ENTER JpCalls.thrower");
  for (int i = 0; i < 3; i++) expected.push_back("EXIT JpCalls.thrower");
  expected.push_back("ENTER JpCalls.callsNative");
  // A native method has no bytecode for probes.
  if (form == "jvmti") {
    expected.push_back("ENTER JpCalls.nativeProbe");
    expected.push_back("EXIT JpCalls.nativeProbe");
  }
  for (const char* s : {"EXIT JpCalls.callsNative", "ENTER JpCalls.probe", "EXIT JpCalls.probe"})
    expected.push_back(s);
  for (int i = 0; i < 6; i++) expected.push_back("ENTER JpCalls.recurse");
  for (int i = 0; i < 6; i++) expected.push_back("EXIT JpCalls.recurse");
  expected.push_back("EXIT JpCalls.run");
  EXPECT_EQ(seq, expected);

  // Entries with receivers: none for a static method, the same object for its constructor
  // and its method.
  EXPECT_EQ(r.first("ENTRY2 JpCalls.run"), "ENTRY2 JpCalls.run obj=0");
  std::string init = field(r.first("ENTRY2 JpFields.<init>"), "obj");
  std::string area = field(r.first("ENTRY2 JpFields.area"), "obj");
  EXPECT_FALSE(init.empty() || init == "0") << r.first("ENTRY2 JpFields.<init>");
  EXPECT_EQ(area, init);

  // Every thread that ended did so with entries and exits paired.
  for (const auto& l : r.with("THREAD_END ")) {
    EXPECT_EQ(field(l, "negative"), "0") << l;
    EXPECT_EQ(field(l, "depth"), "0") << l;
    EXPECT_EQ(field(l, "entries"), field(l, "exits")) << l;
  }
  std::string calls = r.first("THREAD_END name=jp-calls");
  EXPECT_GT(std::stol(field(calls, "entries")), 30) << calls;

  // The services called from the probe and the native method.
  EXPECT_EQ(r.first("CALLER"), "CALLER JpCalls.callsNative");
  auto lines = javapLines("JpCalls");
  int probeCall = markerLine("JpCalls.java", "// probe call");
  std::string trace = "JpCalls.probe:" + std::to_string(lines["probe()V"].first) +
                      " JpCalls.run:" + std::to_string(probeCall) + " JpMain$1.run:";
  std::string got = r.first("TRACE");
  got = got.substr(got.find(' ', 6) + 1);
  EXPECT_EQ(got.substr(0, trace.size()), trace) << r.first("TRACE");
  EXPECT_EQ(r.first("CPU"), "CPU ok");
  EXPECT_EQ(r.first("IDS"), "IDS ok");
  EXPECT_EQ(r.count("RUNGC"), 1);
  EXPECT_GE(std::stol(field(r.first("GC "), "pairs")), 1);
  EXPECT_EQ(field(r.first("GC "), "bad"), "0");
 }
}

// ---- the probes' events against JVMTI's ----

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The consumer's TRACE lines per thread as the probes report them. From JVMTI a constructor's
// entry is moved to just after the call that initialises this returns (where its probe stands),
// and a constructor whose call threw is left out (its probe was never reached); the INIT lines
// (constructors of other classes called by a JpForms constructor) only show where that call
// ends. Repeated lines are folded into one marked " +": a stack overflow comes at a depth that
// depends on the frames' sizes, which differ between interpreted and compiled code.
std::map<std::string, std::vector<std::string>> canonicalTraces(const VmRun& r, bool jvmti) {
  enum State { OPEN, AWAIT, IN_INIT, DECIDE };
  struct Frame {
    std::string name;
    State state;
    bool hidden;
  };
  std::map<std::string, std::vector<std::string>> out;
  std::map<std::string, std::vector<Frame>> stacks;
  for (const auto& l : r.with("TRACE ")) {
    std::istringstream is(l);
    std::string tag, thread, what, name;
    is >> tag >> thread >> what >> name;
    auto& o = out[thread];
    auto& st = stacks[thread];
    bool hidden = what.compare(0, 5, "INIT_") == 0;
    bool entry = endsWith(what, "ENTER");
    bool ctor = endsWith(name, ".<init>");
    if (hidden && !jvmti) continue;
    auto initReturned = [&st] {
      if (!st.empty() && st.back().state == IN_INIT) st.back().state = DECIDE;
    };
    if (!st.empty() && st.back().state == DECIDE) {
      if (!entry && !hidden && name == st.back().name) {
        st.pop_back();
        initReturned();
        continue;
      }
      st.back().state = OPEN;
      o.push_back("ENTER " + st.back().name);
    }
    if (entry) {
      if (!st.empty() && st.back().state == AWAIT && ctor) st.back().state = IN_INIT;
      bool await = jvmti && !hidden && ctor;
      st.push_back(Frame{name, await ? AWAIT : OPEN, hidden});
      if (!await && !hidden) o.push_back("ENTER " + name);
    } else {
      if (st.empty()) {
        o.push_back("UNMATCHED EXIT " + name);
        continue;
      }
      Frame f = st.back();
      st.pop_back();
      if (!f.hidden) o.push_back("EXIT " + name);
      initReturned();
    }
  }
  for (auto& e : out) {
    std::vector<std::string> folded;
    for (const auto& l : e.second) {
      if (!folded.empty() && (folded.back() == l || folded.back() == l + " +"))
        folded.back() = l + " +";
      else
        folded.push_back(l);
    }
    e.second = folded;
  }
  return out;
}

TEST_P(VmTest, ProbesReportWhatJvmtiReports) {
  std::map<std::string, std::map<std::string, std::vector<std::string>>> traces;
  // Also with method events switched on only once the VM runs: every class loaded until then
  // gets its probes by retransformation in the running VM.
  for (const std::string form : {"probe", "jvmti", "probe-late"}) {
    Options o{form == "probe-late" ? "method=1,trace=1,late=1" : "method=1,trace=1", {}, false,
              300};
    o.env = formEnv(form == "jvmti" ? "jvmti" : "probe");
    o.mainClass = "JpForms";
    VmRun r = runFixture(GetParam(), "", o);
    expectClean(r);
    EXPECT_NE(r.out.find("JpForms done true"), std::string::npos) << r.describe();
    for (const auto& l : r.with("THREAD_END ")) {
      EXPECT_EQ(field(l, "negative"), "0") << form << " " << l;
      EXPECT_EQ(field(l, "depth"), "0") << form << " " << l;
      EXPECT_EQ(field(l, "entries"), field(l, "exits")) << form << " " << l;
    }
    traces[form] = canonicalTraces(r, form == "jvmti");
  }
  const auto& probe = traces["probe"];
  const auto& jvmti = traces["jvmti"];
  EXPECT_TRUE(traces["probe-late"] == probe) << "probes put in by a running VM differ";
  std::set<std::string> threads;
  for (const auto& e : jvmti) threads.insert(e.first);
  EXPECT_EQ(threads, (std::set<std::string>{"main", "jp-forms-0", "jp-forms-1", "jp-forms-2",
                                            "jp-forms-all"}));
  for (const auto& e : jvmti) {
    auto it = probe.find(e.first);
    ASSERT_NE(it, probe.end()) << e.first;
    const auto& a = e.second;
    const auto& b = it->second;
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) i++;
    if (i == a.size() && i == b.size()) continue;
    std::string near;
    for (size_t j = i < 6 ? 0 : i - 6; j < i + 6; j++)
      near += "\n  " + (j < a.size() ? a[j] : "-") + "  |  " + (j < b.size() ? b[j] : "-");
    ADD_FAILURE() << "thread " << e.first << ": the forms differ at event " << i
                  << " (JVMTI | probes):" << near;
  }
  // The programs ran what they are there for.
  std::vector<std::string> all;
  for (const char* t : {"main", "jp-forms-all"})
    if (probe.count(t)) all.insert(all.end(), probe.at(t).begin(), probe.at(t).end());
  for (const char* l :
       {"ENTER JpForms.deep +", "EXIT JpForms.deep +", "ENTER JpForms$BadInit.<clinit>",
        "ENTER JpForms$Failing.<init>", "ENTER JpForms.lambda$lambdas$0", "ENTER JpForms.add",
        "ENTER JpForms.staticLocked", "ENTER JpForms.level3"})
    EXPECT_NE(std::find(all.begin(), all.end(), l), all.end()) << l;
}

// Every class of the JDK's image that links unedited links with probes, with the verifier
// checking every class; method events stay balanced meanwhile.
TEST_P(VmTest, ImageClassesLinkWithProbes) {
  if (GetParam() != "17") GTEST_SKIP() << "the JDK 17 image";
  std::map<std::string, std::string> status[2];
  for (int probed = 0; probed < 2; probed++) {
    std::string dir = tempDir();
    std::vector<std::string> argv = {jdkHome(GetParam()) + "/bin/java"};
    std::string events = dir + "/events.txt";
    if (probed) argv.push_back("-agentpath:" + std::string(JP_CONSUMER) + "=out=" + events +
                               ",method=1,count=1");
    argv.insert(argv.end(), {"-Xverify:all", "-Xshare:auto", "-cp", JP_CLASSES, "JpLinkImage"});
    VmRun r = runCommand(argv, 300, true, dir, formEnv("probe"));
    ASSERT_EQ(r.status, 0) << r.describe();
    ASSERT_NE(r.out.find("JpLinkImage "), std::string::npos) << r.describe();
    for (const auto& l : splitLines(r.out)) {
      std::istringstream is(l);
      std::string what, name, error;
      is >> what >> name >> error;
      if (what == "OK" || what == "ERR") status[probed][name] = what == "OK" ? "OK" : error;
    }
    if (!probed) continue;
    r.lines = splitLines(readFile(events));
    EXPECT_EQ(r.problems(), std::vector<std::string>()) << r.describe();
    for (const auto& l : r.with("THREAD_END ")) {
      EXPECT_EQ(field(l, "depth"), "0") << l;
      EXPECT_EQ(field(l, "entries"), field(l, "exits")) << l;
    }
    std::string stats = r.err.substr(r.err.find("VM layer: method events from probes: "));
    long methods = std::atol(stats.c_str() + strlen("VM layer: method events from probes: "));
    EXPECT_GT(methods, 100000) << stats;
    EXPECT_NE(stats.find(" 0 classes refused"), std::string::npos) << stats;
    EXPECT_NE(stats.find(" 0 retransformations refused"), std::string::npos) << stats;
  }
  size_t linked = 0;
  for (const auto& e : status[0]) {
    if (e.second != "OK") continue;
    linked++;
    EXPECT_EQ(status[1][e.first], "OK") << e.first;
  }
  EXPECT_GT(linked, 20000u);
}

// A program that runs for a while, interpreted and compiled script: the JavaScript interpreter
// of Debian's rhino package on a job of its own, with the output it gives without the layer and
// method events balanced on every thread.
TEST_P(VmTest, ScriptInterpreterRunsItsJobWithProbes) {
  const std::string jar = "/usr/share/java/js.jar";
  struct stat st;
  if (stat(jar.c_str(), &st) != 0) {
    if (getenv("CI")) FAIL() << jar << " is missing (Debian package not installed)";
    GTEST_SKIP() << jar << " is missing";
  }
  const std::string script = std::string(QV_SOURCE_DIR) + "/tests/kbix/verify/job.js";
  for (const char* opt : {"-1", "0"}) {
    std::string out[2];
    for (int probed = 0; probed < 2; probed++) {
      std::string dir = tempDir();
      std::string events = dir + "/events.txt";
      std::vector<std::string> argv = {jdkHome(GetParam()) + "/bin/java"};
      if (probed)
        argv.push_back("-agentpath:" + std::string(JP_CONSUMER) + "=out=" + events +
                       ",method=1,count=1");
      argv.insert(argv.end(), {"-Xshare:auto", "-cp", jar,
                               "org.mozilla.javascript.tools.shell.Main", "-opt", opt, script});
      VmRun r = runCommand(argv, 240, true, dir, formEnv("probe"));
      ASSERT_EQ(r.status, 0) << "-opt " << opt << "\n" << r.describe();
      out[probed] = r.out;
      if (!probed) continue;
      r.lines = splitLines(readFile(events));
      EXPECT_EQ(r.problems(), std::vector<std::string>()) << r.describe();
      long entries = 0;
      for (const auto& l : r.with("THREAD_END ")) {
        EXPECT_EQ(field(l, "depth"), "0") << l;
        EXPECT_EQ(field(l, "entries"), field(l, "exits")) << l;
        if (field(l, "name") == "main") entries = std::atol(field(l, "entries").c_str());
      }
      EXPECT_GT(entries, 1000000) << "-opt " << opt;
    }
    EXPECT_NE(out[0].find("caught bottom"), std::string::npos) << out[0];
    EXPECT_EQ(out[1], out[0]) << "-opt " << opt;
  }
}

// ---- objects and collections ----

TEST_P(VmTest, AllocationsAndFreesCountedExactly) {
  VmRun r = runFixture(GetParam(), "alloc", {"alloc=1", {"-Xmx256m"}, false, 240});
  expectClean(r);
  EXPECT_EQ(r.first("CAPS"), "CAPS sampling_left=0") << "sampling taken when first needed";
  // On the allocating thread: 5000 JpBlob, 51 JpBlob[] (one allocated before JpBlob was
  // prepared), 100 int[777], with nothing missed and nothing reported twice.
  EXPECT_EQ(r.count("ALLOCS kind=0 class=JpBlob size=0 count=5000"), 1) << r.describe();
  EXPECT_EQ(r.count("ALLOCS kind=2 class=JpBlob size=0 count=51"), 1) << r.describe();
  int intArrays = 0;
  for (const auto& l : r.with("ALLOCS kind=10 class=- "))
    if (std::stol(field(l, "size")) >= 777 * 4 && field(l, "count") == "100") intArrays++;
  EXPECT_EQ(intArrays, 1) << r.describe();
  EXPECT_EQ(r.first("BLOBS_FREED"), "BLOBS_FREED 5000 zero_size=0") << r.describe();
  std::string gc = r.first("GC ");
  EXPECT_GE(std::stol(field(gc, "pairs")), 3) << gc;
  EXPECT_EQ(field(gc, "bad"), "0") << gc;
}

TEST_P(VmTest, MonitorEvents) {
  VmRun r = runFixture(GetParam(), "monitors", {"", {}, false, 240});
  expectClean(r);
  std::string wait = r.first("MONITOR type=57 thread=jp-holder");
  std::string waited = r.first("MONITOR type=58 thread=jp-holder");
  std::string enter = r.first("MONITOR type=54 thread=main");
  std::string entered = r.first("MONITOR type=55 thread=main");
  ASSERT_FALSE(wait.empty() || waited.empty() || enter.empty() || entered.empty())
      << r.describe();
  std::string object = field(wait, "object");
  EXPECT_NE(object, "0");
  for (const auto& l : {waited, enter, entered}) EXPECT_EQ(field(l, "object"), object) << l;
  EXPECT_EQ(field(wait, "time"), "300");
  long waitedMs = std::stol(field(waited, "time"));
  EXPECT_GE(waitedMs, 250);
  EXPECT_LT(waitedMs, 5000);
}

// A heap dump of known objects and a monitor dump of a blocked and a waiting thread.
TEST_P(VmTest, HeapAndMonitorDumps) {
  VmRun r = runFixture(GetParam(), "heap", {"", {}, false, 240});
  expectClean(r);
  EXPECT_EQ(r.first("REQUESTS"), "REQUESTS heap=0 monitor=0 level2=1") << r.describe();
  std::string dump = r.first("HEAPDUMP");
  EXPECT_EQ(field(dump, "parsed"), "1") << dump;
  EXPECT_EQ(field(dump, "bad_tag"), "0") << dump;
  EXPECT_EQ(field(dump, "unknown_class"), "0") << dump;
  EXPECT_EQ(field(dump, "dup"), "0") << dump;
  EXPECT_GE(std::stol(field(dump, "traces")), 4) << dump;
  // Every held item once, none of the 500 collected ones; the list's array holds all of them.
  EXPECT_EQ(r.first("HEAP_ITEMS"), "HEAP_ITEMS count=1000 holders=1 held=1000") << r.describe();
  // Own reference fields first (long skipped), then the superclass's.
  EXPECT_EQ(r.first("HEAP_SUB"), "HEAP_SUB class=ok n=3 extra=ok next=ok label=ok");
  EXPECT_EQ(r.first("HEAP_STATICS"), "HEAP_STATICS anchor=ok title=ok shared=ok");
  EXPECT_EQ(r.first("HEAP_CLASSES"), "HEAP_CLASSES sub_super=ok item_ifaces=ok tagged_static=ok");
  EXPECT_EQ(r.first("HEAP_PRIM"), "HEAP_PRIM extra n=3 type=10");
  std::string roots = r.first("HEAP_ROOTS");
  EXPECT_EQ(field(roots, "global"), "1") << roots;
  for (const char* k : {"frame", "thread", "sticky"}) EXPECT_GT(std::stol(field(roots, k)), 0) << roots;
  EXPECT_EQ(r.first("HEAP_TRACE"), "HEAP_TRACE main=1");
  EXPECT_EQ(r.first("MONITOR_DUMP lock"),
            "MONITOR_DUMP lock owner=jp-holder entries=1 contending= jp-blocked waiting=")
      << r.describe();
  // From JDK 23 on the VM names no monitor for a thread inside wait(): a monitor that nobody
  // holds or wants and somebody waits on is not found there.
  std::string bell = r.first("MONITOR_DUMP bell");
  if (GetParam() == "17" || !bell.empty()) {
    EXPECT_EQ(bell, "MONITOR_DUMP bell owner=- entries=0 contending= waiting= jp-waiter")
        << r.describe();
  }
  EXPECT_EQ(field(r.first("MONITOR_DUMP parsed"), "parsed"), "1");
}

// A collection while the consumer holds a lock around call traces of other threads (and
// suspends some of them): the GC bracket must never be delivered from inside the collection.
TEST_P(VmTest, GcDeadlock) {
  for (int i = 0; i < 20; i++) {
    VmRun r = runFixture(GetParam(), "stress", {"gclock=1,daemons=1", {"-Xmx128m"}, false, 120});
    expectClean(r);
    std::string gc = r.first("GC ");
    EXPECT_GE(std::stol(field(gc, "pairs").empty() ? "0" : field(gc, "pairs")), 1) << gc;
    EXPECT_EQ(field(gc, "bad"), "0") << gc;
    // Suspended threads are resumed and their stacks can be read meanwhile (a thread caught
    // while it ends has no Java frames left).
    std::string suspends = r.first("SUSPENDS");
    long held = std::atol(field(suspends, "held").c_str());
    long traced = std::atol(field(suspends, "traced").c_str());
    EXPECT_GT(held, 0) << suspends;
    EXPECT_GE(traced, held - held / 10) << suspends;
    EXPECT_EQ(field(suspends, "resume_failed"), "0") << suspends;
    if (HasFailure()) {
      ADD_FAILURE() << "run " << i;
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Jdks, VmTest, ::testing::Values("17", "25"), jdkName);

// ---- virtual threads (Java 21 and later) ----

// Virtual threads park at every level of a recursion on a few carriers; more are still parked
// when the program ends. Each is a thread of its own: announced once, its entries and exits
// equal, its frames counted as its own; the carriers show none of them.
TEST(VirtualThreads, EachIsAThreadAndItsFramesStayItsOwn) {
  if (std::string(QV_JAVA25_HOME).empty() || std::string(JP_VCLASSES).empty())
    GTEST_SKIP() << "no JDK with virtual threads (Temurin 25) here";
  // JpVirtual.work, recurse(6) three times, rendezvous.
  const long programFrames = 1 + 3 * 7 + 1;
  struct Case {
    int threads, lingering;
  };
  for (const Case c : {Case{200, 20}, Case{1000, 2000}}) {
   for (const std::string form : kForms) {
    SCOPED_TRACE("method events from " + form + ", " + std::to_string(c.threads) +
                 " virtual threads, " + std::to_string(c.lingering) + " parked at the end");
    Options o{"method=1,count=1,byenv=1", {}, false, 240, formEnv(form), "JpVirtual"};
    o.classPath = JP_VCLASSES;
    o.args = {std::to_string(c.lingering)};
    VmRun r = runFixture("25", std::to_string(c.threads), o);
    ASSERT_FALSE(r.timedOut) << r.describe();
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.problems(), std::vector<std::string>()) << r.describe();
    EXPECT_EQ(r.count("SHUTDOWN"), 1) << r.describe();
    EXPECT_NE(r.out.find("JpVirtual done " + std::to_string(c.threads)), std::string::npos)
        << r.describe();

    std::map<std::string, int> starts;
    for (const auto& l : r.with("THREAD_START ")) starts[field(l, "name")]++;
    int ended = 0, parked = 0, carriers = 0;
    long carrierEntries = 0;
    for (const auto& l : r.with("COUNTS ")) {
      std::string name = field(l, "name");
      long entries = std::stol(field(l, "entries")), exits = std::stol(field(l, "exits"));
      long program = std::stol(field(l, "program"));
      EXPECT_EQ(field(l, "negative"), "0") << l;
      if (name.compare(0, 11, "jp-virtual-") == 0) {
        ended++;
        EXPECT_EQ(field(l, "virtual"), "1") << l;
        EXPECT_EQ(field(l, "ended"), "1") << l;
        EXPECT_EQ(entries, exits) << l;
        EXPECT_EQ(program, programFrames) << l;
      } else if (name.compare(0, 10, "jp-linger-") == 0) {
        parked++;
        EXPECT_EQ(field(l, "virtual"), "1") << l;
        EXPECT_EQ(program, 1) << l;  // linger, still running
      } else if (name.compare(0, 13, "ForkJoinPool-") == 0) {
        carriers++;
        carrierEntries += entries;
        EXPECT_EQ(field(l, "virtual"), "0") << l;
        EXPECT_EQ(program, 0) << "a carrier holds a virtual thread's frames: " << l;
        EXPECT_EQ(entries, exits + std::stol(field(l, "depth"))) << l;
      } else if (name == "main") {
        EXPECT_EQ(program, 2) << l;  // main and the class's initialiser
      }
    }
    int once = 0;
    for (int i = 0; i < c.threads; i++) once += starts["jp-virtual-" + std::to_string(i)] == 1;
    for (int i = 0; i < c.lingering; i++) once += starts["jp-linger-" + std::to_string(i)] == 1;
    EXPECT_EQ(once, c.threads + c.lingering) << "virtual threads announced once each";
    EXPECT_EQ(ended, c.threads);
    EXPECT_EQ(parked, c.lingering);
    EXPECT_GT(carriers, 0) << r.describe();
    std::printf("[ %s form ] %d virtual threads balanced, %d parked at exit, %d carriers with "
                "%ld entries of their own\n", form.c_str(), ended, parked, carriers,
                carrierEntries);
    std::fflush(stdout);  // before the next run's fork
   }
  }
}

// The same program under the launcher with the real client: a performance snapshot whose tree has
// one thread per virtual thread, with the program's frames under it and under no carrier.
TEST(VirtualThreads, PerformanceSnapshotShowsEachAsAThread) {
  if (std::string(QV_JAVA25_HOME).empty() || std::string(JP_VCLASSES).empty())
    GTEST_SKIP() << "no JDK with virtual threads (Temurin 25) here";
  for (const std::string form : kForms) {
    SCOPED_TRACE("method events from " + form);
    std::string dir = tempDir();
    std::string launch = "cd '" + dir + "' && exec " + QV_BIN_DIR +
                         "/qvlauncher -qv_batch -qv_java_home=" + QV_JAVA25_HOME +
                         " -qv_function=performance -qv_final_snapshot=performance -cp " +
                         JP_VCLASSES + " JpVirtual 200 20";
    VmRun r = runCommand({"/bin/sh", "-c", launch}, 240, true, dir, formEnv(form));
    ASSERT_FALSE(r.timedOut) << r.describe();
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_NE(r.out.find("JpVirtual done 200"), std::string::npos) << r.describe();
    std::string snapshot = dir + "/snapshot_1.qvp";
    struct stat st;
    ASSERT_EQ(stat(snapshot.c_str(), &st), 0) << r.describe();
    VmRun v = runCommand({std::string(QV_BIN_DIR) + "/qv_view", snapshot}, 120, true, dir);
    ASSERT_EQ(v.status, 0) << v.err;

    // Thread roots are the tree's lines indented by four; the program's frames are counted
    // under the root they belong to.
    std::map<std::string, int> roots;
    std::map<std::string, std::string> program;  // root -> its JpVirtual lines
    bool inTree = false;
    std::string root;
    for (const std::string& l : splitLines(v.out)) {
      if (l.compare(0, 21, "Calling-context tree ") == 0) inTree = true;
      else if (!l.empty() && l[0] != ' ') inTree = false;
      if (!inTree) continue;
      if (l.size() > 4 && l.compare(0, 4, "    ") == 0 && l[4] != ' ') {
        root = l.substr(4, l.find(" calls ") - 4);
        roots[root]++;
      } else if (l.find(" JpVirtual.") != std::string::npos) {
        // Without its times, or the number of the node a recursion goes back to.
        std::string frame = l.substr(l.find("JpVirtual."));
        frame = frame.substr(0, std::min(frame.find(", "), frame.find(" recursion into")));
        program[root] += frame + ";";
      }
    }
    for (int i = 0; i < 200; i++) {
      std::string name = "jp-virtual-" + std::to_string(i);
      EXPECT_EQ(roots[name], 1) << name;
      EXPECT_EQ(program[name],
                "JpVirtual.work()V calls 1;JpVirtual.recurse(I)I calls 3;"
                "JpVirtual.recurse(I)I calls 18;JpVirtual.rendezvous()V calls 1;")
          << name;
    }
    for (int i = 0; i < 20; i++) EXPECT_EQ(roots["jp-linger-" + std::to_string(i)], 1);
    int carriers = 0;
    for (const auto& e : program) {
      if (e.first.compare(0, 13, "ForkJoinPool-") == 0) carriers++;
      if (e.first.compare(0, 3, "jp-") != 0 && e.first != "main")
        ADD_FAILURE() << "the program's frames under " << e.first << ": " << e.second;
    }
    EXPECT_EQ(carriers, 0);
    EXPECT_GT(roots.size(), 220u);
  }
}

TEST(ConsumerLibrary, ExportsAgentOnLoadButNotTheHook) {
  std::string dir = tempDir();
  VmRun r = runCommand({"/usr/bin/nm", "-D", "--defined-only", JP_CONSUMER}, 60, false, dir);
  EXPECT_NE(r.out.find(" Agent_OnLoad"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("JVM_OnLoad"), std::string::npos)
      << "an exported JVM_OnLoad would be called by the VM instead of the layer";
}

}  // namespace
