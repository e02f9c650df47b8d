// Calling-context tree, per-thread frame stacks and method timing.
//
// Entry and exit run on the event's thread without the global lock: each thread changes only its
// own record, frames and the subtree below its own root. The snapshot pass and clear walk every
// subtree from another thread; they hold each root's tree lock meanwhile, and the owner takes that
// lock only around the one change a walker cannot follow, moving a found edge to the head of its
// list. New edges are published at the head with a release store, after they are complete.
#include "cct.h"

#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "cct_atomic.h"
#include "cct_clock.h"
#include "client.h"
#include "qv_controller.h"
#include "qvutil.h"
#include "snapshot.h"
#include "triggers.h"

CctNode_t* topvertex = nullptr;
int callnum = 0;
cct_clock_t cct_test_clock = nullptr;

namespace {

const char kModule[] = "cct.cpp";

// A pool of records of one type, in zero-filled 64 KB chunks that are never returned.
struct RecordPool {
  int count;
  size_t size;
  int perChunk;
  int lock;
  char* next;
  char** chunks;  // every chunk made, so that the pool owns its memory
  int numChunks;
};

constexpr size_t kPoolChunk = 65536;

RecordPool make_pool(size_t size) {
  RecordPool p{};
  p.size = (size + 7) & ~size_t{7};
  p.perChunk = static_cast<int>(kPoolChunk / p.size);
  return p;
}

RecordPool cctnode_pool = make_pool(sizeof(CctNode_t));
RecordPool cctedge_pool = make_pool(sizeof(CctEdge_t));
RecordPool methodinfo_pool = make_pool(sizeof(MethodInfo));
RecordPool classinfo_pool = make_pool(sizeof(ClassInfo));

void* pool_alloc(RecordPool& p) {
  UT_quicklock(&p.lock);
  if (p.count % p.perChunk == 0) {
    char* chunk = static_cast<char*>(calloc(1, kPoolChunk));
    char** list = static_cast<char**>(realloc(p.chunks, sizeof(char*) * (static_cast<size_t>(p.numChunks) + 1)));
    if (chunk == nullptr || list == nullptr) {
      UT_quickunlock(&p.lock);
      MallocFailed(kModule, __LINE__);
    }
    p.chunks = list;
    p.chunks[p.numChunks++] = chunk;
    p.next = chunk;
  }
  void* r = p.next;
  p.next += p.size;
  p.count++;
  UT_quickunlock(&p.lock);
  return r;
}

// Slabs of 4 KB for the nodes and edges of one thread, cut from 64 KB blocks that are never
// returned.
constexpr size_t kSlab = 4096;
int slab_lock = 0;
char* slab_block = nullptr;
size_t slab_left = 0;

char* take_slab() {
  UT_quicklock(&slab_lock);
  if (slab_left < kSlab) {
    slab_block = static_cast<char*>(aligned_alloc(kSlab, kPoolChunk));
    if (slab_block == nullptr) {
      UT_quickunlock(&slab_lock);
      MallocFailed(kModule, __LINE__);
    }
    memset(slab_block, 0, kPoolChunk);
    slab_left = kPoolChunk;
  }
  char* s = slab_block;
  slab_block += kSlab;
  slab_left -= kSlab;
  UT_quickunlock(&slab_lock);
  return s;
}

// A zeroed record of the thread's own.
void* thread_alloc(thread_local_t* r, size_t size) {
  size = (size + 7) & ~size_t{7};
  if (static_cast<size_t>(r->slabEnd - r->slabNext) < size) {
    r->slabNext = take_slab();
    r->slabEnd = r->slabNext + kSlab;
  }
  void* p = r->slabNext;
  r->slabNext += size;
  return p;
}
CctNode_t* thread_node(thread_local_t* r) { return static_cast<CctNode_t*>(thread_alloc(r, sizeof(CctNode_t))); }
CctEdge_t* thread_edge(thread_local_t* r) { return static_cast<CctEdge_t*>(thread_alloc(r, sizeof(CctEdge_t))); }

// Which clock a flag word reads: a reading serves another timer only when this agrees.
inline int clock_of(int flags) { return (flags & CLOCK_TICKS) ? CLOCK_TICKS : (flags & CLOCK_CPU) ? CLOCK_CPU : CLOCK_ELAPSED; }


inline MethodInfo* info_of(QVAPI_Method* m) { return m ? static_cast<MethodInfo*>(m->clientData) : nullptr; }

void tree_lock(CctNode_t* root) {
  while (__atomic_exchange_n(&root->treeLock, 1, __ATOMIC_ACQUIRE) != 0) {
    while (__atomic_load_n(&root->treeLock, __ATOMIC_RELAXED) != 0) sched_yield();
  }
}
void tree_unlock(CctNode_t* root) { __atomic_store_n(&root->treeLock, 0, __ATOMIC_RELEASE); }

// Drops whatever the timer holds, an open interval included.
inline void reset_timer(thread_local_t* r) {
  r->timer->time = 0;
  r->timer->count = 0;
  r->objects = 0;
}

inline cct_frame* push_frame(thread_local_t* r, QVAPI_Method* method, CctNode_t* node, CctEdge_t* edge) {
  FrameChunk* c = r->chunk;
  c->count++;
  if (c->count > FRAMES_PER_CHUNK - 1) {
    c->count = FRAMES_PER_CHUNK;
    FrameChunk* next = c->next;
    if (next == nullptr) {
      next = static_cast<FrameChunk*>(calloc(1, sizeof(FrameChunk)));
      if (next == nullptr) MallocFailed(kModule, __LINE__);
      next->prev = c;
      c->next = next;
    }
    next->count = 0;
    r->chunk = next;
    c = next;
  }
  cct_frame* f = &c->frames[c->count];
  c->top = f;
  f->prev = r->frame;
  f->method = method;
  f->calleeTime = 0;
  f->ownTime = 0;
  f->calleeObjects = 0;
  f->ownObjects = 0;
  f->node = node;
  f->edge = edge;
  f->lineTimerRunning = LINE_STOPPED;
  f->currentLine = nullptr;
  f->savedFilterDepth = 0;
  if (r->agentRecord) {
    f->savedFilterDepth = r->agentRecord->filterDepth;
    r->agentRecord->filterDepth = 0;
  }
  r->frame = f;
  return f;
}

FrameChunk* new_chunk() {
  FrameChunk* c = static_cast<FrameChunk*>(calloc(1, sizeof(FrameChunk)));
  if (c == nullptr) MallocFailed(kModule, __LINE__);
  c->count = -1;
  return c;
}

// A found edge further down the list goes to the head. prev->next is relinked first, so a walker
// that holds the root's lock never sees the list in between.
void move_to_front(thread_local_t* r, CctNode_t* node, CctEdge_t* prev, CctEdge_t* e) {
  CctNode_t* root = r->root;
  if (root) tree_lock(root);
  st(prev->next, ld(e->next));
  st(e->next, ld(node->children));
  st_release(node->children, e);
  if (root) tree_unlock(root);
}

void publish_child(CctNode_t* node, CctEdge_t* e) {
  e->next = ld(node->children);
  st_release(node->children, e);
}

}  // namespace

