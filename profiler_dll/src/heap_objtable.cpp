// The object table: the VM's level-1 heap dump read twice (count, then fill) into one array of
// cells in fixed regions, referred to by index by every table of a heap snapshot.
#include <stdlib.h>
#include <string.h>

#include <unordered_set>
#include <vector>

#include "heap.h"

// Sizes and fills the cell array that describes every class, object and root of one heap dump.
// ot_readHeapDump validates the dump and counts records, which fixes the regions in ot; ot_create
// allocates the cells, and ot_writeBasicInfo walks the same bytes again and takes cells through
// next_index. After that ot_resolveObjectReferredByRoots turns the VM ids held by roots into cell
// indices and closes the gaps. Stack traces wait in ot_traces, parallel to the cells, until
// ot_resolveTraceIds stores their indices, so traces must be attached before that call.
ot_cell_t* ot_table;
int32_t size_ot;
ot_header_t ot;
int32_t max_nbr_classes;
// The first two are class ids, kept once found; java_lang_object_array_id is a cell index and is
// reset for every dump.
int32_t java_lang_class_id, java_lang_object_id, java_lang_object_array_id;
// Indexed by class id, with two meanings: after the counting pass an entry is the number of object
// arrays with that element class, and ot_writeBasicInfo replaces it with the cell of the array
// class.
int32_t* array_class_table;
int32_t ot_skipped;
const unsigned char* ot_dump_begin;
const unsigned char* ot_dump_end;

