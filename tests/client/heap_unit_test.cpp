// The heap work on constructed level-1 dumps: the object table, sequences, traces, field and
// checkpoint tables, the heap snapshot file (read back by an independent reader), and the
// instance list.
#include <gtest/gtest.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client.h"
#include "heap.h"
#include "heap_test_support.h"

using namespace heaptest;

namespace {

// ---- the instance list ----

TEST(InstanceList, CountsByClassAndArrayType) {
  Fixture f;
  int node = f.classId("Node");
  // Class 0 with array type 10 is a primitive array, and its instances are counted at index 7.
  // Five objects of 40 bytes give 5 and 200; removing one must take back both the count and its 40
  // bytes, leaving 4 and 160.
  for (int i = 0; i < 5; i++) insertObjectTraced(1000 + i, 0, 10, 40, i, nullptr);  // int[]
  EXPECT_EQ(heap_LiveCount(7), 5);
  EXPECT_EQ(heap_LiveBytes(7), 200);
  removeObject(1000);
  EXPECT_EQ(heap_LiveCount(7), 4);
  EXPECT_EQ(heap_LiveBytes(7), 160);
  // An array of Node names Node as its element class: it counts as an Object[ ], never as a Node.
  insertObjectTraced(2000, node, 2, 24, 1, nullptr);
  EXPECT_EQ(heap_LiveCount(1), 1);
  EXPECT_EQ(heap_LiveCount(node), 0);
  // Kind 0 is a plain instance, so this object raises Node's own count, which the array above left
  // at 0.
  insertObjectTraced(2001, node, 0, 16, 1, nullptr);
  EXPECT_EQ(heap_LiveCount(node), 1);
  // Class records grow past their first 10,000.
  int far = f.addClass("Far", 9999, 100);
  while (AG_GetClassID() < 20050) AG_CreateClassID();
  // The loop above drives the class id counter to at least 20050 before this class is added, so
  // the class records have to grow again beyond the growth that Far needed.
  int farther = f.addClass("Farther", 9998, 100);
  insertObjectTraced(3000, far, 0, 16, 1, nullptr);
  insertObjectTraced(3001, farther, 0, 16, 1, nullptr);
  EXPECT_EQ(heap_LiveCount(farther), 1);
  removeObject(3000);
  removeObject(3001);
  EXPECT_EQ(heap_LiveCount(farther), 0);
  removeObject(424242);  // unknown: ignored
  // Four int arrays are left after 1000 went, plus 2000 and 2001, which makes 6. The removal of an
  // id that was not there must not lower this count.
  EXPECT_EQ(heap_ObjectCount(), 6);
}

// One dead object of each kind goes through the dead list: a plain instance with a trace, an
// object array and a primitive array. The totals, the walk over the list and the release of the
// trace are checked in turn.
TEST(InstanceList, KeepDeadObjectsAndDeadKinds) {
  Fixture f;
  int node = f.classId("Node");
  // The reference gained by interning goes to object 1 at its insertion. The test does not release
  // it itself, so the trace count at the end depends on the dead list giving it up.
  heap_trace_t* t = heap_InternQVAPITrace(f.frames({{11, 5}}).data(), 1, 1);
  // This has to be on before the removals, since it decides whether a removed object is kept for
  // the dead list.
  setKeepDeadObjects(1);
  insertObjectTraced(1, node, 0, 16, 1, t);
  insertObjectTraced(2, node, 2, 16, 1, nullptr);
  insertObjectTraced(3, 0, 5, 16, 1, nullptr);
  removeObject(1);
  removeObject(2);
  removeObject(3);
  EXPECT_EQ(heap_LiveCount(node), 0);
  int i = 0, a = 0, p = 0;
  // The return value is the total over the three kinds, 1 + 1 + 1, while the split comes back
  // through the pointers.
  EXPECT_EQ(getNbrDeadObjectData(&i, &a, &p), 3);
  EXPECT_EQ(i, 1);
  EXPECT_EQ(a, 1) << "a dead object array is kind 2";
  EXPECT_EQ(p, 1);
  // A null cursor starts the walk. The callee moves it on with each call and returns false at the
  // end.
  void* cursor = nullptr;
  int kind, id, zero, time;
  heap_trace_t* trace;
  std::map<int, int> kinds;
  while (extractNextDeadObjectData(&cursor, &kind, &id, &zero, &time, &trace)) {
    // Keying by kind loses nothing here, because exactly one object of each kind died.
    kinds[kind] = id;
    if (kind == 1) {
      EXPECT_EQ(trace, t);
    }
  }
  // For a plain instance the id is its class id. For the object array it is 1, the index under
  // which live Object[ ] arrays are counted, and not Node's id.
  EXPECT_EQ(kinds, (std::map<int, int>{{1, node}, {2, 1}, {3, 3}}));
  EXPECT_EQ(heap_NbrTraces(), 1) << "a dead object keeps its trace";
  clearDeadObjects();
  // Clearing the dead list drops the last reference to the trace, so the trace itself must go too.
  EXPECT_EQ(heap_NbrTraces(), 0);
}

TEST(InstanceList, ReportsOfChanges) {
  Fixture f;
  std::vector<int> ids;
  for (int i = 0; i < 150; i++) ids.push_back(f.addClass("C" + std::to_string(i), 9000 + i, 0));
  for (int i = 0; i < 150; i++) insertObjectTraced(100 + i, ids[i], 0, 8, 0, nullptr);
  int32_t* all = static_cast<int32_t*>(getInstanceList(1));
  ASSERT_NE(all, nullptr);
  // Word 2 holds the number of class records. Word 0 is the length of the whole list in words: 3
  // of header and 3 per class, here 3 + 450 = 453.
  EXPECT_EQ(all[2], 150) << "all 150 changed classes are reported";
  EXPECT_EQ(all[0], 3 + 150 * 3);
  // The caller owns the list and releases it with free.
  free(all);
  // Fetching the list uses up the changes it reports. With none left the result is null, not a
  // list with zero records, so callers must test for it.
  EXPECT_EQ(getInstanceList(1), nullptr) << "nothing changed since";
  setCheckPointInstanceList(50);
  // Setting a checkpoint makes all 150 classes reportable again although no object came or went,
  // because their counts since the checkpoint have been reset.
  int32_t* cp = static_cast<int32_t*>(getInstanceList(1));
  ASSERT_NE(cp, nullptr);
  EXPECT_EQ(cp[2], 150);
  EXPECT_EQ(cp[3], 50);
  // With a checkpoint the header grows to four words, word 3 being the checkpoint time. The
  // records therefore start at word 4, and the count since the checkpoint is the fourth word of a
  // record.
  EXPECT_EQ(cp[4 + 3], 0) << "count since the checkpoint zeroed";
  free(cp);
}

TEST(InstanceList, GarbageHotSpotsAddUpOverCollections) {
  Fixture f;
  int node = f.classId("Node");
  setMemoryDefaults(false, 5, 0, 0);
  setMemoryRecycling(1, 1);  // on, several collections merged
  // This extra reference holds the trace through the loops, where each object comes and goes with
  // a reference of its own. It is given back at the end of the test.
  heap_trace_t* a = heap_InternQVAPITrace(f.frames({{11, 5}, {12, 9}}).data(), 2, 1);
  uint32_t id = 1;
  for (int gc = 0; gc < 2; gc++) {
    for (int i = 0; i < 30; i++) {
      heap_trace_t* t = heap_InternQVAPITrace(f.frames({{11, 5}, {12, 9}}).data(), 2, 1);
      insertObjectTraced(id, node, 0, 16, 0, t);
      // The removal must lie between gcStart and gcOver to count as garbage of a collection. Each
      // pass is a collection with one dead object, so the loops make 2 * 30 = 60 collections.
      gcStart();
      removeObject(id++);
      gcOver();
    }
  }
  // All 60 objects share class and trace, so they must merge into a single hot spot instead of one
  // per collection.
  ASSERT_EQ(heap_HotspotCount(), 1);
  int m, c, freed, alive;
  heap_Hotspot(0, &m, &c, &freed, &alive);
  // The hot spot is reported under the method of the trace's first frame, 11, not that of the
  // second, 12.
  EXPECT_EQ(m, 11);
  EXPECT_EQ(c, node);
  EXPECT_EQ(freed, 60);
  heap_RemoveQVAPI_Trace(a);
}

// ---- traces ----

TEST(Traces, InternedSharedAndReleased) {
  Fixture f;
  auto fr = f.frames({{11, 5}, {12, 9}});
  heap_trace_t* a = heap_InternQVAPITrace(fr.data(), 2, 1);
  heap_trace_t* b = heap_InternQVAPITrace(fr.data(), 2, 1);
  // The same frames with another last argument give a separate trace, so that argument is part of
  // a trace's identity.
  heap_trace_t* c = heap_InternQVAPITrace(fr.data(), 2, 2);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(heap_NbrTraces(), 2);
  // Frames are shared between traces, so two traces over the same two frames need 2 frames, not 4.
  // The depth sum counts each trace in full: 2 + 2 = 4.
  EXPECT_EQ(heap_NbrFrames(), 2);
  EXPECT_EQ(heap_SumRealDepthInTraces(), 4);
  // a and b are one record that was interned twice, so it takes both releases to remove it. Only c
  // is left then, with a depth of 2.
  heap_RemoveQVAPI_Trace(a);
  heap_RemoveQVAPI_Trace(b);
  EXPECT_EQ(heap_NbrTraces(), 1);
  EXPECT_EQ(heap_SumRealDepthInTraces(), 2);
  heap_RemoveQVAPI_Trace(c);
  EXPECT_EQ(heap_NbrTraces(), 0);
  EXPECT_EQ(heap_NbrFrames(), 0);
  // Frames of methods the agent does not know (id 0) are written but mark nothing.
  heap_trace_t* z = heap_InternQVAPITrace(f.frames({{0, 3}, {12, 9}}).data(), 2, 1);
  // The instrumentation bits are global to the agent. They are saved here and put back after the
  // frame table has been written.
  int bits = AG_GetInstrumentation();
  AG_SetInstrumentation(0, INSTR_PERFORMANCE);
  ASSERT_TRUE(ft_create());
  ft_writeInfo();
  // Both frames get a row, the one with method id 0 included.
  EXPECT_EQ(size_ft, 2);
  ft_free();
  AG_SetInstrumentation(bits, 0);
  heap_RemoveQVAPI_Trace(z);
  // A huge depth cannot overflow the record size.
  EXPECT_EQ(heap_TraceSize(int64_t{1} << 40), heap_TraceSize(HEAP_MAX_TRACE_DEPTH));
  // Sizing clamps a depth beyond the maximum, but allocation refuses it with null, so a caller
  // must check the result.
  EXPECT_EQ(heap_AllocTmpTrace(HEAP_MAX_TRACE_DEPTH + 1, 0), nullptr);
}

int fakeDepth = 0;
int fakeCalls = 0;
// Stands in for the VM's stack walk: it fills in at most the depth asked for and counts its calls.
// A result equal to that depth does not tell whether the stack was cut off, so the caller has to
// ask again with more room.
void fakeTrace(QVAPI_CallTrace* t, int depth) {
  fakeCalls++;
  int n = fakeDepth < depth ? fakeDepth : depth;
  for (int i = 0; i < n; i++) t->frames[i] = {i + 1, 20 + i % 3};
  t->numFrames = n;
}

TEST(Traces, CaptureOfAllFramesGrowsAndShrinks) {
  Fixture f;
  // The hook is global. It is put back at the end so that later captures do not run through the
  // fake.
  auto saved = heap_callTrace;
  heap_callTrace = fakeTrace;
  fakeDepth = 1500;
  // Depth -1 asks for all frames. The 1500 frames do not fit the usual 1000, so the capture has to
  // grow its buffer and repeat the walk.
  heap_trace_t* t = heap_GetTrace(nullptr, -1);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->depth, 1500);
  fakeDepth = 10;
  for (int i = 0; i < 10; i++) heap_GetTrace(nullptr, -1);
  fakeCalls = 0;
  fakeDepth = 1200;
  heap_trace_t* u = heap_GetTrace(nullptr, -1);
  EXPECT_EQ(u->depth, 1200);
  // The first call fills all 1000 frames and may have been cut off; the second, with more room,
  // gets the 1200. A buffer still at its grown size would have needed one call.
  EXPECT_EQ(fakeCalls, 2) << "back at 1000 frames after ten captures without growth";
  // An explicit depth caps the trace even though the stack is deeper.
  heap_trace_t* v = heap_GetTrace(nullptr, 4);
  EXPECT_EQ(v->depth, 4);
  heap_callTrace = saved;
}

