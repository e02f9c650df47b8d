#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "qvutil.h"
#include "scoped_env.h"

namespace fs = std::filesystem;

namespace {

std::string take(char* p) {
  std::string s = p ? p : "<null>";
  free(p);
  return s;
}

std::string str(const char* p) { return p ? p : "<null>"; }

class TempDir : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/qv_process_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    char* cwd = getcwd(nullptr, 0);
    old_cwd_ = cwd;
    free(cwd);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
    fs::remove_all(dir_);
  }
  std::string make(const std::string& rel, int mode = 0644) {
    fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\nexit 0\n";
    chmod(p.c_str(), mode);
    return p.string();
  }
  std::string dir_, old_cwd_;
};

}  // namespace

TEST(Strings, CopiesAndSearches) {
  EXPECT_EQ(take(UT_strAlloc("text", __FILE__, __LINE__)), "text");
  EXPECT_EQ(UT_strAlloc(nullptr, __FILE__, __LINE__), nullptr);

  const char* text = "abcabc";
  EXPECT_EQ(UT_strrstr(text, "bc"), text + 4);
  EXPECT_EQ(UT_strrstr(text, "abc"), text + 3);
  EXPECT_EQ(UT_strrstr(text, "abcabc"), text);
  EXPECT_EQ(UT_strrstr(text, "x"), nullptr);
  EXPECT_EQ(UT_strrstr(text, "abcabcd"), nullptr);
  EXPECT_EQ(UT_strrstr(text, ""), text + 6);
  EXPECT_EQ(UT_strrstr(text, nullptr), text + 6);
  EXPECT_EQ(UT_strrstr(nullptr, "a"), nullptr);

  EXPECT_EQ(UT_EndsWith("Main.html", ".html"), 1);
  EXPECT_EQ(UT_EndsWith("Main.html", "Main.html"), 1);
  EXPECT_EQ(UT_EndsWith("html", ".html"), 0);
  EXPECT_EQ(UT_EndsWith("Main.htm", ".html"), 0);
  EXPECT_EQ(UT_EndsWith("", ""), 0);
  EXPECT_EQ(UT_EndsWith("x", ""), 0);
  EXPECT_EQ(UT_EndsWith(nullptr, "x"), 0);
}

TEST(Strings, MemoryIsZeroed) {
  unsigned char* p = static_cast<unsigned char*>(UT_malloc(64));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0);
  p = static_cast<unsigned char*>(UT_realloc(p, 4096));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 0);
  UT_free(p);
  UT_free(nullptr);
}

TEST_F(TempDir, FileKinds) {
  std::string file = make("plain");
  std::string exe = make("prog", 0755);
  EXPECT_EQ(UT_IsFile(file.c_str()), 0x8000);
  EXPECT_EQ(UT_IsFile(dir_.c_str()), 0);
  EXPECT_EQ(UT_IsDirectory(dir_.c_str()), 0x4000);
  EXPECT_EQ(UT_IsDirectory(file.c_str()), 0);
  EXPECT_EQ(UT_IsExecutable(exe.c_str()), 0x40);
  EXPECT_EQ(UT_IsExecutable(file.c_str()), 0);
  for (auto fn : {UT_IsFile, UT_IsDirectory, UT_IsExecutable}) {
    EXPECT_EQ(fn(""), 0);
    EXPECT_EQ(fn(nullptr), 0);
    EXPECT_EQ(fn((dir_ + "/missing").c_str()), 0);
  }
  // A block device or socket is neither a file nor a directory, whatever its mode bits share.
  if (access("/dev/loop0", F_OK) == 0) {
    EXPECT_EQ(UT_IsFile("/dev/loop0"), 0);
    EXPECT_EQ(UT_IsDirectory("/dev/loop0"), 0);
  }
  EXPECT_EQ(UT_IsFile("/dev/null"), 0);
}

