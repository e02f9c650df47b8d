// Performance and coverage snapshot files written from trees built by direct calls, read back by
// the independent reader (tests/client/qv_read.py). Each case runs in a fresh process of its own,
// so that the process-wide tree holds only what the case built.
#include <pthread.h>
#include <stdio.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "cct_fixture.h"

using namespace cct_test;

namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string reader(const std::string& args) {
  return run("python3 " QV_SOURCE_DIR "/tests/client/qv_read.py " + args + " 2>&1");
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The section of a type in a file written on this machine.
std::string section(const std::string& file, uint32_t type) {
  std::string d = slurp(file);
  uint32_t n;
  memcpy(&n, d.data() + 16, 4);
  for (uint32_t i = 0; i < n; i++) {
    uint32_t e[5];
    memcpy(e, d.data() + 24 + 36 * i, sizeof e);
    if (e[1] == type) return d.substr(e[3], e[4]);
  }
  return {};
}

struct Snapshots {
  std::string dir = temp_dir();
  Snapshots() { snapshot_dir = strdup(dir.c_str()); }
  ~Snapshots() {
    if (dir.rfind("/tmp/qv_cct_", 0) == 0) run("rm -rf '" + dir + "'");
  }
  std::string take(const char* name, int kind) {
    SendSnapshot(name, kind);
    std::string path = dir + "/" + name + "_1" + (kind == SNAPSHOT_PERFORMANCE ? ".qvp" : ".qvc");
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? path : std::string();
  }
};

// Runs the body in a fresh process; the case fails unless the body passes there.
template <class Body>
void run_fresh(Body body) {
  body();
  fflush(stdout);
  _exit(::testing::Test::HasFailure() ? 1 : 0);
}
#define FRESH(...) EXPECT_EXIT(run_fresh([&] { __VA_ARGS__; }), ::testing::ExitedWithCode(0), "")

class Snapshot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(Snapshot, TopVertexAloneIsOneNodeOf88Bytes) {
  FRESH({
    start_performance();
    Snapshots s;
    std::string f = s.take("empty", SNAPSHOT_PERFORMANCE);
    ASSERT_FALSE(f.empty());
    std::string cct = section(f, UT_SECTION_CCT_NODE);
    ASSERT_EQ(cct.size(), 88u);
    const unsigned char head[16] = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(cct.data(), head, 16), 0);
    EXPECT_EQ(static_cast<unsigned char>(cct[16 + 36 + 35]), 42);
    EXPECT_EQ(reader("--tree " + f), "Root node 1\n");
  });
}

// main calls a() 3 times and b() 5 times; a() calls c() twice, b() calls c() once.
TEST_F(Snapshot, KnownCallStructureReadsBackExactly) {
  FRESH({
    start_performance();
    Program prog;
    QVAPI_Class* c = prog.addClass("Calls", {"main", "a", "b", "c"});
    QVAPI_Method *main = c->methods[0], *a = c->methods[1], *b = c->methods[2], *cm = c->methods[3];
    Thread t("main");
    t.enter(main);
    for (int i = 0; i < 3; i++) {
      t.enter(a);
      advance(11);
      for (int j = 0; j < 2; j++) {
        t.enter(cm);
        advance(5);
        t.exit();
      }
      t.exit();
    }
    for (int i = 0; i < 5; i++) {
      t.enter(b);
      t.enter(cm);
      advance(3);
      t.exit();
      advance(1);
      t.exit();
    }
    advance(2);
    t.exit();
    Snapshots s;
    std::string f = s.take("calls", SNAPSHOT_PERFORMANCE);
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(reader("--tree " + f),
              "Root node 1\n"
              "  main 1\n"
              "    main 1\n"
              "      a 3\n"
              "        c 6\n"
              "      b 5\n"
              "        c 5\n");
    // Times are nanoseconds: main's total is every tick the clock moved.
    std::string json = reader(f);
    int64_t mainTotal = ticksToNanos(3 * 11 + 6 * 5 + 5 * 4 + 2);
    EXPECT_NE(json.find("\"total\": " + std::to_string(mainTotal) + ","), std::string::npos) << json;
  });
}