// ---- the object table and the snapshot ----

TEST(HeapDump, EmptyDumpHasOnlyTheFixedCells) {
  Fixture f;
  Dump d;
  d.classDump(f.vm("java/lang/Object"), 0, {}, {});
  // The passes depend on this order: reading the dump counts the cells, ot_create makes the table
  // for those counts, and ot_writeBasicInfo fills it from the same bytes.
  ASSERT_TRUE(ot_readHeapDump(d.begin(), d.end()));
  ASSERT_TRUE(ot_create());
  ASSERT_TRUE(ot_writeBasicInfo(d.begin(), d.end()));
  EXPECT_EQ(ot.count[OT_ARRAYCLASS], 9);
  EXPECT_EQ(ot.count[OT_ROOTCLASS], 8);
  EXPECT_EQ(ot.count[OT_INSTANCE], 0);
  // With no roots and no instances, the table ends exactly where the section of unknown roots
  // would begin.
  EXPECT_EQ(size_ot, ot.first[OT_UNKNOWN_ROOT]);
  int obj = f.classId("java/lang/Object");
  EXPECT_EQ(ot_table[obj].kind, OT_CLASS);
  EXPECT_EQ(ot_getSuperClassID(obj), 0) << "a class without a super class names itself";
  heap_freeSnapshotTables();
}