namespace {

// Cell of each root class, indexed by root kind minus 7.
int32_t root_class_table[8];
std::vector<int32_t> java_lang_classes;
// Traces of cells, until they become stack-trace indices (a cell word cannot hold a pointer).
std::vector<heap_trace_t*> ot_traces;
// Cells by VM id for the dump's objects that the instance list knows: ids are the VM layer's
// dense tags, so a plain array answers the reference walks without hashing.
std::vector<int32_t> cell_by_id;
// Caps cell_by_id at 2^26 entries of four bytes, 256 MiB; objects with larger ids are found
// through the cell word of their instance list node.
constexpr uint32_t kDenseIds = 1u << 26;
int32_t next_index[OT_KINDS];
int32_t array_class_count;
// Raw record counts, duplicates included, so they are upper bounds for the root regions.
int32_t root_counts[OT_KINDS];

// Bounds-checked cursor with a sticky failure: once a read runs past the end, ok stays false, p
// sits at the end and later reads return 0. Callers can therefore read a whole record and test ok
// once before using it.
struct Reader {
  const unsigned char* begin;
  const unsigned char* p;
  const unsigned char* end;
  bool ok = true;
  bool need(size_t n) {
    if (!ok || static_cast<size_t>(end - p) < n) {
      ok = false;
      p = end;
      return false;
    }
    return true;
  }
  uint32_t u1() { return need(1) ? *p++ : 0; }
  uint32_t u2() {
    if (!need(2)) return 0;
    uint16_t v;
    // Copied bytewise because fields follow each other without padding and may be unaligned; the
    // value is taken in host byte order.
    memcpy(&v, p, 2);
    p += 2;
    return v;
  }
  uint32_t u4() {
    if (!need(4)) return 0;
    uint32_t v;
    memcpy(&v, p, 4);
    p += 4;
    return v;
  }
  // Takes 64 bits so that a length computed from a dumped count cannot wrap: 0x40000001 elements
  // of 4 bytes would become 4 in 32-bit arithmetic and pass the check.
  void skip(uint64_t n) {
    if (n > static_cast<uint64_t>(end - p)) {
      ok = false;
      p = end;
      return;
    }
    p += n;
  }
  // The narrowing holds because ot_readHeapDump refuses dumps longer than INT32_MAX.
  int32_t offset() const { return static_cast<int32_t>(p - begin); }
};

// Compares a class name with its slash form, accepting dots too, so "java.lang.Class" matches
// "java/lang/Class". Both strings must end together, which keeps "java/lang/ClassLoader" from
// matching.
bool sameName(const char* name, const char* internal) {
  if (!name) return false;
  for (; *internal; name++, internal++) {
    char c = *name == '.' ? '/' : *name;
    if (c != *internal) return false;
  }
  return *name == 0;
}

void resolveSpecialIds() {
  if (java_lang_class_id && java_lang_object_id) return;
  // Ids 1 to 9 belong to the pseudo-classes, so real classes are searched from 10.
  for (int id = 10; id < max_nbr_classes; id++) {
    QVAPI_Class* c = heap_ClassById(id);
    if (!c) continue;
    if (!java_lang_class_id && sameName(c->name, "java/lang/Class")) java_lang_class_id = id;
    if (!java_lang_object_id && sameName(c->name, "java/lang/Object")) java_lang_object_id = id;
    if (java_lang_class_id && java_lang_object_id) break;
  }
}

// Adds in 64 bits and clamps, so a byte total that outgrows its cell word sticks at the limit
// instead of changing sign.
int32_t addSat(int32_t a, int64_t b) {
  int64_t s = static_cast<int64_t>(a) + b;
  return s > INT32_MAX ? INT32_MAX : s < INT32_MIN ? INT32_MIN : static_cast<int32_t>(s);
}

bool inRegion(int kind, int32_t cell) { return cell >= ot.first[kind] && cell < ot.first[kind] + ot.count[kind]; }

// The next cell of a region; 0 when the region is full (the dump changed between the passes).
int32_t take(int kind) {
  int32_t c = next_index[kind];
  // Index 0 can mean "none" because the regions start at cell 10.
  if (c >= ot.first[kind] + ot.count[kind]) return 0;
  next_index[kind]++;
  return c;
}

int rootKindOfTag(uint32_t tag) {
  switch (tag) {
    case 0x01: return OT_JNI_GLOBAL;
    case 0x02: return OT_JNI_LOCAL;
    case 0x03: return OT_JAVA_FRAME;
    case 0x04: return OT_NATIVE_STACK;
    case 0x05: return OT_STICKY_CLASS;
    case 0x06: return OT_THREAD_BLOCK;
    case 0xff: return OT_UNKNOWN_ROOT;
    default: return 0;
  }
}

struct RootKey {
  uint32_t object, thread, depth;
  bool operator==(const RootKey& o) const { return object == o.object && thread == o.thread && depth == o.depth; }
};
struct RootKeyHash {
  size_t operator()(const RootKey& k) const {
    return (static_cast<size_t>(k.object) * 0x9E3779B1u) ^ (static_cast<size_t>(k.thread) << 20) ^ k.depth;
  }
};
// One set per root kind: an object held by both a JNI global and a Java frame keeps a root in each
// region.
std::unordered_set<RootKey, RootKeyHash> root_seen[OT_KINDS];

// A root already written: one with the same object and, where this one gives them (not 0), the
// same thread and depth. Every root is remembered under the four keys that can find it.
bool ot_isDuplicatedRoot(int kind, uint32_t thread, uint32_t depth, uint32_t object) {
  // A root without an object is reported as a duplicate, which makes writeRoot drop it.
  if (object == 0) return true;
  // With object 5, thread 3, depth 2 remembered, the lookups (5,0,0), (5,3,0) and (5,3,2) hit,
  // while (5,3,4) misses and gets its own cell.
  return root_seen[kind].count({object, thread, depth}) != 0;
}

void rememberRoot(int kind, uint32_t thread, uint32_t depth, uint32_t object) {
  auto& seen = root_seen[kind];
  seen.insert({object, 0, 0});
  seen.insert({object, thread, 0});
  seen.insert({object, 0, depth});
  seen.insert({object, thread, depth});
}

// Stores a root unless it is a duplicate or its region is full; both cases are dropped silently
// and still return true, so a lost root does not stop the pass.
bool writeRoot(int kind, uint32_t object, uint32_t thread, uint32_t depth) {
  if (ot_isDuplicatedRoot(kind, thread, depth, object)) return true;
  int32_t c = take(kind);
  if (!c) return true;
  rememberRoot(kind, thread, depth, object);
  ot_cell_t& x = ot_table[c];
  x.kind = kind;
  x.class_index = root_class_table[kind - 7];
  // Root cells reuse object words: vm_id holds the thread and count the frame depth, with 0 where
  // the record gives none.
  x.vm_id = static_cast<int32_t>(thread);
  x.count = static_cast<int32_t>(depth);
  // Still a VM id here, except for sticky classes, where the caller passes a class id that is
  // already a cell index.
  x.target = static_cast<int32_t>(object);
  ot_table[root_class_table[kind - 7]].count++;
  return true;
}

// Ties a cell to its node in the instance list, in both directions. An object the list does not
// know keeps age 0 and no trace, and cannot be found by VM id later.
void noteNode(int32_t cell, uint32_t vmId) {
  object_t* o = getObject(vmId);
  if (!o) return;
  ot_table[cell].age = o->time;
  ot_traces[cell] = o->trace;
  // Set before the array is grown, so the lookup still has an answer if growing fails.
  o->cell = cell;
  if (vmId < kDenseIds) {
    if (vmId >= cell_by_id.size()) {
      // Doubles from 4096 until the id fits: id 5000 gives 8192 entries. The new ones are 0,
      // meaning no cell.
      size_t n = cell_by_id.size() < 4096 ? 4096 : cell_by_id.size();
      while (n <= vmId) n *= 2;
      try {
        cell_by_id.resize(n, 0);
      } catch (...) {
        return;  // the node's own word answers
      }
    }
    cell_by_id[vmId] = cell;
  }
}

// The Object[] cell exists only if the dump held such an array; otherwise the array class of
// pseudo-class 1 stands in.
int32_t objectArrayFallback() { return java_lang_object_array_id ? java_lang_object_array_id : array_class_table[1]; }

void clearState() {
  free(ot_table);
  ot_table = nullptr;
  size_ot = 0;
  free(array_class_table);
  array_class_table = nullptr;
  java_lang_classes.clear();
  // Assigning a fresh vector releases the memory, which clear() would keep.
  ot_traces = std::vector<heap_trace_t*>();
  cell_by_id = std::vector<int32_t>();
  for (auto& s : root_seen) s = std::unordered_set<RootKey, RootKeyHash>();
}

}  // namespace

