// The instance list: one node per live object (class or array type, size, age, allocation
// trace), counters per class and array type, dead objects while keep-dead is on, and the
// garbage hot spots reported after each collection.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "filters.h"
#include "heap.h"
#include "qv_controller.h"

namespace {

// Tracks live objects in one InstanceList, made on first use. insertObject interns the allocation
// trace and adds a node and its counts, moveObjectHashTable follows a changed id, and removeObject
// takes the live counts back and recycles the node or keeps it as dead. With hot spots on,
// removals also count per allocating method and class; gcStart empties these candidates and gcOver
// reports the largest. A node owns a reference to its trace, so cleanInstanceListForViewer must
// run before the trace tables are cleared. Ids 1 to 9 stand for array kinds.
const int kPseudoOfType[12] = {0, 0, 1, 0, 2, 3, 9, 4, 5, 6, 7, 8};
const int kElementSize[10] = {0, 4, 1, 2, 8, 1, 2, 4, 8, 4};

struct ArrayRecord {
  bool changed;
  // The since values are net: removals of older objects are subtracted too, so 3 insertions and 5
  // removals after a checkpoint leave sinceCount at -2. Removals do not reduce the cumul values.
  int32_t id, live, liveBytes, cumulBytes, cumulCount, sinceCount, sinceBytes;
};

struct ClassRecord {
  bool changed;
  int32_t id, live, cumulCount, sinceCount;
};

struct GC_Bucket {
  int32_t method, classId, freed, alive;
};

// Objects by id; the table doubles when chains grow long.
class ObjectHash {
 public:
  ObjectHash() { init(200003); }
  ~ObjectHash() { clearAll(); }

  void init(size_t n) {
    slots_.assign(n, nullptr);
    entries_ = 0;
  }
  size_t slotOf(uint32_t id) const { return id % slots_.size(); }

  object_t* lookup(uint32_t id) const {
    for (object_t* o = slots_[slotOf(id)]; o; o = o->next)
      if (o->id == id) return o;
    return nullptr;
  }
  // Does not look for an existing node with the same id. Growing comes first, because it changes
  // the slot an id belongs to; with 200003 slots it starts at 400006 entries.
  void add(object_t* o) {
    if (entries_ >= 2 * slots_.size()) grow();
    size_t s = slotOf(o->id);
    o->next = slots_[s];
    slots_[s] = o;
    entries_++;
  }
  // Hands the node to the caller, who must recycle it, file it as dead or add it again; its trace
  // reference stays with it.
  object_t* unlink(uint32_t id) {
    for (object_t** p = &slots_[slotOf(id)]; *p; p = &(*p)->next)
      if ((*p)->id == id) {
        object_t* o = *p;
        *p = o->next;
        o->next = nullptr;
        entries_--;
        return o;
      }
    return nullptr;
  }
  object_t* create() {
    object_t* o = idle_;
    if (o) {
      idle_ = o->next;
      idleCount_--;
      memset(o, 0, sizeof *o);
      return o;
    }
    return static_cast<object_t*>(calloc(1, sizeof(object_t)));
  }
  // Keeps up to 1000 nodes for reuse and frees the rest. The trace is not released here, so that
  // must be done before.
  void recycle(object_t* o) {
    if (idleCount_ < 1000) {
      o->next = idle_;
      idle_ = o;
      idleCount_++;
    } else {
      free(o);
    }
  }
  template <typename F>
  void forEach(F f) {
    // f must not unlink or recycle the node, because o->next is read after f returns.
    for (object_t* s : slots_)
      for (object_t* o = s; o; o = o->next) f(o);
  }
  size_t entries() const { return entries_; }
  object_t* dead = nullptr;  // nodes of freed objects while keep-dead is on

  // Traces go back one by one, so the trace tables must still hold them unless the nodes' pointers
  // were set to null. Idle nodes have given up theirs already.
  void clearAll() {
    for (object_t*& s : slots_) {
      while (s) {
        object_t* n = s->next;
        heap_RemoveQVAPI_Trace(s->trace);
        free(s);
        s = n;
      }
    }
    entries_ = 0;
    while (dead) {
      object_t* n = dead->next;
      heap_RemoveQVAPI_Trace(dead->trace);
      free(dead);
      dead = n;
    }
    while (idle_) {
      object_t* n = idle_->next;
      free(idle_);
      idle_ = n;
    }
    idleCount_ = 0;
  }