TEST(HeapDump, RootsAreDeduplicatedAndCompacted) {
  Fixture f;
  int node = f.classId("Node");
  insertObjectTraced(500, node, 0, 16, 1, nullptr);
  insertObjectTraced(501, node, 0, 16, 1, nullptr);
  Dump d;
  f.classDumps(d);
  d.instance(500, f.vm("Node"), {0});
  d.instance(501, f.vm("Node"), {0});
  d.instance(502, f.vm("Node"), {0});  // not tracked
  d.jniLocal(500, 7, 2);
  d.jniLocal(500, 7, 2);  // the same root again
  d.jniLocal(500, 7, 3);
  d.jniLocal(502, 7, 3);  // its object is unknown: compacted away
  d.javaFrame(502, 7, 1);  // neither counted nor written
  d.javaFrame(501, 7, 1);
  ASSERT_TRUE(runPasses(d));
  // Four records leave two roots. The repeated (500, 7, 2) counts once, (500, 7, 3) differs in its
  // last value and stays, and the one for 502 goes because that object was never inserted.
  EXPECT_EQ(ot.count[OT_JNI_LOCAL], 2);
  EXPECT_EQ(ot.count[OT_JAVA_FRAME], 1);
  // A root's class_index leads to the cell of its root class, whose count must follow the
  // compaction as well.
  int rc = ot_table[ot.first[OT_JNI_LOCAL]].class_index;
  EXPECT_EQ(ot_table[rc].count, 2);
  // The cell after the last kept root must be cleared, or a leftover root would still be seen
  // there.
  EXPECT_EQ(ot_table[ot.first[OT_JNI_LOCAL] + 2].kind, 0);
  heap_freeSnapshotTables();
}