int64_t cct_read_clock(int flags, const thread_local_t* r) {
  if (__builtin_expect(cct_test_clock != nullptr, 0)) return cct_test_clock(flags, r);
  if (flags & CLOCK_TICKS) return UT_GetTicks();
  int64_t t = 0;
  if (flags & CLOCK_CPU) {
    UT_GetThreadTime(&t, r ? r->threadHandle : UT_CurrentThread());
    return t;
  }
  UT_GetElapsedTime(&t);
  return t;
}

CctNode_t* newCctNode() { return static_cast<CctNode_t*>(pool_alloc(cctnode_pool)); }
CctEdge_t* newCctEdge() { return static_cast<CctEdge_t*>(pool_alloc(cctedge_pool)); }
MethodInfo* newMethodInfo() { return static_cast<MethodInfo*>(pool_alloc(methodinfo_pool)); }
ClassInfo* newClassInfo() { return static_cast<ClassInfo*>(pool_alloc(classinfo_pool)); }

void setMethodState(MethodInfo* info, int bits) {
  __atomic_fetch_or(&info->state, static_cast<uint16_t>(bits), __ATOMIC_ACQ_REL);
}
int methodState(const MethodInfo* info) { return __atomic_load_n(&info->state, __ATOMIC_ACQUIRE); }

void lockAllRoots() {
  if (!topvertex) return;
  for (CctEdge_t* e = ld_acquire(topvertex->children); e; e = e->next) tree_lock(e->target);
}
void unlockAllRoots() {
  if (!topvertex) return;
  for (CctEdge_t* e = ld_acquire(topvertex->children); e; e = e->next) tree_unlock(e->target);
}