TEST_F(TempDir, FindFileAlongVariable) {
  make("a/lib.txt");
  make("b/lib.txt");
  make("b/only-b.txt");
  fs::create_directories(fs::path(dir_) / "a/dir.txt");
  std::string list = dir_ + "/missing::" + dir_ + "/a/:" + dir_ + "/b";
  ScopedEnv env("QV_TEST_DIRS", list.c_str());
  EXPECT_EQ(str(UT_FindFile("QV_TEST_DIRS", "lib.txt")), dir_ + "/a/lib.txt");
  EXPECT_EQ(str(UT_FindFile("QV_TEST_DIRS", "only-b.txt")), dir_ + "/b/only-b.txt");
  EXPECT_EQ(str(UT_FindFile("QV_TEST_DIRS", "dir.txt")), "<null>");  // directories do not count
  EXPECT_EQ(str(UT_FindFile("QV_TEST_DIRS", "none.txt")), "<null>");

  // Relative entries, and the working directory as the last resort.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  make("here.txt");
  ScopedEnv rel("QV_TEST_DIRS", "b");
  EXPECT_EQ(str(UT_FindFile("QV_TEST_DIRS", "only-b.txt")), "b/only-b.txt");
  EXPECT_EQ(str(UT_FindFile("QV_TEST_DIRS", "here.txt")), "here.txt");
  EXPECT_EQ(str(UT_FindExePath("QV_TEST_DIRS", "here.txt")), dir_);
  EXPECT_EQ(str(UT_FindExePath("QV_TEST_DIRS", "only-b.txt")), "b");
}

TEST_F(TempDir, FindFileWithUnsetVariableIgnoresWorkingDirectory) {
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  make("here.txt");
  ScopedEnv env("QV_TEST_DIRS", nullptr);
  EXPECT_EQ(UT_FindFile("QV_TEST_DIRS", "here.txt"), nullptr);
  EXPECT_EQ(UT_FindExePath("QV_TEST_DIRS", "here.txt"), nullptr);
  EXPECT_EQ(UT_FindFile(nullptr, "here.txt"), nullptr);
}

TEST_F(TempDir, FindExePathGivesTheDirectory) {
  make("bin/tool", 0755);
  std::string list = dir_ + "/bin";
  ScopedEnv env("QV_TEST_DIRS", list.c_str());
  EXPECT_EQ(str(UT_FindExePath("QV_TEST_DIRS", "tool")), dir_ + "/bin");
}

TEST_F(TempDir, FindExeHome) {
  make("inst/bin/qvlauncher", 0755);
  make("inst/bin/plain", 0644);
  make("pathdir/onpath", 0755);
  make("base/local", 0755);
  std::string path = "/nonexistent:" + dir_ + "/pathdir";
  ScopedEnv env("PATH", path.c_str());

  // Absolute, relative to the base, bare along PATH, bare in the base.
  EXPECT_EQ(take(UT_FindExeHome((dir_ + "/inst/bin/qvlauncher").c_str(), "/nowhere")), dir_ + "/inst/bin");
  EXPECT_EQ(take(UT_FindExeHome("inst/bin/qvlauncher", dir_.c_str())), dir_ + "/inst/bin");
  EXPECT_EQ(take(UT_FindExeHome("onpath", dir_.c_str())), dir_ + "/pathdir");
  EXPECT_EQ(take(UT_FindExeHome("local", (dir_ + "/base").c_str())), dir_ + "/base");
  EXPECT_EQ(take(UT_FindExeHome("inst/bin/plain", dir_.c_str())), "<null>");
  EXPECT_EQ(take(UT_FindExeHome("missing", dir_.c_str())), "<null>");
  EXPECT_EQ(take(UT_FindExeHome("", dir_.c_str())), "<null>");

  // A relative base and a null base start at the working directory; so do relative PATH entries.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  EXPECT_EQ(take(UT_FindExeHome("bin/qvlauncher", "inst")), dir_ + "/inst/bin");
  EXPECT_EQ(take(UT_FindExeHome("inst/bin/qvlauncher", nullptr)), dir_ + "/inst/bin");
  ScopedEnv relpath("PATH", "pathdir");
  EXPECT_EQ(take(UT_FindExeHome("onpath", nullptr)), dir_ + "/pathdir");
}

