// Interned allocation frames and traces, shared by reference counts, and the three snapshot
// tables made of them.
#include <stdlib.h>
#include <string.h>

#include <new>

#include "cct.h"
#include "heap.h"

// Keeps one copy of each distinct frame and trace with a count of its holders, and turns both
// tables into flat arrays for a snapshot. A captured stack goes from the VM's buffer through
// heap_InternQVAPIFrame to heap_InternTmpTrace; heap_RemoveQVAPI_Trace undoes one such interning.
// For a snapshot the ft_, st_ and fs_ tables are created first, then ft_writeInfo must run before
// st_writeInfo, which copies the frame indexes it set. Tables, counts and capture buffers are
// changed without a lock, so callers have to keep calls from overlapping.
heap_hash_t frame_hash_table;
heap_hash_t trace_hash_table;

int32_t* ft_table;
int32_t size_ft;
int32_t* fs_table;
int32_t size_fs;
int32_t* st_table;
int32_t size_st;

namespace {

int32_t trace_serial_number = 0;

void agentCallTrace(QVAPI_CallTrace* trace, int depth) {
  QVAPI_Interface* s = AG_GetQVAPIInterface();
  if (s && s->callTrace)
    s->callTrace(trace, depth);
  else
    trace->numFrames = 0;
}

uint32_t frameHash(const void* r) {
  const heap_frame_t* f = static_cast<const heap_frame_t*>(r);
  return static_cast<uint32_t>(f->methodId) + 31u * static_cast<uint32_t>(f->line);
}
size_t frameSize(const void*) { return sizeof(heap_frame_t); }
int frameCompare(const void* a, const void* b) {
  const heap_frame_t* x = static_cast<const heap_frame_t*>(a);
  const heap_frame_t* y = static_cast<const heap_frame_t*>(b);
  return x->line == y->line && x->methodId == y->methodId ? 0 : 1;
}

// Mixes the frame addresses, not their contents: frames are interned, so equal frames share one
// address while a trace holds them. serial and stIndex are left out, as they do not tell traces
// apart.
uint32_t traceHash(const void* r) {
  const heap_trace_t* t = static_cast<const heap_trace_t*>(r);
  uint32_t h = t->thread + 37u * static_cast<uint32_t>(t->depth);
  for (int i = 0; i < t->depth; i++)
    h = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(t->frames[i])) + 37u * h;
  return h;
}
size_t traceSize(const void* r) { return heap_TraceSize(static_cast<const heap_trace_t*>(r)->depth); }
int traceCompare(const void* a, const void* b) {
  const heap_trace_t* x = static_cast<const heap_trace_t*>(a);
  const heap_trace_t* y = static_cast<const heap_trace_t*>(b);
  if (x->thread != y->thread || x->depth != y->depth) return 1;
  for (int i = 0; i < x->depth; i++)
    if (x->frames[i] != y->frames[i]) return 1;
  return 0;
}

// Sets the bucket on a miss too, so that insertCopy can use it without hashing again. The count is
// left to the caller.
heap_cell_t* findCell(heap_hash_t* t, const void* record, uint32_t* bucket) {
  *bucket = t->hash(record) % static_cast<uint32_t>(t->buckets);
  for (heap_cell_t* c = t->table[*bucket]; c; c = c->next)
    if (t->compare(c->record, record) == 0) return c;
  return nullptr;
}

void* insertCopy(heap_hash_t* t, const void* record, uint32_t bucket) {
  size_t n = t->size(record);
  void* copy = malloc(n);
  heap_cell_t* cell = static_cast<heap_cell_t*>(malloc(sizeof(heap_cell_t)));
  // Both blocks are had before anything is linked, so a failure leaves the table as it was.
  if (!copy || !cell) {
    free(copy);
    free(cell);
    return nullptr;
  }
  memcpy(copy, record, n);
  cell->record = copy;
  cell->count = 1;
  cell->next = t->table[bucket];
  t->table[bucket] = cell;
  t->entries++;
  return copy;
}

// The capture buffer: a trace header with room for `capacity` frames, the VM's frames read
// into the same block behind it.
struct Capture {
  heap_trace_t* header = nullptr;
  QVAPI_CallFrame* frames = nullptr;
  int capacity = 0;
  int calm = 0;  // captures without growth while above the first capacity
};
Capture capture1, capture2;

