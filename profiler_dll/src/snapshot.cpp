// The record stream and the performance and coverage snapshot files.
//
// Records are assembled one at a time in the bag under critical section 2, handed to the
// controller, and those of the symbol table appended to the kept stream. The calling-context tree
// is written straight into the mapped "CCT Node" section.
#include "snapshot.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cct.h"
#include "cct_atomic.h"
#include "client.h"
#include "filters.h"
#include "qv_controller.h"
#include "qvutil.h"
#include "snaprecords.h"

int writing_snapshot = 0;
unsigned num_cct_nodes = 0;

namespace {

const char kModule[] = "snapshot.cpp";
constexpr size_t kInitialKept = 512 * 1024;
constexpr size_t kInitialBag = 1023;

char origbuffer[kInitialBag];
char* bag = origbuffer;
size_t bag_size = kInitialBag;
char* bp = origbuffer;

char* kept = nullptr;
size_t kept_length = 0;
size_t kept_capacity = 0;

int64_t run_start_time = 0;
int magic_roots = 0;
bool refused_class_ids = false;

struct Section2 {
  Section2() { UT_LOCK(UT_SOCKET_LOCK); }
  ~Section2() { UT_UNLOCK(UT_SOCKET_LOCK); }
};

// Leaves every lock this thread holds before the process ends, so that no exit path waits on it.
[[noreturn]] void exit_unlocked() {
  while (UT_Locked(UT_SOCKET_LOCK) > 0) UT_UNLOCK(UT_SOCKET_LOCK);
  while (UT_Locked(UT_GLOBAL_LOCK) > 0) UT_UNLOCK(UT_GLOBAL_LOCK);
  fflush(stderr);
  exit(1);
}

void keep_bytes(const char* data, size_t n) {
  if (kept == nullptr) initdump();
  if (kept_length + n >= kept_capacity) {
    size_t cap = kept_capacity;
    while (kept_length + n >= cap) cap *= 2;
    char* grown = static_cast<char*>(realloc(kept, cap));
    if (grown == nullptr) {
      fprintf(stderr, "Out of memory error");
      exit_unlocked();
    }
    kept = grown;
    kept_capacity = cap;
  }
  memcpy(kept + kept_length, data, n);
  kept_length += n;
}

// Starts a record of at most n bytes (code byte included) at the bag's start.
char* begin_record(size_t n) {
  if (n >= bag_size) {
    size_t size = (n / kInitialBag + 1) * kInitialBag;
    char* grown = static_cast<char*>(calloc(1, size));
    if (grown == nullptr) MallocFailed(kModule, __LINE__);
    if (bag != origbuffer) free(bag);
    bag = grown;
    bag_size = size;
  }
  bp = bag;
  return bp;
}

void send_bag(bool keep) {
  size_t n = static_cast<size_t>(bp - bag);
  bp = bag;
  if (keep) keep_bytes(bag, n);
  if (!writing_snapshot) CO_SendData(bag, static_cast<int>(n));
}

inline int clamp_jint(int64_t v) {
  if (v > UT_JINT_MAX) return UT_JINT_MAX;
  if (v < -1) return -1;
  return static_cast<int>(v);
}

void write_jtime(char** p, int64_t v) {
  if (v < 0) v = 0;
  *p += UT_WriteJTime(*p, static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32), static_cast<uint32_t>(v));
}

inline MethodInfo* info_of(QVAPI_Method* m) { return m ? static_cast<MethodInfo*>(m->clientData) : nullptr; }
inline ClassInfo* info_of(QVAPI_Class* c) { return c ? static_cast<ClassInfo*>(c->clientData) : nullptr; }

bool performance() { return !(functionality & CLIENT_COVERAGE); }

void write_class_record(int id, const char* name, const char* source, int methods) {
  char* p = begin_record(1 + static_cast<size_t>(UT_SnapGetWriteClassLength(name, source)));
  *p++ = REC_CLASS;
  UT_SnapWriteClass(&p, id, 0, 0, name, source, methods);
  bp = p;
  send_bag(true);
}

void write_method_record(int id, int classId, const char* name, const char* signature) {
  char* p = begin_record(1 + static_cast<size_t>(UT_SnapGetWriteMethodLength(name, signature)));
  *p++ = REC_METHOD;
  UT_SnapWriteMethod(&p, id, classId, name, signature);
  bp = p;
  send_bag(true);
}

