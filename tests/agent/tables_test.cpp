// The agent's hash tables, cell allocator, interned strings, readable class names and ids.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ag_hash.h"
#include "ag_internal.h"

using namespace agent;

namespace {

std::string str(const char* p) { return p ? p : "<null>"; }

// Records of the tests' own tables, kept for the life of the program like the agent's.
std::vector<std::unique_ptr<AG_HashedMethod>> kept;

AG_HashedMethod* newMethod(AG_VmId key, int id) {
  kept.push_back(std::make_unique<AG_HashedMethod>(key));
  kept.back()->qvapi.methodId = id;
  return kept.back().get();
}

}  // namespace

TEST(CellAllocator, FirstCellHasItsBlockAndBlocksFollowEachOther) {
  // Enough cells to cross two block boundaries; every cell is writable and distinct.
  std::set<bucket_t*> seen;
  for (int i = 0; i < 10000; i++) {
    bucket_t* c = allocateCell();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->object, nullptr);
    c->object = reinterpret_cast<content_t*>(c);
    EXPECT_TRUE(seen.insert(c).second);
  }
}

TEST(HashTable, LookupAddRemoveAndKeysThatDifferOnlyAboveBit32) {
  hash_t table(103, sizeof(QVAPI_Method));
  const AG_VmId low = 0x0000000012345678ULL;
  // Same low 32 bits and the same chain: only a full 64-bit comparison tells them apart.
  const AG_VmId high = low + (103ULL << 32);
  auto* a = newMethod(low, 1);
  auto* b = newMethod(high, 2);
  table.add(a);
  table.add(b);
  EXPECT_EQ(table.element_count, 2u);
  EXPECT_EQ(table.lookup(low), a);
  EXPECT_EQ(table.lookup(high), b);
  EXPECT_EQ(table.lookup(0x12345678ULL + (1ULL << 40)), nullptr);

  EXPECT_EQ(table.remove(high), b);
  EXPECT_EQ(table.lookup(high), nullptr);
  EXPECT_EQ(table.lookup(low), a);
  EXPECT_EQ(table.remove(high), nullptr);
  EXPECT_EQ(table.element_count, 1u);

  EXPECT_EQ(table.move(low, high), 1);
  EXPECT_EQ(table.lookup(low), nullptr);
  EXPECT_EQ(table.lookup(high), a);
  EXPECT_EQ(a->vmid, high);
  EXPECT_EQ(table.move(low, 5), 0);
}

TEST(HashTable, WalksBucketByBucketNewestFirst) {
  hash_t table(7, sizeof(QVAPI_Method));
  EXPECT_EQ(table.first(), nullptr);  // empty: nothing allocated, nothing to free
  // 3 and 10 share bucket 3; 1 is in bucket 1.
  auto* m3 = newMethod(3, 3);
  auto* m10 = newMethod(10, 10);
  auto* m1 = newMethod(1, 1);
  table.add(m3);
  table.add(m10);
  table.add(m1);
  std::vector<content_t*> order;
  for (AG_Iterator* it = table.first(); it != nullptr; it = table.next(it)) order.push_back(it->cell->object);
  EXPECT_EQ(order, (std::vector<content_t*>{m1, m10, m3}));
}

TEST(RecycleHashTable, CellsAreKeptForReuseUpToTheMaximum) {
  recycle_hash_t table(11, sizeof(QVAPI_Method), 2);
  std::vector<bucket_t*> cells;
  for (int i = 0; i < 3; i++) {
    bucket_t* c = table.createBucket();
    c->object = newMethod(100 + i, i);
    table.add(c);
    cells.push_back(c);
  }
  table.add(static_cast<content_t*>(newMethod(999, 9)));  // objects only go in through cells
  EXPECT_EQ(table.lookup(999), nullptr);
  EXPECT_EQ(table.element_count, 3u);

  EXPECT_EQ(table.free(100), 1);
  EXPECT_EQ(table.free(100), 0);
  EXPECT_EQ(table.spare_count, 1);
  content_t* removed = table.remove(101);
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->vmid, 101u);
  EXPECT_EQ(table.remove(101), nullptr);
  EXPECT_EQ(table.free(102), 1);  // a third spare is over the maximum: released
  EXPECT_EQ(table.spare_count, 2);
  EXPECT_EQ(table.element_count, 0u);
  EXPECT_EQ(table.recycle(nullptr), 0);

  // A spare comes back with the object it carried (a freed cell) or none (a removed one).
  bucket_t* again = table.createBucket();
  EXPECT_EQ(table.spare_count, 1);
  EXPECT_TRUE(again == cells[0] || again == cells[1]);
  table.recycle(again);
}