TEST(HeapDump, ReferrersHoldersOnceThenRoots) {
  Fixture f;
  int node = f.classId("Node");
  // The time of each object equals its id, so object 1 is the oldest. The order check at the end
  // relies on this.
  for (uint32_t id = 1; id <= 4; id++) insertObjectTraced(id, node, 0, 16, static_cast<int>(id), nullptr);
  insertObjectTraced(10, node, 2, 40, 5, nullptr);
  insertObjectTraced(11, node, 2, 6000, 6, nullptr);
  Dump d;
  f.classDumps(d);
  d.instance(1, f.vm("Node"), {2});     // 1 -> 2
  d.instance(2, f.vm("Node"), {0});
  d.instance(3, f.vm("Node"), {0});
  d.instance(4, f.vm("Node"), {999});   // unknown object: a 0 entry, no referrer
  d.objArray(10, f.vm("Node"), {2, 2, 3, 0});
  d.objArray(11, f.vm("Node"), std::vector<uint32_t>(1500, 3));
  insertObjectTraced(12, node, 2, 6000, 7, nullptr);
  std::vector<uint32_t> mixed(1500, 2);
  // One reference to object 3 among 1499 to object 2 makes array 12 a holder of both, even though
  // the run of equal references is broken in the middle.
  mixed[700] = 3;
  d.objArray(12, f.vm("Node"), mixed);  // a second large holder: nothing left from the first
  d.jniGlobal(2);
  ASSERT_TRUE(runPasses(d));
  // The cell numbers are assigned by the passes, so they can be read only after runPasses.
  int c1 = getObject(1)->cell, c2 = getObject(2)->cell, c3 = getObject(3)->cell;
  int a10 = getObject(10)->cell, a11 = getObject(11)->cell, a12 = getObject(12)->cell;
  // Array 10 holds object 2 twice and array 12 holds it 1499 times, yet each is listed once.
  // Holders come in cell order and the root follows them.
  EXPECT_EQ(referrers(c2), (std::vector<int>{c1, a10, a12, ot.first[OT_JNI_GLOBAL]}));
  EXPECT_EQ(referrers(c3), (std::vector<int>{a10, a11, a12})) << "1500 references: one referrer";
  EXPECT_EQ(maxReferrers, 4);
  // Null and unknown references are 0 entries.
  const ot_cell_t& four = ot_table[getObject(4)->cell];
  // The reference to the unknown object 999 keeps its place in the sequence, so nrefs still
  // matches the number of fields in the dump.
  EXPECT_EQ(four.nrefs, 1);
  EXPECT_EQ(rs_table[four.target], 0);
  // Instances of a class are grouped oldest first.
  const ot_cell_t& cls = ot_table[node];
  EXPECT_EQ(cls.count, 4);
  EXPECT_EQ(is_table[cls.first], c1);
  heap_freeSnapshotTables();
}

