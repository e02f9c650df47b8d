// The containers against standard-library references, on tables of operations.
#include <gtest/gtest.h>

#include <deque>
#include <list>
#include <random>
#include <vector>

#include "kb_frame.h"
#include "kbix_test_util.h"

using kbtest::runs;

namespace {
void* el(uintptr_t i) { return reinterpret_cast<void*>(i); }

std::vector<uintptr_t> contents(const KB_LinkList& l) {
  std::vector<uintptr_t> v;
  l.forEach([&](void* e) { v.push_back(reinterpret_cast<uintptr_t>(e)); });
  return v;
}

std::vector<uintptr_t> walk(KB_Enumeration* e) {
  std::vector<uintptr_t> v;
  while (e->hasMoreElements()) {
    void* peek = e->peekNextElement();
    void* next = e->nextElement();
    EXPECT_EQ(peek, next);
    v.push_back(reinterpret_cast<uintptr_t>(next));
  }
  EXPECT_EQ(e->nextElement(), nullptr);
  return v;
}

// The chunked list as a reference: the elements and the head node's first slot, which together
// fix where every node boundary lies.
struct RefList {
  std::deque<uintptr_t> d;
  uint32_t headIndex = 0;
  static const uint32_t N = KB_List::NODE_SIZE;
  uint32_t tailSlot() const { return uint32_t((headIndex + d.size() - 1) % N); }
  void append(uintptr_t e) { d.push_back(e); }
  void prepend(uintptr_t e) {
    if (headIndex == 0) headIndex = N;
    headIndex--;
    d.push_front(e);
  }
  uintptr_t removeHead() {
    if (d.empty()) return 0;
    uintptr_t e = d.front();
    headIndex++;
    if (d.size() == 1 || headIndex == N) headIndex = 0;
    d.pop_front();
    return e;
  }
  uintptr_t removeTail() {
    if (d.empty()) return 0;
    uintptr_t e = d.back();
    if (d.size() == 1) headIndex = 0;
    d.pop_back();
    return e;
  }
  void clear() {
    d.clear();
    headIndex = 0;
  }
  // The orders the chunked list's whole-node moves produce.
  void moveAppend(RefList& o) {
    if (o.d.empty()) return;
    if (d.empty()) {
      *this = o;
      o.clear();
      return;
    }
    while (o.headIndex != 0) {
      append(o.removeHead());
      if (o.d.empty()) return;
    }
    while (tailSlot() != N - 1) {
      append(o.removeTail());
      if (o.d.empty()) return;
    }
    d.insert(d.end(), o.d.begin(), o.d.end());
    o.clear();
  }
  void movePrepend(RefList& o) {
    if (o.d.empty()) return;
    if (d.empty()) {
      *this = o;
      o.clear();
      return;
    }
    while (o.tailSlot() != N - 1) {
      prepend(o.removeTail());
      if (o.d.empty()) return;
    }
    while (headIndex != 0) {
      prepend(o.removeHead());
      if (o.d.empty()) return;
    }
    d.insert(d.begin(), o.d.begin(), o.d.end());
    headIndex = o.headIndex;
    o.clear();
  }
};

std::vector<uintptr_t> contents(const KB_List& l) {
  std::vector<uintptr_t> v;
  l.forEach([&](void* e) { v.push_back(reinterpret_cast<uintptr_t>(e)); });
  return v;
}

void expectSame(const KB_List& l, const RefList& r, const char* what) {
  ASSERT_EQ(l.getCount(), r.d.size()) << what;
  ASSERT_EQ(contents(l), std::vector<uintptr_t>(r.d.begin(), r.d.end())) << what;
  if (!r.d.empty()) {
    ASSERT_EQ(l.getHeadIndex(), r.headIndex) << what;
    ASSERT_EQ(l.getTailIndex(), r.tailSlot()) << what;
    ASSERT_EQ(reinterpret_cast<uintptr_t>(l.getHead()), r.d.front()) << what;
    ASSERT_EQ(reinterpret_cast<uintptr_t>(l.getTail()), r.d.back()) << what;
  } else {
    ASSERT_EQ(l.getHead(), nullptr) << what;
    ASSERT_EQ(l.firstNode(), nullptr) << what;
  }
}
}  // namespace