QVAPI_Class* heap_ClassById(int classId) {
  AG_HashedClass* c = classId > 0 ? AG_GetHashedClassByID(classId) : nullptr;
  return c ? &c->qvapi : nullptr;
}

QVAPI_Class* heap_ClassByVmId(uint32_t vmId) {
  AG_HashedClass* c = vmId ? AG_GetHashedClass(vmId) : nullptr;
  return c ? &c->qvapi : nullptr;
}

// Counts static fields of type 2, the references. Both passes use it to step over the four-byte
// static values that end a class record, so its result must not change between them.
int heap_StaticRefCount(const QVAPI_Class* c) {
  int n = 0;
  for (int i = 0; c && c->staticFields && i < c->numStaticFields; i++)
    if (c->staticFields[i].type == 2) n++;
  return n;
}

int heap_InstanceRefCount(const QVAPI_Class* c) {
  int n = 0;
  for (int i = 0; c && c->instanceFields && i < c->numInstanceFields; i++)
    if (c->instanceFields[i].type == 2) n++;
  return n;
}

// Counting pass: discards the previous table, walks the dump once and lays out the regions without
// writing a cell. It returns false, with the state freed, when the dump is truncated, has an
// unknown tag or names an unknown class in a class record.
bool ot_readHeapDump(const unsigned char* begin, const unsigned char* end) {
  ot_free();
  memset(&ot, 0, sizeof ot);
  ot_skipped = 0;
  java_lang_object_array_id = 0;
  if (!begin || !end || end < begin || end - begin > INT32_MAX) return false;
  ot_dump_begin = begin;
  ot_dump_end = end;
  max_nbr_classes = AG_GetClassID();
  // Keeps the class region's size, max_nbr_classes - 10, from going negative and leaves room for
  // the pseudo-class entries.
  if (max_nbr_classes < 10) max_nbr_classes = 10;
  array_class_table = static_cast<int32_t*>(calloc(max_nbr_classes, sizeof(int32_t)));
  if (!array_class_table) return false;
  resolveSpecialIds();
  memset(root_counts, 0, sizeof root_counts);
  int64_t instances = 0, objArrays = 0, primArrays = 0;
  array_class_count = 0;
  Reader r{begin, begin, end};
  while (r.ok && r.p < r.end) {
    uint32_t tag = r.u1();
    switch (tag) {
      case 0xff: case 0x05: case 0x07: {
        uint32_t id = r.u4();
        // Tag 0x07 carries one id that is consumed but gets no cell.
        if (tag != 0x07) root_counts[rootKindOfTag(tag)]++;
        (void)id;
        break;
      }
      case 0x01: r.u4(); r.u4(); root_counts[OT_JNI_GLOBAL]++; break;
      case 0x02: r.u4(); r.u4(); r.u4(); root_counts[OT_JNI_LOCAL]++; break;
      case 0x03: {
        uint32_t o = r.u4();
        r.u4();
        r.u4();
        // The filling pass applies the same test, so the region matches what will be written.
        if (ot_isObjectKnown(o)) root_counts[OT_JAVA_FRAME]++;
        break;
      }
      case 0x04: r.u4(); r.u4(); root_counts[OT_NATIVE_STACK]++; break;
      case 0x06: r.u4(); r.u4(); root_counts[OT_THREAD_BLOCK]++; break;
      case 0x20: {
        uint32_t vm = r.u4();
        QVAPI_Class* c = heap_ClassByVmId(vm);
        // Without the class record the record's length is unknown: the dump cannot be read on.
        if (!c) {
          ot_free();
          return false;
        }
        object_t* node = getObject(vm);
        // Class objects tracked as java.lang.Class instances need an instance cell besides their
        // class cell; they are collected here and written after the dump has been walked.
        if (node && java_lang_class_id && objectClassId(node) == java_lang_class_id && !objectArrayType(node))
          ot_addInstanceJavaLangClass(c->classId);
        r.skip(6 * 4);
        r.u4();
        // The interface count comes from the class record, not from the dump.
        r.skip(static_cast<uint64_t>(c->numInterfaces) * 4);
        uint32_t cp = r.u2();
        r.skip(static_cast<uint64_t>(cp) * 7);
        r.skip(static_cast<uint64_t>(heap_StaticRefCount(c)) * 4);
        break;
      }
      case 0x21: {
        r.u4();
        r.u4();
        uint32_t n = r.u4();
        r.skip(n);
        instances++;
        break;
      }
      case 0x22: {
        r.u4();
        uint32_t n = r.u4();
        uint32_t elem = r.u4();
        QVAPI_Class* c = heap_ClassByVmId(elem);
        if (c && c->classId >= 10 && c->classId < max_nbr_classes) {
          // Counts each element class once: three String[] and one Thread[] add 2 to
          // array_class_count.
          if (array_class_table[c->classId]++ == 0) array_class_count++;
        }
        r.skip(static_cast<uint64_t>(n) * 4);
        objArrays++;
        break;
      }
      // Primitive arrays are dumped as a header only, so there are no elements to skip.
      case 0x23: r.u4(); r.u4(); r.u1(); primArrays++; break;
      default:
        ot_free();
        return false;
    }
  }
  if (!r.ok) {
    ot_free();
    return false;
  }
  int deadI = 0, deadA = 0, deadP = 0;
  getNbrDeadObjectData(&deadI, &deadA, &deadP);
  // Tracked class objects and dead objects are not among the dumped instance records, so their
  // cells are reserved here.
  instances += static_cast<int64_t>(java_lang_classes.size()) + deadI;
  objArrays += deadA;
  primArrays += deadP;
  int64_t counts[OT_KINDS] = {};
  counts[OT_CLASS] = max_nbr_classes - 10;
  counts[OT_ARRAYCLASS] = 9 + array_class_count;
  counts[OT_ROOTCLASS] = 8;
  counts[OT_INSTANCE] = instances;
  counts[OT_OBJARRAY] = objArrays;
  counts[OT_PRIMARRAY] = primArrays;
  for (int k = OT_JNI_GLOBAL; k <= OT_UNKNOWN_ROOT; k++) counts[k] = root_counts[k];
  static const int order[] = {OT_CLASS, OT_ARRAYCLASS, OT_ROOTCLASS, OT_INSTANCE, OT_OBJARRAY, OT_PRIMARRAY,
                              OT_JNI_GLOBAL, OT_JNI_LOCAL, OT_JAVA_FRAME, OT_NATIVE_STACK,
                              OT_STICKY_CLASS, OT_THREAD_BLOCK, OT_UNKNOWN_ROOT};
  // Starting the class region at 10 makes a class id its own cell index. With max_nbr_classes 500
  // and 12 array classes, classes take cells 10 to 499, array classes 500 to 520, root classes 521
  // to 528, and instances start at 529.
  int64_t at = 10;
  for (int k : order) {
    ot.first[k] = static_cast<int32_t>(at);
    at += counts[k];
    // Checked per region, before the count is narrowed to 32 bits.
    if (at > INT32_MAX / 2) {
      ot_free();
      return false;
    }
    ot.count[k] = static_cast<int32_t>(counts[k]);
  }
  size_ot = static_cast<int32_t>(at);
  for (int k = 1; k < OT_KINDS; k++) next_index[k] = ot.first[k];
  return true;
}