TEST(AgentTables, LookupsByVmIdAndByAgentId) {
  UT_LOCK(UT_GLOBAL_LOCK);
  EXPECT_EQ(AG_GetHashedMethodByID(0), nullptr);
  EXPECT_EQ(AG_GetHashedClass(424242), nullptr);

  auto* c1 = new AG_HashedClass(0x500000001ULL);
  c1->qvapi.classId = 1;
  c1->qvapi.name = hashString("pkg/One");
  AG_AddHashedClass(c1);
  EXPECT_EQ(AG_GetHashedClass(0x500000001ULL), c1);
  EXPECT_EQ(AG_GetHashedClass(0x1ULL), nullptr);
  EXPECT_EQ(AG_GetHashedClassByID(1), c1);
  EXPECT_EQ(AG_GetHashedClassByID(65537), c1);  // class ids compare as 16-bit values
  EXPECT_EQ(AG_GetHashedClassByID(2), nullptr);
  EXPECT_EQ(AG_HashedClass::from(&c1->qvapi), c1);

  // A JNI environment as a key: two threads whose environments differ only above bit 32.
  auto* t1 = new AG_HashedThread(0x7f0000001000ULL);
  auto* t2 = new AG_HashedThread(0x7f0100001000ULL);
  t1->qvapi.threadId = 11;
  t2->qvapi.threadId = 22;
  AG_AddHashedThread(t1);
  AG_AddHashedThread(t2);
  EXPECT_EQ(AG_GetHashedThread(0x7f0000001000ULL), t1);
  EXPECT_EQ(AG_GetHashedThread(0x7f0100001000ULL), t2);
  EXPECT_EQ(AG_GetHashedThreadByID(22), t2);
  EXPECT_EQ(AG_RemoveHashedThread(0x7f0100001000ULL), t2);
  EXPECT_EQ(AG_GetHashedThreadByID(22), nullptr);
  EXPECT_EQ(t2->qvapi.threadId, 22);  // removed, not freed

  auto* m = newMethod(0xdead0000beefULL, AG_CreateMethodID());
  AG_AddHashedMethod(m);
  EXPECT_EQ(AG_GetHashedMethod(0xdead0000beefULL), m);
  EXPECT_EQ(AG_GetHashedMethodByID(m->qvapi.methodId), m);

  EXPECT_EQ(AG_MoveObject(0x500000001ULL, 0, 0x600000001ULL, 1), 1);
  EXPECT_EQ(AG_GetHashedClass(0x500000001ULL), nullptr);
  EXPECT_EQ(AG_GetHashedClass(0x600000001ULL), c1);
  EXPECT_EQ(AG_MoveObject(0x500000001ULL, 0, 0x700000001ULL, 1), 0);

  int classes = 0;
  for (QVAPI_ClassIteration* it = AG_GetClasses(nullptr); it != nullptr; it = AG_GetClasses(it)) {
    EXPECT_EQ(it->current, &c1->qvapi);
    classes++;
  }
  EXPECT_EQ(classes, 1);
  QVAPI_ThreadIteration* early = AG_GetThreads(nullptr);
  ASSERT_NE(early, nullptr);
  EXPECT_EQ(early->current, &t1->qvapi);
  free(early);  // a caller that stops early frees the record
  UT_UNLOCK(UT_GLOBAL_LOCK);
}