 private:
  void grow() {
    std::vector<object_t*> old;
    try {
      // The larger table is had before the swap, so a failure leaves the old chains whole. After
      // the swap slotOf works with the new size, 200003 becoming 400007, and relinking allocates
      // nothing.
      old.assign(slots_.size() * 2 + 1, nullptr);
    } catch (...) {
      return;  // longer chains, still correct
    }
    old.swap(slots_);
    for (object_t* s : old)
      while (s) {
        object_t* n = s->next;
        size_t i = slotOf(s->id);
        s->next = slots_[i];
        slots_[i] = s;
        s = n;
      }
  }
  std::vector<object_t*> slots_;
  size_t entries_ = 0;
  object_t* idle_ = nullptr;
  int idleCount_ = 0;
};

struct PairHash {
  // The low 16 bits of the product depend just on the low 16 bits of the class id, so they are
  // shifted out.
  size_t operator()(uint64_t k) const { return k * 0x9E3779B97F4A7C15ull >> 16; }
};

struct InstanceList {
  ObjectHash objects;
  // 0 means no checkpoint; getInstanceList then leaves the since columns out.
  int32_t checkpoint = 0;
  ArrayRecord arrays[10] = {};
  std::vector<ClassRecord> classes = std::vector<ClassRecord>(10000);
  // Raised by each change, not by each changed record, so the id lists below can have gaps holding
  // ids of an earlier round. Readers have to test the changed flag.
  int changedClasses = 0, changedArrays = 0;
  int32_t changedClassIds[100] = {}, changedArrayIds[10] = {};
  bool hotEnabled = false, multipleGC = false, liveCount = true, print = false, send = false;
  std::vector<GC_Bucket> final;
  int locations = 10;
  std::vector<GC_Bucket> current, merged;
  size_t candidateCap = 10000, mergedCap = 10000;
  std::unordered_map<uint64_t, size_t, PairHash> currentIndex, mergedIndex;
  bool methodFilter = false, classFilter = false, inGC = false;
  int gcCount = 0;
  bool keepDead = false;