// Frees first and copies nothing over, so captured frames are lost and a failure leaves the buffer
// empty.
bool remake(Capture& c, int capacity) {
  free(c.header);
  c.header = nullptr;
  c.frames = nullptr;
  c.capacity = 0;
  if (capacity <= 0 || capacity > HEAP_MAX_TRACE_DEPTH) return false;
  void* block = malloc(heap_TraceSize(capacity) + static_cast<size_t>(capacity) * sizeof(QVAPI_CallFrame));
  if (!block) return false;
  c.header = static_cast<heap_trace_t*>(block);
  c.frames = reinterpret_cast<QVAPI_CallFrame*>(static_cast<char*>(block) + heap_TraceSize(capacity));
  c.capacity = capacity;
  return true;
}

int fetch(Capture& c, JNIEnv* env) {
  QVAPI_CallTrace trace{env, 0, c.frames};
  heap_callTrace(&trace, c.capacity);
  int n = trace.numFrames;
  // Clamped because the buffer holds no frames beyond its capacity, whatever number the callback
  // reports.
  return n < 0 ? 0 : n > c.capacity ? c.capacity : n;
}

heap_trace_t* internCaptured(Capture& c, int n, JNIEnv* env) {
  return heap_InternQVAPITrace(c.frames, n, heap_ThreadKey(env));
}

// Marks a method named by a frame for the snapshot's symbol table.
void markMethod(int methodId) {
  if (methodId == 0) return;
  AG_HashedMethod* m = AG_GetHashedMethodByID(methodId);
  MethodInfo* mi = m ? static_cast<MethodInfo*>(m->qvapi.clientData) : nullptr;
  if (!mi) return;
  uint16_t s = __atomic_load_n(&mi->state, __ATOMIC_RELAXED);
  // Set with an atomic or, so that changes other threads make to the remaining state bits are not
  // lost.
  if (!(s & MSTATE_RECORD_WRITTEN)) __atomic_or_fetch(&mi->state, MSTATE_FIRST_CALL_DONE, __ATOMIC_RELAXED);
}

}  // namespace

void (*heap_callTrace)(QVAPI_CallTrace* trace, int depth) = agentCallTrace;

size_t heap_TraceSize(int64_t depth) {
  if (depth < 0) depth = 0;
  if (depth > HEAP_MAX_TRACE_DEPTH) depth = HEAP_MAX_TRACE_DEPTH;
  return sizeof(heap_trace_t) + static_cast<size_t>(depth) * sizeof(heap_frame_t*);
}

bool heap_HashInit(heap_hash_t* t, int buckets, uint32_t (*hash)(const void*),
                   size_t (*size)(const void*), int (*compare)(const void*, const void*)) {
  memset(t, 0, sizeof *t);
  t->table = static_cast<heap_cell_t**>(calloc(buckets, sizeof(heap_cell_t*)));
  if (!t->table) return false;
  t->buckets = buckets;
  t->hash = hash;
  t->size = size;
  t->compare = compare;
  return true;
}

// A non-null result carries one reference, whether the record was found or copied, and needs one
// heap_HashRemove in return.
void* heap_HashIntern(heap_hash_t* t, const void* record) {
  uint32_t b;
  heap_cell_t* c = findCell(t, record, &b);
  if (c) {
    c->count++;
    return c->record;
  }
  return insertCopy(t, record, b);
}

// Adds without a search, so an equal record may exist twice; the newer one stands first in its
// bucket and is found first.
void* heap_HashPut(heap_hash_t* t, const void* record) {
  return insertCopy(t, record, t->hash(record) % static_cast<uint32_t>(t->buckets));
}

void* heap_HashLookup(heap_hash_t* t, const void* record) {
  uint32_t b;
  heap_cell_t* c = findCell(t, record, &b);
  if (!c) return nullptr;
  c->count++;
  return c->record;
}

// Looks for the very copy the table handed out, not for an equal record, and hashes its contents,
// so the copy must still be allocated. The result is also true when a reference was dropped and
// others remain.
bool heap_HashRemove(heap_hash_t* t, const void* copy) {
  if (!copy || !t->table) return false;
  uint32_t b = t->hash(copy) % static_cast<uint32_t>(t->buckets);
  for (heap_cell_t** p = &t->table[b]; *p; p = &(*p)->next) {
    if ((*p)->record != copy) continue;
    heap_cell_t* c = *p;
    if (--c->count > 0) return true;
    *p = c->next;
    free(c->record);
    free(c);
    t->entries--;
    return true;
  }
  return false;
}

