// Hash tables, the cell allocator, the agent's tables of classes, methods, threads and fields,
// interned strings, readable class names and id counters.
#include "ag_hash.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ag_internal.h"

namespace agent {

// ---------------------------------------------------------------------------------------------
// Cell allocator: cells cut from 64 KB blocks, never given back.
namespace {
constexpr size_t kBlockBytes = 64 * 1024;
constexpr size_t kCellsPerBlock = kBlockBytes / sizeof(bucket_t);
// Written at every class load: on lines of its own.
struct alignas(64) CellAllocator {
  int lock = 0;
  size_t handed = 0;
  bucket_t* block = nullptr;
} cells;
}  // namespace

bucket_t* allocateCell() {
  UT_quicklock(&cells.lock);
  // The very first cell opens a block too.
  if (cells.handed % kCellsPerBlock == 0) {
    cells.block = static_cast<bucket_t*>(calloc(1, kBlockBytes));
    if (cells.block == nullptr) MallocFailed(AG_MODULE, __LINE__);
    // Every block stays reachable, also when all its cells have left their chains.
    static std::vector<bucket_t*>* all_blocks = new std::vector<bucket_t*>;
    all_blocks->push_back(cells.block);
  }
  bucket_t* cell = &cells.block[cells.handed % kCellsPerBlock];
  cells.handed++;
  UT_quickunlock(&cells.lock);
  return cell;
}

// ---------------------------------------------------------------------------------------------
hash_t::hash_t(uint32_t buckets_, uint32_t elementSize)
    : bucket_count(buckets_), element_count(0), element_size(elementSize), buckets(nullptr) {
  buckets = static_cast<std::atomic<bucket_t*>*>(calloc(bucket_count, sizeof(std::atomic<bucket_t*>)));
  if (buckets == nullptr) MallocFailed(AG_MODULE, __LINE__);
}

// The cells stay with the cell allocator; the objects with their owners.
hash_t::~hash_t() { ::free(buckets); }

content_t* hash_t::lookup(AG_VmId key) {
  for (bucket_t* c = buckets[index(key)].load(std::memory_order_acquire); c != nullptr;
       c = c->next.load(std::memory_order_acquire))
    if (c->object->vmid == key) return c->object;
  return nullptr;
}

void hash_t::prepend(bucket_t* cell, uint32_t bucket) {
  cell->next.store(buckets[bucket].load(std::memory_order_relaxed), std::memory_order_relaxed);
  buckets[bucket].store(cell, std::memory_order_release);
}

bucket_t* hash_t::unlink(AG_VmId key) {
  std::atomic<bucket_t*>* link = &buckets[index(key)];
  for (bucket_t* c = link->load(std::memory_order_relaxed); c != nullptr;
       c = link->load(std::memory_order_relaxed)) {
    if (c->object != nullptr && c->object->vmid == key) {
      // A reader standing on the cell still finds the rest of the chain behind it.
      link->store(c->next.load(std::memory_order_relaxed), std::memory_order_release);
      return c;
    }
    link = &c->next;
  }
  return nullptr;
}

void hash_t::add(content_t* object) {
  bucket_t* cell = allocateCell();
  cell->object = object;
  prepend(cell, static_cast<uint32_t>(object->Hash() % bucket_count));
  element_count++;
}

content_t* hash_t::remove(AG_VmId key) {
  bucket_t* cell = unlink(key);
  if (cell == nullptr) return nullptr;
  element_count--;
  return cell->object;
}

int hash_t::move(AG_VmId oldKey, AG_VmId newKey) {
  bucket_t* cell = unlink(oldKey);
  if (cell == nullptr) return 0;
  cell->object->set_vmid(newKey);
  prepend(cell, index(newKey));
  return 1;
}

bool hash_t::firstPosition(AG_Iterator* it) const {
  for (uint32_t b = 0; b < bucket_count; b++) {
    bucket_t* c = buckets[b].load(std::memory_order_acquire);
    if (c != nullptr) {
      it->bucket = static_cast<int32_t>(b);
      it->cell = c;
      return true;
    }
  }
  return false;
}

bool hash_t::nextPosition(AG_Iterator* it) const {
  bucket_t* c = it->cell->next.load(std::memory_order_acquire);
  if (c != nullptr) {
    it->cell = c;
    return true;
  }
  for (uint32_t b = static_cast<uint32_t>(it->bucket) + 1; b < bucket_count; b++) {
    c = buckets[b].load(std::memory_order_acquire);
    if (c != nullptr) {
      it->bucket = static_cast<int32_t>(b);
      it->cell = c;
      return true;
    }
  }
  return false;
}

AG_Iterator* hash_t::first() {
  AG_Iterator pos;
  if (!firstPosition(&pos)) return nullptr;
  AG_Iterator* it = static_cast<AG_Iterator*>(malloc(sizeof(AG_Iterator)));
  if (it == nullptr) MallocFailed(AG_MODULE, __LINE__);
  *it = pos;
  return it;
}

AG_Iterator* hash_t::next(AG_Iterator* it) {
  if (it == nullptr) return nullptr;
  if (nextPosition(it)) return it;
  ::free(it);
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
recycle_hash_t::recycle_hash_t(uint32_t buckets_, uint32_t elementSize, int maxSpare)
    : hash_t(buckets_, elementSize), spare(nullptr), spare_count(0), max_spare(maxSpare) {}

recycle_hash_t::~recycle_hash_t() {
  // These cells are the table's own; the objects they carry are not.
  for (uint32_t b = 0; b < bucket_count; b++) {
    for (bucket_t* c = buckets[b].load(std::memory_order_relaxed); c != nullptr;) {
      bucket_t* next = c->next.load(std::memory_order_relaxed);
      ::free(c);
      c = next;
    }
  }
  while (spare != nullptr) {
    bucket_t* next = spare->next.load(std::memory_order_relaxed);
    ::free(spare);
    spare = next;
  }
}

void recycle_hash_t::add(content_t*) {}

void recycle_hash_t::add(bucket_t* cell) {
  if (cell == nullptr || cell->object == nullptr) return;
  prepend(cell, index(cell->object->vmid));
  element_count++;
}

bucket_t* recycle_hash_t::createBucket() {
  if (spare != nullptr) {
    bucket_t* cell = spare;
    spare = cell->next.load(std::memory_order_relaxed);
    cell->next.store(nullptr, std::memory_order_relaxed);
    spare_count--;
    return cell;
  }
  bucket_t* cell = static_cast<bucket_t*>(calloc(1, sizeof(bucket_t)));
  if (cell == nullptr) MallocFailed(AG_MODULE, __LINE__);
  return cell;
}

int recycle_hash_t::recycle(bucket_t* cell) {
  if (cell == nullptr) return 0;
  if (spare_count < max_spare) {
    cell->next.store(spare, std::memory_order_relaxed);
    spare = cell;
    spare_count++;
  } else {
    // The cell goes; the object it carried stays with whoever owns it.
    ::free(cell);
  }
  return 1;
}

int recycle_hash_t::free(AG_VmId key) {
  bucket_t* cell = unlink(key);
  if (cell == nullptr) return 0;
  element_count--;
  recycle(cell);
  return 1;
}

content_t* recycle_hash_t::remove(AG_VmId key) {
  bucket_t* cell = unlink(key);
  if (cell == nullptr) return nullptr;
  element_count--;
  content_t* object = cell->object;
  cell->object = nullptr;
  recycle(cell);
  return object;
}

// ---------------------------------------------------------------------------------------------
// The agent's tables, made when the library is loaded.
hash_t* methods_table;
hash_t* classes_table;
hash_t* threads_table;
hash_t* fields_table;
hash_t* strings_table;

namespace {
struct Tables {
  Tables() {
    methods_table = new hash_t(40009, sizeof(QVAPI_Method));
    classes_table = new hash_t(5003, sizeof(QVAPI_Class));
    threads_table = new hash_t(103, sizeof(QVAPI_Thread));
    fields_table = new hash_t(5003, sizeof(QVAPI_Field));
    strings_table = new hash_t(5003, sizeof(char*));
  }
} tables;

// ---------------------------------------------------------------------------------------------
// Interned strings: 1024 chains of cells of ten slots. Each slot also counts the classes that were
// named after its text, for the " (n)" suffix.
constexpr int kStringBuckets = 1024;
constexpr int kSlotsPerCell = 10;
struct StringCell {
  const char* text[kSlotsPerCell];
  int classes[kSlotsPerCell];
  StringCell* next;
};
alignas(64) StringCell* stringBuckets[kStringBuckets];

struct Interned {
  const char* text;
  int* classes;
};

Interned intern(const char* text) {
  unsigned sum = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) sum += *p;
  StringCell** link = &stringBuckets[sum % kStringBuckets];
  for (;;) {
    if (*link == nullptr) {
      *link = static_cast<StringCell*>(calloc(1, sizeof(StringCell)));
      if (*link == nullptr) MallocFailed(AG_MODULE, __LINE__);
    }
    StringCell* cell = *link;
    for (int i = 0; i < kSlotsPerCell; i++) {
      if (cell->text[i] == nullptr) {
        char* copy = strdup(text);
        if (copy == nullptr) MallocFailed(AG_MODULE, __LINE__);
        cell->text[i] = copy;
        return {copy, &cell->classes[i]};
      }
      if (strcmp(cell->text[i], text) == 0) return {cell->text[i], &cell->classes[i]};
    }
    link = &cell->next;
  }
}

// Ids: classes keep 16-bit ids in the records and in snapshot files.
constexpr int kMaxClassId = 65535;
struct alignas(64) Counters {
  std::atomic<int> next_class_id{1};
  std::atomic<int> next_method_id{1};
  std::atomic<bool> class_ids_exhausted{false};
} ids;

template <class Hashed, class Iteration>
Iteration* walk(hash_t* table, Iteration* iteration) {
  if (iteration == nullptr) {
    AG_Iterator pos;
    if (!table->firstPosition(&pos)) return nullptr;
    iteration = static_cast<Iteration*>(malloc(sizeof(Iteration)));
    if (iteration == nullptr) MallocFailed(AG_MODULE, __LINE__);
    iteration->position = pos;
  } else if (!table->nextPosition(&iteration->position)) {
    free(iteration);
    return nullptr;
  }
  iteration->current = &static_cast<Hashed*>(iteration->position.cell->object)->qvapi;
  return iteration;
}

// A linear search over a table.
template <class Hashed, class Match>
Hashed* findIn(hash_t* table, Match match) {
  AG_Iterator pos;
  for (bool more = table->firstPosition(&pos); more; more = table->nextPosition(&pos)) {
    Hashed* h = static_cast<Hashed*>(pos.cell->object);
    if (match(h)) return h;
  }
  return nullptr;
}

}  // namespace

const char* uniqueClassName(const char* vmName) {
  const char* readable = AG_QelvarClassName(vmName);
  if (readable == nullptr) return nullptr;
  UT_LOCK(UT_GLOBAL_LOCK);
  Interned base = intern(readable);
  int n = ++*base.classes;
  const char* name = base.text;
  if (n > 1) {
    std::string numbered(base.text);
    char suffix[16];
    snprintf(suffix, sizeof suffix, " (%d)", n);
    numbered += suffix;
    name = intern(numbered.c_str()).text;
  }
  UT_UNLOCK(UT_GLOBAL_LOCK);
  return name;
}

}  // namespace agent