  // Growing moves the records, so a pointer from an earlier call may be invalid once a larger id
  // has been asked for.
  ClassRecord* classRecord(int id) {
    if (id <= 0) return nullptr;
    if (static_cast<size_t>(id) >= classes.size()) {
      try {
        classes.resize(static_cast<size_t>(id) + 10000);
      } catch (...) {
        return nullptr;
      }
    }
    return &classes[id];
  }
  void markClass(ClassRecord& r) {
    if (!r.changed) {
      // Starting from 0, three changes to one class and then one to another put their ids at
      // positions 0 and 3.
      if (changedClasses < 100) changedClassIds[changedClasses] = r.id;
      r.changed = true;
    }
    changedClasses++;
  }
  void markArray(ArrayRecord& r) {
    if (!r.changed) {
      if (changedArrays < 10) changedArrayIds[changedArrays] = r.id;
      r.changed = true;
    }
    changedArrays++;
  }
};

InstanceList* instance_list;

InstanceList& list() {
  if (!instance_list) instance_list = new InstanceList;
  return *instance_list;
}

// Method in the upper half, class in the lower. The cast through uint32_t keeps a negative class
// id from spreading its sign over the method.
uint64_t siteKey(int method, int classId) {
  return static_cast<uint64_t>(static_cast<uint32_t>(method)) << 32 | static_cast<uint32_t>(classId);
}

// The class id or pseudo-class of a node, and whether it is an array.
int siteClass(const object_t* o) {
  int type = objectArrayType(o);
  return type ? heap_PseudoClassOfType(type) : objectClassId(o);
}

void countFreed(InstanceList& l, const object_t* o) {
  if (!l.hotEnabled || !o->trace || o->trace->depth == 0) return;
  int method = o->trace->frames[0]->methodId;
  int cls = siteClass(o);
  uint64_t k = siteKey(method, cls);
  // A known site goes on counting when the candidate list is full; a new one is then ignored.
  auto it = l.currentIndex.find(k);
  if (it != l.currentIndex.end()) {
    l.current[it->second].freed++;
  } else if (l.current.size() < l.candidateCap) {
    l.currentIndex.emplace(k, l.current.size());
    l.current.push_back({method, cls, 1, 0});
  }
}

bool methodFiltered(int methodId) {
  AG_HashedMethod* m = AG_GetHashedMethodByID(methodId);
  if (!m || !m->qvapi.methodClass) return true;
  std::string name = std::string(m->qvapi.methodClass->name) + "." + m->qvapi.name;
  return findFilter(name.c_str(), FILTER_MEMORY_METHODS) != 0;
}

bool classFiltered(int classId) {
  // Pseudo-classes have no class record to name them, so they pass the class filter.
  if (classId < 10) return false;
  QVAPI_Class* c = heap_ClassById(classId);
  if (!c) return true;
  std::string name = std::string(c->name) + ".dummy()";
  return findFilter(name.c_str(), FILTER_MEMORY_CLASSES) != 0;
}

void mergeLists(InstanceList& l) {
  for (const GC_Bucket& b : l.current) {
    uint64_t k = siteKey(b.method, b.classId);
    auto it = l.mergedIndex.find(k);
    if (it != l.mergedIndex.end()) {
      l.merged[it->second].freed += b.freed;
    } else if (l.merged.size() < l.mergedCap) {
      l.mergedIndex.emplace(k, l.merged.size());
      l.merged.push_back(b);
    } else {
      // With the list full, the weakest site gives way to a stronger one: if the smallest has 4
      // freed, a site with 6 replaces it and one with 4 is dropped.
      size_t smallest = 0;
      for (size_t i = 1; i < l.merged.size(); i++)
        if (l.merged[i].freed < l.merged[smallest].freed) smallest = i;
      if (!l.merged.empty() && b.freed > l.merged[smallest].freed) {
        // Must run before the overwrite, as the key comes from the old bucket.
        l.mergedIndex.erase(siteKey(l.merged[smallest].method, l.merged[smallest].classId));
        l.merged[smallest] = b;
        l.mergedIndex.emplace(k, smallest);
      }
    }
  }
  // Emptied so that a repeated report, as from setMemoryFilters, does not add the same counts
  // twice.
  l.current.clear();
  l.currentIndex.clear();
}

// The output strings keep the slashes, the returned label has dots: java/lang/String and trim give
// java.lang.String.trim.
std::string methodLabel(int methodId, std::string* cls, std::string* meth) {
  AG_HashedMethod* m = AG_GetHashedMethodByID(methodId);
  if (!m || !m->qvapi.methodClass) {
    *cls = "";
    *meth = "unknown";
  } else {
    *cls = m->qvapi.methodClass->name;
    *meth = m->qvapi.name;
  }
  std::string dotted = *cls;
  for (size_t i = 1; i < dotted.size(); i++)
    if (dotted[i] == '/') dotted[i] = '.';
  return dotted + "." + *meth;
}

void report(InstanceList& l) {
  if (l.multipleGC) mergeLists(l);
  std::vector<GC_Bucket> pool = l.multipleGC ? l.merged : l.current;
  l.final.clear();
  std::vector<bool> used(pool.size(), false);
  // Takes the largest unused bucket each time. A filtered one is used up without filling a place:
  // with 9, 7 and 5 freed, two locations and the 9 filtered, the result is 7 and 5. Among equal
  // counts the earlier bucket wins.
  while (static_cast<int>(l.final.size()) < l.locations) {
    int best = -1;
    for (size_t i = 0; i < pool.size(); i++)
      if (!used[i] && (best < 0 || pool[i].freed > pool[best].freed)) best = static_cast<int>(i);
    if (best < 0) break;
    used[best] = true;
    const GC_Bucket& b = pool[best];
    if ((l.methodFilter && methodFiltered(b.method)) || (l.classFilter && classFiltered(b.classId)))
      continue;
    l.final.push_back({b.method, b.classId, b.freed, 0});
  }
  if (l.liveCount && !l.final.empty()) {
    std::unordered_map<uint64_t, size_t, PairHash> at;
    // Indexing the chosen sites lets a single pass over the live objects count them.
    for (size_t i = 0; i < l.final.size(); i++) at.emplace(siteKey(l.final[i].method, l.final[i].classId), i);
    l.objects.forEach([&](object_t* o) {
      if (!o->trace || o->trace->depth == 0) return;
      auto it = at.find(siteKey(o->trace->frames[0]->methodId, siteClass(o)));
      if (it != at.end()) l.final[it->second].alive++;
    });
  }
  if (l.send) {
    if (!l.final.empty()) {
      // Per entry: the method id, then its name and a zero byte.
      std::string bytes;
      for (const GC_Bucket& b : l.final) {
        std::string c, m;
        bytes.append(reinterpret_cast<const char*>(&b.method), 4);
        bytes += methodLabel(b.method, &c, &m);
        bytes.push_back('\0');
      }
      CO_MemoryRecyclingLocation(bytes.data(), static_cast<int>(bytes.size()));
    }
    // Two header words and four per spot, so three spots make 14 words or 56 bytes. The reply is
    // sent for an empty list too, and alive is -1 when live objects were not counted.
    std::vector<int32_t> words = {l.gcCount, static_cast<int32_t>(l.final.size())};
    for (const GC_Bucket& b : l.final) {
      words.push_back(b.method);
      words.push_back(b.classId);
      words.push_back(b.freed);
      words.push_back(l.liveCount ? b.alive : -1);
    }
    CO_MemoryRecyclingReply(reinterpret_cast<const char*>(words.data()),
                            static_cast<int>(words.size() * 4));
  }
  if (l.print) {
    printf("____________________________________________\n");
    printf("| Garbage Collection occured - hotspots list\n");
    for (const GC_Bucket& b : l.final) {
      std::string c, m;
      methodLabel(b.method, &c, &m);
      QVAPI_Class* k = b.classId >= 10 ? heap_ClassById(b.classId) : nullptr;
      static const char* pseudo[10] = {"unknown", "Object[ ]", "boolean[ ]", "char[ ]", "double[ ]",
                                       "byte[ ]", "short[ ]", "int[ ]", "long[ ]", "float[ ]"};
      const char* cname = k ? k->name : b.classId > 0 && b.classId < 10 ? pseudo[b.classId] : "unknown";
      printf("| Spot  %s.%s\n", c.c_str(), m.c_str());
      printf("|   \\ Class %s\n", cname);
      printf("|     \\ GC'ed %d \t Alive %d\n", b.freed, b.alive);
    }
    fflush(stdout);
  }
}

// Takes back what insertObjectTraced added to the live and since values. The size is the clamped
// one stored in the node, so bytes come off exactly as they went on. The node itself is left to
// the caller.
void drop(InstanceList& l, object_t* o) {
  int type = objectArrayType(o);
  if (type) {
    int p = heap_PseudoClassOfType(type);
    if (p) {
      ArrayRecord& a = l.arrays[p];
      a.live--;
      a.liveBytes -= o->size;
      a.sinceCount--;
      a.sinceBytes -= o->size;
      l.markArray(a);
    }
  } else if (ClassRecord* r = l.classRecord(objectClassId(o))) {
    r->live--;
    r->sinceCount--;
    l.markClass(*r);
  }
}

void appendArray(std::vector<int32_t>& out, const ArrayRecord& a, bool cp) {
  // The word order differs from the struct: the cumulative count stands before the bytes. An array
  // takes 5 words, or 7 with a checkpoint.
  out.insert(out.end(), {a.id, a.live, a.liveBytes, a.cumulCount, a.cumulBytes});
  if (cp) out.insert(out.end(), {a.sinceCount, a.sinceBytes});
}

void appendClass(std::vector<int32_t>& out, const ClassRecord& c, bool cp) {
  out.insert(out.end(), {c.id, c.live, c.cumulCount});
  if (cp) out.push_back(c.sinceCount);
}

}  // namespace