TEST_F(Snapshot, HugeNodeTimeIsWrittenInMicroseconds) {
  FRESH({
    start_performance();
    Program prog;
    QVAPI_Method* m = prog.addClass("Huge", {"m"})->methods[0];
    Thread t("huge");
    t.enter(m);
    t.exit();
    CctNode_t* n = child(t.record->root, m)->target;
    int64_t rate = static_cast<int64_t>(UT_GetClockRate());
    n->ownTime = static_cast<int64_t>(static_cast<__int128>(200000) * rate);  // 200,000 seconds
    ASSERT_EQ(ticksToNanos(n->ownTime), int64_t{200000} * 1000000000);
    Snapshots s;
    std::string f = s.take("huge", SNAPSHOT_PERFORMANCE);
    std::string cct = section(f, UT_SECTION_CCT_NODE);
    ASSERT_EQ(cct.size(), 16u + 36u * 4);
    // Node 1 is m (children first): own and total both 2 x 10^11 microseconds.
    const unsigned char* r = reinterpret_cast<const unsigned char*>(cct.data()) + 16 + 36;
    uint64_t own = (uint64_t((r[4] << 8 | r[5]) & 0x7FFF) << 32) | (uint64_t(r[0]) << 24 | r[1] << 16 | r[2] << 8 | r[3]);
    EXPECT_TRUE(r[4] & 0x80);
    EXPECT_TRUE(r[6] & 0x80);
    EXPECT_EQ(own, 200000000000u);
  });
}

TEST_F(Snapshot, KeptStreamAfterTwoSnapshotsHoldsNoEndOfClasses) {
  FRESH({
    start_performance();
    Program prog;
    QVAPI_Class* c = prog.addClass("Two", {"m", "n"});
    Thread t("two");
    t.enter(c->methods[0]);
    t.exit();
    Snapshots s;
    std::string f1 = s.take("first", SNAPSHOT_PERFORMANCE);
    long afterFirst = 0;
    keptStream(&afterFirst);
    t.enter(c->methods[1]);
    t.exit();
    std::string f2 = s.take("second", SNAPSHOT_PERFORMANCE);
    ASSERT_FALSE(f2.empty());
    std::string json = reader(f2);
    // One end-of-classes (the file's own), one end of lines, both times records.
    EXPECT_EQ(reader("--get ends " + f2), "[44, 45]\n");
    EXPECT_EQ(reader("--len times " + f2), "2\n");
    // The second file's symbol table is the first's kept stream plus what came since.
    std::string sym1 = section(f1, UT_SECTION_SYMBOL_TABLE), sym2 = section(f2, UT_SECTION_SYMBOL_TABLE);
    ASSERT_EQ(static_cast<long>(sym1.size()) - 1, afterFirst);
    EXPECT_EQ(sym2.compare(0, sym1.size() - 1, sym1, 0, sym1.size() - 1), 0);
    // A method never called is absent from the performance symbol table.
    std::string f3json = reader(f1);
    EXPECT_EQ(f3json.find("\"name\": \"n\""), std::string::npos);
    EXPECT_NE(json.find("\"name\": \"n\""), std::string::npos);
  });
}