// Method ids as the VM hands them (8-byte aligned): ids that differ only in high bits land in
// the same slot of the lookup cache in front of the table and must still find their own
// method; a removed method is not found again, and one added under its id afterwards is.
TEST(AgentTables, MethodLookupsStayExactThroughTheCache) {
  UT_LOCK(UT_GLOBAL_LOCK);
  const AG_VmId a = 0x7f3a00012340ULL, b = a + (AG_VmId{1} << 17), c = a + (AG_VmId{1} << 40);
  AG_HashedMethod* ma = newMethod(a, AG_CreateMethodID());
  AG_HashedMethod* mb = newMethod(b, AG_CreateMethodID());
  AG_AddHashedMethod(ma);
  EXPECT_EQ(AG_GetHashedMethod(b), nullptr);  // not yet added
  AG_AddHashedMethod(mb);
  for (int round = 0; round < 3; round++) {
    EXPECT_EQ(AG_GetHashedMethod(a), ma);
    EXPECT_EQ(AG_GetHashedMethod(b), mb);
    EXPECT_EQ(AG_GetHashedMethod(c), nullptr);
  }
  EXPECT_EQ(AG_GetHashedMethod(a), ma);  // in the cache now
  EXPECT_EQ(AG_RemoveHashedMethod(a), ma);
  EXPECT_EQ(AG_GetHashedMethod(a), nullptr);
  EXPECT_EQ(AG_GetHashedMethod(b), mb);
  AG_HashedMethod* again = newMethod(a, AG_CreateMethodID());
  AG_AddHashedMethod(again);
  EXPECT_EQ(AG_GetHashedMethod(a), again);
  EXPECT_EQ(AG_RemoveHashedMethod(b), mb);  // removed while another id holds the slot
  EXPECT_EQ(AG_GetHashedMethod(b), nullptr);
  EXPECT_EQ(AG_GetHashedMethod(a), again);
  UT_UNLOCK(UT_GLOBAL_LOCK);
}

// Event threads look methods up without a lock while class loads add them: a lookup finds
// nothing or the method of its own id, never another id's method from a shared cache slot.
TEST(AgentTables, MethodLookupsRaceWithAdds) {
  const int kIds = 64;
  std::vector<AG_VmId> ids;
  std::vector<AG_HashedMethod*> methods;
  for (int i = 0; i < kIds; i++) {
    // Four ids per cache slot.
    ids.push_back(0x7e0000000040ULL + (AG_VmId(i % 16) << 3) + (AG_VmId(i / 16) << 17));
    methods.push_back(newMethod(ids.back(), 0));
  }
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&, t] {
      for (int round = 0; !done.load(std::memory_order_acquire) || round < 2; round++)
        for (int i = 0; i < kIds; i++) {
          int k = (i * 7 + t) % kIds;
          AG_HashedMethod* m = AG_GetHashedMethod(ids[k]);
          if (m != nullptr && m != methods[k]) wrong++;
        }
    });
  }
  for (int i = 0; i < kIds; i++) {
    UT_LOCK(UT_GLOBAL_LOCK);
    AG_AddHashedMethod(methods[i]);
    UT_UNLOCK(UT_GLOBAL_LOCK);
  }
  done.store(true, std::memory_order_release);
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  for (int i = 0; i < kIds; i++) EXPECT_EQ(AG_GetHashedMethod(ids[i]), methods[i]);
}

TEST(Interning, EqualTextsShareOneCopyAcrossCells) {
  std::string text = "interned/Text";
  const char* a = hashString(text.c_str());
  const char* b = hashString(std::string(text).c_str());
  EXPECT_EQ(a, b);
  EXPECT_NE(a, text.c_str());
  EXPECT_EQ(hashString(nullptr), nullptr);

  // Anagrams land in one chain: the 11th opens a second cell, and all stay findable.
  std::string letters = "abcdefghijk";
  std::vector<const char*> first;
  for (int i = 0; i < 11; i++) {
    std::string t = letters;
    std::swap(t[0], t[i]);
    t += "#anagram";
    first.push_back(hashString(t.c_str()));
  }
  for (int i = 0; i < 11; i++) {
    std::string t = letters;
    std::swap(t[0], t[i]);
    t += "#anagram";
    EXPECT_EQ(hashString(t.c_str()), first[i]) << t;
  }
}

TEST(Interning, NonAsciiTextsAreHashedAsUnsignedBytes) {
  // Bytes above 0x7f: a signed sum would go negative and index before the chains.
  const char* names[] = {"\xc3\xbc\xc3\xb1\xc3\xaf/\xc3\xa7\xc3\xb6\xc3\xb0\xc3\xa9",
                         "\xe6\x97\xa5\xe6\x9c\xac/\xe8\xaa\x9e", "\xff\xff\xff\xff"};
  for (const char* n : names) {
    const char* a = hashString(n);
    EXPECT_STREQ(a, n);
    EXPECT_EQ(hashString(n), a);
  }
}