int heap_PseudoClassOfType(int type) { return type >= 0 && type < 12 ? kPseudoOfType[type] : 0; }
int heap_PseudoElementSize(int pseudo) { return pseudo >= 1 && pseudo <= 9 ? kElementSize[pseudo] : 0; }

void initInstanceList() {
  InstanceList& l = list();
  for (int p = 1; p <= 9; p++) l.arrays[p].id = p;
}

void heap_ResetInstanceList() {
  delete instance_list;
  instance_list = nullptr;
  initInstanceList();
}

// Takes over the caller's reference to trace: the node keeps it, and each failure path releases
// it.
void insertObjectTraced(QVAPI_ObjectId id, int classId, int arrayKind, int64_t size,
                        int64_t time, heap_trace_t* trace) {
  InstanceList& l = list();
  object_t* o = l.objects.create();
  if (!o) {
    heap_RemoveQVAPI_Trace(trace);
    return;
  }
  int type = arrayKind > 0 && arrayKind < 12 ? arrayKind : 0;
  int32_t sz = size < 0 ? 0 : size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
  o->id = id;
  o->time = static_cast<int32_t>(time);
  o->size = sz;
  o->trace = trace;
  // Arrays count by their kind: an object array's class id names its elements.
  if (type) {
    int p = heap_PseudoClassOfType(type);
    // Type in the top byte, class id in the low 24 bits: type 2 and class 0x1234 give 0x02001234.
    o->classWord = static_cast<uint32_t>(type) << 24 | (static_cast<uint32_t>(classId) & 0xffffff);
    if (p) {
      ArrayRecord& a = l.arrays[p];
      a.id = p;
      a.live++;
      a.liveBytes += sz;
      a.cumulBytes += sz;
      a.cumulCount++;
      a.sinceCount++;
      a.sinceBytes += sz;
      l.markArray(a);
    }
  } else if (classId > 0) {
    ClassRecord* r = l.classRecord(classId);
    if (!r) {
      heap_RemoveQVAPI_Trace(trace);
      l.objects.recycle(o);
      return;
    }
    o->classWord = static_cast<uint32_t>(classId) & 0xffffff;
    r->id = classId;
    r->live++;
    r->cumulCount++;
    r->sinceCount++;
    l.markClass(*r);
  }
  l.objects.add(o);
}

