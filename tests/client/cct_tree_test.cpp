// The calling-context tree and method timing, driven by direct calls with a clock the test sets.
#include <algorithm>
#include <thread>

#include "cct_fixture.h"

using namespace cct_test;

namespace {

// Drives calls by hand with enter and exit, moves a settable clock between them with advance, then
// walks the tree from the record's root to compare counts and times. An edge stands for the calls
// made from one context and leads to the callee's node; own time sits on the node, time including
// callees on the edge. The client's mode, the recording state and the clock are shared by the
// whole process, so SetUp starts performance mode and TearDown ends pauses. The last two tests
// leave the tree aside and check the record pools and the state bits of a method.
class Tree : public ::testing::Test {
 protected:
  void SetUp() override { start_performance(); }
  void TearDown() override { resume_all(); }
  Program prog;
};

TEST_F(Tree, TwoCallsFromOneContextShareOneEdgeAndNode) {
  QVAPI_Class* c = prog.addClass("Two", {"main", "a"});
  QVAPI_Method* main = c->methods[0];
  QVAPI_Method* a = c->methods[1];
  Thread t("two");
  t.enter(main);
  // The second call starts from the same node of main, so it must find the edge the first one
  // made. That edge then holds 1 + 1 = 2 calls, and 7 + 7 = 14 ticks reach both it and its node.
  for (int i = 0; i < 2; i++) {
    t.enter(a);
    advance(7);
    t.exit();
  }
  t.exit();
  CctEdge_t* em = child(t.record->root, main);
  ASSERT_NE(em, nullptr);
  EXPECT_EQ(em->calls, 1);
  EXPECT_EQ(count_children(em->target), 1);
  CctEdge_t* ea = child(em->target, a);
  ASSERT_NE(ea, nullptr);
  EXPECT_EQ(ea->calls, 2);
  EXPECT_EQ(ea->target->ownTime, 14);
  EXPECT_EQ(ea->time, 14);
  EXPECT_EQ(em->time, 14);  // main's own time is 0: the clock moved only inside a()
}

// f calls itself three deep: entered at 0, 10 and 15, left at 16, 18 and 21.
TEST_F(Tree, RecursionCollapsedAndExpanded) {
  struct Case {
    int flags;
    bool collapsed;
  } cases[] = {{kDefaultFlags, true}, {kExpandFlags, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.collapsed ? "collapsed" : "expanded");
    QVAPI_Method* f = prog.addClass("Rec", {"f"}, k.flags)->methods[0];
    Thread t("rec");
    int64_t steps[] = {10, 5, 1, 2, 3};
    t.enter(f);
    advance(steps[0]);
    t.enter(f);
    advance(steps[1]);
    t.enter(f);
    advance(steps[2]);
    t.exit();
    advance(steps[3]);
    t.exit();
    advance(steps[4]);
    t.exit();
    CctEdge_t* top = child(t.record->root, f);
    ASSERT_NE(top, nullptr);
    CctNode_t* n = top->target;
    if (k.collapsed) {
      // Collapsed, both inner calls run through one edge that leads from f's node back to itself,
      // so it counts 2 while the edge from the root stays at 1.
      CctEdge_t* r = recursion_edge(n);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->target, n);
      EXPECT_EQ(r->calls, 2);
      EXPECT_EQ(count_children(n), 1);
      // 10 ticks before the first inner call and 3 after it returns; the 8 ticks inside the inner
      // calls are not added here.
      EXPECT_EQ(n->ownTime, 13);  // the outermost activation only
      EXPECT_EQ(top->calls, 1);
    } else {
      // Expanded, each activation has a node one level deeper, and own times split into 10 + 3, 5
      // + 2 and 1. Their sum is the 21 on the top edge, which includes callees.
      CctNode_t* depth[3] = {n, nullptr, nullptr};
      for (int d = 1; d < 3; d++) {
        CctEdge_t* e = child(depth[d - 1], f);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->calls, 1);
        depth[d] = e->target;
      }
      EXPECT_EQ(recursion_edge(n), nullptr);
      EXPECT_EQ(depth[0]->ownTime, 13);
      EXPECT_EQ(depth[1]->ownTime, 7);
      EXPECT_EQ(depth[2]->ownTime, 1);
      EXPECT_EQ(top->time, 21);
    }
  }
}

