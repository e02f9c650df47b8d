// Whole Java 1.1 runs: the stand-in VM (vm11_run) loads libqelvaragent.so through _CLASSLOAD_HOOK,
// the agent reads its options from QELVAR_ARGS_<n> and loads the recording client
// (recording_client11.cpp) as its client library; what the client and the VM wrote is checked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child_wait.h"

extern char** environ;

namespace {

using Strings = std::vector<std::string>;

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

Strings splitLines(const std::string& text) {
  Strings r;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) r.push_back(l);
  return r;
}

bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

std::map<std::string, std::string> fields(const std::string& line) {
  std::map<std::string, std::string> r;
  std::stringstream ss(line);
  for (std::string w; ss >> w;) {
    size_t eq = w.find('=');
    if (eq != std::string::npos) r[w.substr(0, eq)] = w.substr(eq + 1);
  }
  return r;
}

struct VmRun {
  int status = -1;
  bool timedOut = false;
  Strings out, err, record;
  Strings with(const Strings& lines, const std::string& prefix) const {
    Strings r;
    for (const auto& l : lines)
      if (startsWith(l, prefix)) r.push_back(l);
    return r;
  }
  Strings rec(const std::string& prefix) const { return with(record, prefix); }
  int index(const std::string& prefix) const {
    for (size_t i = 0; i < record.size(); i++)
      if (startsWith(record[i], prefix)) return static_cast<int>(i);
    return -1;
  }
  bool has(const std::string& line) const {
    for (const auto& l : record)
      if (l == line) return true;
    return false;
  }
  std::string describe() const {
    std::string s = "status " + std::to_string(status) + (timedOut ? " (timed out)" : "") + "\n--- out\n";
    for (const auto& l : out) s += l + "\n";
    s += "--- err\n";
    for (size_t i = 0; i < err.size() && i < 60; i++) s += err[i] + "\n";
    return s;
  }
};

// The stand-in run with these options, in a folder of its own, the client library taken from
// clientDir (the recording client by default). With keep, the folder stays for the caller.
VmRun runVm(const Strings& options, const std::string& clientDir = QV11_CLIENT_DIR,
            std::string* keep = nullptr) {
  char dir[] = "/tmp/qv_vm11_run_XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  std::string base = dir;
  std::string record = base + "/record", outPath = base + "/out", errPath = base + "/err";
  Strings env{"PATH=/usr/bin:/bin", "_CLASSLOAD_HOOK=qelvaragent",
              "LD_LIBRARY_PATH=" + clientDir + ":" + QV_BIN_DIR, "QV_REC11_OUT=" + record};
  for (size_t i = 0; i < options.size(); i++) env.push_back("QELVAR_ARGS_" + std::to_string(i) + "=" + options[i]);
  // The sanitizers' settings of the test run hold for the child too.
  for (char** e = environ; *e != nullptr; e++) {
    std::string v = *e;
    if (startsWith(v, "TSAN_") || startsWith(v, "ASAN_") || startsWith(v, "UBSAN_") || startsWith(v, "LSAN_"))
      env.push_back(v);
  }
  VmRun r;
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(base.c_str()) != 0) _exit(126);
    if (!freopen(outPath.c_str(), "w", stdout) || !freopen(errPath.c_str(), "w", stderr)) _exit(126);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(QV11_RUN), nullptr};
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  r.status = qvtest::waitChild(pid, 90, &r.timedOut);
  r.out = splitLines(readFile(outPath));
  r.err = splitLines(readFile(errPath));
  r.record = splitLines(readFile(record));
  if (keep != nullptr) {
    *keep = base;
    return r;
  }
  std::string cleanup = "rm -rf '" + base + "'";
  if (system(cleanup.c_str()) != 0) ADD_FAILURE() << "cannot remove " << base;
  return r;
}

// An independent reader of the monitor dump's hex: records of a type byte (1), the monitor, the
// owner and the entry count, then the counted lists of contended and of waiting threads, all
// 32-bit big-endian.
struct Monitor {
  uint32_t id, owner, entries;
  std::vector<uint32_t> contended, waiting;
};
bool decodeDump(const std::string& hex, std::vector<Monitor>* out) {
  std::vector<unsigned char> b;
  if (hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) b.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  size_t p = 0;
  auto u4 = [&](uint32_t* v) {
    if (p + 4 > b.size()) return false;
    *v = uint32_t(b[p]) << 24 | uint32_t(b[p + 1]) << 16 | uint32_t(b[p + 2]) << 8 | b[p + 3];
    p += 4;
    return true;
  };
  auto list = [&](std::vector<uint32_t>* l) {
    uint32_t n, t;
    if (!u4(&n)) return false;
    while (n-- > 0) {
      if (!u4(&t)) return false;
      l->push_back(t);
    }
    return true;
  };
  while (p < b.size()) {
    if (b[p++] != 1) return false;
    Monitor m;
    if (!u4(&m.id) || !u4(&m.owner) || !u4(&m.entries) || !list(&m.contended) || !list(&m.waiting)) return false;
    out->push_back(m);
  }
  return true;
}