// Needs size_ot from ot_readHeapDump. The cells must start zeroed, since kind 0 marks an empty
// cell for the duplicate-class check and for root compaction.
bool ot_create() {
  free(ot_table);
  ot_table = static_cast<ot_cell_t*>(calloc(size_ot > 0 ? size_ot : 1, sizeof(ot_cell_t)));
  if (!ot_table) return false;
  try {
    ot_traces.assign(size_ot > 0 ? size_ot : 1, nullptr);
  } catch (...) {
    free(ot_table);
    ot_table = nullptr;
    return false;
  }
  return true;
}

// Filling pass, run once per ot_readHeapDump and ot_create: it uses up the region cursors and
// overwrites the counts in array_class_table. On false the partly filled table stays allocated
// until ot_free.
bool ot_writeBasicInfo(const unsigned char* begin, const unsigned char* end) {
  if (!ot_table) return false;
  heap_ResetCells();
  for (auto& s : root_seen) s.clear();
  // Pseudo-classes and their array classes.
  for (int id = 1; id <= 9; id++) {
    ot_table[id].kind = OT_CLASS;
    // A class that is its own superclass has none; ot_getSuperClassID turns this into 0.
    ot_table[id].class_index = id;
    int32_t c = take(OT_ARRAYCLASS);
    ot_cell_t& a = ot_table[c];
    a.kind = OT_ARRAYCLASS;
    a.class_index = id;
    // Array class cells reuse age and vm_id for cumulative figures.
    a.age = getCumulCountInstanceList(id);
    a.vm_id = getArrayCumulTypeSize(id);
    a.nrefs = heap_PseudoElementSize(id);
    array_class_table[id] = c;
  }
  for (int id = 10; id < max_nbr_classes; id++) {
    // The entry is still a count here; classes without object arrays get no array class cell.
    if (array_class_table[id] <= 0) continue;
    int32_t c = take(OT_ARRAYCLASS);
    if (!c) return false;
    ot_cell_t& a = ot_table[c];
    a.kind = OT_ARRAYCLASS;
    a.class_index = id;
    a.nrefs = 132;
    // Object[] carries the cumulative figures of pseudo-class 1 and becomes the fallback class for
    // object arrays.
    if (id == java_lang_object_id) {
      java_lang_object_array_id = c;
      a.age = getCumulCountInstanceList(1);
      a.vm_id = getArrayCumulTypeSize(1);
    }
    array_class_table[id] = c;
  }
  for (int k = 0; k < 8; k++) {
    int32_t c = take(OT_ROOTCLASS);
    ot_table[c].kind = OT_ROOTCLASS;
    ot_table[c].class_index = 7 + k;
    // The guard gives 0 to a root class whose number has no root kind, and so no region.
    ot_table[c].first = 7 + k < OT_KINDS ? ot.first[7 + k] : 0;
    root_class_table[k] = c;
  }
  Reader r{begin, begin, end};
  while (r.ok && r.p < r.end) {
    uint32_t tag = r.u1();
    switch (tag) {
      case 0x01: { uint32_t o = r.u4(); r.u4(); if (r.ok) writeRoot(OT_JNI_GLOBAL, o, 0, 0); break; }
      case 0x02: { uint32_t o = r.u4(), t = r.u4(), d = r.u4(); if (r.ok) writeRoot(OT_JNI_LOCAL, o, t, d); break; }
      case 0x03: {
        uint32_t o = r.u4(), t = r.u4(), d = r.u4();
        if (r.ok && ot_isObjectKnown(o)) writeRoot(OT_JAVA_FRAME, o, t, d);
        break;
      }
      case 0x04: { uint32_t o = r.u4(), t = r.u4(); if (r.ok) writeRoot(OT_NATIVE_STACK, o, t, 0); break; }
      case 0x05: {
        uint32_t o = r.u4();
        QVAPI_Class* c = heap_ClassByVmId(o);
        if (!c) {
          if (r.ok) ot_skipped++;
          break;
        }
        // Stores the class id, which is the class's cell index; this is why root resolution passes
        // over sticky classes.
        writeRoot(OT_STICKY_CLASS, c->classId, 0, 0);
        break;
      }
      case 0x06: { uint32_t o = r.u4(), t = r.u4(); if (r.ok) writeRoot(OT_THREAD_BLOCK, o, t, 0); break; }
      case 0xff: { uint32_t o = r.u4(); if (r.ok) writeRoot(OT_UNKNOWN_ROOT, o, 0, 0); break; }
      case 0x07: r.u4(); break;
      case 0x20: {
        uint32_t vm = r.u4(), superVm = r.u4();
        QVAPI_Class* c = heap_ClassByVmId(vm);
        if (!c) return false;
        r.skip(5 * 4);
        uint32_t dumpSize = r.u4();
        r.skip(static_cast<uint64_t>(c->numInterfaces) * 4);
        uint32_t cp = r.u2();
        r.skip(static_cast<uint64_t>(cp) * 7);
        // Offset of the static reference values, kept in cursor so they can be found in the dump
        // again.
        int32_t at = r.offset();
        int refs = heap_StaticRefCount(c);
        r.skip(static_cast<uint64_t>(refs) * 4);
        // Leaves only the switch; the loop then ends because ok is false, and the pass returns
        // false.
        if (!r.ok) break;
        int id = c->classId;
        int superId = id;
        if (superVm) {
          QVAPI_Class* s = heap_ClassByVmId(superVm);
          if (!s) return false;
          superId = s->classId;
        }
        // A class outside the region, or met twice, is left out.
        if (!inRegion(OT_CLASS, id) || ot_table[id].kind != 0) {
          ot_skipped++;
          break;
        }
        ot_cell_t& x = ot_table[id];
        x.kind = OT_CLASS;
        x.class_index = superId;
        x.vm_id = static_cast<int32_t>(vm);
        // For classes the trace word holds the instance size, with the dumped size as fallback;
        // the mask keeps that one non-negative.
        x.trace = c->instanceSize > 0 ? c->instanceSize : static_cast<int32_t>(dumpSize & 0x7fffffff);
        x.age = getCumulCountInstanceList(id);
        x.nrefs = refs;
        x.cursor = at;
        it_resolveMaxObjectSize(x.trace);
        break;
      }
      case 0x21: {
        uint32_t o = r.u4(), cls = r.u4(), n = r.u4();
        int32_t at = r.offset();
        r.skip(n);
        if (!r.ok) break;
        QVAPI_Class* c = heap_ClassByVmId(cls);
        // No cell is taken for an instance of an unknown class; the unused reservation is trimmed
        // at the end.
        if (!c) {
          ot_skipped++;
          break;
        }
        int32_t cell = take(OT_INSTANCE);
        // Unlike a root, an object that finds its region full fails the whole pass.
        if (!cell) return false;
        ot_cell_t& x = ot_table[cell];
        x.kind = OT_INSTANCE;
        x.class_index = c->classId;
        x.vm_id = static_cast<int32_t>(o);
        // Byte length of the field data, from which ot_resolveNbrFieldsAllObjectCells later
        // recomputes nrefs.
        x.count = static_cast<int32_t>(n & 0x7fffffff);
        x.nrefs = heap_InstanceRefCount(c);
        x.cursor = at;
        noteNode(cell, o);
        break;
      }
      case 0x22: {
        uint32_t o = r.u4(), n = r.u4(), elem = r.u4();
        int32_t at = r.offset();
        r.skip(static_cast<uint64_t>(n) * 4);
        if (!r.ok) break;
        int32_t cell = take(OT_OBJARRAY);
        if (!cell) return false;
        ot_cell_t& x = ot_table[cell];
        x.kind = OT_OBJARRAY;
        x.vm_id = static_cast<int32_t>(o);
        x.nrefs = static_cast<int32_t>(n);
        x.cursor = at;
        QVAPI_Class* c = heap_ClassByVmId(elem);
        int32_t ac = c && c->classId >= 10 && c->classId < max_nbr_classes ? array_class_table[c->classId] : 0;
        if (ac > 0) {
          x.class_index = ac;
          // The array class's trace word sums element bytes: an array of 10 references adds 40.
          ot_table[ac].trace = addSat(ot_table[ac].trace, 4 * static_cast<int64_t>(n));
        } else {
          x.class_index = objectArrayFallback();
        }
        // Cell 1 sums the element bytes of all object arrays written, whatever their element
        // class.
        ot_table[1].trace = addSat(ot_table[1].trace, 4 * static_cast<int64_t>(n));
        noteNode(cell, o);
        break;
      }
      case 0x23: {
        uint32_t o = r.u4(), n = r.u4(), type = r.u1();
        if (!r.ok) break;
        int32_t cell = take(OT_PRIMARRAY);
        if (!cell) return false;
        ot_cell_t& x = ot_table[cell];
        x.kind = OT_PRIMARRAY;
        x.vm_id = static_cast<int32_t>(o);
        x.nrefs = static_cast<int32_t>(n & 0x7fffffff);
        int p = heap_PseudoClassOfType(static_cast<int>(type));
        // A type without a pseudo-class leaves class_index at 0 and adds to no total.
        if (p) {
          x.class_index = array_class_table[p];
          ot_table[x.class_index].trace =
              addSat(ot_table[x.class_index].trace, static_cast<int64_t>(n) * heap_PseudoElementSize(p));
        }
        noteNode(cell, o);
        break;
      }
      default: return false;
    }
  }
  if (!r.ok) return false;
  // Class objects the instance list tracks as instances of java.lang.Class.
  for (int32_t id : java_lang_classes) {
    AG_HashedClass* hc = AG_GetHashedClassByID(id);
    if (!hc) continue;
    int32_t cell = take(OT_INSTANCE);
    if (!cell) break;
    ot_cell_t& x = ot_table[cell];
    x.kind = OT_INSTANCE;
    x.class_index = java_lang_class_id;
    x.vm_id = static_cast<int32_t>(hc->vmid);
    x.nrefs = 0;
    noteNode(cell, static_cast<uint32_t>(hc->vmid));
  }
  // Dead objects, after the dumped ones of their region.
  void* cursor = nullptr;
  int kind, id, zero, time;
  heap_trace_t* trace;
  while (extractNextDeadObjectData(&cursor, &kind, &id, &zero, &time, &trace)) {
    // Dead objects get neither a VM id nor a link to a node, so no id lookup leads to them.
    int32_t cell = take(kind);
    if (!cell) continue;
    ot_cell_t& x = ot_table[cell];
    x.kind = kind;
    // The id is a class id for instances and a pseudo-class number for primitive arrays; for
    // object arrays it is not used.
    x.class_index = kind == OT_INSTANCE ? id : kind == OT_OBJARRAY ? objectArrayFallback() : array_class_table[id];
    x.age = time;
    ot_traces[cell] = trace;
  }
  // Trims the counts to the cells really used: 1000 reserved instances with 3 skipped leave 997.
  // The regions behind do not move, so the spare cells stay empty between them.
  for (int k : {OT_INSTANCE, OT_OBJARRAY, OT_PRIMARRAY}) ot.count[k] = next_index[k] - ot.first[k];
  return true;
}