using namespace agent;

extern "C" {

QVAPI_ClassIteration* AG_GetClasses(QVAPI_ClassIteration* iteration) {
  return walk<AG_HashedClass>(classes_table, iteration);
}

QVAPI_MethodIteration* AG_GetMethods(QVAPI_MethodIteration* iteration) {
  return walk<AG_HashedMethod>(methods_table, iteration);
}

QVAPI_ThreadIteration* AG_GetThreads(QVAPI_ThreadIteration* iteration) {
  return walk<AG_HashedThread>(threads_table, iteration);
}

AG_HashedClass* AG_GetHashedClass(AG_VmId vmId) {
  return static_cast<AG_HashedClass*>(classes_table->lookup(vmId));
}

namespace {
// The method-event paths look up a method at every event; a chain walk costs a division and a
// miss or two. A direct-mapped cache of the methods found, keyed by the id's bits above its
// alignment, answers most of them with one load. A slot holds a method that the table held; a
// hit is checked against the method's own id, so a slot overwritten by another thread is only
// a miss. Methods leave the table only through AG_RemoveHashedMethod, which empties their slot;
// a lookup that fills a slot while a removal runs checks the table again (the two sides' store
// then load are sequentially consistent, so one of them sees the other).
constexpr uint32_t kMethodCacheSlots = 1u << 14;
std::atomic<AG_HashedMethod*> methodCache[kMethodCacheSlots];
std::atomic<uint32_t> methodRemovals{0};

inline std::atomic<AG_HashedMethod*>& methodSlot(AG_VmId vmId) {
  return methodCache[(vmId >> 3) & (kMethodCacheSlots - 1)];
}
}  // namespace

AG_HashedMethod* AG_GetHashedMethod(AG_VmId vmId) {
  std::atomic<AG_HashedMethod*>& slot = methodSlot(vmId);
  AG_HashedMethod* m = slot.load(std::memory_order_acquire);
  if (AG_LIKELY(m != nullptr && m->vmid == vmId)) return m;
  // No virtual call.
  m = static_cast<AG_HashedMethod*>(methods_table->hash_t::lookup(vmId));
  if (m == nullptr) return nullptr;
  slot.store(m, std::memory_order_seq_cst);
  if (methodRemovals.load(std::memory_order_seq_cst) != 0 &&
      methods_table->hash_t::lookup(vmId) != m) {
    AG_HashedMethod* cached = m;
    slot.compare_exchange_strong(cached, nullptr);
  }
  return m;
}

AG_HashedThread* AG_GetHashedThread(AG_VmId vmId) {
  return static_cast<AG_HashedThread*>(threads_table->lookup(vmId));
}

AG_HashedField* AG_GetHashedField(AG_VmId vmId) {
  return static_cast<AG_HashedField*>(fields_table->lookup(vmId));
}

AG_HashedClass* AG_GetHashedClassByID(int classId) {
  int16_t id = static_cast<int16_t>(classId);
  return findIn<AG_HashedClass>(classes_table, [id](AG_HashedClass* c) {
    return static_cast<int16_t>(c->qvapi.classId) == id;
  });
}

AG_HashedMethod* AG_GetHashedMethodByID(int methodId) {
  if (methodId == 0) return nullptr;
  return findIn<AG_HashedMethod>(methods_table,
                                 [methodId](AG_HashedMethod* m) { return m->qvapi.methodId == methodId; });
}

AG_HashedThread* AG_GetHashedThreadByID(int threadId) {
  return findIn<AG_HashedThread>(threads_table,
                                 [threadId](AG_HashedThread* t) { return t->qvapi.threadId == threadId; });
}

void AG_AddHashedClass(AG_HashedClass* c) {
  if (c != nullptr) classes_table->add(c);
}
void AG_AddHashedMethod(AG_HashedMethod* m) {
  if (m != nullptr) methods_table->add(m);
}
void AG_AddHashedThread(AG_HashedThread* t) {
  if (t != nullptr) threads_table->add(t);
}
void AG_AddHashedField(AG_HashedField* f) {
  if (f != nullptr) fields_table->add(f);
}

AG_HashedClass* AG_RemoveHashedClass(AG_VmId vmId) {
  return static_cast<AG_HashedClass*>(classes_table->remove(vmId));
}
AG_HashedMethod* AG_RemoveHashedMethod(AG_VmId vmId) {
  methodRemovals.fetch_add(1, std::memory_order_seq_cst);
  AG_HashedMethod* m = static_cast<AG_HashedMethod*>(methods_table->remove(vmId));
  if (m != nullptr) {
    // A read-modify-write of the count rather than a fence (which the thread sanitizer cannot
    // follow): a lookup that reads the count from here on also sees the removal.
    methodRemovals.fetch_add(0, std::memory_order_seq_cst);
    AG_HashedMethod* cached = m;
    methodSlot(vmId).compare_exchange_strong(cached, nullptr);
  }
  return m;
}
AG_HashedThread* AG_RemoveHashedThread(AG_VmId vmId) {
  return static_cast<AG_HashedThread*>(threads_table->remove(vmId));
}

int AG_MoveObject(AG_VmId oldId, int32_t, AG_VmId newId, int32_t) {
  return classes_table->move(oldId, newId);
}

int getHashedClassesByNameCount(const char* name) {
  if (name == nullptr) return 0;
  int count = 0;
  AG_Iterator pos;
  for (bool more = classes_table->firstPosition(&pos); more; more = classes_table->nextPosition(&pos)) {
    const char* n = static_cast<AG_HashedClass*>(pos.cell->object)->qvapi.name;
    if (n != nullptr && strcmp(n, name) == 0) count++;
  }
  return count;
}

int AG_CreateClassID(void) {
  int id = ids.next_class_id.load();
  do {
    if (id > kMaxClassId) {
      if (!ids.class_ids_exhausted.exchange(true))
        AG_REPORT("More than %d classes: later classes get class id 0", kMaxClassId);
      return 0;
    }
  } while (!ids.next_class_id.compare_exchange_weak(id, id + 1));
  return id;
}

int AG_GetClassID(void) { return ids.next_class_id.load(); }

int AG_CreateMethodID(void) { return ids.next_method_id.fetch_add(1); }

const char* hashString(const char* text) {
  if (text == nullptr) return nullptr;
  UT_LOCK(UT_GLOBAL_LOCK);
  const char* interned = intern(text).text;
  UT_UNLOCK(UT_GLOBAL_LOCK);
  return interned;
}

const char* AG_QelvarClassName(const char* vmName) {
  if (vmName == nullptr) return nullptr;
  if (vmName[0] == '[') {
    size_t dims = 0;
    while (vmName[dims] == '[') dims++;
    const char* element = vmName + dims;
    std::string name;
    switch (*element) {
      case 'B': name = "byte"; break;
      case 'C': name = "char"; break;
      case 'D': name = "double"; break;
      case 'F': name = "float"; break;
      case 'I': name = "int"; break;
      case 'J': name = "long"; break;
      case 'S': name = "short"; break;
      case 'Z': name = "boolean"; break;
      case 'L': {
        size_t length = strlen(element);
        if (length < 3 || element[length - 1] != ';') return nullptr;
        name.assign(element + 1, length - 2);
        break;
      }
      default:
        return nullptr;
    }
    for (size_t i = 0; i < dims; i++) name += "[ ]";
    return hashString(name.c_str());
  }
  if (strchr(vmName, '.') == nullptr) return hashString(vmName);
  std::string name(vmName);
  for (char& c : name)
    if (c == '.') c = '/';
  return hashString(name.c_str());
}

int AG_ClassType(const char* name) {
  if (name == nullptr) return 0;
  int type = 0;
  static const char* const system_prefixes[] = {"java/", "sun/", "javax/", "com/sun/"};
  for (const char* prefix : system_prefixes)
    if (strncmp(name, prefix, strlen(prefix)) == 0) type |= 1;
  const char* program = AG_GetProgramName();
  if (program != nullptr && strcmp(name, program) == 0) type |= 2;
  return type;
}

int AG_SignatureToType(char c) {
  switch (c) {
    case 'B': return 8;
    case 'C': return 5;
    case 'D': return 7;
    case 'F': return 6;
    case 'I': return 10;
    case 'J': return 11;
    case 'L':
    case '[': return 2;
    case 'S': return 9;
    case 'Z': return 4;
    default: return 0;
  }
}

void AG_PrintCallTrace(void) {}

}  // extern "C"