TEST(HeapDump, StaticReferencesAndFieldTables) {
  Fixture f;
  int node = f.classId("Node");
  insertObjectTraced(7, node, 0, 16, 1, nullptr);
  Dump d;
  f.classDumps(d, {{"Node", {7, 0}}});
  ASSERT_TRUE(runPasses(d));
  const ot_cell_t& c = ot_table[node];
  // A class cell's references are the class's static fields in dump order, and a null static keeps
  // its place as 0.
  EXPECT_EQ(c.nrefs, 2);
  EXPECT_EQ(rs_table[c.target], getObject(7)->cell);
  EXPECT_EQ(rs_table[c.target + 1], 0);
  int tb = 0, sb = 0;
  int first = ot.first[OT_CLASS], last = first + ot.count[OT_CLASS] - 1;
  // Sizes first, then buffers, then names: the buffers are made to the sizes found here for the
  // same range of classes, last included.
  ASSERT_TRUE(sizeFieldTables(first, last, &tb, &sb));
  int32_t* table = nullptr;
  char* symbols = nullptr;
  ASSERT_TRUE(createFieldTables(tb, sb, &table, &symbols));
  ASSERT_TRUE(writeFieldNames(first, last, 2, table, tb, symbols));
  // Each class takes five words, and its row is counted from the first class cell, not from cell
  // 0.
  const int32_t* row = table + 5 * (node - first);
  // Node: statics "r" and "rt" of an 18-character descriptor, then instance field "next".
  EXPECT_EQ(row[1], 2);
  EXPECT_EQ(row[3], 1);
  // Words 0 and 2 are the symbol offsets of the static and the instance fields. An entry fits one
  // leading byte, the name and the descriptor, both terminated: 1 + 2 + 19 = 22 for "r" and 1 + 3
  // + 19 = 23 for "rt".
  EXPECT_EQ(row[2] - row[0], 22 + 23);
  EXPECT_EQ(std::string(symbols + row[0] + 1), "r");
  EXPECT_EQ(row[4], -1) << "the super class is the first row";
  free(table);
  free(symbols);
  heap_freeSnapshotTables();
}