TEST(LinkList, OperationTableAgainstStdList) {
  std::mt19937 rng(17);
  KB_LinkList l, other;
  std::list<uintptr_t> ref, refOther;
  uintptr_t next = 1;
  for (int step = 0; step < 20000; step++) {
    int op = int(rng() % 11);
    switch (op) {
      case 0: case 1: l.append(el(next)); ref.push_back(next++); break;
      case 2: l.prepend(el(next)); ref.push_front(next++); break;
      case 3: {
        uintptr_t want = ref.empty() ? 0 : ref.front();
        if (!ref.empty()) ref.pop_front();
        ASSERT_EQ(reinterpret_cast<uintptr_t>(l.removeHead()), want);
        break;
      }
      case 4: {
        uintptr_t want = ref.empty() ? 0 : ref.back();
        if (!ref.empty()) ref.pop_back();
        ASSERT_EQ(reinterpret_cast<uintptr_t>(l.removeTail()), want);
        break;
      }
      case 5: {  // remove an element present, or absent
        uintptr_t target = ref.empty() || rng() % 4 == 0 ? next + 1000 : *std::next(ref.begin(), rng() % ref.size());
        auto it = std::find(ref.begin(), ref.end(), target);
        bool present = it != ref.end();
        if (present) ref.erase(it);
        ASSERT_EQ(l.remove(el(target)), present);
        break;
      }
      case 6: other.append(el(next)); refOther.push_back(next++); break;
      case 7: l.moveAppend(other); ref.splice(ref.end(), refOther); break;
      case 8: l.movePrepend(other); ref.splice(ref.begin(), refOther); break;
      case 9:  // prepend(list): the other list's elements in reverse, in front
        l.prepend(other);
        for (uintptr_t e : refOther) ref.push_front(e);
        break;
      case 10:
        l.append(other);
        ref.insert(ref.end(), refOther.begin(), refOther.end());
        break;
    }
    ASSERT_EQ(l.getCount(), ref.size());
    if (step % 97 == 0) {
      ASSERT_EQ(contents(l), std::vector<uintptr_t>(ref.begin(), ref.end()));
      ASSERT_EQ(walk(l.getEnumeration()), contents(l));
      ASSERT_EQ(contents(other), std::vector<uintptr_t>(refOther.begin(), refOther.end()));
    }
    if (l.getCount() > 300) {
      l.removeAll();
      ref.clear();
    }
  }
  // Finished walks are handed out again instead of piling up.
  EXPECT_LE(l.getEnumerationCount(), 1u);
}

TEST(LinkList, OrdersOfTheListOperations) {
  struct Case {
    const char* op;
    std::vector<uintptr_t> target, other, result;
  } cases[] = {
      {"prepend", {9}, {1, 2, 3}, {3, 2, 1, 9}},
      {"append", {9}, {1, 2, 3}, {9, 1, 2, 3}},
      {"movePrepend", {9}, {1, 2, 3}, {1, 2, 3, 9}},
      {"moveAppend", {9}, {1, 2, 3}, {9, 1, 2, 3}},
      {"movePrepend", {}, {1, 2, 3}, {1, 2, 3}},
      {"moveAppend", {4, 5}, {}, {4, 5}},
  };
  for (const Case& c : cases) {
    KB_LinkList t, o;
    for (uintptr_t e : c.target) t.append(el(e));
    for (uintptr_t e : c.other) o.append(el(e));
    std::string op = c.op;
    if (op == "prepend") t.prepend(o);
    if (op == "append") t.append(o);
    if (op == "movePrepend") t.movePrepend(o);
    if (op == "moveAppend") t.moveAppend(o);
    EXPECT_EQ(contents(t), c.result) << op;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t.getTail()), c.result.back()) << op;
    bool moved = op.rfind("move", 0) == 0;
    EXPECT_EQ(o.getCount(), moved ? 0u : c.other.size()) << op;
  }
}

TEST(LinkList, RemoveTakesTheOccurrenceNearestTheHead) {
  KB_LinkList l;
  for (uintptr_t e : {1, 2, 1, 3}) l.append(el(e));
  EXPECT_TRUE(l.remove(el(1)));
  EXPECT_EQ(contents(l), (std::vector<uintptr_t>{2, 1, 3}));
  EXPECT_FALSE(l.remove(el(7)));
  EXPECT_TRUE(l.remove(el(3)));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(l.getTail()), 1u);
  l.append(el(4));
  EXPECT_EQ(contents(l), (std::vector<uintptr_t>{2, 1, 4}));
  EXPECT_TRUE(l.contains(el(4)));
  EXPECT_FALSE(l.contains(el(3)));
  KB_LinkList empty;
  EXPECT_FALSE(empty.remove(el(1)));
  EXPECT_EQ(empty.removeHead(), nullptr);
  EXPECT_EQ(empty.removeTail(), nullptr);
  EXPECT_EQ(empty.getHead(), nullptr);
}