void insertObject(QVAPI_ObjectId id, int classId, int arrayKind, int64_t size, int64_t time,
                  QVAPI_CallTrace* trace) {
  // Stays null for a missing or empty trace; such objects are counted but cannot become hot spots.
  heap_trace_t* t = nullptr;
  if (trace && trace->numFrames > 0 && trace->frames)
    t = heap_InternQVAPITrace(trace->frames, trace->numFrames, heap_ThreadKey(trace->env));
  insertObjectTraced(id, classId, arrayKind, size, time, t);
}

void removeObject(QVAPI_ObjectId id) {
  InstanceList& l = list();
  object_t* o = l.objects.lookup(id);
  if (!o) return;
  try {
    // Needs the node's trace, so it runs before that is released.
    countFreed(l, o);
  } catch (...) {  // a candidate that cannot be added is not counted
  }
  l.objects.unlink(id);
  drop(l, o);
  if (l.keepDead) {
    // A dead node is out of the hash, so its id is cleared; its trace reference is kept until
    // clearDeadObjects.
    o->id = 0;
    o->next = l.objects.dead;
    l.objects.dead = o;
  } else {
    heap_RemoveQVAPI_Trace(o->trace);
    l.objects.recycle(o);
  }
}

// The slot depends on the id, so the node is taken out and filed again. Counters do not change.
void moveObjectHashTable(QVAPI_ObjectId oldId, QVAPI_ObjectId newId) {
  InstanceList& l = list();
  object_t* o = l.objects.unlink(oldId);
  if (!o) return;
  o->id = newId;
  l.objects.add(o);
}

object_t* getObject(QVAPI_ObjectId id) { return id ? list().objects.lookup(id) : nullptr; }