TEST_F(Tree, TheThousandAndFirstFrameStartsAChunkThatIsKept) {
  QVAPI_Method* f = prog.addClass("Deep", {"f"}, kExpandFlags)->methods[0];
  Thread t("deep");
  FrameChunk* first = t.record->chunk;
  for (int i = 0; i < 999; i++) t.enter(f);
  EXPECT_EQ(numFrames(t.record), 999);
  EXPECT_EQ(t.record->chunk, first);  // the bottom frame and 999 methods fill the first chunk
  // A chunk holds 1000 frames and the bottom frame takes one, so the 1000th method needs a second
  // chunk. numFrames leaves the bottom frame out, which is why it reads 1000 and not 1001 here.
  t.enter(f);
  FrameChunk* second = t.record->chunk;
  EXPECT_NE(second, first);
  EXPECT_EQ(second->prev, first);
  EXPECT_EQ(numFrames(t.record), 1000);
  t.enter(f);
  EXPECT_EQ(numFrames(t.record), 1001);
  // Leaves methods 1001 and 1000 in the second chunk and 999 in the first, so the record steps
  // back over the boundary.
  for (int i = 0; i < 3; i++) t.exit();
  EXPECT_EQ(t.record->chunk, first);
  EXPECT_EQ(numFrames(t.record), 998);
  for (int i = 0; i < 3; i++) t.enter(f);
  EXPECT_EQ(t.record->chunk, second);  // reused, not made again
  EXPECT_EQ(numFrames(t.record), 1001);
  for (int i = 0; i < 1001; i++) t.exit();
  EXPECT_EQ(numFrames(t.record), 0);
  t.exit();  // only the bottom frame: ignored
  EXPECT_EQ(numFrames(t.record), 0);
  EXPECT_EQ(t.record->frame->method, nullptr);
}

TEST_F(Tree, PausedTimingStillCountsAndPausedCountingStillTimes) {
  QVAPI_Class* c = prog.addClass("Pause", {"main", "a"});
  QVAPI_Method* main = c->methods[0];
  QVAPI_Method* a = c->methods[1];
  struct Case {
    const char* name;
    void (*pause)();
    int64_t calls, time;
  } cases[] = {
      {"timing paused", pause_timing_only, 3, 0},
      {"counting and timing paused", [] { CO_PauseDataReqHandler(); }, 0, 0},
      {"recording", resume_all, 3, 3 * 4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Thread t(k.name);
    resume_all();
    t.enter(main);
    k.pause();
    for (int i = 0; i < 3; i++) {
      t.enter(a);
      advance(4);
      t.exit();
    }
    resume_all();
    t.exit();
    CctEdge_t* ea = child(child(t.record->root, main)->target, a);
    // The edge is made even in the case that counts nothing: a pause holds the numbers at 0, but
    // the tree still grows.
    ASSERT_NE(ea, nullptr);
    EXPECT_EQ(ea->calls, k.calls);
    EXPECT_EQ(ea->target->ownTime, k.time);
    EXPECT_EQ(ea->time, k.time);
  }
}

// A pause that begins and ends inside a call never leaves a raw clock reading in a time: the
// clock stands at 10^12, so one would show at once.
TEST_F(Tree, AResumeInTheMiddleOfACallAddsNoRawReading) {
  QVAPI_Class* c = prog.addClass("Resume", {"main", "a", "b"});
  QVAPI_Method *main = c->methods[0], *a = c->methods[1], *b = c->methods[2];
  Thread t("resume");
  t.enter(main);
  t.enter(a);
  advance(5);
  pause_timing_only();
  t.enter(b);  // a's interval is not closed while paused
  advance(100);
  resume_all();
  advance(3);
  t.exit();  // b's timer was never opened
  advance(2);
  t.exit();
  t.exit();
  CctNode_t* na = child(child(t.record->root, main)->target, a)->target;
  CctNode_t* nb = child(na, b)->target;
  // Bounds rather than exact values, since part of an interval cut by a pause may be left out, but
  // no more than really passed may be added. b is open for 3 ticks after the resume, and a for 5 +
  // 100 + 3 + 2 = 110 in all.
  EXPECT_GE(nb->ownTime, 0);
  EXPECT_LE(nb->ownTime, 3);
  EXPECT_GE(na->ownTime, 0);
  EXPECT_LE(na->ownTime, 110);
  EXPECT_LT(child(child(t.record->root, main)->target, a)->time, 1000);
}

TEST_F(Tree, ClearKeepsShapeAndRecursionMarks) {
  QVAPI_Class* c = prog.addClass("Clear", {"main", "f"});
  QVAPI_Method *main = c->methods[0], *f = c->methods[1];
  Thread t("clear");
  t.enter(main);
  t.enter(f);
  t.enter(f);
  advance(9);
  t.exit();
  t.exit();
  clearData();
  CctEdge_t* em = child(t.record->root, main);
  ASSERT_NE(em, nullptr);
  CctEdge_t* ef = child(em->target, f);
  ASSERT_NE(ef, nullptr);
  CctEdge_t* r = recursion_edge(ef->target);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->calls, 0);
  EXPECT_EQ(r->recursion, 1);
  EXPECT_EQ(ef->calls, 0);
  EXPECT_EQ(ef->time, 0);
  EXPECT_EQ(ef->target->ownTime, 0);
  // The frames stay: the call still open goes on being measured.
  t.enter(f);
  // The recursive call of the pair. It must land on r, the edge that was there before the clear,
  // and not on a new one; its kept recursion mark is checked above.
  t.enter(f);
  t.exit();
  t.exit();
  EXPECT_EQ(r->calls, 1);
  EXPECT_EQ(ef->calls, 1);
  t.exit();
  // main was entered before the clear, and leaving a call adds no count, so its edge stays at 0.
  EXPECT_EQ(em->calls, 0);
}