TEST(LinkList, SpareNodesGivenBackLastAreReusedFirst) {
  KB_LinkList drain;
  // Empty the spare list so that the nodes given back below are the only spares.
  while (KB_LinkList::unused->getHeadNode() != nullptr) drain.append(el(1));
  KB_LinkList l;
  l.append(el(1));
  l.append(el(2));
  KB_LinkList::Node* first = l.firstNode();
  l.removeAll();
  KB_LinkList m;
  m.append(el(3));
  EXPECT_EQ(m.firstNode(), first);
}

TEST(LinkList, EnumerationsBelongToTheList) {
  KB_LinkList l;
  l.append(el(1));
  l.append(el(2));
  KB_Enumeration* a = l.getEnumeration();
  EXPECT_EQ(a->nextElement(), el(1));
  KB_Enumeration* b = l.getEnumeration();  // a is not finished: a new one
  EXPECT_NE(a, b);
  EXPECT_EQ(a->nextElement(), el(2));
  EXPECT_EQ(walk(b), (std::vector<uintptr_t>{1, 2}));
  EXPECT_EQ(l.getEnumeration(), b);  // b reported its end
  a->setToStart();
  EXPECT_EQ(walk(a), (std::vector<uintptr_t>{1, 2}));
  EXPECT_EQ(l.getEnumerationCount(), 2u);
  l.finalize();
  EXPECT_EQ(l.getEnumerationCount(), 0u);
  // A walk on the stack is no enumeration of the list's.
  l.append(el(5));
  KB_LinkList::Enumeration local(l);
  EXPECT_EQ(local.nextElement(), el(5));
  EXPECT_EQ(l.getEnumerationCount(), 0u);
}

TEST(List, OperationTableAgainstReference) {
  std::mt19937 rng(5);
  for (int kind = 0; kind < 2; kind++) {  // KB_List, then KB_Vector (order-keeping moves)
    KB_List* l = kind == 0 ? new KB_List : new KB_Vector;
    KB_List* o = kind == 0 ? new KB_List : new KB_Vector;
    RefList ref, refOther;
    uintptr_t next = 1;
    for (int step = 0; step < 3000; step++) {
      int op = int(rng() % 12);
      int n = int(rng() % 600);
      switch (op) {
        case 0: case 1: for (int i = 0; i < n; i++) { l->append(el(next)); ref.append(next++); } break;
        case 2: for (int i = 0; i < n; i++) { l->prepend(el(next)); ref.prepend(next++); } break;
        case 3: for (int i = 0; i < n / 2; i++) ASSERT_EQ(reinterpret_cast<uintptr_t>(l->removeHead()), ref.removeHead()); break;
        case 4: for (int i = 0; i < n / 2; i++) ASSERT_EQ(reinterpret_cast<uintptr_t>(l->removeTail()), ref.removeTail()); break;
        case 5: for (int i = 0; i < n; i++) { o->append(el(next)); refOther.append(next++); } break;
        case 6: for (int i = 0; i < n / 3; i++) { o->prepend(el(next)); refOther.prepend(next++); } break;
        case 7: for (int i = 0; i < n / 3; i++) ASSERT_EQ(reinterpret_cast<uintptr_t>(o->removeHead()), refOther.removeHead()); break;
        case 8:
          l->moveAppend(*o);
          if (kind == 0) {
            ref.moveAppend(refOther);
          } else {
            for (uintptr_t e : refOther.d) ref.append(e);
            refOther.clear();
          }
          break;
        case 9:
          l->movePrepend(*o);
          if (kind == 0) {
            ref.movePrepend(refOther);
          } else {
            for (uintptr_t e : refOther.d) ref.prepend(e);
            refOther.clear();
          }
          break;
        case 10:
          l->prepend(*o);
          for (uintptr_t e : refOther.d) ref.prepend(e);
          break;
        case 11:
          if (rng() % 3 == 0) { l->removeAll(); ref.clear(); }
          break;
      }
      expectSame(*l, ref, "target");
      expectSame(*o, refOther, "other");
      if (kind == 1) {
        KB_Vector* v = static_cast<KB_Vector*>(l);
        for (uint32_t i = 0; i < v->getCount(); i += 1 + uint32_t(rng() % 37))
          ASSERT_EQ(reinterpret_cast<uintptr_t>(v->getIndex(i)), ref.d[i]);
        ASSERT_EQ(v->getIndexes() != nullptr, v->getCount() != 0 && v->firstNode() != v->lastNode());
      }
      if (step % 50 == 0) {
        ASSERT_EQ(walk(l->getEnumeration()), contents(*l));
      }
      if (ref.d.size() > 2000) { l->removeAll(); ref.clear(); }
    }
    delete l;
    delete o;
  }
}

