// Fuzz target: the heap-dump reader and every table built from it, on arbitrary bytes and on a
// valid dump with arbitrary bytes appended. A dump is refused or read; nothing is read past its
// end and nothing is left behind.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "heap.h"
#include "heap_test_support.h"

namespace {

heaptest::Fixture* fixture;
std::vector<uint8_t> base;

void setUp() {
  fixture = new heaptest::Fixture;
  atexit([] { delete fixture; });  // its folder goes with it
  heaptest::Fixture& f = *fixture;
  int node = f.classId("Node");
  for (uint32_t id = 1; id <= 6; id++) insertObjectTraced(id, node, 0, 16, static_cast<int>(id), nullptr);
  insertObjectTraced(7, node, 2, 40, 7, nullptr);
  insertObjectTraced(8, 0, 10, 40, 8, nullptr);
  heaptest::Dump d;
  f.classDumps(d, {{"Node", {1, 2}}});
  d.instance(1, f.vm("Node"), {2});
  d.instance(2, f.vm("Node"), {3, 4});
  d.instance(3, f.vm("Node"), {0});
  d.objArray(7, f.vm("Node"), {1, 1, 5, 6});
  d.primArray(8, 10, 10);
  d.jniGlobal(1);
  d.jniLocal(2, 9, 1);
  d.javaFrame(3, 9, 2);
  d.sticky(f.vm("Node"));
  base = d.bytes;
}

void build(const std::vector<uint8_t>& bytes) {
  QVAPI_Heap h{bytes.data(), bytes.data() + bytes.size(), 0, nullptr};
  if (heap_buildTables(&h)) heap_freeSnapshotTables();
  if (ot_table) abort();  // a refused dump keeps nothing
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fixture) setUp();
  build(std::vector<uint8_t>(data, data + size));
  std::vector<uint8_t> grown = base;
  grown.insert(grown.end(), data, data + size);
  build(grown);
  // The input also rewrites a stretch of the valid dump.
  if (size > 2) {
    std::vector<uint8_t> patched = base;
    size_t at = (static_cast<size_t>(data[0]) << 8 | data[1]) % patched.size();
    for (size_t i = 2; i < size && at < patched.size(); i++, at++) patched[at] = data[i];
    build(patched);
  }
  return 0;
}