TEST(Vm11Run, AWholeRunReachesTheClientInTheJava11Order) {
  VmRun r = runVm({"-qv_function=coverage", "-qv_rec11_bits=0x010", "-qv_rec11_replace=app/Swapped"});
  ASSERT_EQ(r.status, 0) << r.describe();
  ASSERT_FALSE(r.record.empty()) << r.describe();
  EXPECT_EQ(r.out.front(), "VM start");
  EXPECT_EQ(r.out.back(), "VM end");

  // Start-up: the options of the hand-over variables; coverage bits without the native bit.
  auto init = fields(r.record[0]);
  ASSERT_TRUE(startsWith(r.record[0], "INIT ")) << r.record[0];
  EXPECT_EQ(init["vm"], "2");
  EXPECT_EQ(init["function"], "2");
  EXPECT_NE(r.record[0].find("options= -qv_rec11_bits=0x010 -qv_rec11_replace=app/Swapped"), std::string::npos);

  // The Java 1.1 order: the boot class, the first threads, VM_INITIALIZED while profile is still
  // off, then the natives and profile, then KBIX_REGISTER.
  int boot = r.index("CLASSLOAD name=java/lang/Object ");
  int initialized = r.index("VM_INITIALIZED ");
  int registered = r.index("KBIX_REGISTER ");
  ASSERT_GE(boot, 0);
  EXPECT_LT(boot, initialized);
  EXPECT_EQ(registered, initialized + 1);
  EXPECT_EQ(r.record[initialized], "VM_INITIALIZED env=1 profile=0");
  EXPECT_EQ(r.record[registered], "KBIX_REGISTER env=1 class=1 profile=1");
  EXPECT_EQ(r.with(r.out, "VM natives="), Strings{"VM natives=9 profile=1 wrap=0"});

  // Class bytes: every class passes the hook; the client's replacement is what the VM loads.
  EXPECT_TRUE(r.has("CLASSBYTES name=app/Swapped length=63 flags=0 replaced=1"));
  EXPECT_TRUE(r.has("CLASSBYTES name=app/Main length=60 flags=0 replaced=0"));
  EXPECT_EQ(r.with(r.out, "VM LOADS app/"),
            (Strings{"VM LOADS app/Main length=60 replaced=0", "VM LOADS app/Swapped length=73 replaced=1"}));

  // The class records, once each although app/Main was announced twice.
  EXPECT_EQ(r.rec("CLASSLOAD name=app/Main "),
            Strings{"CLASSLOAD name=app/Main source=Main.java access=0x21 methods=4 interfaces=1 statics=1 instances=1"});
  EXPECT_EQ(r.rec("METHOD app/Main "),
            (Strings{"METHOD app/Main <init>()V access=0x1 first=3 span=1 table=1",
                     "METHOD app/Main main([Ljava/lang/String;)V access=0x9 first=5 span=4 table=1101",
                     "METHOD app/Main work(I)I access=0x1 first=12 span=5 table=11101",
                     "METHOD app/Main huge()V access=0x1 first=0 span=0 table=-"}));
  EXPECT_EQ(r.rec("FIELD app/Main "), (Strings{"FIELD app/Main static NAME Ljava/lang/String; type=2 access=0x19",
                                              "FIELD app/Main instance count I type=10 access=0x2"}));
  bool warned = false;
  for (const auto& l : r.err)
    warned |= l == "Warning: method app/Main.huge()V spans too many lines,  unable to get line information";
  EXPECT_TRUE(warned) << r.describe();

  // Threads: the first two without a name are main and Unknown Thread.
  Strings threads = r.rec("NEW_THREAD ");
  ASSERT_EQ(threads.size(), 5u);
  EXPECT_EQ(threads[0], "NEW_THREAD name=main group=No group name parent=No parent name id=1 started=1");
  EXPECT_EQ(threads[1], "NEW_THREAD name=Unknown Thread group=No group name parent=No parent name id=1 started=1");
  for (int i = 0; i < 3; i++) {
    std::string w = "worker-" + std::to_string(i);
    EXPECT_TRUE(r.has("NEW_THREAD name=" + w + " group=workers parent=main id=1 started=1")) << w;
    // Each worker's calls reached the client with the method the current frame named.
    EXPECT_TRUE(r.has("THREAD_DEAD name=" + w + " entries=20 exits=20 lines=40 unknown=0 app/Main.work=20")) << w;
  }
  EXPECT_TRUE(r.has("THREAD_DEAD name=main entries=1 exits=1 lines=1 unknown=0 app/Main.main=1"));

  // The collection bracket holds the global lock; objects come with their class.
  int gc = r.index("GC_START ");
  ASSERT_GE(gc, 0);
  EXPECT_EQ(r.record[gc], "GC_START lock=1");
  EXPECT_EQ(r.rec("GC_FINISH "), Strings{"GC_FINISH lock=1"});
  EXPECT_EQ(r.rec("OBJECT_ALLOC class=app/Main size=32 env=1").size(), 60u);
  EXPECT_EQ(r.rec("OBJECT_FREE "), Strings{"OBJECT_FREE id=4660"});

  // The four monitor hooks: every contended entry raised both events, the wait its time-out 0.
  EXPECT_EQ(r.rec("MONITOR_ENTER object=20480").size(), 60u);
  EXPECT_EQ(r.rec("MONITOR_ENTERED object=20480").size(), 60u);
  EXPECT_EQ(r.rec("MONITOR_ENTER object=24576").size(), 2u);
  EXPECT_EQ(r.rec("MONITOR_ENTERED object=24576").size(), 0u);
  EXPECT_EQ(r.rec("MONITOR_WAIT "), Strings{"MONITOR_WAIT object=28672 time=0"});

  // The dump at exit, built from the agent's own table: the shared monitor is free again and
  // missing; the two left behind are there as the program left them.
  Strings dumps = r.rec("MONITOR_DUMP ");
  ASSERT_EQ(dumps.size(), 1u);
  int exitLine = r.index("PROGRAMEXITED");
  // Then only the main thread's end.
  EXPECT_EQ(exitLine, static_cast<int>(r.record.size()) - 2);
  EXPECT_TRUE(startsWith(r.record.back(), "THREAD_DEAD name=main "));
  EXPECT_EQ(r.index("MONITOR_DUMP "), exitLine - 1);
  std::vector<Monitor> monitors;
  ASSERT_TRUE(decodeDump(dumps[0].substr(13), &monitors)) << dumps[0];
  auto ids = fields(r.with(r.out, "VM threads ")[0]);
  auto threadId = [&](const char* k) { return static_cast<uint32_t>(std::stoul(ids[k])); };
  ASSERT_EQ(monitors.size(), 2u);
  std::map<uint32_t, Monitor> byId;
  for (const auto& m : monitors) byId[m.id] = m;
  ASSERT_EQ(byId.count(0x6000), 1u);
  EXPECT_EQ(byId[0x6000].owner, threadId("main"));
  EXPECT_EQ(byId[0x6000].entries, 2u);
  EXPECT_EQ(byId[0x6000].contended, (std::vector<uint32_t>{threadId("w0"), threadId("w1")}));
  EXPECT_TRUE(byId[0x6000].waiting.empty());
  ASSERT_EQ(byId.count(0x7000), 1u);
  EXPECT_EQ(byId[0x7000].owner, 0u);
  EXPECT_EQ(byId[0x7000].waiting, std::vector<uint32_t>{threadId("w2")});
  EXPECT_EQ(byId.count(0x5000), 0u);
}