// Bad dumps: every prefix, unknown tags and lying counts give false and no file.
TEST(HeapDump, BadDumpsWriteNothing) {
  Fixture f;
  int node = f.classId("Node");
  insertObjectTraced(1, node, 0, 16, 1, nullptr);
  Dump good;
  f.classDumps(good);
  good.instance(1, f.vm("Node"), {0});
  good.objArray(2, f.vm("Node"), {1});
  good.primArray(3, 4, 10);
  good.jniLocal(1, 7, 0);
  size_t files = f.fileCount();
  // Cuts the dump at each length from empty to one byte short, so that each field of each record
  // is broken off somewhere.
  for (size_t n = 0; n < good.bytes.size(); n++) {
    Dump cut = good;
    cut.bytes.resize(n);
    QVAPI_Heap h{cut.begin(), cut.end(), 0, nullptr};
    bool ok = processHeapDump(&h, "cut");
    // A prefix that ends between records is a smaller, valid dump.
    if (ok) {
      // The check runs one way: success is allowed only at a record boundary, but a cut at a
      // boundary is not required to succeed.
      EXPECT_TRUE(good.recordEnds.count(n)) << n;
    }
  }
  struct Case {
    const char* what;
    std::vector<uint8_t> tail;
  };
  // Writes the value in the byte order of the machine running the test.
  auto u4 = [](uint32_t v) {
    std::vector<uint8_t> b(4);
    memcpy(b.data(), &v, 4);
    return b;
  };
  auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> r;
    for (auto& p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
  };
  std::vector<Case> cases = {
      {"unknown tag", {0x42, 1, 2, 3, 4}},
      {"instance bytes past the end", cat({{0x21}, u4(9), u4(f.vm("Node")), u4(1000)})},
      {"array count past the end", cat({{0x22}, u4(9), u4(0x7fffffff), u4(0)})},
      {"class dump of an unknown class", cat({{0x20}, u4(77777), u4(0)})},
      {"constant pool past the end", cat({{0x20}, u4(f.vm("Holder")), u4(0), u4(0), u4(0), u4(0), u4(0), u4(0), u4(8), {0xff, 0xff}})},
  };
  for (const Case& c : cases) {
    // The bad record follows a complete good dump, so the reader has already accepted valid
    // records when it meets the bad one.
    Dump bad = good;
    bad.bytes.insert(bad.bytes.end(), c.tail.begin(), c.tail.end());
    QVAPI_Heap h{bad.begin(), bad.end(), 0, nullptr};
    EXPECT_FALSE(processHeapDump(&h, "bad")) << c.what;
  }
  // The end lies before the beginning here, so the length would be negative.
  QVAPI_Heap inverted{good.end(), good.begin(), 0, nullptr};
  EXPECT_FALSE(processHeapDump(&inverted, "bad"));
  EXPECT_FALSE(processHeapDump(nullptr, "bad"));
  size_t after = f.fileCount();
  // Only the prefixes that were whole dumps wrote files.
  EXPECT_LE(after - files, good.recordEnds.size());
  EXPECT_EQ(ot_table, nullptr) << "failed dumps leave no tables";
}

TEST(HeapDump, UnknownClassOfAnInstanceIsSkippedWithACount) {
  Fixture f;
  int node = f.classId("Node");
  insertObjectTraced(1, node, 0, 16, 1, nullptr);
  Dump d;
  f.classDumps(d);
  d.instance(1, f.vm("Node"), {0});
  // The body of this instance is 8 bytes long. The reader must step over it by the length in the
  // record, or it would take the body for the next record and miss the root below.
  d.instance(2, 55555, {1, 1});
  d.sticky(66666);
  ASSERT_TRUE(runPasses(d));
  // One skip is the instance of class 55555 and the other the root on 66666, so object 1 remains
  // as the only instance.
  EXPECT_EQ(ot_skipped, 2);
  EXPECT_EQ(ot.count[OT_INSTANCE], 1);
  heap_freeSnapshotTables();
}