// Runs once, after ot_writeBasicInfo has linked the objects to cells; a second run would take the
// cell indices in target for VM ids.
void ot_resolveObjectReferredByRoots() {
  for (int k = OT_JNI_GLOBAL; k <= OT_UNKNOWN_ROOT; k++) {
    if (k == OT_STICKY_CLASS) continue;
    for (int32_t c = ot.first[k]; c < ot.first[k] + ot.count[k]; c++)
      if (ot_table[c].kind) ot_table[c].target = ot_getObjectOrArrayIndexFromVMId(static_cast<uint32_t>(ot_table[c].target));
  }
  // Compaction: the roots that kept an object move down over the emptied cells.
  for (int k = OT_JNI_GLOBAL; k <= OT_UNKNOWN_ROOT; k++) {
    int32_t first = ot.first[k], end = first + ot.count[k], out = first;
    for (int32_t c = first; c < end; c++) {
      // Target 0 means the object has no cell. Roots in cells 100 to 103 with targets 40, 0, 57, 0
      // end up as 40 and 57 in cells 100 and 101, with a count of 2.
      if (ot_table[c].kind == 0 || ot_table[c].target == 0) {
        memset(&ot_table[c], 0, sizeof(ot_cell_t));
        ot_traces[c] = nullptr;
        continue;
      }
      if (c != out) {
        ot_table[out] = ot_table[c];
        ot_traces[out] = ot_traces[c];
        memset(&ot_table[c], 0, sizeof(ot_cell_t));
        ot_traces[c] = nullptr;
      }
      out++;
    }
    ot.count[k] = out - first;
    // Replaces the running total from writeRoot, which still included the dropped roots.
    ot_table[root_class_table[k - 7]].count = out - first;
  }
}

