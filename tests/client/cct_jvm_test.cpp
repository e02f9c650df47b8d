// Real runs on the JDK: programs of known call structure under qvlauncher, their snapshot files
// read by qv_view and by the independent reader (qv_read.py).
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <sstream>
#include <string>
#include <vector>

namespace {

std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string l; std::getline(s, l);) out.push_back(l);
  return out;
}

struct Launch {
  std::string dir;
  std::string file;  // the snapshot the run left in its working folder
  int status = -1;
  std::string output;
};

// Runs the program under the launcher in a fresh working folder.
Launch launch(const std::string& options, const std::string& mainClass, const char* ext) {
  Launch r;
  char pattern[] = "/tmp/qv_cctjvm_XXXXXX";
  r.dir = mkdtemp(pattern);
  // A sanitizer build's libraries need their runtime loaded first into the VM.
  std::string asan = CCT_ASAN_RUNTIME;
  std::string env = asan.empty() ? "" :
      "env LD_PRELOAD=" + asan + " ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
      "allow_user_segv_handler=1:use_sigaltstack=0:detect_leaks=0:detect_stack_use_after_return=0 ";
  r.output = run("cd " + r.dir + " && " + env + "timeout 60 " QV_BIN_DIR "/qvlauncher -qv_batch -qv_java_home=" QV_JAVA_HOME
                 " " + options + " -cp " CCT_CLASSES " " + mainClass + " 2>&1",
                 &r.status);
  if (DIR* d = opendir(r.dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ext) == 0) r.file = r.dir + "/" + n;
    }
    closedir(d);
  }
  return r;
}

void cleanup(const Launch& r) { run("rm -rf '" + r.dir + "'"); }

std::string view(const std::string& file) { return run(QV_BIN_DIR "/qv_view " + file + " 2>&1"); }
std::string reader(const std::string& args) {
  return run("python3 " QV_SOURCE_DIR "/tests/client/qv_read.py " + args + " 2>&1");
}

// A tree line of qv_view without its times (", inclusive / own") or a pseudo-node's number.
std::string without_times(std::string l) {
  size_t comma = l.rfind(", ");
  if (comma != std::string::npos) l.erase(comma);
  size_t node = l.find(" recursion into node ");
  if (node != std::string::npos) l = l.substr(0, node) + " recursion into node N";
  return l;
}

// The lines of qv_view's tree that name the program's own class, without their times.
std::string own_tree(const std::string& viewOutput, const std::string& cls) {
  std::string out;
  for (const std::string& l : lines_of(viewOutput)) {
    if (l.find(" calls ") == std::string::npos || l.find(cls + ".") == std::string::npos) continue;
    if (l.compare(0, 4, "    ") != 0) continue;  // the tree's lines are indented
    out += without_times(l) + "\n";
  }
  return out;
}

TEST(CctJvm, PerformanceTreeOfAKnownCallStructure) {
  Launch r = launch("-qv_function=performance -qv_final_snapshot=performance", "CallTree", ".qvp");
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_FALSE(r.file.empty()) << r.output;
  std::string v = view(r.file);
  EXPECT_EQ(own_tree(v, "CallTree"),
            "      CallTree.main([Ljava/lang/String;)V calls 1\n"
            "        CallTree.a()V calls 3\n"
            "          CallTree.c()V calls 6\n"
            "        CallTree.b()V calls 5\n"
            "          CallTree.c()V calls 5\n"
            "        CallTree.fib(I)I calls 1\n"
            "          CallTree.fib(I)I calls 1972 recursion into node N\n")
      << v;
  // The independent reader: the same tree, and every inclusive time at least its children's.
  std::string tree = reader("--tree " + r.file);
  EXPECT_EQ(tree.find("BAD"), std::string::npos) << tree;
  EXPECT_NE(tree.find("\n    main 1\n      a 3\n        c 6\n      b 5\n        c 5\n      fib 1\n        fib 1972 rec\n"),
            std::string::npos)
      << tree;
  // Nanoseconds: fib(15) under the interpreter takes between a microsecond and ten seconds.
  double fibMs = -1;
  for (const std::string& l : lines_of(v)) {
    size_t at = l.find("CallTree.fib(I)I calls 1, ");
    if (at != std::string::npos) fibMs = std::stod(l.substr(at + strlen("CallTree.fib(I)I calls 1, ")));
  }
  EXPECT_GT(fibMs, 0.001);
  EXPECT_LT(fibMs, 10000.0);
  cleanup(r);
}

