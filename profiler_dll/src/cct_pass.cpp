// The pass that shapes the calling-context tree for a performance snapshot: inclusive times,
// visibility, the visible child lists, pseudo-nodes for recursion edges, and node numbers.
//
// Every step walks with a stack of its own: with recursion expanded the tree is as deep as the
// program's deepest call chain, far deeper than the saving thread's stack allows.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "cct.h"
#include "cct_atomic.h"

// Turns the live call tree into the numbered, filtered tree a snapshot writes out. Filter runs
// three walks in a fixed order under the root locks: times are summed upward, nodes are marked
// visible or not, and sorted copies of the edges between visible nodes are built and numbered.
// Each walk leans on what the one before left in the nodes. The copies and pseudo-nodes come from
// a scratch pool, so the result can be read after Filter returns, but only until the next
// cct_free.
int node_num = 0;

namespace {

constexpr unsigned kScratchChunk = 131072;

struct PoolRecord {
  PoolRecord* next;
  unsigned used;
  char* chunk;
};

PoolRecord pool0 = {nullptr, 0, nullptr};
// The record now being filled, the last of the list. pool0 is static, so cct_free releases just
// its chunk.
PoolRecord* pool = &pool0;

enum { V = 0x2, I = 0x4 };

inline int flags_of(const CctNode_t* n) { return ld(n->flags); }
inline bool visible(const CctNode_t* n) { return flags_of(n) & FLAG_VISIBLE; }
inline void mark(CctNode_t* n, bool on) {
  if (on)
    __atomic_fetch_or(&n->flags, FLAG_VISIBLE, __ATOMIC_RELAXED);
  else
    __atomic_fetch_and(&n->flags, ~FLAG_VISIBLE, __ATOMIC_RELAXED);
}
inline bool method_node(const CctNode_t* n) { return flags_of(n) & FLAG_TIMED; }
inline CctEdge_t* first_child(const CctNode_t* n) { return ld_acquire(n->children); }
inline CctEdge_t* next_of(const CctEdge_t* e) { return ld(e->next); }

CctEdge_t* copy_edge(const CctEdge_t* e, CctEdge_t* head) {
  CctEdge_t* c = static_cast<CctEdge_t*>(cct_malloc(sizeof(CctEdge_t), __FILE__, __LINE__));
  if (!c) return nullptr;
  c->time = ld(e->time);
  c->objects = ld(e->objects);
  c->calls = ld(e->calls);
  c->recursion = e->recursion;
  c->target = e->target;
  c->next = head;
  return c;
}

// Inclusive times bottom-up, recursive re-entries subtracted.
void PrintTree(CctNode_t* root) {
  // The flag tells a node's two visits apart: first to queue its children, then, once they are
  // finished, to add up their edges.
  std::vector<std::pair<CctNode_t*, bool>> stack{{root, false}};
  while (!stack.empty()) {
    auto [n, after] = stack.back();
    stack.pop_back();
    if (!after) {
      n->visible = nullptr;  // the recursion accumulator's slot while the pass runs
      stack.push_back({n, true});
      for (CctEdge_t* e = first_child(n); e; e = next_of(e))
        if (!e->recursion) stack.push_back({e->target, false});
      continue;
    }
    // Say n has 10 of its own and one edge of 8 to a child, made of the child's own 5 and 3 on a
    // recursion edge back to n. The sum is 18, the 3 were stored on n, and its primary edge gets
    // 15; calleeTime stays 8, being taken before the subtraction.
    int64_t time = ld(n->ownTime), objects = ld(n->objects);
    for (CctEdge_t* e = first_child(n); e; e = next_of(e)) {
      int64_t et = ld(e->time), eo = ld(e->objects);
      if (e->recursion && !(flags_of(e->target) & FLAG_TOOL)) {
        CctNode_t* t = e->target;
        // Pool memory is zeroed, so the sums start at 0. If the allocation fails, this edge's
        // share is not subtracted.
        if (!t->visible) t->visible = static_cast<CctEdge_t*>(cct_malloc(sizeof(CctEdge_t), __FILE__, __LINE__));
        if (t->visible) {
          t->visible->time += et;
          t->visible->objects += eo;
        }
      }
      time += et;
      objects += eo;
    }
    st(n->calleeTime, time - ld(n->ownTime));
    st(n->calleeObjects, objects - ld(n->objects));
    if (n->visible) {
      time -= n->visible->time;
      objects -= n->visible->objects;
    }
    CctEdge_t* pe = n->primaryEdge;
    // Without FLAG_CHARGE_CALLER the edge keeps the figures it had.
    if (pe && !pe->recursion && (flags_of(n) & FLAG_CHARGE_CALLER)) {
      if (ld(pe->time) != time) st(pe->time, time);
      if (ld(pe->objects) != objects) st(pe->objects, objects);
    }
    n->visible = nullptr;
  }
}

// Tests V, not FLAG_VISIBLE, since FirstPass asks before it has marked this subtree. Recursion
// edges are skipped: they lead back up, and the walk would not end.
bool HasVisible(CctNode_t* node) {
  std::vector<CctNode_t*> stack{node};
  while (!stack.empty()) {
    CctNode_t* n = stack.back();
    stack.pop_back();
    int f = flags_of(n);
    if ((f & V) && (f & FLAG_TIMED)) return true;
    for (CctEdge_t* e = first_child(n); e; e = next_of(e))
      if (!e->recursion) stack.push_back(e->target);
  }
  return false;
}

// Visibility, top-down. A subtree the pass does not enter keeps no marks of an earlier snapshot.
void FirstPass(CctNode_t* root) {
  std::vector<std::pair<CctNode_t*, bool>> stack{{root, false}};  // node, clear only
  while (!stack.empty()) {
    auto [n, clearOnly] = stack.back();
    stack.pop_back();
    n->nodeNumber = 0;
    mark(n, false);
    int f = flags_of(n);
    if (clearOnly || (f & FLAG_TOOL)) {
      for (CctEdge_t* e = first_child(n); e; e = next_of(e))
        if (!e->recursion) stack.push_back({e->target, true});
      continue;
    }
    bool enter = true;
    if (f & FLAG_TIMED) {
      CctEdge_t* pe = n->primaryEdge;
      bool called = pe && ld(pe->calls) >= 1;
      int pf = n->parent ? flags_of(n->parent) : 0;
      if (called && ((f & V) || ((f & I) && (pf & V) && (pf & FLAG_TIMED)))) mark(n, true);
    } else {
      mark(n, true);
      enter = false;
      for (CctEdge_t* e = first_child(n); e && !enter; e = next_of(e))
        if (!e->recursion && HasVisible(e->target)) enter = true;
    }
    for (CctEdge_t* e = first_child(n); e; e = next_of(e)) {
      if (!e->recursion) {
        stack.push_back({e->target, !enter});
      } else if (enter && !visible(e->target)) {
        // The target was handled earlier in this walk, so its mark can still be raised. If a node
        // between n and the target is shown, the target must be too, or the recursion edge would
        // be dropped from the lists.
        for (CctNode_t* p = n; p && p != e->target; p = p->parent)
          if (visible(p)) {
            mark(e->target, true);
            break;
          }
      }
    }
  }
}

// Adds the visible edges at or below e to list; returns how many.
int AddVisible(CctEdge_t* edge, CctEdge_t** list) {
  int added = 0;
  std::vector<CctEdge_t*> stack{edge};
  while (!stack.empty()) {
    CctEdge_t* e = stack.back();
    stack.pop_back();
    // A visible node ends the descent, as its children belong in its own list.
    if (visible(e->target)) {
      CctEdge_t* c = copy_edge(e, *list);
      if (c) {
        *list = c;
        added++;
      }
    } else if (!e->recursion) {
      for (CctEdge_t* k = first_child(e->target); k; k = next_of(k)) stack.push_back(k);
    }
  }
  return added;
}

// The visible list of n, sorted by the targets' creation order.
void build_visible(CctNode_t* n) {
  CctEdge_t* list = nullptr;
  for (CctEdge_t* e = first_child(n); e; e = next_of(e)) {
    CctNode_t* t = e->target;
    bool tm = method_node(t);
    if (visible(t)) {
      CctEdge_t* c = copy_edge(e, list);
      if (c) list = c;
    } else if (tm && !e->recursion) {
      // Visible nodes under a hidden method move up: with A calling hidden B calling C, the list
      // of A holds the edge from B to C.
      for (CctEdge_t* k = first_child(t); k; k = next_of(k)) AddVisible(k, &list);
    }
  }
  std::vector<CctEdge_t*> items;
  for (CctEdge_t* e = list; e; e = e->next) items.push_back(e);
  std::stable_sort(items.begin(), items.end(),
                   [](const CctEdge_t* a, const CctEdge_t* b) { return a->target->callNumber < b->target->callNumber; });
  for (size_t i = 0; i < items.size(); i++) items[i]->next = i + 1 < items.size() ? items[i + 1] : nullptr;
  n->visible = items.empty() ? nullptr : items[0];
}

// Numbers the nodes children first, in list order; returns how many were numbered.
int SecondPass(CctNode_t* root) {
  struct Step {
    CctNode_t* node;
    CctEdge_t* next;
    int count;
  };
  build_visible(root);
  std::vector<Step> stack{{root, root->visible, 0}};
  int result = 0;
  while (!stack.empty()) {
    Step& s = stack.back();
    if (s.next) {
      CctEdge_t* e = s.next;
      // Step past the edge before push_back, which may move the stack and leave s dangling.
      s.next = e->next;
      if (e->recursion) {
        CctNode_t* target = e->target;
        CctNode_t* pseudo = static_cast<CctNode_t*>(cct_malloc(sizeof(CctNode_t), __FILE__, __LINE__));
        if (!pseudo) {
          // Readers of the list must expect a null target here.
          e->target = nullptr;  // left out of the file
          continue;
        }
        pseudo->methodId = target->methodId;
        pseudo->nodeNumber = node_num++;
        pseudo->parent = s.node;
        pseudo->callNumber = -target->callNumber;
        pseudo->ownTime = e->time;
        pseudo->objects = e->objects;
        // In a pseudo-node this field carries the target's primary edge, not a list.
        pseudo->visible = target->primaryEdge;
        e->target = pseudo;
        s.count++;
      } else {
        CctNode_t* t = e->target;
        build_visible(t);
        stack.push_back({t, t->visible, 0});
      }
      continue;
    }
    // For root, A and B in a chain with B calling A again, the pseudo-node gets 1, B 2, A 3 and
    // root 4, and the result is 4.
    s.node->nodeNumber = node_num++;
    int n = s.count + 1;
    stack.pop_back();
    if (stack.empty())
      result = n;
    else
      stack.back().count += n;
  }
  return result;
}

}  // namespace