TEST(List, NodeBoundaries) {
  KB_Vector v;
  for (uintptr_t i = 1; i <= 256; i++) v.append(el(i));
  EXPECT_EQ(v.firstNode(), v.lastNode());
  EXPECT_EQ(v.getIndexes(), nullptr);
  v.append(el(257));
  ASSERT_NE(v.getIndexes(), nullptr);
  EXPECT_EQ(v.getIndexes()->getCount(), 2u);
  EXPECT_EQ(v.getIndex(256), el(257));
  EXPECT_EQ(v.removeTail(), el(257));
  EXPECT_EQ(v.getIndexes(), nullptr);
  EXPECT_EQ(v.firstNode(), v.lastNode());

  KB_Vector p;
  p.prepend(el(1));  // the last slot of a new node
  EXPECT_EQ(p.getHeadIndex(), 255u);
  p.append(el(2));   // a second node
  EXPECT_NE(p.firstNode(), p.lastNode());
  EXPECT_EQ(p.getIndex(1), el(2));
  EXPECT_EQ(p.lastNode()->elements[0], el(2));
  EXPECT_EQ(p.removeHead(), el(1));  // the element in slot 255 takes its node with it
  EXPECT_EQ(p.getHeadIndex(), 0u);
  EXPECT_EQ(p.firstNode(), p.lastNode());
  EXPECT_EQ(p.getIndexes(), nullptr);

  // Positions at or past the count are refused.
  EXPECT_FALSE(runs([&] { p.getIndex(1); }));
  KB_Vector empty;
  EXPECT_FALSE(runs([&] { empty.getIndex(0); }));
  EXPECT_FALSE(runs([&] { empty.getTailIndex(); }));
}

TEST(List, MoveAppendOfPartlyFilledNodesMixesTheOrder) {
  // [1..3] in slots 253..255 of its node; other holds [10..14] from slot 250 up.
  KB_List t, o;
  for (uintptr_t e : {3, 2, 1}) t.prepend(el(e));
  for (int i = 0; i < 250; i++) o.append(el(0));
  for (uintptr_t e = 10; e <= 14; e++) o.append(el(e));
  for (int i = 0; i < 250; i++) o.removeHead();
  ASSERT_EQ(o.getHeadIndex(), 250u);
  t.moveAppend(o);
  // The tail node of t was full, so other's head elements are appended one by one up to its
  // node's end (all five), in order.
  EXPECT_EQ(contents(t), (std::vector<uintptr_t>{1, 2, 3, 10, 11, 12, 13, 14}));
  EXPECT_TRUE(o.isEmpty());

  KB_List a, b;
  a.append(el(1));  // a's tail slot 0: elements taken from b's end fill a's node
  for (uintptr_t e = 10; e < 10 + 300; e++) b.append(el(e));
  a.moveAppend(b);
  std::vector<uintptr_t> want{1};
  for (uintptr_t e = 309; e >= 55; e--) want.push_back(e);  // 255 from b's end, last first
  for (uintptr_t e = 10; e < 55; e++) want.push_back(e);
  EXPECT_EQ(contents(a), want);
}

TEST(DynamicBuffer, GrowAndTrim) {
  KB_DynamicBuffer b;
  EXPECT_EQ(b.getSize(), 0u);
  b.ensureCapacity(4);
  for (uint32_t i = 0; i < 4; i++) b[i] = uint8_t(i + 1);
  b.ensureCapacity(10);
  ASSERT_EQ(b.getSize(), 10u);
  const uint8_t want[] = {1, 2, 3, 4, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(b.getBytes(), want, 10), 0);
  b.setCapacity(3);  // not above: nothing
  EXPECT_EQ(b.getSize(), 10u);
  b.trimToSize(2);
  ASSERT_EQ(b.getSize(), 2u);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[1], 2);
  EXPECT_FALSE(runs([&] { b[2] = 0; }));
  b.finalize();
  EXPECT_EQ(b.getSize(), 0u);
}

TEST(BitSet, BitsAndSizes) {
  KB_BitSet s;
  s.resize(17);
  EXPECT_EQ(s.getBits().getSize(), 3u);
  EXPECT_EQ(s.getCount(), 24u);
  s.set(9);
  EXPECT_EQ(s.getBits()[1], 0x02);
  EXPECT_TRUE(s.get(9));
  EXPECT_FALSE(s.get(8));
  EXPECT_FALSE(runs([&] { s.set(24); }));
}
