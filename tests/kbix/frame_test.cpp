// Fixed-size heaps, object pools, memory buffers and the library's start-up and shut-down.
#include <gtest/gtest.h>

#include <unistd.h>

#include <vector>

#include "kb_classinfo.h"
#include "kbix_test_util.h"

using kbtest::runs;

TEST(FixedSizeHeap, StepsAreRoundedToEightBytes) {
  struct Case { uint32_t size, step; } cases[] = {{8, 8}, {12, 16}, {20, 24}, {1016, 1016}};
  for (const Case& c : cases) {
    FixedSizeHeap heap(c.size, 4, 2);
    EXPECT_EQ(heap.getElementSize(), c.size);
    char* a = static_cast<char*>(heap.getElement());
    char* b = static_cast<char*>(heap.getElement());
    EXPECT_EQ(uint32_t(b - a), c.step) << c.size;
  }
}

TEST(FixedSizeHeap, GrowsByTheIncrementAndReusesTheLastGivenBack) {
  FixedSizeHeap heap(16, 3, 2);
  std::vector<char*> first;
  for (int i = 0; i < 3; i++) first.push_back(static_cast<char*>(heap.getElement()));
  EXPECT_EQ(first[1] - first[0], 16);
  EXPECT_EQ(first[2] - first[1], 16);
  // The fourth and fifth come from a second chunk of two; the sixth from a third chunk.
  char* d = static_cast<char*>(heap.getElement());
  char* e = static_cast<char*>(heap.getElement());
  EXPECT_EQ(e - d, 16);
  EXPECT_NE(d, first[2] + 16);
  heap.putElement(first[0]);
  heap.putElement(first[2]);
  EXPECT_EQ(heap.getElement(), first[2]);
  EXPECT_EQ(heap.getElement(), first[0]);
}

TEST(FixedSizeHeap, RefusesBadShapes) {
  EXPECT_TRUE(runs([] { FixedSizeHeap h(4, 10, 10); }));  // rounded up to a pointer
  EXPECT_FALSE(runs([] { FixedSizeHeap h(16, 0, 10); }));
  EXPECT_FALSE(runs([] { FixedSizeHeap h(16, 10, 0); }));
}

namespace {
// A pooled class of the test's own, counting what the pool does to it.
struct Counted : Finalizable {
  static int made, released;
  int value = 0;
  int inits = 0, finals = 0;
  void initialize() override { inits++; value = 0; }
  void finalize() override { finals++; }
  static void* make() { made++; return static_cast<Finalizable*>(new Counted); }
  static void release(void* p) { released++; delete static_cast<Counted*>(static_cast<Finalizable*>(p)); }
};
int Counted::made = 0;
int Counted::released = 0;
}  // namespace

TEST(ObjectPool, HandsOutListsFirstThenSingleObjectsInOrder) {
  Counted::made = Counted::released = 0;
  ObjectPool* pool = new ObjectPool(Counted::make, Counted::release, false, false);
  Counted* a = pool->get<Counted>();
  Counted* b = pool->get<Counted>();
  Counted* c = pool->get<Counted>();
  EXPECT_EQ(Counted::made, 3);
  pool->putObject(a);
  pool->putObject(b);
  KB_LinkList list;
  list.append(c);
  pool->putObjects(list);
  EXPECT_TRUE(list.isEmpty());
  EXPECT_EQ(pool->get<Counted>(), c);  // from the lists given back
  EXPECT_EQ(pool->get<Counted>(), a);  // then single objects, first given back first
  EXPECT_EQ(pool->get<Counted>(), b);
  EXPECT_EQ(Counted::made, 3);
  pool->putObject(a);
  pool->putObject(b);
  pool->putObject(c);
  kbDestroyPool(pool);
  EXPECT_EQ(pool, nullptr);
  EXPECT_EQ(Counted::released, 3);
}