TEST(CctJvm, CoverageCountsCallsPerMethod) {
  Launch r = launch("-qv_function=coverage", "CallTree", ".qvc");
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_FALSE(r.file.empty()) << r.output;
  std::string calls = reader("--calls " + r.file);
  for (const char* want : {"\na 3\n", "\nb 5\n", "\nc 11\n", "\nfib 1973\n", "\nmain 1\n"})
    EXPECT_NE(("\n" + calls).find(want), std::string::npos) << want << calls;
  std::string v = view(r.file);
  for (const char* want : {"  CallTree.a()V calls 3\n", "  CallTree.b()V calls 5\n", "  CallTree.c()V calls 11\n",
                           "  CallTree.fib(I)I calls 1973\n", "  CallTree.main([Ljava/lang/String;)V calls 1\n"})
    EXPECT_NE(v.find(want), std::string::npos) << want;
  EXPECT_NE(v.find("class "), std::string::npos);
  // Lines that ran, with their hits, and the ones that never did.
  for (const char* want : {"  CallTree.a()V calls 3\n    line 11: 3 hits\n    line 12: 3 hits\n    line 13: 3 hits\n",
                           "  CallTree.c()V calls 11\n    line 7: 11 hits\n    line 8: 11 hits\n",
                           "  CallTree.fib(I)I calls 1973\n    line 20: 1973 hits\n",
                           "  CallTree.<init>()V calls 0\n    never ran: 3\n"})
    EXPECT_NE(v.find(want), std::string::npos) << want;
  cleanup(r);
}

TEST(CctJvm, EightThreadsHaveTheirOwnRootsAndExactCounts) {
  Launch r = launch("-qv_function=performance -qv_final_snapshot=performance", "Workers8", ".qvp");
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_FALSE(r.file.empty()) << r.output;
  std::string tree = reader("--tree " + r.file);
  for (int k = 0; k < 8; k++) {
    std::string root = "\n  w" + std::to_string(k) + " 1\n    run 1\n      loop 1\n        work 500\n";
    EXPECT_NE(tree.find(root), std::string::npos) << root << tree;
  }
  cleanup(r);
  Launch c = launch("-qv_function=coverage", "Workers8", ".qvc");
  ASSERT_EQ(c.status, 0) << c.output;
  std::string calls = "\n" + reader("--calls " + c.file);
  EXPECT_NE(calls.find("\nwork 4000\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("\nloop 8\n"), std::string::npos) << calls;
  // Eight threads on one line: no hit lost.
  std::string v = view(c.file);
  EXPECT_NE(v.find("  Workers8.work(I)V calls 4000\n    line 6: 4000 hits\n    line 7: 4000 hits\n"), std::string::npos);
  cleanup(c);
}

// Damaged copies of a real snapshot: qv_view refuses or prints them, and never dies of a signal.
TEST(CctJvm, ViewerSurvivesDamagedSnapshots) {
  Launch r = launch("-qv_function=performance -qv_final_snapshot=performance", "CallTree", ".qvp");
  ASSERT_FALSE(r.file.empty()) << r.output;
  std::string data = run("cat " + r.file);
  ASSERT_GT(data.size(), 1000u);
  std::vector<std::string> copies;
  for (size_t cut = 0; cut < data.size(); cut += data.size() / 23 + 1) copies.push_back(data.substr(0, cut));
  for (size_t at = 0; at < data.size(); at += data.size() / 41 + 1) {
    std::string d = data;
    for (size_t k = at; k < at + 16 && k < d.size(); k++) d[k] = static_cast<char>(d[k] ^ 0xA5);
    copies.push_back(d);
  }
  int n = 0;
  for (const std::string& d : copies) {
    std::string path = r.dir + "/damaged_" + std::to_string(n++) + ".qvp";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(d.data(), 1, d.size(), f);
    fclose(f);
    int status = -1;
    std::string err = run(QV_BIN_DIR "/qv_view " + path + " 2>&1 >/dev/null", &status);
    EXPECT_TRUE(status == 0 || status == 1) << path << " status " << status;
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << path << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << path << err;
  }
  cleanup(r);
}

TEST(CctJvm, ViewerRefusesAFileThatIsNoSnapshot) {
  struct Case {
    const char* name;
    const char* content;
  } cases[] = {{"text", "hello, not a snapshot\n"}, {"empty", ""}, {"magic only", "\xFE\x6D\xBE\xCA"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    char pattern[] = "/tmp/qv_notsnap_XXXXXX";
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, k.content, strlen(k.content)), static_cast<ssize_t>(strlen(k.content)));
    close(fd);
    int status = 0;
    std::string out = run(QV_BIN_DIR "/qv_view " + std::string(pattern) + " 2>&1", &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(lines_of(out).size(), 1u) << out;
    EXPECT_NE(out.find("not a snapshot file"), std::string::npos) << out;
    unlink(pattern);
  }
}

}  // namespace