TEST(HeapSnapshot, CheckpointWithManyBoundaryReferrers) {
  Fixture f;
  int node = f.classId("Node");
  Dump d;
  f.classDumps(d);
  // Each of the 2500 old objects refers to its own new one, so all of them reach across the
  // checkpoint and the table cannot stay small.
  for (uint32_t i = 0; i < 2500; i++) {
    insertObjectTraced(1 + i, node, 0, 16, 10, nullptr);  // before the checkpoint
    d.instance(1 + i, f.vm("Node"), {5001 + i});
  }
  // Times 10 and 100 lie on either side of 50. The call also comes between the two rounds of
  // inserts, so only the second round counts as new since the checkpoint.
  setCheckPointInstanceList(50);
  for (uint32_t i = 0; i < 2500; i++) {
    insertObjectTraced(5001 + i, node, 0, 16, 100, nullptr);  // after it
    d.instance(5001 + i, f.vm("Node"), {0});
  }
  ASSERT_TRUE(runPasses(d));
  int bytes = 0;
  int32_t* t = cp_getTable(&bytes);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t[0], 50);
  ASSERT_EQ(t[1], 2500);
  // A set is used because the order of the holder cells is not part of what is checked.
  std::set<int> cells(t + 2, t + 2 + 2500);
  for (uint32_t i = 0; i < 2500; i++) EXPECT_TRUE(cells.count(getObject(1 + i)->cell)) << i;
  // Then the array-memory table (no arrays) and the count table (Node, 2500 since).
  const int32_t* rest = t + 2502;
  EXPECT_EQ(rest[0], 0);
  EXPECT_EQ(rest[1], 1);
  EXPECT_EQ(rest[2], node);
  EXPECT_EQ(rest[3], 2500);
  // 2 header words and 2500 holders make 2502. One word for the empty array table and three for
  // the count table bring it to 2506 words, or 10024 bytes.
  EXPECT_EQ(bytes, (2502 + 1 + 3) * 4);
  heap_freeSnapshotTables();
}

// Cells of the object table that earlier forms of this reader got wrong.
TEST(HeapDump, ClassCellsArrayClassesAndAges) {
  Fixture f;
  int node = f.classId("Node"), object = f.classId("java/lang/Object");
  // A class whose id lies past the number of class dumps still gets its own cell.
  int late = f.addClass("Late", 104, 100);
  // Object 1 comes first in the dump but has the latest time, so ordering by dump position alone
  // would fail. The others share time 1.
  for (uint32_t id = 1; id <= 4; id++) insertObjectTraced(id, node, 0, 16, id == 1 ? 5 : 1, nullptr);
  insertObjectTraced(9, late, 0, 16, 1, nullptr);
  int holder = f.classId("Holder");
  for (uint32_t id = 20; id <= 23; id++) insertObjectTraced(id, holder, 0, 16, id == 20 ? 100000 : 1, nullptr);
  insertObjectTraced(10, object, 2, 40, 1, nullptr);
  insertObjectTraced(11, node, 2, 40, 1, nullptr);
  // Two rounds run on the same agent state, so that anything kept from the first dump would show
  // in the second.
  for (int round = 0; round < 2; round++) {
    Dump d;
    d.classDump(f.vm("java/lang/Object"), 0, {}, {});
    d.classDump(f.vm("Late"), f.vm("java/lang/Object"), {}, {});
    for (uint32_t id = 1; id <= 4; id++) d.instance(id, f.vm("Node"), {0});
    d.instance(9, f.vm("Late"), {});
    for (uint32_t id = 20; id <= 23; id++) d.instance(id, f.vm("Holder"), {});
    // The first round has an array of Objects; the second only one whose element class is
    // unknown, which falls back to the Object[ ] array class (a class cell).
    if (round == 0) d.objArray(10, f.vm("java/lang/Object"), {1});
    d.objArray(11, 424242, {2});
    ASSERT_TRUE(runPasses(d)) << round;
    EXPECT_EQ(ot_table[late].kind, OT_CLASS);
    EXPECT_EQ(ot_getSuperClassID(late), object);
    const ot_cell_t& arr = ot_table[getObject(11)->cell];
    EXPECT_GE(arr.class_index, ot.first[OT_ARRAYCLASS]);
    EXPECT_LT(arr.class_index, ot.first[OT_ARRAYCLASS] + ot.count[OT_ARRAYCLASS]);
    EXPECT_EQ(ot_table[arr.class_index].kind, OT_ARRAYCLASS);
    if (round == 0) {
      EXPECT_NE(java_lang_object_array_id, 0);
    } else {
      // This global is set only when the dump has an array of Objects, so each dump has to start
      // it from 0 again.
      EXPECT_EQ(java_lang_object_array_id, 0) << "not kept from the last dump";
      EXPECT_EQ(arr.class_index, ot_getArrayTable(1));
    }
    // Node's instances, oldest first; equal times keep the dump's order.
    const ot_cell_t& cls = ot_table[node];
    ASSERT_EQ(cls.count, 4);
    std::vector<int> order(is_table + cls.first, is_table + cls.first + 4);
    EXPECT_EQ(order, (std::vector<int>{getObject(2)->cell, getObject(3)->cell, getObject(4)->cell,
                                       getObject(1)->cell}));
    // The same with ages far apart.
    const ot_cell_t& hc = ot_table[holder];
    ASSERT_EQ(hc.count, 4);
    std::vector<int> horder(is_table + hc.first, is_table + hc.first + 4);
    EXPECT_EQ(horder, (std::vector<int>{getObject(21)->cell, getObject(22)->cell, getObject(23)->cell,
                                        getObject(20)->cell}));
    // Values are found by their place in the dump, never by an address.
    const ot_cell_t& one = ot_table[getObject(1)->cell];
    EXPECT_EQ(one.nrefs, 1);
    // The tables are global and must be released before the next round builds its own.
    heap_freeSnapshotTables();
  }
}