void initCCT() {
  if (topvertex) return;
  topvertex = newCctNode();
  topvertex->methodId = -1;
  topvertex->flags = 0x9c4;
  topvertex->callNumber = __atomic_fetch_add(&callnum, 1, __ATOMIC_RELAXED);
}

thread_local_t* allocThreadLocal() {
  // A cache line of its own: other threads' records are written as often.
  size_t size = (sizeof(thread_local_t) + 63) & ~size_t{63};
  thread_local_t* t = static_cast<thread_local_t*>(aligned_alloc(64, size));
  if (t == nullptr) MallocFailed(kModule, __LINE__);
  memset(t, 0, size);
  t->chunk = new_chunk();
  t->timer = &t->ownTimer;
  t->agentRecord = AG_GetThreadLocalStorage();
  return t;
}

static bool is_tool_name(const char* name) {
  static const char* const kTools[] = {"Instance List Thread", "QELVAR THREAD", "Instance Detail Thread"};
  if (!name) return false;
  for (const char* t : kTools)
    if (strcmp(name, t) == 0) return true;
  return false;
}

void newThread(QVAPI_Thread* thread, thread_local_t* record) {
  if (!thread) return;
  const char* name;
  int tool;
  if (thread->agentThread != 0) {
    name = "QVVMAgent thread";
    tool = 1;
  } else {
    name = thread->name ? thread->name : "";
    tool = is_tool_name(name);
  }
  CCT_new_thread(thread, name, tool, record);
}

void CCT_new_thread(QVAPI_Thread* thread, const char* name, int tool, thread_local_t* record) {
  UT_LOCK(UT_GLOBAL_LOCK);
  void** cell = static_cast<void**>(malloc(sizeof(void*)));
  if (cell == nullptr) MallocFailed(kModule, __LINE__);
  thread_local_t* r = record ? record : allocThreadLocal();
  if (!r->chunk) r->chunk = new_chunk();
  if (!r->timer) r->timer = &r->ownTimer;
  *cell = r;
  thread->clientData = cell;
  r->threadHandle = thread->nativeHandle ? thread->nativeHandle : thread->threadId;
  cct_frame* bottom = push_frame(r, nullptr, nullptr, nullptr);
  if ((howInstrumenting & INSTR_PERFORMANCE) && topvertex) {
    CctNode_t* root = thread_node(r);
    root->methodId = AG_CreateMethodID();
    root->flags = 0x9c0 | (tool ? FLAG_TOOL : 0x4);
    root->parent = topvertex;
    root->callNumber = __atomic_fetch_add(&callnum, 1, __ATOMIC_RELAXED);
    CctEdge_t* e = thread_edge(r);
    e->target = root;
    root->primaryEdge = e;
    publish_child(topvertex, e);
    r->node = root;
    r->edge = e;
    r->root = root;
    r->timer->flags = ld(root->flags);
    bottom->node = root;
    bottom->edge = e;
    DumpMagicNode(0, root->methodId, name);
  }
  UT_UNLOCK(UT_GLOBAL_LOCK);
}

static thread_local_t* record_of(QVAPI_Thread* thread) {
  if (!thread || !thread->clientData) return nullptr;
  return static_cast<thread_local_t*>(*static_cast<void**>(thread->clientData));
}

void CCT_thread_dead(QVAPI_Thread* thread) {
  UT_LOCK(UT_GLOBAL_LOCK);
  thread_local_t* r = record_of(thread);
  if (r && r->chunk) {
    FrameChunk* c = r->chunk;
    for (FrameChunk* p = c->prev; p;) {
      FrameChunk* q = p->prev;
      free(p);
      p = q;
    }
    for (FrameChunk* n = c->next; n;) {
      FrameChunk* q = n->next;
      free(n);
      n = q;
    }
    free(c);
    r->chunk = nullptr;
    r->frame = nullptr;
  }
  UT_UNLOCK(UT_GLOBAL_LOCK);
}

cct_frame* popFrame(thread_local_t* r) {
  cct_frame* f = r->frame;
  if (r->agentRecord) r->agentRecord->filterDepth = f->savedFilterDepth;
  FrameChunk* c = r->chunk;
  c->count--;
  if (c->count < 0) {
    c->top = nullptr;
    c = c->prev;
    r->chunk = c;
    c->count = FRAMES_PER_CHUNK - 1;
  }
  c->top = &c->frames[c->count];
  r->frame = c->top;
  return c->top;
}