// Ignores the counts: pointers handed out earlier are dangling afterwards. The bucket array stays
// for reuse.
void heap_HashRemoveAll(heap_hash_t* t) {
  if (!t->table) return;
  for (int b = 0; b < t->buckets; b++) {
    heap_cell_t* c = t->table[b];
    while (c) {
      heap_cell_t* n = c->next;
      free(c->record);
      free(c);
      c = n;
    }
    t->table[b] = nullptr;
  }
  t->entries = 0;
  t->total = 0;
}

// fn must not remove the record it is given, because the cell's next pointer is read after the
// call.
void* heap_HashIterate(heap_hash_t* t, void* (*fn)(void*, void*), void* acc) {
  if (!t->table) return acc;
  for (int b = 0; b < t->buckets; b++)
    for (heap_cell_t* c = t->table[b]; c; c = c->next) acc = fn(c->record, acc);
  return acc;
}

void initHeapHashTables() {
  if (!frame_hash_table.table) heap_HashInit(&frame_hash_table, 40009, frameHash, frameSize, frameCompare);
  if (!trace_hash_table.table) heap_HashInit(&trace_hash_table, 40009, traceHash, traceSize, traceCompare);
}

void clearHeapHashTables() {
  // Traces hold frame addresses, and emptying a table does not give such references back, so both
  // tables are emptied together.
  heap_HashRemoveAll(&trace_hash_table);
  heap_HashRemoveAll(&frame_hash_table);
  trace_serial_number = 0;
}

heap_frame_t* heap_InternQVAPIFrame(int methodId, int line) {
  initHeapHashTables();
  heap_frame_t f{methodId, line, 0};
  return static_cast<heap_frame_t*>(heap_HashIntern(&frame_hash_table, &f));
}

heap_trace_t* heap_AllocTmpTrace(int depth, uint32_t thread) {
  if (depth < 0 || depth > HEAP_MAX_TRACE_DEPTH) return nullptr;
  heap_trace_t* t = static_cast<heap_trace_t*>(calloc(1, heap_TraceSize(depth)));
  if (!t) return nullptr;
  t->thread = thread;
  t->depth = depth;
  return t;
}

heap_trace_t* heap_InternTmpTrace(heap_trace_t* trace) {
  initHeapHashTables();
  uint32_t b;
  heap_cell_t* c = findCell(&trace_hash_table, trace, &b);
  if (c) {
    c->count++;
    return static_cast<heap_trace_t*>(c->record);
  }
  // Set before the insertion, because insertCopy copies the record as it stands. The serial number
  // moves on only once the trace is stored, so a failure leaves no gap.
  trace->serial = trace_serial_number;
  heap_trace_t* copy = static_cast<heap_trace_t*>(insertCopy(&trace_hash_table, trace, b));
  if (!copy) return nullptr;
  trace_serial_number++;
  // Counted once per distinct trace, which is the length fs_create needs.
  trace_hash_table.total += trace->depth;
  return copy;
}

// A reference to a trace carries one reference to each of its frame slots. Interning a new stack
// of three new frames twice leaves the trace and its frames at count 2, and two
// heap_RemoveQVAPI_Trace calls bring them to 0. That is why a hit does not give the frames back.
heap_trace_t* heap_InternQVAPITrace(const QVAPI_CallFrame* frames, int depth, uint32_t thread) {
  if (depth < 0) depth = 0;
  if (depth > HEAP_MAX_TRACE_DEPTH) depth = HEAP_MAX_TRACE_DEPTH;
  heap_trace_t* tmp = heap_AllocTmpTrace(depth, thread);
  if (!tmp) return nullptr;
  int kept = 0;
  for (int i = 0; i < depth; i++) {
    heap_frame_t* f = heap_InternQVAPIFrame(frames[i].methodId, frames[i].lineno);
    if (!f) break;
    tmp->frames[kept++] = f;
  }
  heap_trace_t* r = nullptr;
  if (kept == depth) r = heap_InternTmpTrace(tmp);
  if (!r)  // give back the frames taken for a trace that could not be kept
    for (int i = 0; i < kept; i++) heap_HashRemove(&frame_hash_table, tmp->frames[i]);
  free(tmp);
  return r;
}