void* cct_malloc(unsigned size, const char* file, int line) {
  size = (size + 7) & ~7u;
  // A size of 20 was rounded to 24; one so large that adding 7 wraps has become 0 and is refused
  // with the empty request.
  if (size == 0 || size > kScratchChunk) {
    fprintf(stderr, "Cct_malloc of %u bytes from %s::%d failed\n", size, file, line);
    return nullptr;
  }
  if (!pool->chunk) {
    pool->chunk = static_cast<char*>(calloc(1, kScratchChunk));
    if (!pool->chunk) {
      fprintf(stderr, "Cct_malloc from %s::%d unable to create new memory chunk\n", file, line);
      return nullptr;
    }
    pool->used = 0;
  }
  if (pool->used + size > kScratchChunk) {
    PoolRecord* r = static_cast<PoolRecord*>(calloc(1, sizeof(PoolRecord)));
    if (!r) {
      fprintf(stderr, "Cct_malloc from %s::%d unable to create new memory pool\n", file, line);
      return nullptr;
    }
    r->chunk = static_cast<char*>(calloc(1, kScratchChunk));
    if (!r->chunk) {
      free(r);
      fprintf(stderr, "Cct_malloc from %s::%d unable to create new memory chunk\n", file, line);
      return nullptr;
    }
    pool->next = r;
    pool = r;
  }
  void* p = pool->chunk + pool->used;
  __builtin_memset(p, 0, size);
  pool->used += size;
  return p;
}

// Ends the life of each block cct_malloc gave out, including the visible lists hanging on tree
// nodes.
void cct_free() {
  for (PoolRecord* r = pool0.next; r;) {
    PoolRecord* n = r->next;
    free(r->chunk);
    free(r);
    r = n;
  }
  free(pool0.chunk);
  pool0 = {nullptr, 0, nullptr};
  pool = &pool0;
}

int Filter(CctNode_t* root) {
  // The old lists go first; PrintTree then resets the visible pointers as it enters each node.
  cct_free();
  lockAllRoots();
  PrintTree(root);
  FirstPass(root);
  // Numbers run from 1 to n with the root last, since 0 means not numbered.
  node_num = 1;
  int n = SecondPass(root);
  unlockAllRoots();
  return n;
}