void gcStart() {
  InstanceList& l = list();
  if (!l.hotEnabled) return;
  l.inGC = true;
  l.current.clear();
  l.currentIndex.clear();
  // gcOver raises this to 1 in single mode, while with multipleGC the count runs on over the
  // collections.
  if (!l.multipleGC) l.gcCount = 0;
}

void gcOver() {
  InstanceList& l = list();
  if (!l.hotEnabled) return;
  l.inGC = false;
  l.gcCount++;
  try {
    report(l);
  } catch (...) {  // no report this time
  }
}

void clearDeadObjects() {
  InstanceList& l = list();
  while (l.objects.dead) {
    // Read first, because recycle frees the node or reuses its next pointer.
    object_t* n = l.objects.dead->next;
    heap_RemoveQVAPI_Trace(l.objects.dead->trace);
    l.objects.recycle(l.objects.dead);
    l.objects.dead = n;
  }
}

void cleanInstanceListForViewer() {
  InstanceList& l = list();
  // The traces go with the hash tables, which the caller clears next.
  l.objects.forEach([](object_t* o) { o->trace = nullptr; });
  for (object_t* o = l.objects.dead; o; o = o->next) o->trace = nullptr;
  clearDeadObjects();
}

void setKeepDeadObjects(int on) { list().keepDead = on != 0; }

int getCumulCountInstanceList(int id) {
  InstanceList& l = list();
  if (id > 9) return static_cast<size_t>(id) < l.classes.size() ? l.classes[id].cumulCount : 0;
  return id >= 1 ? l.arrays[id].cumulCount : 0;
}

int getArrayCumulTypeSize(int id) { return id >= 1 && id <= 9 ? list().arrays[id].cumulBytes : 0; }
int64_t getCheckPointTimeInstanceList() { return list().checkpoint; }

int getNbrDeadObjectData(int* instances, int* objArrays, int* primArrays) {
  int i = 0, a = 0, p = 0;
  for (object_t* o = list().objects.dead; o; o = o->next) {
    int type = objectArrayType(o);
    if (type)
      (heap_PseudoClassOfType(type) == 1 ? a : p)++;
    else if (objectClassId(o))
      i++;
  }
  if (instances) *instances = i;
  if (objArrays) *objArrays = a;
  if (primArrays) *primArrays = p;
  return i + a + p;
}

// Start with a null cursor; it then holds the last node returned, so clearDeadObjects must not run
// between calls. The kind is 1 for an instance, 2 for an object array and 3 for a primitive array.
// The trace is lent without a new reference.
bool extractNextDeadObjectData(void** cursor, int* kind, int* id, int* zero, int* time,
                               heap_trace_t** trace) {
  object_t* o = *cursor ? static_cast<object_t*>(*cursor)->next : list().objects.dead;
  for (; o; o = o->next) {
    int type = objectArrayType(o);
    if (!type && !objectClassId(o)) continue;
    int p = heap_PseudoClassOfType(type);
    if (type && !p) continue;
    *kind = type ? (p == 1 ? 2 : 3) : 1;
    *id = type ? p : objectClassId(o);
    *zero = 0;
    *time = o->time;
    *trace = o->trace;
    *cursor = o;
    return true;
  }
  return false;
}

void setCheckPointInstanceList(int64_t time) {
  InstanceList& l = list();
  l.checkpoint = static_cast<int32_t>(time);
  for (int p = 1; p <= 9; p++) {
    ArrayRecord& a = l.arrays[p];
    // A record with nothing to reset is not marked, so the next update does not list it just
    // because of the checkpoint.
    if (a.sinceCount || a.sinceBytes) {
      a.sinceCount = a.sinceBytes = 0;
      l.markArray(a);
    }
  }
  for (size_t id = 10; id < l.classes.size(); id++)
    if (l.classes[id].sinceCount) {
      l.classes[id].sinceCount = 0;
      l.markClass(l.classes[id]);
    }
}

// The since values go on counting; getInstanceList just leaves them out while checkpoint is 0.
void clearCheckPointInstanceList() { list().checkpoint = 0; }