// Prefers the thread object's id; without one, the low 32 bits of the environment address serve as
// the key.
uint32_t heap_ThreadKey(JNIEnv* env) {
  if (!env) return 0;
  AG_HashedThread* t = AG_GetHashedThread(static_cast<AG_VmId>(reinterpret_cast<uintptr_t>(env)));
  if (t && t->qvapi.threadObject) return t->qvapi.threadObject;
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(env));
}

heap_trace_t* heap_GetTrace(JNIEnv* env, int depth) {
  if (depth == 0) return nullptr;
  Capture& c = capture1;
  if (depth > 0) {
    if (depth > HEAP_MAX_TRACE_DEPTH) depth = HEAP_MAX_TRACE_DEPTH;
    if ((!c.header || depth > c.capacity) && !remake(c, depth)) return nullptr;
    int n = fetch(c, env);
    return internCaptured(c, n > depth ? depth : n, env);
  }
  if (!c.header && !remake(c, 1000)) return nullptr;
  bool grew = false;
  int n = fetch(c, env);
  // A full buffer may have cut the stack, so it is doubled and the stack read again: given a high
  // enough maximum, 2500 frames take capacities 1000, 2000 and 4000. Exactly 1000 frames also
  // cause another round.
  while (n >= c.capacity && c.capacity < HEAP_MAX_TRACE_DEPTH) {
    if (!remake(c, c.capacity * 2)) return nullptr;
    grew = true;
    n = fetch(c, env);
  }
  // Interned before any shrinking, because remake frees the frames read here.
  heap_trace_t* r = internCaptured(c, n, env);
  if (grew) {
    c.calm = 0;
  } else if (c.capacity > 1000 && ++c.calm > 9) {
    // The tenth whole-stack capture in a row without growth takes the buffer back to 1000 frames,
    // so one deep stack does not hold the memory for good.
    c.calm = 0;
    remake(c, 1000);
  }
  return r;
}

// Has a buffer of its own and does not grow to fit the stack: a negative depth means 1000 frames
// at most.
heap_trace_t* heap_GetTrace2(JNIEnv* env, int depth) {
  if (depth == 0) return nullptr;
  if (depth < 0) depth = 1000;
  if (depth > HEAP_MAX_TRACE_DEPTH) depth = HEAP_MAX_TRACE_DEPTH;
  Capture& c = capture2;
  if ((!c.header || depth > c.capacity) && !remake(c, depth)) return nullptr;
  int n = fetch(c, env);
  return internCaptured(c, n > depth ? depth : n, env);
}

void intern_HeapDumpTraces(int count, const void* traces) {
  if (count <= 0 || !traces) return;
  // The VM layer's traces: environment, frame count, frames of (line, VM method id).
  struct VmFrame {
    jint lineno;
    jmethodID method;
  };
  struct VmTrace {
    JNIEnv* env;
    jint numFrames;
    VmFrame* frames;
  };
  // The cast relies on the local structs having the VM layer's field order and types.
  const VmTrace* t = static_cast<const VmTrace*>(traces);
  for (int i = 0; i < count; i++) {
    if (!t[i].env) continue;
    int n = t[i].numFrames < 0 || !t[i].frames ? 0 : t[i].numFrames;
    if (n > HEAP_MAX_TRACE_DEPTH) n = HEAP_MAX_TRACE_DEPTH;
    // At least one element, since malloc(0) may return null and would look like a failure.
    QVAPI_CallFrame* frames = static_cast<QVAPI_CallFrame*>(malloc(sizeof(QVAPI_CallFrame) * (n ? n : 1)));
    if (!frames) continue;
    for (int j = 0; j < n; j++) {
      AG_HashedMethod* m = AG_GetHashedMethod(static_cast<AG_VmId>(reinterpret_cast<uintptr_t>(t[i].frames[j].method)));
      frames[j].lineno = t[i].frames[j].lineno;
      // A frame of a method the agent does not know keeps no id.
      frames[j].methodId = m ? m->qvapi.methodId : 0;
    }
    uint32_t key = heap_ThreadKey(t[i].env);
    heap_trace_t* tr = heap_InternQVAPITrace(frames, n, key);
    free(frames);
    if (tr) ot_resolveTemporaryTraceIDRoot(key, tr);
  }
}