TEST(ClassNames, ReadableForms) {
  struct Case {
    const char* vm;
    const char* readable;
  } cases[] = {
      {"[I", "int[ ]"},
      {"[[D", "double[ ][ ]"},
      {"[Ljava/lang/String;", "java/lang/String[ ]"},
      {"[[Ljava/lang/String;", "java/lang/String[ ][ ]"},
      {"[Z", "boolean[ ]"},
      {"[B", "byte[ ]"},
      {"[C", "char[ ]"},
      {"[F", "float[ ]"},
      {"[J", "long[ ]"},
      {"[S", "short[ ]"},
      {"a.b.C", "a/b/C"},
      {"java/util/HashMap$Node", "java/util/HashMap$Node"},
      {"Foo$$Lambda$14/0x0000000800c03000", "Foo$$Lambda$14/0x0000000800c03000"},
      {"Foo$$Lambda$14.0x0000000800c03000", "Foo$$Lambda$14/0x0000000800c03000"},
      {"[Q", nullptr},
      {"[", nullptr},
      {"[Ljava/lang/String", nullptr},
      {"[L;", nullptr},
      {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const char* got = AG_QelvarClassName(c.vm);
    EXPECT_EQ(str(got), str(c.readable)) << str(c.vm);
    if (got != nullptr) {
      EXPECT_EQ(got, hashString(c.readable));
    }
  }
}

TEST(ClassNames, EveryLoadOfOneNameGetsItsOwnNumber) {
  EXPECT_EQ(str(uniqueClassName("reload/Thrice")), "reload/Thrice");
  EXPECT_EQ(str(uniqueClassName("reload.Thrice")), "reload/Thrice (2)");
  EXPECT_EQ(str(uniqueClassName("reload/Thrice")), "reload/Thrice (3)");
  EXPECT_EQ(str(uniqueClassName("[[Lreload/Thrice;")), "reload/Thrice[ ][ ]");
  EXPECT_EQ(uniqueClassName("[Q"), nullptr);
}

TEST(ClassNames, SystemAndProgramClasses) {
  char* saved = settings.program_name;
  settings.program_name = const_cast<char*>("Main");
  struct Case {
    const char* name;
    int type;
  } cases[] = {{"javax/swing/JFrame", 1}, {"java/lang/Object", 1}, {"sun/misc/Unsafe", 1},
               {"com/sun/Foo", 1},        {"com/sunny/Foo", 0},    {"javafoo/X", 0},
               {"Main", 2},               {"MainX", 0},            {nullptr, 0}};
  for (const Case& c : cases) EXPECT_EQ(AG_ClassType(c.name), c.type) << str(c.name);
  settings.program_name = const_cast<char*>("java/Main");
  EXPECT_EQ(AG_ClassType("java/Main"), 3);
  settings.program_name = saved;
}

TEST(Signatures, TypeCodes) {
  const char* sig = "BCDFIJLSZ[V?";
  const int codes[] = {8, 5, 7, 6, 10, 11, 2, 9, 4, 2, 0, 0};
  for (int i = 0; sig[i]; i++) EXPECT_EQ(AG_SignatureToType(sig[i]), codes[i]) << sig[i];
}

TEST(Ids, ClassIdsStopAt65535InsteadOfWrapping) {
  int first = AG_CreateClassID();
  EXPECT_GE(first, 1);
  EXPECT_EQ(AG_GetClassID(), first + 1);
  int m1 = AG_CreateMethodID();
  EXPECT_EQ(AG_CreateMethodID(), m1 + 1);

  testing::internal::CaptureStderr();
  int last = first;
  while (AG_GetClassID() <= 65535) last = AG_CreateClassID();
  EXPECT_EQ(last, 65535);
  EXPECT_EQ(AG_CreateClassID(), 0);
  EXPECT_EQ(AG_CreateClassID(), 0);
  EXPECT_EQ(AG_GetClassID(), 65536);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("More than 65535 classes: later classes get class id 0"), std::string::npos) << err;
  // Said once.
  EXPECT_EQ(err.find("More than", err.find("More than") + 1), std::string::npos) << err;
}
