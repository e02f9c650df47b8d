// One method entry plus exit through the client's tree step (the edge already at the head of its
// list), on one thread and on 8 at once, and one line event. The figure to read is
// ns_per_pair_per_thread (with 8 threads the Time column divides the wall time by the pairs of
// all threads together). The agent's fast path alone is bench/agent's agent_fastpath_bench.
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <mutex>

#include "cct.h"
#include "client.h"
#include "qv_controller.h"
#include "qvapi.h"
#include "qvutil.h"
#include "snapshot.h"

namespace {

constexpr int kFlags = 0x800 | 0x100 | 0x80 | 0x40 | 0x2 | 0x1000 | 0x1;

AG_HashedClass benchClass(0x7000);
AG_HashedMethod callerRec(0x7001), calleeRec(0x7002);
QVAPI_Method* methods[2];

void setup() {
  static std::once_flag once;
  std::call_once(once, [] {
    UT_GetClockRate();
    functionality = CLIENT_PROFILER;
    howInstrumenting = INSTR_PERFORMANCE | INSTR_JVMPI_METHODS;
    howTime = (UT_GetSupportedTimings() & UT_TIMING_TICKS) ? CLOCK_TICKS : CLOCK_ELAPSED;
    initdump();
    initCCT();
    QVAPI_Class* c = &benchClass.qvapi;
    c->name = "Bench";
    c->classId = 10;
    ClassInfo* ci = newClassInfo();
    ci->reported = 1;
    c->clientData = ci;
    AG_HashedMethod* recs[2] = {&callerRec, &calleeRec};
    const char* names[2] = {"caller", "callee"};
    for (int i = 0; i < 2; i++) {
      QVAPI_Method* m = &recs[i]->qvapi;
      m->name = names[i];
      m->signature = "()V";
      m->methodClass = c;
      m->methodId = 100 + i;
      m->lineSpan = 4;
      m->firstLine = 10;
      MethodInfo* mi = newMethodInfo();
      mi->flags = (kFlags & ~CLOCK_BITS) | howTime;
      m->clientData = mi;
      methods[i] = m;
    }
    c->numMethods = 2;
    c->methods = methods;
  });
}

// Each benchmark thread's own record, inside the caller, with the callee's edge made.
thread_local_t* threadRecord() {
  static thread_local thread_local_t* record = nullptr;
  static thread_local QVAPI_Thread thread;
  if (!record) {
    thread.name = const_cast<char*>("bench");
    thread.threadId = thread.nativeHandle = static_cast<int32_t>(syscall(SYS_gettid));
    newThread(&thread, nullptr);
    record = static_cast<thread_local_t*>(*static_cast<void**>(thread.clientData));
    enteringMethod(record, methods[0]);
    enteringMethod(record, methods[1]);
    leftMethod(record);
  }
  return record;
}

template <class Body>
void timed(benchmark::State& state, Body body) {
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  state.counters["ns_per_pair_per_thread"] =
      benchmark::Counter(took.count() / static_cast<double>(state.iterations()), benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
}

void BM_TreeEntryExitPair(benchmark::State& state) {
  setup();
  thread_local_t* r = threadRecord();
  QVAPI_Method* callee = methods[1];
  timed(state, [r, callee] {
    enteringMethod(r, callee);
    leftMethod(r);
  });
}
BENCHMARK(BM_TreeEntryExitPair)->Threads(1)->Threads(8)->UseRealTime();

// The same with a clock that costs nothing, to tell the tree's own work from the clock's.
int64_t freeClock(int, const thread_local_t*) {
  static thread_local int64_t now = 0;
  return now += 3;
}
void BM_TreeEntryExitPairFreeClock(benchmark::State& state) {
  setup();
  thread_local_t* r = threadRecord();
  QVAPI_Method* callee = methods[1];
  if (state.thread_index() == 0) cct_test_clock = freeClock;
  timed(state, [r, callee] {
    enteringMethod(r, callee);
    leftMethod(r);
  });
  if (state.thread_index() == 0) cct_test_clock = nullptr;
}
BENCHMARK(BM_TreeEntryExitPairFreeClock)->Threads(1)->Threads(8)->UseRealTime();

// For scale: the clock reading alone, twice per pair as the tree step reads it.
void BM_TwoClockReadings(benchmark::State& state) {
  setup();
  timed(state, [] {
    benchmark::DoNotOptimize(cct_read_clock(howTime, nullptr));
    benchmark::DoNotOptimize(cct_read_clock(howTime, nullptr));
  });
}
BENCHMARK(BM_TwoClockReadings)->Threads(1)->Threads(8)->UseRealTime();

// One line event that moves the current line (two lines in turn), in the callee's activation.
void BM_LineEvent(benchmark::State& state) {
  setup();
  thread_local_t* r = threadRecord();
  enteringMethod(r, methods[1]);
  createLineTable(methods[1]);
  unsigned k = 0;
  timed(state, [r, &k] { ChangedLine(r, 10 + (k++ & 1)); });
  leftMethod(r);
}
BENCHMARK(BM_LineEvent)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