int numFrames(thread_local_t* r) {
  if (!r || !r->chunk) return 0;
  FrameChunk* c = r->chunk;
  while (c->prev) c = c->prev;
  int n = 0;
  for (; c != r->chunk; c = c->next) n += c->count;  // a chunk left behind is full (count 1000)
  n += c->count + 1;
  return n - 1;  // the bottom frame
}

void methodFirstCalled(QVAPI_Method* method) {
  MethodInfo* mi = info_of(method);
  if (!mi) return;
  UT_LOCK(UT_GLOBAL_LOCK);
  if (!(methodState(mi) & MSTATE_FIRST_CALL_DONE)) {
    mi->triggers = createTriggers(method);
    if ((mi->flags & FLAG_LINES) && (mi->flags & FLAG_OWN_TIME) && method->lineSpan > 0 && !mi->lines)
      createLineTable(method);
    setMethodState(mi, MSTATE_FIRST_CALL_DONE);
  }
  UT_UNLOCK(UT_GLOBAL_LOCK);
}

void enteringMethod(thread_local_t* r, QVAPI_Method* method) {
  cct_frame* top = r->frame;
  if (!top || !method) return;  // a record whose frames are gone, or no method
  if (top->currentLine) stopLineTime(top, r);
  int state = CO_CheckState(-1);
  int timingPaused = state & CO_STATE_TIMING_PAUSED;
  int countingPaused = state & CO_STATE_COUNTING_PAUSED;
  ActiveTimer_t* t = r->timer;
  CctNode_t* cur = r->node;

  // Close the caller's interval. The reading also opens the callee's when both read one clock.
  int64_t reading = 0;
  int readingClock = 0;
  int curFlags = cur ? ld(cur->flags) : 0;
  if ((curFlags & FLAG_TIMED) && !timingPaused) {
    if (t->count > 0) {
      reading = cct_clock(t->flags, r);
      readingClock = clock_of(t->flags);
      t->time += reading;
      t->count--;
    }
    if (curFlags & FLAG_OWN_TIME) {
      top->ownTime += t->time;
      top->ownObjects += r->objects;
      if (!(r->edge && r->edge->recursion)) {
        bump(cur->ownTime, t->time);
        bump(cur->objects, r->objects);
      }
    }
  }
  reset_timer(r);

  MethodInfo* mi = info_of(method);
  if (mi && !(methodState(mi) & MSTATE_FIRST_CALL_DONE)) {
    methodFirstCalled(method);
    DumpClass(method->methodClass);
  }
  if (mi && mi->triggers) executeTriggers(method, TRIGGER_ENTRY);

  if (functionality & CLIENT_COVERAGE) {
    r->node = nullptr;
    r->edge = nullptr;
  } else if (cur) {
    int id = method->methodId;
    CctEdge_t* prev = nullptr;
    CctEdge_t* e = cur->children;
    while (e && e->target->methodId != id) {
      prev = e;
      e = e->next;
    }
    if (e && prev) move_to_front(r, cur, prev, e);
    if (!e) {
      CctNode_t* anc = cur;
      while (anc && anc->methodId != id) anc = anc->parent;
      if (anc && (ld(anc->flags) & FLAG_COLLAPSE_RECURSION)) {
        e = thread_edge(r);
        e->target = anc;
        e->recursion = 1;
        publish_child(cur, e);
      } else {
        CctNode_t* n = thread_node(r);
        n->methodId = id;
        int mflags = mi ? mi->flags : 0;
        int curTool = curFlags & FLAG_TOOL;
        n->flags = mflags ? (mflags | curTool) : (curTool ? 0xdc0 : 0x9c4);
        n->parent = cur;
        n->callNumber = __atomic_fetch_add(&callnum, 1, __ATOMIC_RELAXED);
        e = thread_edge(r);
        e->target = n;
        n->primaryEdge = e;
        publish_child(cur, e);
      }
    }
    r->node = e->target;
    r->edge = e;
    t->flags = ld(e->target->flags);
  }

  push_frame(r, method, r->node, r->edge);
  if (mi && (mi->flags & FLAG_OWN_TIME) && (mi->flags & 0x4) && r->agentRecord) r->agentRecord->filterDepth = 1;

  if (howInstrumenting & INSTR_COVERAGE) {
    if (!countingPaused && mi) shared_add(mi->calls, int64_t{1});
    return;
  }
  if (!countingPaused && r->edge) bump(r->edge->calls, int64_t{1});
  if (!timingPaused && r->node && t->count == 0) {
    t->time -= readingClock == clock_of(t->flags) ? reading : cct_clock(t->flags, r);
    t->count = 1;
  }
}

