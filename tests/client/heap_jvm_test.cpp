// Heap snapshots of real runs: qvlauncher with the heap function on a JDK 17 program with known
// objects; the .qvh file read by the tests' own reader and by qv_view.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child_wait.h"
#include "heap_test_support.h"

namespace {

struct VmRun {
  int status = -1;
  std::string out;
  std::string dir;
  std::vector<std::string> files;
};

std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

VmRun run(const std::vector<std::string>& extra) {
  VmRun r;
  char tmpl[] = "/tmp/qv-heap-jvm-XXXXXX";
  r.dir = mkdtemp(tmpl) ? tmpl : "/tmp";
  std::vector<std::string> argv = {std::string(QV_BIN_DIR) + "/qvlauncher", "-qv_function=heapdump",
                                   "-qv_final_snapshot=heapdump", "-qv_batch",
                                   "-qv_java_home=" + std::string(QV_JAVA_HOME),
                                   "-cp", HEAP_CLASSES, "heapfix.HeapFixture"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::string outPath = r.dir + "/out.txt";
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(r.dir.c_str()) != 0) _exit(126);
    FILE* o = freopen(outPath.c_str(), "w", stdout);
    FILE* e = freopen((r.dir + "/err.txt").c_str(), "w", stderr);
    (void)o;
    (void)e;
    std::string asan = HEAP_ASAN_RUNTIME;
    if (!asan.empty()) {
      // A VM loads sanitizer-built libraries only with the runtime preloaded; it handles SIGSEGV
      // itself and keeps memory that ASan would call leaked.
      setenv("LD_PRELOAD", asan.c_str(), 1);
      setenv("ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
             "allow_user_segv_handler=1:use_sigaltstack=0:detect_leaks=0:"
             "detect_stack_use_after_return=0", 1);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  bool timedOut = false;
  r.status = qvtest::waitChild(pid, 120, &timedOut);
  r.out = slurp(outPath) + slurp(r.dir + "/err.txt");
  std::string ls = r.dir;
  if (DIR* d = opendir(ls.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && n.substr(n.size() - 4) == ".qvh") r.files.push_back(r.dir + "/" + n);
    }
    closedir(d);
  }
  return r;
}

// A run's folder goes once its test has passed; a failed test leaves it for a look.
void removeRun(const VmRun& r) {
  if (::testing::Test::HasFailure() || r.dir == "/tmp") return;
  std::string cmd = "rm -rf '" + r.dir + "'";
  if (system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << r.dir;
}

std::string view(const std::string& file) {
  std::string cmd = std::string(QV_BIN_DIR) + "/qv_view '" + file + "' 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The class cell whose name the snapshot's own symbol table gives is found through qv_view;
// here the reader counts cells by the class of the fixture's known layout.
struct Heap {
  std::vector<int32_t> ot, rr, is, st, fs, ft;
  const int32_t* cell(int c) const { return &ot[static_cast<size_t>(c) * 10]; }
  int cells() const { return static_cast<int>(ot.size() / 10); }
};

TEST(HeapJvm, FinalSnapshotOfKnownObjects) {
  VmRun r = run({});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(r.files.size(), 1u) << r.out;
  heaptest::SnapshotFile f(r.files[0]);
  EXPECT_EQ(f.names().size(), 12u);
  EXPECT_EQ(f.names().back(), "Viewer Info");
  std::string text = view(r.files[0]);
  // qv_view: the fixture's class with exactly 1,000 live instances, the list's array as the
  // largest holder, the allocation trace topped by the allocating method and line.
  EXPECT_NE(text.find("heapfix/HeapFixture$HeapItem"), std::string::npos) << text;
  size_t at = text.find("heapfix/HeapFixture$HeapItem");
  std::istringstream row(text.substr(at));
  std::string name;
  int count = 0;
  row >> name >> count;
  EXPECT_EQ(count, 1000) << text;
  EXPECT_NE(text.find("heapfix/HeapFixture.make:26 heapfix/HeapFixture.main:31"), std::string::npos) << text;

  // The tests' own reading: every item is referred to by one object array, itself referred to by
  // the list (an instance).
  Heap h;
  h.ot = f.words("ObjectTable");
  h.rr = f.words("RefererSeq");
  std::map<int, int> heldBy;  // referrer -> objects it alone refers to
  for (int c = 1; c < h.cells(); c++) {
    const int32_t* x = h.cell(c);
    if (x[0] == 1 && x[5] == 1) heldBy[h.rr[x[6]]]++;
  }
  int arrayHolder = 0, itemsHeld = 0;
  for (auto& e : heldBy)
    if (e.second > itemsHeld) {
      arrayHolder = e.first;
      itemsHeld = e.second;
    }
  EXPECT_GE(itemsHeld, 1000);
  ASSERT_GT(arrayHolder, 0);
  EXPECT_EQ(h.cell(arrayHolder)[0], 2) << "an object array holds the items";
  // Java frame roots carry their thread's trace from the dump.
  std::vector<int32_t> st = f.words("StackTrace");
  int framesWithTrace = 0, threadsMatch = 0;
  for (int c = 1; c < h.cells(); c++) {
    const int32_t* x = h.cell(c);
    if (x[0] != 9 || x[3] <= 0 || static_cast<size_t>(x[3]) * 3 + 2 >= st.size()) continue;
    framesWithTrace++;
    if (st[x[3] * 3] == x[2]) threadsMatch++;
  }
  EXPECT_GT(framesWithTrace, 0);
  EXPECT_EQ(threadsMatch, framesWithTrace);
  const int32_t* a = h.cell(arrayHolder);
  ASSERT_EQ(a[5], 1) << "the list's array has one referrer";
  EXPECT_EQ(h.cell(h.rr[a[6]])[0], 1) << "an instance (the list) holds the array";
  removeRun(r);
}

TEST(HeapJvm, CheckpointThroughTheApiAddsTheSection) {
  VmRun r = run({"checkpoint"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("checkpoint true"), std::string::npos) << r.out;
  ASSERT_EQ(r.files.size(), 1u) << r.out;
  heaptest::SnapshotFile f(r.files[0]);
  ASSERT_EQ(f.names().size(), 13u);
  EXPECT_EQ(f.names()[11], "HeapCheckPt");
  std::vector<int32_t> cp = f.words("HeapCheckPt");
  ASSERT_GE(cp.size(), 2u);
  EXPECT_GT(cp[0], 0);
  EXPECT_GE(cp[1], 10) << "the ten old items holding newer objects";
  removeRun(r);
}

}  // namespace