void* getInstanceListChecked(int mode);

// The vectors may throw when memory runs out; the caller then gets null instead of an exception.
void* getInstanceList(int mode) {
  try {
    return getInstanceListChecked(mode);
  } catch (...) {
    return nullptr;
  }
}

// Mode 1 lists changed records and gives null when nothing changed; any other mode adds the
// records with live objects.
void* getInstanceListChecked(int mode) {
  InstanceList& l = list();
  bool cp = l.checkpoint != 0;
  std::vector<int32_t> arrays, classes;
  int na = 0, nc = 0;
  if (mode == 1) {
    if (l.changedArrays == 0 && l.changedClasses == 0) return nullptr;
    for (int p = 1; p <= 9; p++)
      if (l.arrays[p].changed) {
        appendArray(arrays, l.arrays[p], cp);
        na++;
      }
    if (l.changedClasses < 100) {
      for (int i = 0; i < l.changedClasses; i++) {
        int id = l.changedClassIds[i];
        // Gaps in the id list may hold old ids or repeats. The changed flag filters them out, and
        // clearing it keeps the scan below from listing a record again.
        if (id > 0 && static_cast<size_t>(id) < l.classes.size() && l.classes[id].changed) {
          appendClass(classes, l.classes[id], cp);
          nc++;
          l.classes[id].changed = false;
        }
      }
    }
    for (size_t id = 10; id < l.classes.size(); id++)
      if (l.classes[id].changed) {
        appendClass(classes, l.classes[id], cp);
        nc++;
      }
  } else {
    // A changed record is listed even with no live objects, so the table shows the drop to 0.
    for (int p = 1; p <= 9; p++)
      if (l.arrays[p].changed || l.arrays[p].live > 0) {
        appendArray(arrays, l.arrays[p], cp);
        na++;
      }
    for (size_t id = 10; id < l.classes.size(); id++)
      if (l.classes[id].changed || l.classes[id].live > 0) {
        appendClass(classes, l.classes[id], cp);
        nc++;
      }
  }
  for (int p = 1; p <= 9; p++) l.arrays[p].changed = false;
  for (ClassRecord& c : l.classes) c.changed = false;
  l.changedArrays = l.changedClasses = 0;
  // Counts the words after block[0]: one array and two classes without a checkpoint give 3 + 5 + 6
  // = 14, in a block of 15 words. The pointer is not kept here, so the caller has to free the
  // block.
  size_t words = 3 + arrays.size() + classes.size();
  int32_t* block = static_cast<int32_t*>(malloc((words + 1) * sizeof(int32_t)));
  if (!block) return nullptr;
  block[0] = static_cast<int32_t>(words);
  block[1] = na;
  block[2] = nc;
  block[3] = l.checkpoint;
  if (!arrays.empty()) memcpy(block + 4, arrays.data(), arrays.size() * 4);
  if (!classes.empty()) memcpy(block + 4 + arrays.size(), classes.data(), classes.size() * 4);
  return block;
}

// Gives a pair count, then pairs of pseudo-class and bytes, the form cp_convertPrimitiveIds
// expects. The block comes from malloc because cp_getTable changes it and frees it.
int32_t* getCheckpointArrayMemory(int* bytes) {
  InstanceList& l = list();
  std::vector<int32_t> w = {0};
  for (int p = 1; p <= 9; p++)
    if (l.arrays[p].live > 0 && l.arrays[p].sinceBytes != 0) {
      w.push_back(p);
      w.push_back(l.arrays[p].sinceBytes);
      w[0]++;
    }
  int32_t* out = static_cast<int32_t*>(malloc(w.size() * 4));
  if (!out) return nullptr;
  memcpy(out, w.data(), w.size() * 4);
  *bytes = static_cast<int>(w.size() * 4);
  return out;
}