TEST_F(TempDir, Java2PathPrefersUserHomeThenJavaHomeThenPath) {
  make("user/bin/java", 0755);
  make("jhome/bin/java", 0755);
  make("broken/bin/java", 0644);
  make("pathdir/java", 0755);
  make("java", 0755);  // in the working directory: never taken
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  std::string user = dir_ + "/none:" + dir_ + "/broken:" + dir_ + "/user";
  std::string jhome = dir_ + "/jhome";
  std::string path = dir_ + "/pathdir";
  {
    ScopedEnv a("QELVAR_USER_JAVA_HOME", user.c_str()), b("JAVA_HOME", jhome.c_str()),
        c("PATH", path.c_str());
    EXPECT_EQ(take(UT_GetJava2Path()), dir_ + "/user/bin/java");
  }
  {
    ScopedEnv a("QELVAR_USER_JAVA_HOME", (dir_ + "/broken").c_str()), b("JAVA_HOME", jhome.c_str()),
        c("PATH", path.c_str());
    EXPECT_EQ(take(UT_GetJava2Path()), dir_ + "/jhome/bin/java");
  }
  {
    ScopedEnv a("QELVAR_USER_JAVA_HOME", nullptr), b("JAVA_HOME", (dir_ + "/").c_str()),
        c("PATH", path.c_str());
    EXPECT_EQ(take(UT_GetJava2Path()), dir_ + "/pathdir/java");
  }
  {
    ScopedEnv a("QELVAR_USER_JAVA_HOME", nullptr), b("JAVA_HOME", nullptr), c("PATH", "/nonexistent::");
    EXPECT_EQ(take(UT_GetJava2Path()), "<null>");
  }
}

namespace {

int exit_handler_fd = -1;
void exit_handler() {
  if (exit_handler_fd >= 0) (void)!write(exit_handler_fd, "x", 1);
}

int spawn(std::initializer_list<const char*> args, int* status) {
  std::vector<char*> argv;
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  return UT_Spawn(argv.data(), status);
}

}  // namespace

TEST(Spawn, ExitStatusesAndSignals) {
  struct Case {
    std::initializer_list<const char*> argv;
    int status;
  } cases[] = {
      {{"/bin/true"}, 0},
      {{"false"}, 1},  // along PATH
      {{"/bin/sh", "-c", "exit 7"}, 7},
      {{"/bin/sh", "-c", "exit 255"}, 255},
      {{"/bin/sh", "-c", "kill -KILL $$"}, 128 + SIGKILL},
      {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
      {{"/nonexistent/program"}, 255},
      {{"no-such-program-qv"}, 255},
  };
  for (const Case& c : cases) {
    int status = -1;
    EXPECT_NE(spawn(c.argv, &status), 0) << *c.argv.begin();
    EXPECT_EQ(status, c.status) << *c.argv.begin();
  }
  EXPECT_NE(spawn({"/bin/true"}, nullptr), 0);
}

TEST(Spawn, NothingToStart) {
  int status = -1;
  EXPECT_EQ(UT_Spawn(nullptr, &status), 0);
  EXPECT_EQ(status, 255);
  char* empty[] = {nullptr};
  status = -1;
  EXPECT_EQ(UT_Spawn(empty, &status), 0);
  EXPECT_EQ(status, 255);
}

TEST(Spawn, FailedExecRunsNoExitHandlers) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  exit_handler_fd = fds[1];
  atexit(exit_handler);
  int status = -1;
  EXPECT_NE(spawn({"/nonexistent/program"}, &status), 0);
  EXPECT_EQ(status, 255);
  exit_handler_fd = -1;
  close(fds[1]);
  char c;
  EXPECT_EQ(read(fds[0], &c, 1), 0) << "the child ran the parent's exit handlers";
  close(fds[0]);
}

namespace {
void on_alarm(int) {}
}  // namespace

TEST(Spawn, WaitSurvivesInterruptingSignals) {
  struct sigaction sa = {}, old = {};
  sa.sa_handler = on_alarm;  // no SA_RESTART: waitpid sees EINTR
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  itimerval every = {{0, 20000}, {0, 20000}}, off = {};
  setitimer(ITIMER_REAL, &every, nullptr);
  int status = -1;
  int started = spawn({"/bin/sh", "-c", "sleep 0.3; exit 3"}, &status);
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_NE(started, 0);
  EXPECT_EQ(status, 3);
}