// The depth is read and the frames are released first, since the last removal frees the trace. The
// trace's hash uses frame addresses only as numbers, so it can still be found once its frames are
// gone.
void heap_RemoveQVAPI_Trace(heap_trace_t* trace) {
  if (!trace) return;
  int depth = trace->depth;
  for (int i = 0; i < depth; i++) heap_HashRemove(&frame_hash_table, trace->frames[i]);
  int before = trace_hash_table.entries;
  heap_HashRemove(&trace_hash_table, trace);
  if (trace_hash_table.entries < before) trace_hash_table.total -= depth;
}

// 0 stands for no trace, which is why st_writeInfo numbers its rows from 1.
int heap_GetTraceIndex(const heap_trace_t* trace) { return trace ? trace->stIndex : 0; }
int heap_NbrTraces() { return trace_hash_table.entries; }
int heap_NbrFrames() { return frame_hash_table.entries; }
int64_t heap_SumRealDepthInTraces() { return trace_hash_table.total; }

// ---- snapshot tables ----

bool ft_create() {
  size_ft = heap_NbrFrames();
  ft_table = static_cast<int32_t*>(calloc(size_ft > 0 ? size_ft : 1, 2 * sizeof(int32_t)));
  return ft_table != nullptr;
}

void ft_writeInfo() {
  bool noPerformance = !(AG_GetInstrumentation() & INSTR_PERFORMANCE);
  // With performance data off, the methods named by frames are marked here. A slot keeps the first
  // id that falls into it and marks it once at the end; a different id in that slot is marked at
  // once. Ids 7 and 50007 share slot 7: if 7 comes first it waits, and 50007 is marked for each of
  // its frames.
  int32_t* slots = noPerformance ? static_cast<int32_t*>(calloc(50000, sizeof(int32_t))) : nullptr;
  int32_t r = 0;
  if (!frame_hash_table.table) return;
  for (int b = 0; b < frame_hash_table.buckets; b++)
    for (heap_cell_t* c = frame_hash_table.table[b]; c; c = c->next) {
      heap_frame_t* f = static_cast<heap_frame_t*>(c->record);
      if (r >= size_ft) break;
      ft_table[2 * r] = f->methodId;
      ft_table[2 * r + 1] = f->line;
      f->ftIndex = r++;
      if (!noPerformance || f->methodId == 0) continue;
      if (!slots) {
        markMethod(f->methodId);
        continue;
      }
      int32_t& s = slots[static_cast<uint32_t>(f->methodId) % 50000];
      if (s == 0)
        s = f->methodId;
      else if (s != f->methodId)
        markMethod(f->methodId);
    }
  if (slots) {
    for (int i = 0; i < 50000; i++)
      if (slots[i]) markMethod(slots[i]);
    free(slots);
  }
}

void ft_free() {
  free(ft_table);
  ft_table = nullptr;
  size_ft = 0;
}

bool st_create() {
  // One row more than there are traces: row 0 stays zero for objects without a trace.
  size_st = heap_NbrTraces() + 1;
  st_table = static_cast<int32_t*>(calloc(size_st, 3 * sizeof(int32_t)));
  return st_table != nullptr;
}

bool fs_create() {
  int64_t n = heap_SumRealDepthInTraces();
  // Keeps the table's size in bytes within an int32_t.
  if (n < 0 || n > INT32_MAX / 4) return false;
  size_fs = static_cast<int32_t>(n);
  fs_table = static_cast<int32_t*>(calloc(size_fs > 0 ? size_fs : 1, sizeof(int32_t)));
  return fs_table != nullptr;
}

void st_writeInfo() {
  int32_t row = 1, pos = 0;
  if (!trace_hash_table.table) return;
  for (int b = 0; b < trace_hash_table.buckets; b++)
    for (heap_cell_t* c = trace_hash_table.table[b]; c; c = c->next) {
      heap_trace_t* t = static_cast<heap_trace_t*>(c->record);
      if (row >= size_st || pos + t->depth > size_fs) return;
      st_table[3 * row] = static_cast<int32_t>(t->thread);
      st_table[3 * row + 1] = t->depth;
      // Start of the trace's frames in fs_table: depths 3 and 2 give rows 1 and 2 the starts 0 and
      // 3, and fill five words.
      st_table[3 * row + 2] = t->depth ? pos : 0;
      for (int i = 0; i < t->depth; i++) fs_table[pos + i] = t->frames[i]->ftIndex;
      t->stIndex = row++;
      pos += t->depth;
    }
}

void st_free() {
  free(st_table);
  st_table = nullptr;
  size_st = 0;
}

void fs_free() {
  free(fs_table);
  fs_table = nullptr;
  size_fs = 0;
}
