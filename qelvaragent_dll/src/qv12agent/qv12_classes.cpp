// Class loading: the class-load hook, where a client may replace the class file and hand back a
// per-class record, and the class load, where the agent builds its class, method and field records
// and merges the waiting per-class record into them.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ag_hash.h"
#include "qv12_binding.h"

namespace agent {
namespace j2 {

namespace {

// Per-class records waiting for their class, each with the loader that defines it. Free slots are
// null. Guarded by the global lock.
struct Pending {
  QVAPI_PerClassData* record;
  jobjectID loader;
};
Pending* classlist = nullptr;
int classlist_count = 0;  // slots in use, free ones included
int classlist_capacity = 0;

bool sameName(const QVAPI_PerClassData* pc, const char* name) {
  return pc->className != nullptr && name != nullptr && strcmp(pc->className, name) == 0;
}

// Keeps a client's record until its class loads. A record already waiting for the same class of
// the same loader belongs to a definition that never completed: the new one replaces it.
void addPending(QVAPI_PerClassData* pc, jobjectID loader) {
  int freeSlot = -1;
  for (int i = 0; i < classlist_count; i++) {
    Pending& p = classlist[i];
    if (p.record == nullptr) {
      if (freeSlot < 0) freeSlot = i;
    } else if (p.loader == loader && sameName(p.record, pc->className)) {
      freePerClass(p.record);
      p.record = pc;
      return;
    }
  }
  if (freeSlot < 0) {
    if (classlist_count == classlist_capacity) {
      int capacity = classlist_capacity + 100;
      Pending* grown = static_cast<Pending*>(realloc(classlist, sizeof(Pending) * capacity));
      if (grown == nullptr) MallocFailed(AG_MODULE, __LINE__);
      classlist = grown;
      classlist_capacity = capacity;
    }
    freeSlot = classlist_count++;
  }
  classlist[freeSlot] = Pending{pc, loader};
}

QVAPI_PerClassData* takePending(const char* name, jobjectID loader) {
  for (int i = 0; i < classlist_count; i++) {
    Pending& p = classlist[i];
    if (p.record != nullptr && p.loader == loader && sameName(p.record, name)) {
      QVAPI_PerClassData* pc = p.record;
      p.record = nullptr;
      return pc;
    }
  }
  return nullptr;
}

bool matches(const QVAPI_PerMethodData& e, const char* name, const char* signature) {
  // An entry already given to a method has no name any more.
  return e.name != nullptr && e.signature != nullptr && name != nullptr && signature != nullptr &&
         strcmp(e.name, name) == 0 && strcmp(e.signature, signature) == 0;
}

// The record's entry for the VM's method i: entry i when it matches, else the first that does.
QVAPI_PerMethodData* entryFor(QVAPI_PerClassData* pc, int i, const char* name, const char* signature) {
  if (i < pc->numMethods && matches(pc->methods[i], name, signature)) return &pc->methods[i];
  for (int k = 0; k < pc->numMethods; k++)
    if (matches(pc->methods[k], name, signature)) return &pc->methods[k];
  return nullptr;
}

QVAPI_Field* makeFields(const JVMPI_Field* fields, int count) {
  if (count <= 0 || fields == nullptr) return nullptr;
  QVAPI_Field* out = static_cast<QVAPI_Field*>(calloc(count, sizeof(QVAPI_Field)));
  if (out == nullptr) MallocFailed(AG_MODULE, __LINE__);
  for (int i = 0; i < count; i++) {
    const char* signature = fields[i].field_signature;
    out[i].name = hashString(fields[i].field_name);
    out[i].signature = hashString(signature);
    out[i].type = static_cast<uint8_t>(AG_SignatureToType(signature != nullptr ? signature[0] : '\0'));
    out[i].access = 0;
    out[i].vmField = -1;
  }
  return out;
}

void* allocateClassData(size_t size) {
  void* (*allocate)(unsigned int) = binding.class_allocator.load(std::memory_order_acquire);
  if (allocate == nullptr || size > 0xFFFFFFFFu) return nullptr;
  return allocate(static_cast<unsigned int>(size));
}

std::atomic<bool> guessing_warned{false};

}  // namespace

int pendingClassRecords() {
  UT_LOCK(UT_GLOBAL_LOCK);
  int n = 0;
  for (int i = 0; i < classlist_count; i++)
    if (classlist[i].record != nullptr) n++;
  UT_UNLOCK(UT_GLOBAL_LOCK);
  return n;
}

void classLoadHook(JVMPI_Event* ev) {
  auto& h = ev->u.class_load_hook;
  if (h.malloc_f != nullptr) binding.class_allocator.store(h.malloc_f, std::memory_order_release);
  bool initialized = binding.vmInitialized.load();
  if (!initialized && binding.isHotSpot && !guessing_warned.exchange(true)) {
    fputs("Warning: Unsupported VM: guessing at how to instrument\n", stderr);
    fflush(stderr);
  }

  if (!binding.kbix_safe.load()) {
    UT_LOCK(UT_GLOBAL_LOCK);
    int system = systemClassCheck(h.class_data, h.class_data_len);
    if (system == 0) binding.kbix_safe.store(true);
    UT_UNLOCK(UT_GLOBAL_LOCK);
    if (system != 0) return;  // the VM keeps its own bytes
  }
  if (!initialized && binding.defer_instrumentation) return;

  int bits = AG_GetInstrumentation();
  if ((bits & (INSTR_PERFORMANCE | INSTR_HEAPDUMP | INSTR_COVERAGE | INSTR_THREADS)) == 0) return;
  QVAPI_ClassBytes bytes{};
  bytes.classData = h.class_data;
  bytes.length = h.class_data_len;
  bytes.newData = h.class_data;
  bytes.newLength = h.class_data_len;
  bytes.clientScratch = nullptr;
  bytes.flags = 1 | ((bits & INSTR_ENTRY_OBJECTS) ? 2 : 0);
  bytes.perClass = nullptr;
  bytes.allocate = allocateClassData;
  QVAPI_Event e;
  e.type = QVAPI_EVENT_CLASSBYTES;
  e.thread = &currentRecord()->pub;
  e.u.classBytes.bytes = &bytes;
  dispatchEvent(&e, true);
  if (bytes.perClass != nullptr) {
    UT_LOCK(UT_GLOBAL_LOCK);
    addPending(bytes.perClass, h.loader_id);
    UT_UNLOCK(UT_GLOBAL_LOCK);
  }
  if (bytes.newData != nullptr && bytes.newData != h.class_data && bytes.newLength > 0) {
    h.new_class_data = const_cast<unsigned char*>(bytes.newData);
    h.new_class_data_len = bytes.newLength;
  }
}

void classLoad(JVMPI_Event* ev) {
  const auto& c = ev->u.class_load;
  int bits = AG_GetInstrumentation();
  UT_LOCK(UT_GLOBAL_LOCK);
  AG_HashedClass* hc = new AG_HashedClass(c.class_id);
  QVAPI_Class& cls = hc->qvapi;
  cls.classId = static_cast<uint16_t>(AG_CreateClassID());
  cls.name = uniqueClassName(c.class_name);
  cls.sourceName = hashString(c.source_name);
  int numMethods = c.num_methods > 0 && c.methods != nullptr ? c.num_methods : 0;
  cls.numMethods = numMethods;
  cls.methods = static_cast<QVAPI_Method**>(calloc(numMethods > 0 ? numMethods : 1, sizeof(QVAPI_Method*)));
  if (cls.methods == nullptr) MallocFailed(AG_MODULE, __LINE__);
  bool instrumentationClassLoad = binding.lineExecuteId.load() == 0 && cls.name != nullptr &&
                                  strcmp(cls.name, instrumentationClass()) == 0;

  QVAPI_PerClassData* pc = nullptr;
  if (bits & (INSTR_LINE_RECORD | INSTR_LINE_TABLES | INSTR_THREADS))
    pc = takePending(c.class_name, c.loader_id);
  cls.access = pc != nullptr ? static_cast<uint16_t>(pc->access) : 0;
  cls.numInterfaces = static_cast<uint16_t>(c.num_interfaces);

  for (int i = 0; i < numMethods; i++) {
    const JVMPI_Method& vm = c.methods[i];
    AG_HashedMethod* hm =
        new AG_HashedMethod(static_cast<AG_VmId>(reinterpret_cast<uintptr_t>(vm.method_id)));
    QVAPI_Method& m = hm->qvapi;
    m.methodId = AG_CreateMethodID();
    m.name = hashString(vm.method_name);
    m.signature = hashString(vm.method_signature);
    m.methodClass = &cls;
    if (vm.start_lineno > 0) {
      m.lineSpan = vm.end_lineno - vm.start_lineno + 1;
      m.firstLine = vm.start_lineno;
    }
    if (pc != nullptr) {
      QVAPI_PerMethodData* entry = entryFor(pc, i, vm.method_name, vm.method_signature);
      if (entry != nullptr) {
        free(entry->name);
        free(entry->signature);
        entry->name = nullptr;
        entry->signature = nullptr;
        if (entry->lineSpan != 0) {
          m.access = static_cast<uint16_t>(entry->access);
          m.firstLine = entry->firstLine;
          m.lineSpan = entry->lineSpan;
          m.lineTable = entry->lineTable;
          entry->lineTable = nullptr;
        }
      }
    }
    AG_AddHashedMethod(hm);
    cls.methods[i] = &m;
    if (instrumentationClassLoad && m.name != nullptr && strcmp(m.name, "lineExecute") == 0)
      binding.lineExecuteId.store(hm->vmid);
  }

  if (bits & (INSTR_HEAPDUMP | INSTR_ENTRY_OBJECTS)) {
    cls.numStaticFields = c.statics != nullptr && c.num_static_fields > 0 ? c.num_static_fields : 0;
    cls.staticFields = makeFields(c.statics, cls.numStaticFields);
    cls.numInstanceFields = c.instances != nullptr && c.num_instance_fields > 0 ? c.num_instance_fields : 0;
    cls.instanceFields = makeFields(c.instances, cls.numInstanceFields);
    if (pc != nullptr && pc->fieldAccess != nullptr) {
      int s = 0, n = 0;
      for (int k = 0; k < pc->numFields; k++) {
        uint16_t flags = pc->fieldAccess[k];
        if (flags & 0x0008) {
          if (s < cls.numStaticFields) cls.staticFields[s++].access = flags;
        } else if (n < cls.numInstanceFields) {
          cls.instanceFields[n++].access = flags;
        }
      }
    }
  }

  AG_AddHashedClass(hc);
  freePerClass(pc);
  UT_UNLOCK(UT_GLOBAL_LOCK);

  QVAPI_Event e;
  e.type = QVAPI_EVENT_CLASSLOAD;
  e.thread = &currentRecord()->pub;
  e.u.classLoad.cls = &cls;
  dispatchEvent(&e, true);
}

}  // namespace j2
}  // namespace agent
