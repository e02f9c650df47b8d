// The client's side of heap work without a VM: instance-list inserts with a 4-frame allocation
// trace, and building every table of a heap snapshot from a level-1 dump of n small objects.
#include <benchmark/benchmark.h>

#include "heap.h"
#include "heap_test_support.h"

namespace {

void BM_InsertWithTrace(benchmark::State& state) {
  heaptest::Fixture f;
  int node = f.classId("Node");
  QVAPI_CallFrame frames[4] = {{12, 11}, {30, 12}, {7, 13}, {99, 14}};
  QVAPI_CallTrace trace{nullptr, 4, frames};
  uint32_t id = 1;
  for (auto _ : state) {
    frames[0].lineno = static_cast<int>(id & 7);  // a few sites
    insertObject(id, node, 0, 16, id, &trace);
    if (id > 100000) removeObject(id - 100000);
    id++;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertWithTrace);

void BM_BuildTables(benchmark::State& state) {
  heaptest::Fixture f;
  int node = f.classId("Node");
  uint32_t n = static_cast<uint32_t>(state.range(0));
  heaptest::Dump d;
  f.classDumps(d);
  std::vector<uint32_t> all;
  for (uint32_t id = 1; id <= n; id++) {
    insertObjectTraced(id, node, 0, 16, static_cast<int>(id), nullptr);
    d.instance(id, f.vm("Node"), {id % 7 == 0 ? 0 : id + 1 > n ? 0 : id + 1});
    all.push_back(id);
  }
  insertObjectTraced(n + 1, node, 2, 4 * n, 0, nullptr);
  d.objArray(n + 1, f.vm("Node"), all);
  d.jniGlobal(n + 1);
  QVAPI_Heap h{d.begin(), d.end(), 0, nullptr};
  for (auto _ : state) {
    if (!heap_buildTables(&h)) state.SkipWithError("dump refused");
    heap_freeSnapshotTables();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_BuildTables)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