int32_t* getCheckpointCount(int* bytes) {
  InstanceList& l = list();
  std::vector<int32_t> w = {0};
  for (int p = 1; p <= 9; p++)
    if (l.arrays[p].live > 0 && l.arrays[p].sinceCount != 0) {
      w.push_back(p);
      w.push_back(l.arrays[p].sinceCount);
      w[0]++;
    }
  // Class ids start at 10, so the conversion of ids 1 to 9 leaves these pairs alone.
  for (size_t id = 10; id < l.classes.size(); id++)
    if (l.classes[id].live > 0 && l.classes[id].sinceCount != 0) {
      w.push_back(static_cast<int32_t>(id));
      w.push_back(l.classes[id].sinceCount);
      w[0]++;
    }
  int32_t* out = static_cast<int32_t*>(malloc(w.size() * 4));
  if (!out) return nullptr;
  memcpy(out, w.data(), w.size() * 4);
  *bytes = static_cast<int>(w.size() * 4);
  return out;
}

void setMemoryDefaults(bool print, int locations, int candidates, int merged) {
  InstanceList& l = list();
  l.locations = locations <= 0 ? 10 : locations;
  l.candidateCap = candidates <= 0 ? 10000 : static_cast<size_t>(candidates);
  l.mergedCap = merged <= 0 ? 10000 : static_cast<size_t>(merged);
  l.print = print;
  // Printing needs collected sites, so it switches collection on; a false print does not switch it
  // off.
  if (print) l.hotEnabled = true;
  l.current.clear();
  l.currentIndex.clear();
}

// Modes 0 and 1 switch hot spots off and on, with flag choosing whether several collections are
// merged. Mode 3 uses flag for the alive counts alone; other modes are ignored.
void setMemoryRecycling(int mode, int flag) {
  InstanceList& l = list();
  if (mode == 3) {
    l.liveCount = flag != 0;
    return;
  }
  if (mode != 0 && mode != 1) return;
  l.hotEnabled = mode == 1;
  if (!l.hotEnabled) l.final.clear();
  l.send = mode == 1;
  l.multipleGC = flag != 0;
  l.merged.clear();
  l.mergedIndex.clear();
  if (l.multipleGC) {
    if (l.inGC) {
      l.merged = l.current;
      l.mergedIndex = l.currentIndex;
    }
  } else if (l.gcCount > 1) {
    // Single mode counts at most one collection, in line with gcStart and gcOver.
    l.gcCount = 1;
  }
}

void setMemoryFilters(const char* text, const char* kind) {
  if (!text || !kind) return;
  InstanceList& l = list();
  bool methods = kind[0] == 'M';
  // "*" switches the check off without removing patterns added before.
  if (strcmp(text, "*") == 0) {
    (methods ? l.methodFilter : l.classFilter) = false;
  } else {
    std::string pattern = text;
    addFilter(&pattern[0], const_cast<char*>(""), methods ? FILTER_MEMORY_METHODS : FILTER_MEMORY_CLASSES);
    (methods ? l.methodFilter : l.classFilter) = true;
  }
  try {
    // Applies the changed filter to the counts already collected, without waiting for the next
    // collection.
    if (l.hotEnabled && l.gcCount > 0) report(l);
  } catch (...) {
  }
}

void heap_ResetCells() {
  InstanceList& l = list();
  l.objects.forEach([](object_t* o) { o->cell = 0; });
  // Dead nodes are not in the hash, so forEach does not reach them.
  for (object_t* o = l.objects.dead; o; o = o->next) o->cell = 0;
}

int heap_LiveCount(int id) {
  InstanceList& l = list();
  if (id >= 1 && id <= 9) return l.arrays[id].live;
  return id > 9 && static_cast<size_t>(id) < l.classes.size() ? l.classes[id].live : 0;
}
int64_t heap_LiveBytes(int pseudo) { return pseudo >= 1 && pseudo <= 9 ? list().arrays[pseudo].liveBytes : 0; }
int heap_ObjectCount() { return static_cast<int>(list().objects.entries()); }
int heap_HotspotCount() { return static_cast<int>(list().final.size()); }
void heap_Hotspot(int i, int* method, int* classId, int* freed, int* alive) {
  // at() throws for an index outside 0 to heap_HotspotCount() - 1.
  const GC_Bucket& b = list().final.at(i);
  *method = b.method;
  *classId = b.classId;
  *freed = b.freed;
  *alive = b.alive;
}