TEST(ObjectPool, ReinitialisesAndFinalizesOnlyWhenAsked) {
  ObjectPool keep(Counted::make, Counted::release, false, false);
  Counted* x = keep.get<Counted>();
  x->value = 7;
  keep.putObject(x);
  EXPECT_EQ(keep.get<Counted>()->value, 7);
  EXPECT_EQ(x->inits + x->finals, 0);
  delete x;

  ObjectPool reset(Counted::make, Counted::release, true, true);
  Counted* y = reset.get<Counted>();
  y->value = 7;
  reset.putObject(y);
  EXPECT_EQ(y->finals, 1);
  EXPECT_EQ(reset.get<Counted>(), y);
  EXPECT_EQ(y->inits, 1);
  EXPECT_EQ(y->value, 0);
  KB_List list;
  list.append(y);
  reset.putObjects(list);
  EXPECT_EQ(y->finals, 2);
  reset.releaseIdle();
}

TEST(ObjectPool, WithoutFunctionsItFails) {
  ObjectPool none(nullptr, nullptr, false, false);
  EXPECT_FALSE(runs([&] { none.getObject(); }));
  Counted c;
  none.putObject(&c);
  EXPECT_FALSE(runs([&] { none.releaseIdle(); }));
  none.clearIdle();
}

TEST(MemoryBuffer, ChunksAndLimits) {
  KB_MemoryBuffer buf;
  char* a = static_cast<char*>(buf.allocate(10));
  char* b = static_cast<char*>(buf.allocate(10));
  EXPECT_EQ(b, a + 10);  // unaligned: packed
  EXPECT_EQ(buf.getChunkCount(), 1u);
  // What does not fit in the rest of a chunk starts a new one.
  char* c = static_cast<char*>(buf.allocate(KB_MemoryBuffer::CHUNK_SIZE - 10));
  EXPECT_EQ(buf.getChunkCount(), 2u);
  char* d = static_cast<char*>(buf.allocate(KB_MemoryBuffer::CHUNK_SIZE));
  EXPECT_EQ(buf.getChunkCount(), 3u);
  EXPECT_NE(c, d);
  EXPECT_FALSE(runs([&] { buf.allocate(KB_MemoryBuffer::CHUNK_SIZE + 1); }));
  EXPECT_NE(buf.allocate(0), nullptr);
  buf.release();
  EXPECT_EQ(buf.getChunkCount(), 0u);

  KB_MemoryBuffer aligned(true);
  aligned.allocate(1);
  char* e = static_cast<char*>(aligned.allocate(4));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(e) % 4, 0u);
  uint8_t* z = static_cast<uint8_t*>(aligned.allocateZeroed(300));
  for (int i = 0; i < 300; i++) ASSERT_EQ(z[i], 0);
}

TEST(MemoryBuffer, ChunksGoBackToTheChunkHeap) {
  void* first;
  {
    KB_MemoryBuffer buf;
    first = buf.allocate(100);
  }
  KB_MemoryBuffer again;
  EXPECT_EQ(again.allocate(100), first);
}

TEST(LibraryFrame, StartsOnceAndShutsDownWithObjectsStillOut) {
  EXPECT_TRUE(KB_isInitialized());
  initialize_kbix_dll();  // a second start-up does nothing
  EXPECT_TRUE(KB_isInitialized());
  KB_PrintHeaps();
  KB_clearPools();
  // Shut-down in a child: a class model never deleted, then every heap and pool released, then
  // a fresh start-up that works again.
  EXPECT_EXIT(
      {
        kbtest::Bytes pool;
        pool.u2(2).utf8("x");
        kbtest::ClassFixture* leaked = new kbtest::ClassFixture(pool);
        if (!leaked->readPool()) _exit(2);
        SignalError(-3, "kept");
        finalize_kbix_dll();
        if (KB_isInitialized()) _exit(3);
        initialize_kbix_dll();
        kbtest::ClassFixture again(pool);
        if (!again.readPool() || again.pool().getSize() != 2) _exit(4);
        _exit(HasError() ? 5 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}
