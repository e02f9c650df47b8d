// Line hits and line times, driven by direct calls with a clock the test sets.
#include <thread>

#include "cct_fixture.h"

using namespace cct_test;

namespace {

constexpr int kLineFlags = kDefaultFlags | FLAG_LINES;

class Lines : public ::testing::Test {
 protected:
  void SetUp() override { start_performance(); }
  void TearDown() override { resume_all(); }
  // m has lines 10 to 19; caller calls m.
  QVAPI_Method* method(const char* cls, int lines = 10) {
    QVAPI_Method* m = prog.addClass(cls, {"m"}, kLineFlags, lines, 10)->methods[0];
    createLineTable(m);
    return m;
  }
  static LineData_t* entry(QVAPI_Method* m, int line) {
    return &static_cast<MethodInfo*>(m->clientData)->lines[line - m->firstLine];
  }
  Program prog;
};

TEST_F(Lines, LinesOutsideTheMethodAreIgnored) {
  QVAPI_Method* m = method("Outside", 5);  // lines 10 to 14
  Thread t("outside");
  t.enter(m);
  struct Case {
    unsigned line;
    bool taken;
  } cases[] = {{9, false}, {0, false}, {15, false}, {0xFFFFFFFFu, false}, {10, true}, {14, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    LineData_t* before = t.record->frame->currentLine;
    t.line(k.line);
    if (k.taken)
      EXPECT_EQ(t.record->frame->currentLine, entry(m, static_cast<int>(k.line)));
    else
      EXPECT_EQ(t.record->frame->currentLine, before);
  }
  t.exit();
}

TEST_F(Lines, HitsAndOwnTimesPerLine) {
  QVAPI_Method* m = method("Hits");
  Thread t("hits");
  t.enter(m);
  t.line(10);
  advance(3);
  t.line(10);  // the same line again: one hit
  advance(2);
  t.line(11);
  advance(7);
  t.line(10);
  advance(1);
  t.exit();
  EXPECT_EQ(entry(m, 10)->hits, 2);
  EXPECT_EQ(entry(m, 11)->hits, 1);
  EXPECT_EQ(entry(m, 10)->timer.time, 6);
  EXPECT_EQ(entry(m, 11)->timer.time, 7);
  EXPECT_EQ(entry(m, 10)->timer.count, 0);
  EXPECT_EQ(entry(m, 11)->timer.count, 0);
}

// A call made from line 12 stops line 12's timer; its time lands in line 12's callee time.
TEST_F(Lines, ACallsTimeIsItsLinesCalleeTime) {
  QVAPI_Class* c = prog.addClass("Callee", {"m", "callee"}, kLineFlags, 10, 10);
  QVAPI_Method *m = c->methods[0], *callee = c->methods[1];
  createLineTable(m);
  Thread t("callee");
  t.enter(m);
  t.line(12);
  advance(4);
  t.enter(callee);
  advance(20);
  t.exit();
  advance(1);
  t.exit();
  EXPECT_EQ(entry(m, 12)->timer.time, 5);
  EXPECT_EQ(entry(m, 12)->calleeTime, 20);
  EXPECT_EQ(static_cast<MethodInfo*>(m->clientData)->lines[m->lineSpan].calleeTime, 20);
}

TEST_F(Lines, BothPausedMovesTheLineButCountsNothing) {
  QVAPI_Method* m = method("BothPaused");
  Thread t("both");
  t.enter(m);
  t.line(10);
  CO_PauseDataReqHandler();
  t.line(11);
  EXPECT_EQ(t.record->frame->currentLine, entry(m, 11));
  EXPECT_EQ(entry(m, 11)->hits, 0);
  EXPECT_EQ(entry(m, 11)->timer.count, 0);
  EXPECT_EQ(entry(m, 10)->timer.count, 0);  // the old line's interval still ends
  resume_all();
  t.exit();
  EXPECT_EQ(entry(m, 11)->timer.count, 0);
}

// Clearing a running line: its time restarts from now and the next stop adds the right interval.
TEST_F(Lines, ClearingARunningLineKeepsItConsistent) {
  QVAPI_Method* m = method("ClearRunning");
  Thread t("clear");
  t.enter(m);
  t.line(12);
  advance(50);
  clearData();
  EXPECT_EQ(entry(m, 12)->timer.count, 1);
  EXPECT_EQ(entry(m, 12)->hits, 0);
  EXPECT_EQ(lineTimeNow(entry(m, 12), t.record), 0);
  advance(20);
  EXPECT_EQ(lineTimeNow(entry(m, 12), t.record), 20);
  t.line(13);
  EXPECT_EQ(entry(m, 12)->timer.time, 20);
  EXPECT_EQ(entry(m, 12)->timer.count, 0);
  t.exit();
}

// Line entries whose clocks differ each get a reading of their own clock.
TEST_F(Lines, OneReadingNeverServesTwoClocks) {
  QVAPI_Method* m = method("Clocks");
  entry(m, 10)->timer.flags = CLOCK_CPU;
  entry(m, 11)->timer.flags = CLOCK_ELAPSED;
  Thread t("clocks");
  t.enter(m);
  t.line(10);
  advance(3);
  t.line(11);
  advance(4);
  t.exit();
  EXPECT_EQ(entry(m, 10)->timer.time, 3);
  EXPECT_EQ(entry(m, 11)->timer.time, 4);
}

TEST_F(Lines, ProgramStopHoldsTheLineTimer) {
  QVAPI_Method* m = method("Held");
  Thread t("held");
  t.enter(m);
  t.line(10);
  advance(2);
  stopThrdTimer(t.record, elapsed_now.load(), 0);
  EXPECT_EQ(entry(m, 10)->timer.time, 2);
  advance(500);
  startThrdTimer(t.record, elapsed_now.load(), 0);
  advance(3);
  t.exit();
  EXPECT_EQ(entry(m, 10)->timer.time, 5);
  EXPECT_EQ(entry(m, 10)->timer.count, 0);
}

// Threads running one method share its line table: no hit is lost.
TEST_F(Lines, EightThreadsLoseNoHitOnASharedLine) {
  QVAPI_Method* m = method("Shared");
  constexpr int kThreads = 8, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++)
    threads.emplace_back([m] {
      Thread t("worker");
      t.enter(m);
      for (int r = 0; r < kRounds; r++) {
        t.line(10);
        t.line(11);
      }
      t.exit();
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(entry(m, 10)->hits, int64_t{kThreads} * kRounds);
  EXPECT_EQ(entry(m, 11)->hits, int64_t{kThreads} * kRounds);
  EXPECT_EQ(entry(m, 10)->timer.count, 0);
  EXPECT_EQ(entry(m, 11)->timer.count, 0);
  EXPECT_EQ(static_cast<MethodInfo*>(m->clientData)->calls, 0);  // performance counts edges
}

}  // namespace