TEST(Vm11Run, TheProfilerFunctionWrapsNativesAndAnUnknownOptionValueStopsTheVm) {
  VmRun p = runVm({"-qv_function=profile", "-qv_track_natives=true"});
  ASSERT_EQ(p.status, 0) << p.describe();
  ASSERT_FALSE(p.record.empty());
  EXPECT_EQ(fields(p.record[0])["function"], "1");
  EXPECT_EQ(fields(p.record[0])["bits"], "0x1f");
  EXPECT_EQ(p.with(p.out, "VM natives="), Strings{"VM natives=9 profile=1 wrap=1"});
  // The profiler function takes no class bytes for lines but still takes the classes.
  EXPECT_EQ(p.rec("CLASSLOAD name=app/Main ").size(), 1u);

  VmRun bad = runVm({"-qv_function=coverage", "-qv_track_natives=maybe"});
  EXPECT_EQ(bad.status, 1);
  bool said = false;
  for (const auto& l : bad.err) said |= l == "Invalid Qelvar value for argument -qv_track_natives=maybe";
  EXPECT_TRUE(said) << bad.describe();
}

}  // namespace

// With the real client library the same run ends in a coverage snapshot of the stand-in's
// classes: calls and line hits of what ran, and the lines that never ran.
TEST(Vm11Run, TheRealClientWritesACoverageSnapshotOfTheRun) {
  std::string dir;
  VmRun r = runVm({"-qv_function=coverage"}, QV_BIN_DIR, &dir);
  EXPECT_EQ(r.status, 0) << r.describe();
  std::string listing = dir + "/listing";
  std::string view = std::string(QV_BIN_DIR) + "/qv_view '" + dir + "/snapshot_1.qvc' > '" + listing + "'";
  EXPECT_EQ(system(view.c_str()), 0) << r.describe();
  Strings lines = splitLines(readFile(listing));
  auto has = [&lines](const std::string& l) {
    for (const auto& x : lines)
      if (x == l) return true;
    return false;
  };
  EXPECT_TRUE(has("  class 11 app/Main (Main.java), 4 methods")) << readFile(listing);
  EXPECT_TRUE(has("  app/Main.work(I)I calls 60")) << readFile(listing);
  EXPECT_TRUE(has("    line 12: 60 hits")) << readFile(listing);
  EXPECT_TRUE(has("  app/Main.main([Ljava/lang/String;)V calls 1")) << readFile(listing);
  EXPECT_TRUE(has("  app/Swapped.run()V calls 0")) << readFile(listing);
  EXPECT_TRUE(has("    never ran: 20")) << readFile(listing);
  std::string cleanup = "rm -rf '" + dir + "'";
  EXPECT_EQ(system(cleanup.c_str()), 0);
}
