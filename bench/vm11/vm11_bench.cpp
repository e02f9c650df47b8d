// The Java 1.1 binding's hot paths on the stand-in VM, to an empty client: the entry and exit
// natives (caller found through the current frame, method looked up among 40000), a contended
// monitor entry (two hooks, the monitor table under the global lock), and a monitor dump of a table
// of n monitors in use. ns_per_call_per_thread is the figure to read.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "qv11_binding.h"
#include "vm11_standin.h"

namespace {

int emptyClient(QVAPI_Event*) { return 0; }

constexpr int kClasses = 2000, kMethods = 20;

vm11::StandIn* standIn = nullptr;
std::vector<VM11_ClassHandle*> classes;

void setUp() {
  static std::once_flag once;
  std::call_once(once, [] {
    vm11::Hooks h;
#define VM11_LINKED(ret, name, args) h.name = name;
    VM11_HOOKS(VM11_LINKED)
#undef VM11_LINKED
    standIn = new vm11::StandIn(h);
    int id = AG_RegisterDll("bench", emptyClient);
    for (int e : {QVAPI_EVENT_METHODENTERED, QVAPI_EVENT_METHODEXITED, QVAPI_EVENT_MONITOR_ENTER,
                  QVAPI_EVENT_MONITOR_ENTERED, QVAPI_EVENT_MONITOR_DUMP})
      AG_RegisterEvent(id, e, 1);
    vm11::JavaThread* mainThread = standIn->newThread(nullptr);
    standIn->attach(mainThread);
    AG11_Initialize(standIn->record());
    AG_SetInstrumentation(INSTR_COVERAGE, 0);
    AG11_VM_Initialized(vm11::StandIn::env(mainThread));
    for (int c = 0; c < kClasses; c++) {
      vm11::ClassPlan plan;
      plan.name = "b/C" + std::to_string(c);
      for (int m = 0; m < kMethods; m++) plan.methods.push_back({"m" + std::to_string(m), "()V", 1, {1, 2}});
      classes.push_back(standIn->defineClass(plan));
      AG11_ClassLoad(classes.back());
    }
  });
}

thread_local vm11::JavaThread* self = nullptr;

vm11::JavaThread* thread() {
  if (self == nullptr) {
    self = standIn->newThread("bench");
    standIn->attach(self);
    standIn->enter(self, &classes[kClasses / 2]->cls->methods[7]);
  }
  return self;
}

template <class F>
void run(benchmark::State& state, F call) {
  setUp();
  vm11::JavaThread* t = thread();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) call(t);
  std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  state.counters["ns_per_call_per_thread"] = benchmark::Counter(
      took.count() / static_cast<double>(state.iterations()), benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
}

using Native = void (*)(JNIEnv*, jclass);

void BM_Java11NativeEntryExitPair(benchmark::State& state) {
  setUp();
  // As instrumented code calls them: bound once, then straight calls with the thread's environment.
  static Native entry = reinterpret_cast<Native>(standIn->nativeFunction("methodEntry"));
  static Native exit = reinterpret_cast<Native>(standIn->nativeFunction("methodExit"));
  run(state, [](vm11::JavaThread* t) {
    JNIEnv* env = vm11::StandIn::env(t);
    entry(env, nullptr);
    exit(env, nullptr);
  });
}
BENCHMARK(BM_Java11NativeEntryExitPair)->Threads(1)->Threads(8)->UseRealTime();

void BM_ContendedMonitorEntry(benchmark::State& state) {
  run(state, [](vm11::JavaThread* t) {
    uint32_t mon = 0x100000 + t->id;  // a monitor per thread: the global lock is what they share
    monitor_info wants{mon, t->id, 0, 0};
    AG11_MonitorEnter(mon, &wants);
    monitor_info has{mon, t->id, t->id, 1};
    AG11_MonitorEntered(mon, &has, 1);
  });
}
BENCHMARK(BM_ContendedMonitorEntry)->Threads(1)->Threads(8)->UseRealTime();

void BM_MonitorDump(benchmark::State& state) {
  setUp();
  thread();
  agent::j11::resetMonitorTable(5003, 5003, 5003);
  UT_LOCK(UT_GLOBAL_LOCK);
  for (uint32_t m = 1; m <= static_cast<uint32_t>(state.range(0)); m++) {
    agent::j11::monitorEnter(monitor_info{m, 2, 1, 1});
    agent::j11::monitorWait(monitor_info{m, 3, 1, 1});
  }
  UT_UNLOCK(UT_GLOBAL_LOCK);
  QVAPI_Interface* s = AG_GetQVAPIInterface();
  for (auto _ : state) s->monitorDump();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MonitorDump)->Arg(100)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