void write_code(int code, bool keep) {
  char* p = begin_record(1);
  *p++ = static_cast<char>(code);
  bp = p;
  send_bag(keep);
}

void write_times(int64_t start, int64_t clear, int64_t now) {
  char* p = begin_record(1 + 24);
  *p++ = REC_TIMES;
  auto hi = [](int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32); };
  auto lo = [](int64_t v) { return static_cast<uint32_t>(v); };
  UT_SnapWriteTimes(&p, hi(start), lo(start), hi(clear), lo(clear), hi(now), lo(now));
  bp = p;
  send_bag(true);
}

// One line record, left out when the entry has nothing to say.
void write_line(int methodId, int index, const LineData_t* e, int64_t ownTime, int64_t ownObjects) {
  int64_t hits = ld(e->hits);
  int64_t callee = ld(e->calleeTime);
  int64_t calleeObjects = ld(e->calleeObjects);
  int flags = 0;
  if (hits > 0 || (howInstrumenting & INSTR_LINE_TABLES)) flags |= 0x1;
  int64_t ownNs = ownTime > 0 ? ticksToNanos(ownTime) : 0;
  int64_t calleeNs = callee > 0 ? ticksToNanos(callee) : 0;
  if (ownNs != 0) flags |= 0x2;
  if (calleeNs != 0) flags |= 0x4;
  if (ownObjects != 0 || calleeObjects != 0) flags |= 0x80;
  if (flags == 0) return;
  char* p = begin_record(1 + 4 + 2 + 1 + 4 + 8 + 8 + 4 + 4);
  *p++ = REC_LINE;
  p += UT_WriteJInt(p, methodId);
  p += UT_WriteJShort(p, index);
  if (performance()) *p++ = static_cast<char>(flags);
  if (flags & 0x1) p += UT_WriteJInt(p, clamp_jint(hits));
  if (flags & 0x2) write_jtime(&p, ownNs);
  if (flags & 0x4) write_jtime(&p, calleeNs);
  if (flags & 0x80) {
    p += UT_WriteJInt(p, clamp_jint(ownObjects));
    p += UT_WriteJInt(p, clamp_jint(calleeObjects));
  }
  bp = p;
  send_bag(true);
}

// Fields of a "CCT Node" record, big-endian.
inline void put16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
inline void put32(unsigned char* p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}
// 48-bit nanoseconds, or microseconds with bit 15 of the high part.
inline void split_time(int64_t v, uint32_t* low, uint32_t* high) {
  const int64_t kMax = 0x7FFFFFFFFFFFLL;
  bool micro = false;
  if (v < 0) v = 0;
  if (v > kMax) {
    v = (v + 500) / 1000;
    if (v > kMax) v = kMax;
    micro = true;
  }
  *low = static_cast<uint32_t>(v);
  *high = (static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32) & 0x7FFF) | (micro ? 0x8000 : 0);
}
// 24-bit objects, or thousands with bit 23.
inline uint32_t objects24(int64_t v) {
  if (v < 0) v = 0;
  if (v > 0x7FFFFF) {
    v = (v + 500) / 1000;
    if (v > 0x7FFFFF) v = 0x7FFFFF;
    return static_cast<uint32_t>(v) | 0x800000;
  }
  return static_cast<uint32_t>(v);
}
inline uint32_t clamp24(int64_t v) {
  if (v > 0x7FFFFF) return 0x7FFFFF;
  return static_cast<uint32_t>(v) & 0xFFFFFF;  // -1 (the top vertex) keeps its 24 low bits
}

unsigned char* cct_section = nullptr;

