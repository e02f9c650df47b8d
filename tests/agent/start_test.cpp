// Agent start-up end to end: the driver program calls AG_Initialize in a process of its own, with
// the start string, QELVAR_ARGS_<n> variables and option files of each case, and loads the test
// client libraries, which print what they are handed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

const std::string kDriver = std::string(QV_BINARY_DIR) + "/tests/agent_start_driver";
const std::string kClients = std::string(QV_BINARY_DIR) + "/tests/agent_clients";
const std::string kNoEntry = std::string(QV_BINARY_DIR) + "/tests/agent_clients_noentry";

struct Outcome {
  int status = -1;
  std::string out, err;
  bool has(const std::string& s) const { return out.find(s) != std::string::npos; }
  bool hasErr(const std::string& s) const { return err.find(s) != std::string::npos; }
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Start : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/qv_agent_start_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the driver with the start string (none when null), the VM kind and extra variables.
  Outcome run(const char* options, const std::vector<std::pair<std::string, std::string>>& vars = {},
          const std::string& vm = "3", const std::string& libs = kClients, const std::string& cwd = "") {
    std::vector<std::string> args = {kDriver, "--vm=" + vm};
    if (options) args.push_back(std::string("--options=") + options);
    return spawn(args, vars, libs, cwd);
  }

  // Runs a program with a clean hand-over environment, the library path and extra variables, in
  // cwd when given.
  Outcome spawn(std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& vars,
                const std::string& libs = kClients, const std::string& cwd = "") {
    std::vector<std::string> env;
    for (char** e = environ; *e; e++)
      if (strncmp(*e, "QELVAR_ARGS_", 12) != 0 && strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0) env.push_back(*e);
    env.push_back("LD_LIBRARY_PATH=" + libs);
    for (auto& [k, v] : vars) env.push_back(k + "=" + v);

    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string outFile = dir_ + "/out", errFile = dir_ + "/err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid;
    Outcome r;
    int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << args[0];
      return r;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(outFile);
    r.err = slurp(errFile);
    return r;
  }

  std::string file(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  std::string dir_;
};

#define EXPECT_OUT(r, text) EXPECT_TRUE((r).has(text)) << "missing [" << (text) << "] in:\n" << (r).out << (r).err
#define EXPECT_NO_OUT(r, text) EXPECT_FALSE((r).has(text)) << "unexpected [" << (text) << "] in:\n" << (r).out
#define EXPECT_ERR(r, text) EXPECT_TRUE((r).hasErr(text)) << "missing [" << (text) << "] in:\n" << (r).err

}  // namespace

// Start strings and the bit set, function and client library they end with.
TEST_F(Start, FunctionsAndBits) {
  struct Case {
    const char* options;
    const char* vm;
    const char* bits;
    int function;
    const char* client;  // the library that must have been initialised
  } cases[] = {
      {"-qv_function=coverage", "3", "0x0e2", 2, "coverage"},
      {"-qv_function=profile,coverage", "3", "0x0e2", 2, "coverage"},
      {"-qv_function=coverage,profile", "3", "0x03a", 1, "profiler"},
      {"-qv_function=profile", "3", "0x03a", 1, "profiler"},
      {"-qv_function=performance", "3", "0x02a", 1, "profiler"},
      {"-qv_function=heapdump", "3", "0x032", 1, "profiler"},
      {"-qv_function=Coverage", "2", "0x0c3", 2, "coverage"},  // Java 1.1: no defaults, 0x004 cleared
      {"-qv_function=profile", "2", "0x01f", 1, "profiler"},
      {"-qv_function=none", "3", "0x000", 0, nullptr},
      {"-qv_use_kbix=true", "3", "0x003", 0, nullptr},
      {"-qv_use_kbix=false", "3", "0x022", 0, nullptr},
      {"-qv_use_jvmpi=false", "3", "0x003", 0, nullptr},
      {"-qv_usekbix", "3", "0x003", 0, nullptr},
      {"-qv_use_kbix=true,-qv_usejvmpi", "3", "0x022", 0, nullptr},
      {"-qv_track_natives=false", "2", "0x003", 0, nullptr},
      {"-qv_track_natives=nonsense", "3", "0x022", 0, nullptr},  // accepted and ignored on Java 2
      {"-qv_wrap_native=false", "2", "0x003", 0, nullptr},
      {"-qv_nowrapnative", "2", "0x003", 0, nullptr},
      {"", "none", "0x007", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.options) + " on VM " + c.vm);
    Outcome r = run(c.options, {}, c.vm);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_OUT(r, std::string("bits=") + c.bits + "\n");
    EXPECT_OUT(r, "function=" + std::to_string(c.function) + "\n");
    if (c.client) {
      EXPECT_OUT(r, std::string("client ") + c.client + ": initialize");
      EXPECT_OUT(r, std::string("client ") + c.client + ": event 20 name=from-driver");
    } else {
      EXPECT_NO_OUT(r, "initialize");
    }
  }
}