TEST(HeapSnapshot, SectionsInOrderWithCheckpoint) {
  Fixture f;
  int node = f.classId("Node");
  insertObjectTraced(1, node, 0, 16, 10, nullptr);   // old holder
  insertObjectTraced(2, node, 0, 16, 100, nullptr);  // new ones
  insertObjectTraced(3, node, 0, 16, 100, nullptr);
  insertObjectTraced(4, node, 0, 16, 100, nullptr);
  Dump d;
  f.classDumps(d);
  d.objArray(5, f.vm("Node"), {});
  d.instance(1, f.vm("Node"), {2, 3, 4});
  // This reference runs between two new objects, so it does not make object 2 a holder across the
  // checkpoint.
  d.instance(2, f.vm("Node"), {3});
  d.instance(3, f.vm("Node"), {0});
  d.instance(4, f.vm("Node"), {0});
  QVAPI_Heap h{d.begin(), d.end(), 0, nullptr};
  for (int withCheckpoint = 0; withCheckpoint < 2; withCheckpoint++) {
    if (withCheckpoint) setCheckPointInstanceList(50);
    std::string before = f.newestFile();
    ASSERT_TRUE(processHeapDump(&h, "snap"));
    std::string file = f.newestFile();
    // A new name proves that this pass wrote its own file; otherwise the checks below could read
    // the one from the pass before.
    ASSERT_NE(file, before);
    SnapshotFile s(file);
    std::vector<std::string> expected = {"SymbolTable", "InfoTable", "ObjectTable", "InstanceSeq",
                                         "ReferencSeq", "RefererSeq", "StackTrace", "FrameSeq",
                                         "FrameTable", "FieldTable", "FieldSymbol"};
    if (withCheckpoint) expected.push_back("HeapCheckPt");
    expected.push_back("Viewer Info");
    EXPECT_EQ(s.names(), expected);
    EXPECT_EQ(s.size("Viewer Info"), 0u);
    EXPECT_EQ(s.endian(), 1u) << "little-endian, as written";
    std::vector<int32_t> objects = s.words("ObjectTable");
    int instances = 0;
    // An object cell is ten words in the file, with its kind in word 0 and its class index in word
    // 1.
    for (size_t i = 0; i + 10 <= objects.size(); i += 10)
      if (objects[i] == OT_INSTANCE && objects[i + 1] == node) instances++;
    EXPECT_EQ(instances, 4);
    if (withCheckpoint) {
      std::vector<int32_t> cp = s.words("HeapCheckPt");
      ASSERT_GE(cp.size(), 3u);
      EXPECT_EQ(cp[0], 50);
      EXPECT_EQ(cp[1], 1) << "the old holder of three new objects counts once";
    }
  }
}

}  // namespace