void write_node(unsigned number, int64_t ownNs, int64_t totalNs, int64_t ownObjects, int64_t totalObjects,
                int methodId, unsigned parent, unsigned firstChild, unsigned nextSibling, int64_t calls,
                bool recursion) {
  if (number == 0 || number > num_cct_nodes) {
    UT_FatalParam(kModule, __LINE__, "Node number %u outside the section of %u nodes", number, num_cct_nodes);
    return;
  }
  unsigned char* p = cct_section + CCT_HEAD_SIZE + CCT_RECORD_SIZE * static_cast<size_t>(number);
  uint32_t low, high;
  split_time(ownNs, &low, &high);
  put32(p + 0, low);
  put16(p + 4, high);
  split_time(totalNs, &low, &high);
  put16(p + 6, high);
  put32(p + 8, low);
  uint32_t own = objects24(ownObjects), total = objects24(totalObjects);
  put16(p + 12, own & 0xFFFF);
  p[14] = static_cast<unsigned char>(own >> 16);
  p[15] = static_cast<unsigned char>(total >> 16);
  put16(p + 16, total & 0xFFFF);
  uint32_t id = clamp24(methodId);
  put16(p + 18, id & 0xFFFF);
  p[20] = static_cast<unsigned char>(id >> 16);
  uint32_t par = clamp24(parent), first = clamp24(firstChild), next = clamp24(nextSibling);
  p[21] = static_cast<unsigned char>(par >> 16);
  put16(p + 22, par & 0xFFFF);
  put16(p + 24, first & 0xFFFF);
  p[26] = static_cast<unsigned char>(first >> 16);
  p[27] = static_cast<unsigned char>(next >> 16);
  put16(p + 28, next & 0xFFFF);
  uint32_t c = clamp24(calls < 0 ? 0 : calls);
  put16(p + 30, c & 0xFFFF);
  p[32] = static_cast<unsigned char>(c >> 16);
  p[33] = 0;
  p[34] = recursion ? 1 : 0;
  p[35] = 42;
}

void for_each_class(void (*fn)(QVAPI_Class*)) {
  for (QVAPI_ClassIteration* it = AG_GetClasses(nullptr); it; it = AG_GetClasses(it)) fn(it->current);
}

}  // namespace