// The vendor's forced profiler-interface methods win over later method options.
TEST_F(Start, VendorOrder) {
  struct Case {
    const char* options;
    const char* bits;
  } cases[] = {
      {"-qv_vm_vendor=ibm,-qv_use_jvmpi=false", "0x022"},
      {"-qv_use_jvmpi=false,-qv_vm_vendor=ibm", "0x022"},
      {"-qv_vm_vendor=ibm,-qv_usekbix", "0x022"},
      {"-qv_vm_vendor=acme,-qv_use_kbix=true", "0x022"},
      {"-qv_vm_vendor,-qv_usekbix", "0x022"},
      {"-qv_vm_vendor=sun,-qv_use_jvmpi=false", "0x003"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Outcome r = run(c.options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_OUT(r, std::string("bits=") + c.bits + "\n");
  }
}

// Splitting the start string: the separators go, options without a value keep their meaning, and
// "-qv_" inside a value does not start an option.
TEST_F(Start, StartStringSplitsWhereOptionsBegin) {
  Outcome r = run("-qv_quiet=true,-qv_function=coverage,-qv_output_file=a-qv_b,-qv_usekbix,-qv_x=1 -qv_y=2");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_OUT(r, "client coverage: option [-qv_quiet=true]\n");
  EXPECT_OUT(r, "bits=0x0c3\n");  // -qv_usekbix applied
  EXPECT_OUT(r, "output_file=a-qv_b\n");
  EXPECT_OUT(r, "client coverage: option [-qv_x=1]\n");
  EXPECT_OUT(r, "client coverage: option [-qv_y=2]\n");
  EXPECT_NO_OUT(r, "option [-qv_function");
  EXPECT_NO_OUT(r, "option [-qv_b");

  Outcome spaced = run("-qv_function=coverage -qv_quiet=true");
  EXPECT_EQ(spaced.status, 0) << spaced.err;
  EXPECT_OUT(spaced, "function=2\n");
  EXPECT_OUT(spaced, "client coverage: option [-qv_quiet=true]\n");
}

TEST_F(Start, EnvironmentVariablesUpToTheFirstMissingOne) {
  for (const char* options : {static_cast<const char*>(nullptr), ""}) {
    Outcome r = run(options, {{"QELVAR_ARGS_0", "-qv_function=coverage"},
                          {"QELVAR_ARGS_2", "-qv_output_file=never"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_OUT(r, "function=2\n");
    EXPECT_OUT(r, "output_file=<null>\n");
  }
  // A start string wins over the variables.
  Outcome r = run("-qv_socket=7", {{"QELVAR_ARGS_0", "-qv_function=coverage"}});
  EXPECT_OUT(r, "function=0\n");
  EXPECT_OUT(r, "socket=7\n");
}

TEST_F(Start, SettingsReachTheGetters) {
  std::string work = dir_ + "/work";
  fs::create_directory(work);
  Outcome r = run(nullptr, {{"QELVAR_ARGS_0", "-qv_snapshot_dir=/snaps"},
                        {"QELVAR_ARGS_1", "-QV_OUTPUTFILE=base"},
                        {"QELVAR_ARGS_2", "-qv_programname=Main"},
                        {"QELVAR_ARGS_3", "-qv_socket=host:5"},
                        {"QELVAR_ARGS_4", "-qv_working_dir=" + work},
                        {"QELVAR_ARGS_5", "-qv_vm_process_affinity=3"},
                        {"QELVAR_ARGS_6", "-qv_function=profile"},
                        {"QELVAR_ARGS_7", "-qv_filter=java.*.*():E"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_OUT(r, "snapshot_dir=/snaps\n");
  EXPECT_OUT(r, "output_file=base\n");
  EXPECT_OUT(r, "program_name=Main\n");
  EXPECT_OUT(r, "socket=host:5\n");
  EXPECT_OUT(r, "cwd=" + fs::canonical(work).string() + "\n");
  // Only the option the agent does not know reaches the client.
  EXPECT_OUT(r, "client profiler: option [-qv_filter=java.*.*():E]\n");
  EXPECT_EQ(r.out.find("option ["), r.out.rfind("option ["));

  Outcome none = run("-qv_program_name,-qv_function=profile");
  EXPECT_OUT(none, "program_name=<null>\n");
  EXPECT_NO_OUT(none, "option [");
}

TEST_F(Start, OptionFileLinesJoinTheList) {
  std::string input = file("opts", "  -qv_output_file=fromfile  \n// -qv_socket=comment\n   \n\t-qv_custom=1\t\n");
  Outcome r = run(nullptr, {{"QELVAR_ARGS_0", "-qv_function=coverage"}, {"QELVAR_ARGS_1", "-qv_input=" + input}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_OUT(r, "output_file=fromfile\n");
  EXPECT_OUT(r, "socket=<null>\n");
  EXPECT_OUT(r, "client coverage: option [-qv_input=" + input + "]\n");
  EXPECT_OUT(r, "client coverage: option [-qv_custom=1]\n");

  Outcome missing = run("-qv_input=/nonexistent/opts,-qv_function=coverage");
  EXPECT_EQ(missing.status, 0);
  EXPECT_ERR(missing, "Error opening -qv_input: /nonexistent/opts: No such file or directory\n");
  EXPECT_OUT(missing, "function=2\n");

  // A file without line ends and a folder: refused with their reason, start-up goes on.
  Outcome device = run("-qv_function=coverage,-qv_input=/dev/zero");
  EXPECT_EQ(device.status, 0);
  EXPECT_ERR(device, "Error reading -qv_input: /dev/zero: a line is longer than 1 MB; the rest of the file is not read\n");
  EXPECT_OUT(device, "function=2\n");
  Outcome folder = run(("-qv_function=coverage,-qv_input=" + dir_).c_str());
  EXPECT_EQ(folder.status, 0);
  EXPECT_ERR(folder, "Error opening -qv_input: " + dir_ + ": Is a directory\n");
  EXPECT_OUT(folder, "function=2\n");
}

TEST_F(Start, AtMost99Options) {
  std::string options = "-qv_function=coverage";
  for (int i = 0; i < 120; i++) options += ",-qv_extra" + std::to_string(i) + "=1";
  options += ",-qv_output_file=late";
  Outcome r = run(options.c_str());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_OUT(r, "option [-qv_extra97=1]\n");
  EXPECT_NO_OUT(r, "option [-qv_extra98=");
  EXPECT_OUT(r, "output_file=<null>\n");  // beyond the table
}

TEST_F(Start, InvalidValuesExitWithTheirMessage) {
  std::string missingDir = "-qv_working_dir=" + dir_ + "/absent";
  const char* cases[] = {"-qv_function=bogus", "-qv_function", "-qv_function=profile,bogus",
                         "-qv_snapshot_dir", "-qv_output_file=a,b", "-qv_outputfile=",
                         "-qv_socket", "-qv_use_kbix=yes", "-qv_use_jvmpi", "-qv_working_dir",
                         missingDir.c_str()};
  for (const char* option : cases) {
    SCOPED_TRACE(option);
    Outcome r = run(option);
    EXPECT_EQ(r.status, 1);
    EXPECT_ERR(r, std::string("Invalid Qelvar value for argument ") + option + "\n");
    EXPECT_NO_OUT(r, "function=");
  }
  Outcome j11 = run("-qv_wrap_native=maybe", {}, "2");
  EXPECT_EQ(j11.status, 1);
  EXPECT_ERR(j11, "Invalid Qelvar value for argument -qv_wrap_native=maybe\n");
  Outcome j11b = run("-qv_track_natives=maybe", {}, "2");
  EXPECT_EQ(j11b.status, 1);

  for (const char* stream : {"-qv_stdout", "-qv_stderr"}) {
    Outcome r = run(stream);
    EXPECT_EQ(r.status, 1);
    EXPECT_OUT(r, std::string("No value specified for ") + stream + "\n");
  }
}

TEST_F(Start, NotApplicableOptionsAreReportedAndConsumed) {
  struct Case {
    const char* option;
    const char* vm;
    const char* message;
  } cases[] = {
      {"-qv_use_kbix=true", "2", "-qv_use_kbix option is not applicable to JDK 1.1\n"},
      {"-qv_usekbix", "2", "-qv_usekbix option is not applicable to JDK 1.1\n"},
      {"-qv_use_jvmpi=true", "2", "-qv_use_jvmpi option is not applicable to JDK 1.1\n"},
      {"-qv_usejvmpi", "2", "-qv_usejvmpi option is not applicable to JDK 1.1\n"},
      {"-qv_wrap_native=true", "3", "-qv_wrap_native option is not applicable to JDK 1.2\n"},
      {"-qv_nowrapnative", "3", "-qv_nowrapnative option is not applicable to JDK 1.2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    Outcome r = run((std::string(c.option) + ",-qv_function=coverage").c_str(), {}, c.vm);
    EXPECT_EQ(r.status, 0);
    EXPECT_ERR(r, c.message);
    EXPECT_NO_OUT(r, "option [");
  }
}

TEST_F(Start, StandardStreamsRedirected) {
  std::string out = dir_ + "/stdout.txt", err = dir_ + "/stderr.txt";
  Outcome r = run(("-qv_stdout=" + out + ",-qv_stderr=" + err + ",-qv_wrap_native=true").c_str());
  EXPECT_EQ(r.status, 0);
  std::string o = slurp(out), e = slurp(err);
  EXPECT_NE(o.find("driver: start\n"), std::string::npos) << o;  // buffered before, flushed into it
  EXPECT_NE(o.find("bits=0x022\n"), std::string::npos) << o;
  EXPECT_NE(e.find("-qv_wrap_native option is not applicable to JDK 1.2\n"), std::string::npos) << e;
  EXPECT_NE(e.find("driver: done\n"), std::string::npos) << e;
  EXPECT_EQ(r.out, "");

  Outcome bad = run("-qv_stdout=/nonexistent/dir/out");
  EXPECT_EQ(bad.status, 0);
  EXPECT_ERR(bad, "Could not open file /nonexistent/dir/out\n");
  EXPECT_OUT(bad, "bits=");
}

TEST_F(Start, MissingLibrariesAndEntriesAreReported) {
  Outcome threads = run("-qv_function=threads");
  EXPECT_EQ(threads.status, 0);
  EXPECT_ERR(threads, "qelvaragent::0 Could not find threads library\n");
  EXPECT_ERR(threads, "Could not find Qelvar_Initialize() in client library\n");
  EXPECT_OUT(threads, "bits=0x100\n");  // threads keeps only 0x300
  EXPECT_OUT(threads, "function=4\n");

  Outcome noEntry = run("-qv_function=profile", {}, "3", kNoEntry);
  EXPECT_EQ(noEntry.status, 0);
  EXPECT_ERR(noEntry, "Could not find Qelvar_Initialize() in client library\n");
  EXPECT_EQ(noEntry.err.find("Could not find profiler library"), std::string::npos) << noEntry.err;
  EXPECT_NO_OUT(noEntry, "initialize");

  // A client library that is there but no library at all: the loader's reason on the same line.
  std::string junk;
  for (int i = 0; i < 50; i++) junk += "not a shared library\n";
  file("libcoverage.so", junk);
  Outcome corrupt = run("-qv_function=coverage", {}, "3", dir_);
  EXPECT_EQ(corrupt.status, 0);
  const std::string line = "qelvaragent::0 Could not find coverage library: " + dir_ + "/libcoverage.so: ";
  size_t at = corrupt.err.find(line);
  ASSERT_NE(at, std::string::npos) << corrupt.err;
  std::string rest = corrupt.err.substr(at + line.size());
  EXPECT_NE(rest.substr(0, rest.find('\n')).find("ELF"), std::string::npos) << corrupt.err;
  EXPECT_ERR(corrupt, "Could not find Qelvar_Initialize() in client library\n");
}

// A relative -qv_working_dir in the option file: the launcher reads the file too and has changed
// there before the VM starts, so after a hand-over the agent does not descend once more. Without
// the launcher (a start string) the agent applies it itself.
TEST_F(Start, RelativeWorkingDirFromTheOptionFileIsAppliedOnce) {
  std::string sub = dir_ + "/sub";
  fs::create_directory(sub);
  std::string input = file("opts", "-qv_working_dir=sub\n-qv_output_file=fromfile\n");
  const std::string there = fs::canonical(sub).string();

  Outcome handedOver = run(nullptr, {{"QELVAR_ARGS_0", "-qv_input=" + input}}, "3", kClients, sub);
  EXPECT_EQ(handedOver.status, 0) << handedOver.err;
  EXPECT_OUT(handedOver, "cwd=" + there + "\n");
  EXPECT_OUT(handedOver, "output_file=fromfile\n");

  Outcome direct = run(("-qv_input=" + input).c_str(), {}, "3", kClients, dir_);
  EXPECT_EQ(direct.status, 0) << direct.err;
  EXPECT_OUT(direct, "cwd=" + there + "\n");

  // Absolute ones, and relative ones handed over on their own, are applied as given.
  std::string absolute = file("abs", "-qv_working_dir=" + sub + "\n");
  Outcome abs = run(nullptr, {{"QELVAR_ARGS_0", "-qv_input=" + absolute}}, "3", kClients, dir_);
  EXPECT_EQ(abs.status, 0) << abs.err;
  EXPECT_OUT(abs, "cwd=" + there + "\n");
  Outcome own = run(nullptr, {{"QELVAR_ARGS_0", "-qv_working_dir=sub"}}, "3", kClients, dir_);
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_OUT(own, "cwd=" + there + "\n");
  // A file line without a value is still refused.
  std::string empty = file("empty", "-qv_working_dir\n");
  Outcome bad = run(nullptr, {{"QELVAR_ARGS_0", "-qv_input=" + empty}}, "3", kClients, dir_);
  EXPECT_EQ(bad.status, 1);
  EXPECT_ERR(bad, "Invalid Qelvar value for argument -qv_working_dir\n");
}

// The same through the real launcher: a stand-in java answers the version query and runs the
// driver in the VM's place, which reads the hand-over as the agent inside the VM would.
TEST_F(Start, LauncherAndAgentAgreeOnTheWorkingDir) {
  std::string sub = dir_ + "/sub";
  fs::create_directory(sub);
  std::string input = file("opts", "-qv_working_dir=sub\n");
  std::string java = file("java",
                          "#!/bin/sh\n"
                          "for a; do if [ \"$a\" = -version ]; then\n"
                          "  echo 'openjdk version \"17.0.15\" 2025-04-15' >&2\n"
                          "  echo 'OpenJDK 64-Bit Server VM (build 17.0.15+6, mixed mode, sharing)' >&2\n"
                          "  exit 0\n"
                          "fi; done\n"
                          "exec " + kDriver + "\n");
  fs::permissions(java, fs::perms::owner_all);
  Outcome r = spawn({std::string(QV_BIN_DIR) + "/qvlauncher", "-qv_java_exe=" + java, "-qv_input=opts",
                     "-qv_output_file=base", "Hello"},
                    {}, kClients, dir_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_OUT(r, "cwd=" + fs::canonical(sub).string() + "\n");
  EXPECT_OUT(r, "output_file=base\n");
  EXPECT_OUT(r, "program_name=Hello\n");
}
