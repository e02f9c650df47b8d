// qvlauncher starting real VMs: a javac-compiled Hello in the current folder, with a stand-in
// agent library that records what the launcher handed over.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "harness.h"

using namespace qvtest;

namespace {

const std::string kInstall = QV_LAUNCHER_TEST_INSTALL;  // a qvlauncher copy beside the stand-in
const std::string kClasses = QV_LAUNCHER_TEST_CLASSES;  // Hello.class, Exit3.class

struct Agent {
  bool loaded = false;
  std::string options;
  Strings qv;  // QELVAR_ARGS_<n> by n; empty entries where n is missing
};

Agent readAgent(const std::string& file) {
  Agent a;
  if (!exists(file)) return a;
  a.loaded = true;
  std::string text = readFile(file);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    if (line.compare(0, 8, "options=") == 0) {
      a.options = line.substr(8);
    } else if (line.compare(0, 12, "QELVAR_ARGS_") == 0) {
      size_t eq = line.find('=');
      size_t n = std::stoul(line.substr(12, eq - 12));
      if (a.qv.size() <= n) a.qv.resize(n + 1);
      a.qv[n] = line.substr(eq + 1);
    }
  }
  return a;
}

// Whether the library offers the VM an entry (JVM_OnLoad or Agent_OnLoad). It stays loaded, so
// that what its initialisers made stays reachable.
bool hasVmEntry(const std::string& library) {
  void* handle = dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return false;
  return dlsym(handle, "Agent_OnLoad") != nullptr || dlsym(handle, "JVM_OnLoad") != nullptr;
}

class LauncherJvm : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam().empty()) GTEST_SKIP() << "no second JDK here";
    t_ = tempDir("launcher-jvm");
    agent_file_ = t_ + "/agent.txt";
  }
  void TearDown() override {
    if (!t_.empty()) removeTree(t_);
  }
  Strings env(Strings extra = {}) const {
    Strings e{"PATH=/usr/bin:/bin", "JAVA_HOME=" + GetParam(), "QV_STAND_AGENT_OUT=" + agent_file_};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  Result launch(const std::string& launcher, Strings args, Strings extra_env = {}) {
    args.insert(args.begin(), launcher);
    return run(args, env(extra_env), kClasses, "", t_);
  }
  std::string t_, agent_file_;
};

TEST_P(LauncherJvm, HelloWithTheAgentBesideTheLauncher) {
  Result r = launch(kInstall + "/qvlauncher",
                    {"-qv_function=coverage", "Hello", "-qv_quiet=true", "a", "b c", ""},
                    {"QELVAR_ARGS_3=-qv_stale", "QELVAR_ARGS_9=-qv_staler"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Hello from " + kClasses + "\n[a]\n[b c]\n[]\n");
  Agent a = readAgent(agent_file_);
  ASSERT_TRUE(a.loaded);
  EXPECT_EQ(a.options, "");
  // Numbered from 0 without gaps, the launcher's addition last, nothing inherited.
  EXPECT_EQ(a.qv, (Strings{"-qv_function=coverage", "-qv_quiet=true", "-qv_program_name=Hello"}));
}

TEST_P(LauncherJvm, BatchModeGivesTheProgramsStatus) {
  Result batch = launch(kInstall + "/qvlauncher", {"-qv_batch", "-qv_function=coverage", "Exit3"});
  EXPECT_EQ(batch.status, 3);
  EXPECT_EQ(batch.out, "exiting with 3\n");
  EXPECT_TRUE(readAgent(agent_file_).loaded);
  Result plain = launch(kInstall + "/qvlauncher", {"-qv_function=coverage", "Exit3"});
  EXPECT_EQ(plain.status, 0);
}

// Arguments reach the VM whole: a property with a blank, a class path folder with a blank.
TEST_P(LauncherJvm, ArgumentsWithBlanksReachTheVmWhole) {
  const std::string spaced = t_ + "/my classes";
  ASSERT_EQ(symlink(kClasses.c_str(), spaced.c_str()), 0);
  Result r = launch(kInstall + "/qvlauncher", {"-qv_batch", "-Dmsg=hello world", "-cp", spaced, "Props"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "msg=[hello world]\ncp=[" + spaced + ":" + kInstall + "/qvagent.jar]\n") << r.err;
}

TEST_P(LauncherJvm, WithoutAFunctionTheVmRunsPlain) {
  Result r = launch(kInstall + "/qvlauncher", {"Hello"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Hello from " + kClasses + "\n");
  EXPECT_FALSE(readAgent(agent_file_).loaded);
}

// The shipped launcher finds the agent along LD_LIBRARY_PATH (build/bin first, where the real
// agent will live; the stand-in's folder after it while there is none).
TEST_P(LauncherJvm, ShippedLauncherRunsHello) {
  const std::string shipped = std::string(QV_BIN_DIR) + "/libqelvaragent.so";
  if (exists(shipped) && !hasVmEntry(shipped)) GTEST_SKIP() << "the agent in build/bin has no VM entry yet";
  Strings env{"LD_LIBRARY_PATH=" + kInstall};
  const std::string asan = QV_LAUNCHER_ASAN_RUNTIME;
  if (!asan.empty()) {
    // The VM handles SIGSEGV itself and keeps memory that ASan would call leaked.
    env.push_back("LD_PRELOAD=" + asan);
    env.push_back("ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
                  "allow_user_segv_handler=1:use_sigaltstack=0:detect_leaks=0:detect_stack_use_after_return=0");
  }
  Result r = launch(std::string(QV_BIN_DIR) + "/qvlauncher", {"-qv_function=coverage", "Hello"}, env);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Hello from " + kClasses + "\n"), std::string::npos) << r.out;
  if (!exists(std::string(QV_BIN_DIR) + "/libqelvaragent.so")) {
    Agent a = readAgent(agent_file_);
    ASSERT_TRUE(a.loaded);
    EXPECT_EQ(a.qv, (Strings{"-qv_function=coverage", "-qv_program_name=Hello"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Jdks, LauncherJvm, ::testing::Values(std::string(QV_JAVA_HOME), std::string(QV_JAVA25_HOME)),
                         [](const auto& info) { return info.index == 0 ? std::string("jdk17") : std::string("jdk25"); });

}  // namespace