int64_t ticksToNanos(int64_t ticks) {
  uint64_t rate = UT_GetClockRate();
  if (rate == 0) rate = 1000000000ULL;
  __int128 ns = static_cast<__int128>(ticks) * 1000000000 / static_cast<__int128>(rate);
  if (ns > INT64_MAX) return INT64_MAX;
  if (ns < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(ns);
}

const char* keptStream(long* length) {
  if (length) *length = static_cast<long>(kept_length);
  return kept;
}

void initdump() {
  if (kept) return;
  kept = static_cast<char*>(malloc(kInitialKept));
  if (kept == nullptr) {
    fprintf(stderr, "Out of memory\n");
    exit_unlocked();
  }
  kept_length = 0;
  kept_capacity = kInitialKept;
}

void setStartTime() {
  run_start_time = client_now_ms();
  setPerformanceClearTime();
  setHeapClearTime();
}

void DumpRun() {
  Section2 hold;
  setStartTime();
  if (!thisrun.host_name) UT_GetComputerInfo(&thisrun);
  const UT_ComputerInfo& info = thisrun;
  Snap_RunInfo run;
  auto dup = [](const char* s) { return s ? strdup(s) : strdup(""); };
  run.version = dup("2.8");
  run.unnamed1 = 0;
  run.locale = dup(info.locale);
  run.name = dup(info.host_name);
  // The field is an unsigned 32-bit word on disk: rates up to 4.29 GHz keep their bits.
  uint64_t rate = UT_GetClockRate();
  run.speed = static_cast<int>(static_cast<uint32_t>(rate > 0xFFFFFFFFu ? 0xFFFFFFFFu : rate));
  run.os = dup(info.system_name);
  run.os_version = info.os_major_version;
  run.machine = dup(info.machine);
  run.date = run_start_time;
  run.unnamed2 = 1;
  run.application = dup(program_name && *program_name ? program_name : "Unknown name");
  size_t n = 64 + strlen(run.version) + strlen(run.locale) + strlen(run.name) + strlen(run.os) +
             strlen(run.machine) + strlen(run.application);
  char* p = begin_record(n);
  *p++ = REC_RUN;
  run.write(&p);
  bp = p;
  send_bag(true);
}

void DumpClass(QVAPI_Class* cls) {
  ClassInfo* ci = info_of(cls);
  if (!ci || !ci->reported || (ci->flags & CLASS_COMPLETE)) return;
  Section2 hold;
  if (ci->flags & CLASS_COMPLETE) return;
  if (!(ci->flags & CLASS_RECORD_WRITTEN)) {
    if (cls->classId == 0) {
      if (!refused_class_ids) {
        refused_class_ids = true;
        fprintf(stderr, "Class %s has no class id (more classes than 16-bit ids): it and later such classes are not written\n",
                cls->name ? cls->name : "?");
      }
      return;
    }
    write_class_record(cls->classId, cls->name, cls->sourceName, cls->numMethods);
    ci->flags |= CLASS_RECORD_WRITTEN;
  }
  int pending = 0;
  for (int i = cls->numMethods - 1; i >= 0; i--) pending += DumpMethod(cls->methods[i]);
  if (!pending) {
    ci->flags |= CLASS_COMPLETE;
    ci->flags &= ~CLASS_RECORD_WRITTEN;
  }
}

int DumpMethod(QVAPI_Method* m) {
  MethodInfo* mi = info_of(m);
  if (!mi) return 0;
  Section2 hold;
  int state = methodState(mi);
  if (performance() && !(state & MSTATE_FIRST_CALL_DONE)) return 1;
  if ((state & MSTATE_RECORD_WRITTEN) || (!performance() && !(mi->flags & 0x6))) return 0;
  setMethodState(mi, MSTATE_RECORD_WRITTEN);
  write_method_record(m->methodId, m->methodClass ? m->methodClass->classId : 0, m->name, m->signature);
  if (m->lineSpan > 0 && (mi->lines || !performance())) DumpLines(m);
  return 0;
}

void DumpLines(QVAPI_Method* m) {
  Section2 hold;
  char* p = begin_record(1 + static_cast<size_t>(UT_SnapGetWriteMethodLinesLength()));
  *p++ = REC_METHOD_LINES;
  UT_SnapWriteMethodLines(&p, m->methodId, m->lineSpan, m->firstLine);
  bp = p;
  send_bag(true);
}

void DumpClassSize(QVAPI_Class* cls, int size) {
  if (size == 0 || !cls) return;
  Section2 hold;
  ClassInfo* ci = info_of(cls);
  if (ci && !(ci->flags & (CLASS_RECORD_WRITTEN | CLASS_COMPLETE))) DumpClass(cls);
  char* p = begin_record(1 + 2 + 4);
  *p++ = REC_CLASS_SIZE;
  p[0] = static_cast<char>(cls->classId & 0xFF);
  p[1] = static_cast<char>(cls->classId >> 8);
  p += 2;
  p += UT_WriteJInt(p, size);
  bp = p;
  send_bag(true);
  cls->instanceSize = size;
}

void DumpMagicNode(int, int methodId, const char* name) {
  Section2 hold;
  magic_roots++;
  write_class_record(0, "QVVM Root class", "No source", magic_roots);
  write_method_record(methodId, 0, name, "()");
}

void DumpMagicMethod(int classId, int methodId, const char* name) {
  Section2 hold;
  write_method_record(methodId, classId, name, "()");
}

void DumpFakeClass(const char* name, unsigned long classId) {
  if (classId > 0xFFFF) {
    fprintf(stderr, "Class %s: class id %lu does not fit 16 bits; not written\n", name ? name : "?", classId);
    return;
  }
  Section2 hold;
  write_class_record(static_cast<int>(classId), name, nullptr, 0);
}

void dumpComment(const char* text) {
  Section2 hold;
  char* p = begin_record(1 + 2 + (text ? strlen(text) : 0));
  *p++ = REC_COMMENT;
  p += UT_WriteString(p, text);
  bp = p;
  send_bag(true);
}

void DumpLoadedClasses() {
  for_each_class([](QVAPI_Class* c) { DumpClass(c); });
}

void DumpAllLines() {
  if (!performance() && !(Default_Filter & FLAG_LINES)) return;
  Section2 hold;
  for (QVAPI_ClassIteration* it = AG_GetClasses(nullptr); it; it = AG_GetClasses(it)) {
    QVAPI_Class* c = it->current;
    ClassInfo* ci = info_of(c);
    if (!ci || !ci->reported) continue;
    for (int i = 0; i < c->numMethods; i++) {
      QVAPI_Method* m = c->methods[i];
      MethodInfo* mi = info_of(m);
      LineData_t* table = mi ? __atomic_load_n(&mi->lines, __ATOMIC_ACQUIRE) : nullptr;
      if (!table || !(mi->flags & 0x6)) continue;
      int span = m->lineSpan;
      const unsigned char* map = m->lineTable;  // one byte per line of the span
      int64_t sumTime = 0, sumObjects = 0;
      for (int j = 0; j < span; j++) {
        int64_t own = lineTimeNow(&table[j], nullptr);
        int64_t objects = ld(table[j].objects);
        if (!map || map[j]) write_line(m->methodId, j, &table[j], own, objects);
        sumTime += own;
        sumObjects += objects;
      }
      LineData_t* me = &table[span];
      st(me->timer.time, sumTime);
      st(me->objects, sumObjects);
      // The map covers the lines only; the method entry is always written.
      if (performance() && span > 0) write_line(m->methodId, span, me, sumTime, sumObjects);
    }
  }
}

void dumpAllMethodData() {
  Section2 hold;
  for (QVAPI_ClassIteration* it = AG_GetClasses(nullptr); it; it = AG_GetClasses(it)) {
    QVAPI_Class* c = it->current;
    for (int i = 0; i < c->numMethods; i++) {
      QVAPI_Method* m = c->methods[i];
      MethodInfo* mi = info_of(m);
      if (!mi || !(mi->flags & 0x2)) continue;
      int64_t calls = ld(mi->calls);
      if (calls <= 0) continue;
      char* p = begin_record(1 + 4 + 4);
      *p++ = REC_METHOD_CALLS;
      p += UT_WriteJInt(p, m->methodId);
      p += UT_WriteJInt(p, clamp_jint(calls));
      bp = p;
      send_bag(true);
    }
  }
}

void DumpCCT(void* rootp, unsigned count) {
  CctNode_t* root = static_cast<CctNode_t*>(rootp);
  unsigned char* head = cct_section;
  put32(head + 0, 0);
  put32(head + 4, count);
  put32(head + 8, count);
  put32(head + 12, 0);
  memset(head + CCT_HEAD_SIZE, 0, CCT_RECORD_SIZE);
  if (!root) return;
  // Children before parents, walked with a stack of our own: a deep tree must not overflow the
  // saving thread's stack.
  struct Step {
    CctNode_t* node;
    CctEdge_t* edge;
    CctEdge_t* next;
    int64_t childTime;
    int64_t childObjects;
  };
  std::vector<Step> stack;
  stack.push_back({root, nullptr, root->visible, 0, 0});
  while (!stack.empty()) {
    Step& s = stack.back();
    if (s.next) {
      CctEdge_t* e = s.next;
      s.next = e->next;
      CctNode_t* t = e->target;
      if (!t) continue;  // a pseudo-node the pass could not make
      stack.push_back({t, e, e->recursion ? nullptr : t->visible, 0, 0});
      continue;
    }
    CctNode_t* n = s.node;
    CctEdge_t* e = s.edge;
    int64_t calls = e ? ld(e->calls) : 1;
    if (calls == 0 && n->parent == topvertex) calls = 1;
    int64_t calleeNs = ticksToNanos(ld(n->calleeTime));
    if (s.childTime > calleeNs) calleeNs = s.childTime;
    int64_t calleeObjects = ld(n->calleeObjects);
    if (s.childObjects > calleeObjects) calleeObjects = s.childObjects;
    int64_t totalNs = ticksToNanos(ld(n->ownTime)) + calleeNs;
    int64_t totalObjects = ld(n->objects) + calleeObjects;
    unsigned parent = 0;
    for (CctNode_t* p = n->parent; p; p = p->parent)
      if (p->nodeNumber) {
        parent = static_cast<unsigned>(p->nodeNumber);
        break;
      }
    CctEdge_t* firstEdge = n->visible;
    while (firstEdge && !firstEdge->target) firstEdge = firstEdge->next;
    CctEdge_t* nextEdge = e ? e->next : nullptr;
    while (nextEdge && !nextEdge->target) nextEdge = nextEdge->next;
    unsigned first = firstEdge ? static_cast<unsigned>(firstEdge->target->nodeNumber) : 0;
    unsigned sibling = nextEdge ? static_cast<unsigned>(nextEdge->target->nodeNumber) : 0;
    write_node(static_cast<unsigned>(n->nodeNumber), totalNs - s.childTime, totalNs,
               totalObjects - s.childObjects, totalObjects, n->methodId, parent, first, sibling, calls,
               e && e->recursion);
    n->visible = nullptr;
    stack.pop_back();
    if (!stack.empty()) {
      stack.back().childTime += totalNs;
      stack.back().childObjects += totalObjects;
    }
  }
}

void SnapshotBroadcast(const char* name, int kind) {
  Section2 hold;
  char* p = begin_record(1 + static_cast<size_t>(UT_SnapGetWriteSnapshotBroadLength(name)));
  *p++ = REC_SNAPSHOT_BROADCAST;
  UT_SnapWriteSnapshotBroad(&p, name, kind);
  bp = p;
  send_bag(false);
}

void SendSnapshot(const char* name, int kind) {
  UT_LOCK(UT_GLOBAL_LOCK);
  UT_LOCK(UT_SOCKET_LOCK);
  write_times(run_start_time, getPerformanceClearTime(), client_now_ms());
  int id = 0;
  char* grabbed = UT_GrabFile(snapshot_dir, output_file, name, &id, kind, 0);
  if (!grabbed) {
    UT_UNLOCK(UT_SOCKET_LOCK);
    UT_UNLOCK(UT_GLOBAL_LOCK);
    return;
  }
  std::string file = grabbed;
  for_each_class([](QVAPI_Class* c) { DumpClass(c); });
  write_code(REC_END_OF_CLASSES, true);
  size_t symbolSize = kept_length;
  writing_snapshot = 1;
  int created;
  if (kind == SNAPSHOT_PERFORMANCE) {
    DumpAllLines();
    write_code(REC_END_OF_LINES, true);
    size_t lineSize = kept_length - symbolSize;
    int count = FilterTree();
    created = UT_createSnapshot(UT_KIND_PERFORMANCE, id, kept, static_cast<int>(symbolSize),
                                count * CCT_RECORD_SIZE + CCT_HEAD_SIZE + CCT_RECORD_SIZE,
                                static_cast<int>(lineSize));
    if (created) {
      cct_section = static_cast<unsigned char*>(UT_ReadFile(id, UT_SECTION_CCT_NODE));
      if (cct_section) {
        num_cct_nodes = static_cast<unsigned>(count);
        DumpAllCCT(count);
      }
    }
    cct_free();
  } else {
    dumpAllMethodData();
    write_code(REC_END_OF_METHOD_DATA, true);
    size_t methodSize = kept_length - symbolSize;
    DumpAllLines();
    write_code(REC_END_OF_LINES, true);
    size_t lineSize = kept_length - symbolSize - methodSize;
    created = UT_createSnapshot(UT_KIND_COVERAGE, id, kept, static_cast<int>(symbolSize),
                                static_cast<int>(methodSize), static_cast<int>(lineSize));
  }
  if (!created) {
    fprintf(stderr, "Snapshot creation failed, error was %s\n", UT_ErrorMessage());
    UT_CloseFile(id);
    remove(file.c_str());
    exit_unlocked();
  }
  kept_length = symbolSize - 1;  // without its end-of-classes byte
  writing_snapshot = 0;
  num_cct_nodes = 0;
  cct_section = nullptr;
  UT_KeepFile(id, nullptr);
  if (!UT_CloseFile(id)) fprintf(stderr, "Unable to close file <%s>\n", UT_ErrorMessage());
  SnapshotBroadcast(file.c_str(), kind);
  UT_UNLOCK(UT_SOCKET_LOCK);
  UT_UNLOCK(UT_GLOBAL_LOCK);
}

long getSymbolTable(int64_t clearTime, int64_t currentTime, void** out) {
  *out = nullptr;
  UT_LOCK(UT_GLOBAL_LOCK);
  UT_LOCK(UT_SOCKET_LOCK);
  write_times(run_start_time, clearTime, currentTime);
  for_each_class([](QVAPI_Class* c) { DumpClass(c); });
  write_code(REC_END_OF_CLASSES, true);
  long size = static_cast<long>(kept_length);
  void* copy = malloc(kept_length ? kept_length : 1);
  if (copy == nullptr) {
    UT_UNLOCK(UT_SOCKET_LOCK);
    UT_UNLOCK(UT_GLOBAL_LOCK);
    MallocFailed(kModule, __LINE__);
  }
  memcpy(copy, kept, kept_length);
  kept_length--;
  *out = copy;
  UT_UNLOCK(UT_SOCKET_LOCK);
  UT_UNLOCK(UT_GLOBAL_LOCK);
  return size;
}

void dump_preamble() {
  Section2 hold;
  if (kept && kept_length) CO_SendData(kept, static_cast<int>(kept_length));
}