// The recursion mark is a field of its own: an edge with 2^28 calls stays a normal edge.
TEST_F(Tree, ManyCallsNeverTurnAnEdgeIntoARecursionEdge) {
  QVAPI_Class* c = prog.addClass("Many", {"main", "a"});
  QVAPI_Method *main = c->methods[0], *a = c->methods[1];
  Thread t("many");
  t.enter(main);
  t.enter(a);
  t.exit();
  CctEdge_t* ea = child(child(t.record->root, main)->target, a);
  // Set by hand, as reaching 2^28 through real calls would take far too long. The next enter must
  // still find this edge, or main's node would end up with two children.
  ea->calls = int64_t{1} << 28;
  t.enter(a);
  advance(6);
  t.exit();
  t.exit();
  EXPECT_EQ(ea->calls, (int64_t{1} << 28) + 1);
  EXPECT_EQ(ea->recursion, 0);
  EXPECT_EQ(ea->target->ownTime, 6);
  EXPECT_EQ(count_children(child(t.record->root, main)->target), 1);
}

TEST_F(Tree, FoundEdgeMovesToTheHeadOfItsList) {
  QVAPI_Class* c = prog.addClass("Front", {"main", "a", "b", "c"});
  QVAPI_Method* main = c->methods[0];
  Thread t("front");
  t.enter(main);
  for (int i = 1; i <= 3; i++) {
    t.enter(c->methods[i]);
    t.exit();
  }
  CctNode_t* nm = child(t.record->root, main)->target;
  // The newest edge leads the list, so after a, b and c it is c's. The call to a below then moves
  // a's edge to the front, and the count of 3 shows it was not copied.
  EXPECT_EQ(nm->children->target->methodId, c->methods[3]->methodId);
  t.enter(c->methods[1]);
  t.exit();
  EXPECT_EQ(nm->children->target->methodId, c->methods[1]->methodId);
  EXPECT_EQ(count_children(nm), 3);
  t.exit();
}

TEST_F(Tree, CoverageMakesNoNodesAndCountsCallsPerMethod) {
  QVAPI_Class* c = prog.addClass("Cov", {"main", "a"});
  functionality = CLIENT_COVERAGE;
  howInstrumenting = INSTR_COVERAGE | INSTR_JVMPI_METHODS;
  CO_SetStatus(CO_STATE_TIMING_PAUSED, 0);
  Thread t("cov");
  EXPECT_EQ(t.record->node, nullptr);
  t.enter(c->methods[0]);
  for (int i = 0; i < 5; i++) {
    t.enter(c->methods[1]);
    EXPECT_EQ(t.record->node, nullptr);
    t.exit();
  }
  t.exit();
  EXPECT_EQ(static_cast<MethodInfo*>(c->methods[0]->clientData)->calls, 1);
  EXPECT_EQ(static_cast<MethodInfo*>(c->methods[1]->clientData)->calls, 5);
  EXPECT_EQ(numFrames(t.record), 0);
}