// Replaces the count of reference fields by the number of four-byte words in the field data: 20
// bytes give 5. Cells without dumped data get 0.
void ot_resolveNbrFieldsAllObjectCells() {
  for (int32_t c = ot.first[OT_INSTANCE]; c < ot.first[OT_INSTANCE] + ot.count[OT_INSTANCE]; c++)
    ot_table[c].nrefs = ot_table[c].count / 4;
}

// Gives a thread's trace to its roots that have none yet, so the first trace given stays. Only the
// root kinds recorded with a thread are searched.
void ot_resolveTemporaryTraceIDRoot(uint32_t thread, heap_trace_t* trace) {
  if (!ot_table) return;
  for (int k : {OT_JNI_LOCAL, OT_JAVA_FRAME, OT_NATIVE_STACK, OT_THREAD_BLOCK})
    for (int32_t c = ot.first[k]; c < ot.first[k] + ot.count[k]; c++)
      if (ot_table[c].kind && static_cast<uint32_t>(ot_table[c].vm_id) == thread && !ot_traces[c])
        ot_traces[c] = trace;
}

// Class and array class cells are left out because their trace word holds sizes, which an index
// would overwrite.
void ot_resolveTraceIds() {
  for (int k : {OT_INSTANCE, OT_OBJARRAY, OT_PRIMARRAY, OT_JNI_LOCAL, OT_JAVA_FRAME, OT_NATIVE_STACK, OT_THREAD_BLOCK})
    for (int32_t c = ot.first[k]; c < ot.first[k] + ot.count[k]; c++)
      ot_table[c].trace = heap_GetTraceIndex(ot_traces[c]);
}