// With recursion expanded the tree is 10,000 deep; the thread that saves has a 1 MB stack.
TEST_F(Snapshot, DeepTreeSavesOnASmallStack) {
  FRESH({
    start_performance();
    Program prog;
    QVAPI_Method* f = prog.addClass("Deep", {"f"}, kExpandFlags)->methods[0];
    Thread t("deep");
    constexpr int kDepth = 10000;
    for (int i = 0; i < kDepth; i++) {
      t.enter(f);
      advance(1);
    }
    for (int i = 0; i < kDepth; i++) t.exit();
    Snapshots s;
    static Snapshots* shared;
    shared = &s;
    static std::string file;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 1 << 20);
    pthread_t saver;
    ASSERT_EQ(pthread_create(&saver, &attr, [](void*) -> void* {
      file = shared->take("deep", SNAPSHOT_PERFORMANCE);
      return nullptr;
    }, nullptr), 0);
    pthread_join(saver, nullptr);
    ASSERT_FALSE(file.empty());
    std::string tree = reader("--tree " + file);
    EXPECT_EQ(std::count(tree.begin(), tree.end(), '\n'), kDepth + 2);
    EXPECT_EQ(tree.find("BAD"), std::string::npos);
  });
}

TEST_F(Snapshot, FiltersShapeTheWrittenTree) {
  FRESH({
    start_performance();
    Program prog;
    int hidden = kDefaultFlags & ~0x2;
    int interesting = (kDefaultFlags & ~0x2) | 0x4;
    QVAPI_Class* c = prog.addClass("Shape", {"main", "x", "f", "p", "q", "r"});
    QVAPI_Method* h = prog.addClass("Hidden", {"h"}, hidden)->methods[0];
    QVAPI_Method* i1 = prog.addClass("I1", {"i1"}, interesting)->methods[0];
    QVAPI_Method* i2 = prog.addClass("I2", {"i2"}, interesting)->methods[0];
    QVAPI_Method *main = c->methods[0], *x = c->methods[1], *f = c->methods[2];
    Thread t("shape");
    t.enter(main);
    t.enter(h);  // main -> hidden h -> x: x is written as main's child, h's time as main's own
    advance(7);
    t.enter(x);
    advance(2);
    t.exit();
    t.exit();
    t.enter(i1);  // an I method called from a V method is shown ...
    t.enter(i2);  // ... one called from an I method folds into its caller
    advance(1);
    t.exit();
    t.exit();
    t.enter(f);  // f -> f: one pseudo-node re-entering f
    t.enter(f);
    advance(4);
    t.exit();
    t.exit();
    for (int k : {5, 3, 4}) {  // created r, p, q: written in creation order
      t.enter(c->methods[k]);
      t.exit();
    }
    t.enter(c->methods[3]);
    t.exit();
    t.exit();
    Snapshots s;
    std::string file = s.take("shape", SNAPSHOT_PERFORMANCE);
    EXPECT_EQ(reader("--tree " + file),
              "Root node 1\n"
              "  shape 1\n"
              "    main 1\n"
              "      x 1\n"
              "      i1 1\n"
              "      f 1\n"
              "        f 1 rec\n"
              "      r 1\n"
              "      p 2\n"
              "      q 1\n");
    std::string json = reader(file);
    // The pseudo-node's first child names f's node; f's total counts the re-entry once.
    EXPECT_NE(json.find("\"recursion\": 1"), std::string::npos);
    EXPECT_EQ(reader("--tree " + file).find("BAD"), std::string::npos);
  });
}

TEST_F(Snapshot, CoverageFileCountsCallsAndLines) {
  FRESH({
    cct_test_clock = fake_clock;
    functionality = CLIENT_COVERAGE;
    howInstrumenting = INSTR_COVERAGE | INSTR_JVMPI_METHODS;
    setDefaultFilter(FLAG_LINES);
    CO_SetStatus(CO_STATE_TIMING_PAUSED, 0);
    initdump();
    DumpRun();
    Program prog;
    QVAPI_Class* c = prog.addClass("Cov", {"main", "a", "never"}, 0x1002 | FLAG_LINES, 5, 20);
    for (int i = 0; i < 3; i++) createLineTable(c->methods[i]);
    Thread t("cov");
    t.enter(c->methods[0]);
    t.line(20);
    for (int i = 0; i < 4; i++) {
      t.line(21);
      t.enter(c->methods[1]);
      t.line(22);
      t.exit();
      t.line(23);
    }
    t.exit();
    Snapshots s;
    std::string file = s.take("cov", SNAPSHOT_COVERAGE);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(reader("--calls " + file), "a 4\nmain 1\n");
    std::string json = reader(file);
    EXPECT_NE(json.find("\"name\": \"never\""), std::string::npos);  // reported, though never called
    EXPECT_NE(json.find("\"index\": 1,\n   \"hits\": 4"), std::string::npos) << json;
  });
}