// A program stop charges the calls still open; the timers restart with the program.
TEST_F(Tree, ProgramStopChargesOpenCallsAndStartRestarts) {
  QVAPI_Class* c = prog.addClass("Stop", {"main", "a"});
  QVAPI_Method *main = c->methods[0], *a = c->methods[1];
  Thread t("stop");
  t.enter(main);
  advance(2);
  t.enter(a);
  advance(5);
  // Both calls are open: a gets its 5 ticks and main's edge 2 + 5 = 7. After the restart 4 more
  // make 9 and 11, and the 1000 stopped ticks appear in neither.
  stopThrdTimer(t.record, elapsed_now.load(), 0);
  CctEdge_t* em = child(t.record->root, main);
  CctEdge_t* ea = child(em->target, a);
  EXPECT_EQ(ea->target->ownTime, 5);
  EXPECT_EQ(ea->time, 5);
  EXPECT_EQ(em->time, 7);
  advance(1000);  // stopped: not measured
  startThrdTimer(t.record, elapsed_now.load(), 0);
  advance(4);
  t.exit();
  t.exit();
  EXPECT_EQ(ea->target->ownTime, 9);
  EXPECT_EQ(ea->time, 9);
  EXPECT_EQ(em->time, 11);
}

// A thread CPU timer reads its own clock at a program stop, never the elapsed time it is given.
TEST_F(Tree, ACpuTimerIsNeverGivenAnElapsedReading) {
  int cpuFlags = (kDefaultFlags & ~CLOCK_BITS) | CLOCK_CPU;
  QVAPI_Method* f = prog.addClass("Cpu", {"f"}, cpuFlags)->methods[0];
  Thread t("cpu");
  t.enter(f);
  advance(8);
  // The elapsed time is passed for the whole record, yet f's interval was opened on the CPU clock.
  // The expected 8 needs both ends of it read from that same clock.
  stopThrdTimer(t.record, elapsed_now.load(), 0);
  CctNode_t* n = child(t.record->root, f)->target;
  EXPECT_EQ(n->ownTime, 8);
  startThrdTimer(t.record, elapsed_now.load(), 0);
  advance(1);
  t.exit();
  EXPECT_EQ(n->ownTime, 9);
}

TEST_F(Tree, PoolRecordsNeverOverlap) {
  struct Kind {
    const char* name;
    void* (*make)();
    size_t size;
  } kinds[] = {
      {"node", [] { return static_cast<void*>(newCctNode()); }, sizeof(CctNode_t)},
      {"edge", [] { return static_cast<void*>(newCctEdge()); }, sizeof(CctEdge_t)},
      {"method", [] { return static_cast<void*>(newMethodInfo()); }, sizeof(MethodInfo)},
      {"class", [] { return static_cast<void*>(newClassInfo()); }, sizeof(ClassInfo)},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    std::vector<char*> got;
    for (int i = 0; i < 9000; i++) got.push_back(static_cast<char*>(k.make()));
    // Sorted by address, records need comparing only with their neighbour: if no adjacent pair
    // overlaps, no pair does.
    std::sort(got.begin(), got.end());
    for (size_t i = 1; i < got.size(); i++) ASSERT_GE(static_cast<size_t>(got[i] - got[i - 1]), k.size);
    for (char* p : got) std::fill(p, p + k.size, 0);  // every byte of every record is its own
  }
}

TEST_F(Tree, MethodStateBitsSetFromTwoThreadsBothStay) {
  // The two threads set different bits of one word, so a plain read, change and write could drop
  // one of them. Bits once set stay, which is why each round needs a new record to give the race
  // another chance.
  for (int round = 0; round < 200; round++) {
    MethodInfo* mi = newMethodInfo();
    std::thread one([&] { setMethodState(mi, MSTATE_FIRST_CALL_DONE); });
    std::thread two([&] { setMethodState(mi, MSTATE_RECORD_WRITTEN); });
    one.join();
    two.join();
    ASSERT_EQ(methodState(mi), MSTATE_FIRST_CALL_DONE | MSTATE_RECORD_WRITTEN);
  }
}

}  // namespace
