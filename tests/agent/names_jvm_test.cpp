// Readable class names of the classes a real JVM loads: every class signature of a small program's
// run (arrays, nested, hidden and non-ASCII classes) goes through the agent's name functions.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ag_internal.h"

using agent::uniqueClassName;

extern char** environ;
namespace fs = std::filesystem;

namespace {

// The class signatures a run of AgentNames loads, as JVMTI gives them.
std::vector<std::string> loadedSignatures(const std::string& javaHome) {
  std::string out = fs::temp_directory_path() / ("qv_agent_names_" + std::to_string(getpid()));
  std::string java = javaHome + "/bin/java";
  std::string agent = std::string("-agentpath:") + QV_NAMES_AGENT + "=" + out;
  std::vector<std::string> args = {java, "-Xshare:auto", agent, "-cp", QV_NAMES_JAR, "AgentNames"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {"LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, java.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {};
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << java << " failed";
  std::vector<std::string> lines;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  fs::remove(out);
  return lines;
}

// A lambda's hidden class as Class.getName() shows it: AgentNames$$Lambda[$n]/0x<hex>.
bool isLambdaName(const std::string& n) {
  const std::string prefix = "AgentNames$$Lambda";
  if (n.rfind(prefix, 0) != 0) return false;
  size_t i = prefix.size();
  if (i < n.size() && n[i] == '$') {
    size_t digits = i + 1;
    while (digits < n.size() && isdigit(static_cast<unsigned char>(n[digits]))) digits++;
    if (digits == i + 1) return false;
    i = digits;
  }
  if (n.compare(i, 3, "/0x") != 0 || i + 3 == n.size()) return false;
  for (i += 3; i < n.size(); i++)
    if (!isxdigit(static_cast<unsigned char>(n[i]))) return false;
  return true;
}

// The VM name the agent is handed for a class signature: arrays as they are, classes without
// their 'L' and ';'.
std::string vmName(const std::string& signature) {
  if (signature.size() > 2 && signature.front() == 'L' && signature.back() == ';')
    return signature.substr(1, signature.size() - 2);
  return signature;
}

void checkRun(const std::string& javaHome) {
  std::vector<std::string> signatures = loadedSignatures(javaHome);
  ASSERT_GT(signatures.size(), 100u) << "no classes listed by " << javaHome;
  std::set<std::string> readable;
  for (const std::string& sig : signatures) {
    if (sig.size() == 1) continue;  // primitive types
    std::string vm = vmName(sig);
    const char* name = AG_QelvarClassName(vm.c_str());
    ASSERT_NE(name, nullptr) << vm;
    EXPECT_EQ(name, hashString(name));
    if (vm[0] != '[') {
      std::string expected = vm;
      for (char& c : expected)
        if (c == '.') c = '/';
      EXPECT_EQ(std::string(name), expected);
    }
    readable.insert(name);
  }
  for (const char* expected : {"double[ ][ ]", "java/lang/String[ ]", "java/lang/String[ ][ ]", "int[ ]",
                               "boolean[ ]", "AgentNames$Nested", "\xc3\x9c" "n\xc3\xaf" "c\xc3\xb6" "d\xc3\xa9",
                               "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e[ ]", "java/lang/Object[ ]"})
    EXPECT_EQ(readable.count(expected), 1u) << expected;
  int lambdas = 0;
  for (const std::string& n : readable)
    if (isLambdaName(n)) lambdas++;
  EXPECT_GE(lambdas, 1);
  // Loaded again, every class of the run gets the next number of its name.
  for (const std::string& sig : signatures) {
    if (sig.rfind("LAgentNames", 0) != 0) continue;
    std::string vm = vmName(sig);
    std::string base = AG_QelvarClassName(vm.c_str());
    std::string first = uniqueClassName(vm.c_str());
    std::string second = uniqueClassName(vm.c_str());
    int n = 1;
    if (first != base) {
      ASSERT_EQ(first.rfind(base + " (", 0), 0u) << first;
      n = std::stoi(first.substr(base.size() + 2));
    }
    EXPECT_EQ(second, base + " (" + std::to_string(n + 1) + ")");
  }
}

}  // namespace

TEST(ClassNamesFromAJvm, Jdk17) { checkRun(QV_JAVA_HOME); }

TEST(ClassNamesFromAJvm, Jdk25) {
  if (std::string(QV_JAVA25_HOME).empty()) GTEST_SKIP() << "no second JDK";
  checkRun(QV_JAVA25_HOME);
}