void ot_free() { clearState(); }

// Relies on class ids being cell indices; returns 0 for a class without a superclass and for ids
// outside the table.
int ot_getSuperClassID(int classId) {
  if (!ot_table || classId <= 0 || classId >= size_ot) return 0;
  int s = ot_table[classId].class_index;
  return s == classId ? 0 : s;
}

int ot_getArrayTable(int id) { return array_class_table && id > 0 && id < max_nbr_classes ? array_class_table[id] : 0; }
bool ot_isObjectKnown(uint32_t vmId) { return getObject(vmId) != nullptr; }

int ot_getObjectOrArrayIndexFromVMId(uint32_t vmId) {
  if (vmId == 0) return 0;
  // Below the array's size its answer is final, and 0 means no cell; only larger ids go to the
  // instance list.
  if (vmId < cell_by_id.size()) return cell_by_id[vmId];
  object_t* o = getObject(vmId);
  return o ? o->cell : 0;
}

int ot_getNbrInstancesJavaLangClass() { return static_cast<int>(java_lang_classes.size()); }

// Each entry reserves an instance cell when the counting pass ends, so entries have to be added
// before that point.
bool ot_addInstanceJavaLangClass(int classId) {
  try {
    java_lang_classes.push_back(classId);
  } catch (...) {
    return false;
  }
  return true;
}