void leftMethod(thread_local_t* r) {
  cct_frame* f = r->frame;
  if (!f || !f->method) return;
  int state = CO_CheckState(-1);
  int timingPaused = state & CO_STATE_TIMING_PAUSED;
  ActiveTimer_t* t = r->timer;
  // The reading that closes this activation's interval reopens the caller's when both read one
  // clock.
  int64_t reading = 0;
  int readingClock = 0;
  if (!timingPaused && t->count > 0) {
    reading = cct_clock(t->flags, r);
    readingClock = clock_of(t->flags);
    t->time += reading;
    t->count--;
  }
  if (f->currentLine) stopLineTime(f, r);
  CctNode_t* node = r->node;
  CctEdge_t* edge = r->edge;
  if (!timingPaused && node && (ld(node->flags) & FLAG_OWN_TIME) && !(edge && edge->recursion)) {
    bump(node->ownTime, t->time);
    bump(node->objects, r->objects);
  }
  QVAPI_Method* method = f->method;
  MethodInfo* mi = info_of(method);
  if (mi && mi->triggers) executeTriggers(method, TRIGGER_EXIT);

  int64_t own = t->time + f->ownTime, callee = f->calleeTime;
  int64_t ownObjects = r->objects + f->ownObjects, calleeObjects = f->calleeObjects;
  cct_frame* caller = popFrame(r);
  if (!node) {
    reset_timer(r);
    return;
  }
  if (!timingPaused) {
    int nflags = ld(node->flags);
    if ((nflags & (FLAG_CHARGE_CALLER | FLAG_OWN_TIME)) == (FLAG_CHARGE_CALLER | FLAG_OWN_TIME) && edge &&
        !edge->recursion && !caller->currentLine) {
      // The common case of update_caller: a normal edge, no line to charge.
      caller->calleeTime += own + callee;
      caller->calleeObjects += ownObjects + calleeObjects;
      bump(edge->time, own + callee);
      bump(edge->objects, ownObjects + calleeObjects);
    } else {
      update_caller(edge, caller, node, own, callee, ownObjects, calleeObjects, caller->currentLine);
    }
  }
  r->node = caller->node;
  r->edge = caller->edge;
  reset_timer(r);
  if (!caller->node) return;
  int cflags = ld(caller->node->flags);
  t->flags = cflags;
  if (!(cflags & FLAG_TIMED)) return;
  if (!timingPaused) {
    t->time -= readingClock == clock_of(cflags) ? reading : cct_clock(cflags, r);
    t->count = 1;
  }
  if (caller->currentLine)
    restartLineTime(caller, r, timingPaused);
  else
    caller->lineTimerRunning = LINE_STOPPED;
}

void update_caller(CctEdge_t* edge, cct_frame* caller, CctNode_t* node, int64_t own, int64_t callee,
                   int64_t ownObjects, int64_t calleeObjects, LineData_t* callerLine) {
  if (!node) {
    if (caller) {
      caller->calleeTime += own;
      caller->calleeObjects += ownObjects;
    }
    return;
  }
  int flags = ld(node->flags);
  if (!(flags & FLAG_CHARGE_CALLER)) return;
  if (!(flags & FLAG_OWN_TIME)) {
    own = 0;
    ownObjects = 0;
  }
  int64_t amount, amountObjects;
  if (edge && edge->recursion) {
    cct_frame* outer = caller;
    while (outer && outer->edge != node->primaryEdge) outer = outer->prev;
    if (outer) {
      outer->calleeTime += callee;
      outer->calleeObjects += calleeObjects;
      MethodInfo* omi = info_of(outer->method);
      if (omi && omi->lines) {
        LineData_t* me = &omi->lines[outer->method->lineSpan];
        int64_t ct = ld(me->calleeTime) - own, co = ld(me->calleeObjects) - ownObjects;
        st(me->calleeTime, ct > 0 ? ct : int64_t{0});
        st(me->calleeObjects, co > 0 ? co : int64_t{0});
      }
    }
    amount = own;
    amountObjects = ownObjects;
  } else {
    amount = own + callee;
    amountObjects = ownObjects + calleeObjects;
  }
  if (caller) {
    caller->calleeTime += amount;
    caller->calleeObjects += amountObjects;
  }
  if (callerLine) {
    shared_add(callerLine->calleeTime, amount);
    shared_add(callerLine->calleeObjects, amountObjects);
    MethodInfo* cmi = caller ? info_of(caller->method) : nullptr;
    if (cmi && cmi->lines) {
      LineData_t* me = &cmi->lines[caller->method->lineSpan];
      shared_add(me->calleeTime, amount);
      shared_add(me->calleeObjects, amountObjects);
    }
  }
  if (edge) {
    bump(edge->time, amount);
    bump(edge->objects, amountObjects);
  }
}