// A line still running when the snapshot is taken counts its time up to now; the line map covers
// the lines only (under the address checker a read past it shows); a class name longer than the
// bag's first size is written whole.
TEST_F(Snapshot, RunningLinesMapsAndLongNames) {
  FRESH({
    start_performance();
    Program prog;
    std::string longName(5000, 'x');
    QVAPI_Class* c = prog.addClass(strdup(longName.c_str()), {"m"}, kDefaultFlags | FLAG_LINES, 4, 10);
    QVAPI_Method* m = c->methods[0];
    static unsigned char map[4] = {1, 0, 1, 1};  // line 11 has no code
    m->lineTable = static_cast<unsigned char*>(malloc(4));
    memcpy(m->lineTable, map, 4);
    createLineTable(m);
    Thread t("lines");
    t.enter(m);
    t.line(10);
    advance(400);
    t.line(12);
    advance(1000);  // line 12 still runs
    Snapshots s;
    std::string f = s.take("lines", SNAPSHOT_PERFORMANCE);
    ASSERT_FALSE(f.empty());
    std::string lines = reader("--get lines " + f);
    auto own = [](int64_t ticks) { return std::to_string(ticksToNanos(ticks)); };
    EXPECT_NE(lines.find("{\"method\": " + std::to_string(m->methodId) + ", \"index\": 0, \"hits\": 1, \"own\": " + own(400) + "}"),
              std::string::npos) << lines;
    EXPECT_NE(lines.find("\"index\": 2, \"hits\": 1, \"own\": " + own(1000) + "}"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("\"index\": 1,"), std::string::npos) << lines;  // not in the map
    EXPECT_NE(lines.find("\"index\": 4, \"own\": " + own(1400) + "}"), std::string::npos) << lines;  // the method entry
    EXPECT_NE(reader("--get classes " + f).find(longName), std::string::npos);
    t.exit();
  });
}

// The records handed to the controller: the times record, the classes, the end of classes, and
// last the broadcast naming the file; line records written into the file are not handed on.
TEST_F(Snapshot, StreamAnnouncesTheFile) {
  FRESH({
    std::string stream = temp_dir() + "/stream";
    setenv("QV_VIEWER_STREAM", stream.c_str(), 1);
    start_performance();
    Program prog;
    QVAPI_Method* m = prog.addClass("Streamed", {"m"}, kDefaultFlags | FLAG_LINES, 2, 5)->methods[0];
    Thread t("streamed");
    t.enter(m);
    t.line(5);
    t.exit();
    Snapshots s;
    std::string f = s.take("streamed", SNAPSHOT_PERFORMANCE);
    ASSERT_FALSE(f.empty());
    std::string d = slurp(stream);
    std::vector<std::string> records;
    for (size_t p = 0; p + 4 <= d.size();) {
      uint32_t n;
      memcpy(&n, d.data() + p, 4);
      records.push_back(d.substr(p + 4, n));
      p += 4 + n;
    }
    ASSERT_GE(records.size(), 3u);
    const std::string& last = records.back();
    ASSERT_EQ(last[0], REC_SNAPSHOT_BROADCAST);
    uint16_t len;
    memcpy(&len, last.data() + 1, 2);
    EXPECT_EQ(last.substr(3, len), f);
    EXPECT_EQ(last[3 + len], SNAPSHOT_PERFORMANCE);
    EXPECT_EQ(records[records.size() - 2], std::string(1, REC_END_OF_CLASSES));
    size_t times = 0;
    for (const std::string& r : records) {
      EXPECT_NE(r[0], REC_LINE);
      if (r[0] == REC_TIMES) times++;
    }
    EXPECT_EQ(times, 1u);
    unlink(stream.c_str());
  });
}

// A file that cannot be filled (here: larger than the process may write) ends the snapshot with
// the message and status 1, never with a fault.
void take_too_large_snapshot() {
  start_performance();
  Program prog;
  std::string longName(20000, 'y');
  prog.addClass(strdup(longName.c_str()), {"m"});
  Snapshots s;
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = {8192, 8192};
  setrlimit(RLIMIT_FSIZE, &lim);
  s.take("full", SNAPSHOT_PERFORMANCE);
  _exit(0);
}

TEST_F(Snapshot, FailedCreateEndsWithTheMessage) {
  EXPECT_EXIT(take_too_large_snapshot(), ::testing::ExitedWithCode(1), "Snapshot creation failed, error was ");
}

// A snapshot name from a request must not leave the snapshot folder: refused, and nothing written.
TEST_F(Snapshot, NamesThatLeaveTheFolderAreRefused) {
  FRESH({
    start_performance();
    Snapshots s;
    for (const char* bad : {"../escape", "sub/dir", "..", "a\\b"}) {
      SCOPED_TRACE(bad);
      testing::internal::CaptureStderr();
      SendSnapshot(bad, SNAPSHOT_PERFORMANCE);
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_NE(err.find("refused"), std::string::npos) << err;
    }
    EXPECT_EQ(run("ls -A " + s.dir), "");
    struct stat st;
    EXPECT_NE(stat((s.dir + "/../escape_1.qvp").c_str(), &st), 0);
    // The stream is whole afterwards: a good name still makes a good file.
    std::string f = s.take("good", SNAPSHOT_PERFORMANCE);
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(reader("--tree " + f), "Root node 1\n");
  });
}

// The heap snapshot's symbol table: a copy that ends with the end of classes, which the kept
// stream does not keep.
TEST_F(Snapshot, SymbolTableCopiesForTheHeapFile) {
  FRESH({
    start_performance();
    Program prog;
    Thread t("sym");
    t.enter(prog.addClass("Sym", {"m"})->methods[0]);
    t.exit();
    for (int round = 0; round < 2; round++) {
      long before = 0, after = 0;
      keptStream(&before);
      void* copy = nullptr;
      long n = getSymbolTable(1000, 2000, &copy);
      keptStream(&after);
      ASSERT_NE(copy, nullptr);
      EXPECT_EQ(n, after + 1);
      EXPECT_EQ(static_cast<char*>(copy)[n - 1], REC_END_OF_CLASSES);
      EXPECT_EQ(memcmp(copy, keptStream(nullptr), static_cast<size_t>(after)), 0);
      EXPECT_GT(after, before);  // the times record stays, the classes are written once
      free(copy);
    }
  });
}

TEST(ScratchPool, RefusesSizesOutsideAChunk) {
  struct Case {
    unsigned size;
    bool ok;
  } cases[] = {{0, false}, {1, true}, {131072, true}, {131073, false}, {0xFFFFFFFFu, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.size);
    testing::internal::CaptureStderr();
    void* p = cct_malloc(k.size, "here", 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(p != nullptr, k.ok);
    EXPECT_EQ(err.find("Cct_malloc of") != std::string::npos, !k.ok) << err;
  }
  cct_free();
}

TEST(SnapshotRecords, AClassWithoutAnIdIsRefusedOnce) {
  start_performance();
  Program prog;
  QVAPI_Class* c1 = prog.addClass("NoId1", {"m"});
  QVAPI_Class* c2 = prog.addClass("NoId2", {"m"});
  c1->classId = 0;
  c2->classId = 0;
  long before = 0, after = 0;
  keptStream(&before);
  testing::internal::CaptureStderr();
  DumpClass(c1);
  DumpClass(c2);
  std::string err = testing::internal::GetCapturedStderr();
  keptStream(&after);
  EXPECT_EQ(before, after);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