void update_active(thread_local_t* r, CctNode_t* node, cct_frame* frame, ActiveTimer_t* timer, int64_t objects) {
  if (!node || !(ld(node->flags) & FLAG_OWN_TIME)) return;
  frame->ownTime += timer->time;
  frame->ownObjects += objects;
  if (!(r->edge && r->edge->recursion)) {
    bump(node->ownTime, timer->time);
    bump(node->objects, objects);
  }
}

void update_caller_count(thread_local_t* r, cct_frame* from, cct_frame* stop) {
  if (!from || from == stop) return;
  if (howInstrumenting & INSTR_COVERAGE) {
    for (cct_frame* f = from; f && f != stop; f = f->prev) {
      MethodInfo* mi = info_of(f->method);
      if (f->method && mi) shared_add(mi->calls, int64_t{1});
    }
    return;
  }
  if (!r->node) return;
  if (r->edge) bump(r->edge->calls, int64_t{1});
  for (cct_frame* f = from->prev; f && f != stop && f->node; f = f->prev)
    if (f->edge) bump(f->edge->calls, int64_t{1});
}

void stopThrdTimer(thread_local_t* r, int64_t now, int flags) {
  cct_frame* f = r->frame;
  if (!f || !f->method || CO_CheckState(CO_STATE_TIMING_PAUSED)) return;
  ActiveTimer_t* t = r->timer;
  if (t->count > 0) {
    // The given time is of the elapsed or tick clock; a thread CPU timer reads its own clock.
    int64_t reading = (t->flags & (CLOCK_TICKS | CLOCK_ELAPSED)) || !(t->flags & CLOCK_CPU)
                          ? now
                          : cct_clock(t->flags, r);
    t->time += reading;
    t->count = 0;
    r->restartTimer = !(flags & 4);
    update_active(r, r->node, f, t, r->objects);
  }
  t->time = 0;
  r->objects = 0;
  alter_line(r, 1, now);
  for (cct_frame* fr = f; fr && fr->method; fr = fr->prev) {
    cct_frame* below = fr->prev;
    update_caller(fr->edge, below, fr->node, fr->ownTime, fr->calleeTime, fr->ownObjects, fr->calleeObjects,
                  below ? below->currentLine : nullptr);
    fr->ownTime = fr->calleeTime = 0;
    fr->ownObjects = fr->calleeObjects = 0;
  }
}

void startThrdTimer(thread_local_t* r, int64_t now, int flags) {
  cct_frame* f = r->frame;
  if (!f || !f->method || CO_CheckState(CO_STATE_TIMING_PAUSED)) return;
  ActiveTimer_t* t = r->timer;
  if ((r->restartTimer || (flags & 2)) && t->count == 0) {
    int64_t reading = (t->flags & (CLOCK_TICKS | CLOCK_ELAPSED)) || !(t->flags & CLOCK_CPU)
                          ? now
                          : cct_clock(t->flags, r);
    t->time -= reading;
    t->count = 1;
  }
  r->restartTimer = 0;
  alter_line(r, 0, now);
}

void clearData() {
  UT_LOCK(UT_GLOBAL_LOCK);
  if (!(functionality & CLIENT_COVERAGE) && topvertex) {
    lockAllRoots();
    std::vector<CctNode_t*> stack{topvertex};
    while (!stack.empty()) {
      CctNode_t* n = stack.back();
      stack.pop_back();
      st(n->ownTime, int64_t{0});
      st(n->objects, int64_t{0});
      for (CctEdge_t* e = ld_acquire(n->children); e; e = ld(e->next)) {
        st(e->time, int64_t{0});
        st(e->objects, int64_t{0});
        st(e->calls, int64_t{0});
        if (!e->recursion) stack.push_back(e->target);
      }
    }
    unlockAllRoots();
  }
  clearAllLinesAndMethods();
  UT_UNLOCK(UT_GLOBAL_LOCK);
}

void DumpAllCCT(int count) { DumpCCT(topvertex, static_cast<unsigned>(count)); }
int FilterTree() { return topvertex ? Filter(topvertex) : 0; }
