// Heap and monitor dumps on request: a level-1 heap dump (references only) built from
// FollowReferences with the layer's tags, and a monitor dump from the thread and monitor queries.
//
// Heap dump records, u2/u4 and 4-byte ids in the machine's byte order:
//   0xff unknown root: id        0x01 JNI global: id, id(0)      0x02 JNI local: id, thread, u4 depth
//   0x03 Java frame: id, thread, u4 depth                        0x05 system class: id
//   0x06 thread: id, thread      0x07 monitor used: id
//   0x20 class: id, super, loader, signers(0), domain(0), name(0), reserved(0), u4 instance size,
//        one id per interface (CLASS_LOAD order), u2 0 (no constant pool), one id per static
//        reference field (CLASS_LOAD order)
//   0x21 instance: id, class, u4 bytes, ids: the class's own instance reference fields in
//        CLASS_LOAD order, then its superclass's, and so on up the chain
//   0x22 object array: id, u4 length, element class, ids    0x23 primitive array: id, u4 length, u1 type
// Thread ids are the tags of the thread objects, as THREAD_START's thread_id.
//
// Monitor dump records (big-endian, the layout the agent builds itself for VMs without one):
//   u1 1, u4 monitor, u4 owner thread, u4 entry count, u4 n + n contending threads,
//   u4 m + m threads waiting to be notified.
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "jp_internal.h"

namespace qvjvmpi {

namespace {

constexpr jint kAccStatic = 0x0008;
constexpr jint kAccInterface = 0x0200;

struct ClassDesc {
  uint32_t tag = 0;
  bool dumped = false;  // reported through CLASS_LOAD: gets a class record
  bool array = false;
  jint kind = JVMPI_NORMAL_OBJECT;  // element type of an array class
  uint32_t element = 0;             // element class of a reference array class
  uint32_t super = 0;
  uint32_t loader = 0;
  bool isInterface = false;
  bool done = false;
  std::vector<uint32_t> interfaces;  // direct, in CLASS_LOAD order
  // Own fields in GetClassFields order: static?, reference?
  std::vector<std::pair<bool, bool>> fields;
  // JVMTI field index -> slot in the static values / the instance's values; -1 none.
  std::vector<int> staticSlot, instanceSlot;
  int numStaticRefs = 0, numInstanceRefs = 0;
  std::vector<uint32_t> transitiveInterfaces;
  int interfaceFieldCount = 0;
  int chainFieldCount = 0;  // fields of this class and all its superclasses
  std::vector<uint32_t> statics;
  uint32_t instanceSize = 0;
  jclass ref = nullptr;  // local, during the pre-pass
};

enum ObjKind : uint8_t { OBJ_INSTANCE, OBJ_OBJARRAY, OBJ_PRIMARRAY, OBJ_SKIP };

struct ClassDesc;
struct Obj {
  ClassDesc* desc;  // the class, for instances
  uint32_t tag;
  uint32_t classTag;
  uint32_t refStart;
  uint32_t nrefs;  // references, or the length of a primitive array
  ObjKind kind;
  uint8_t primType;
};

struct Root {
  uint8_t type;
  uint32_t object;
  uint32_t thread;
  uint32_t depth;
};

struct Dump {
  std::unordered_map<uint32_t, ClassDesc> classes;
  uint32_t classClass = 0;  // java.lang.Class
  std::vector<Obj> objs;
  std::vector<uint32_t> indexByTag;  // tag -> object index + 1
  std::vector<uint32_t> refs;
  std::vector<Root> roots;
  ClassDesc* lastDesc = nullptr;
  bool failed = false;
};

ClassDesc* descOf(Dump& d, uint32_t tag) {
  auto it = d.classes.find(tag);
  return it == d.classes.end() ? nullptr : &it->second;
}

// Fills the field layout of a class after those of its superclass and interfaces.
void complete(JNIEnv* env, Dump& d, ClassDesc& c, int depth) {
  if (c.done || c.array || !c.ref || depth > 256) return;
  c.done = true;
  ClassDesc* super = descOf(d, c.super);
  if (super) complete(env, d, *super, depth + 1);
  std::unordered_set<uint32_t> seen;
  auto addIface = [&](uint32_t t) {
    if (seen.insert(t).second) c.transitiveInterfaces.push_back(t);
  };
  if (super && !c.isInterface)
    for (uint32_t t : super->transitiveInterfaces) addIface(t);
  for (uint32_t t : c.interfaces) {
    ClassDesc* i = descOf(d, t);
    if (!i) continue;
    complete(env, d, *i, depth + 1);
    for (uint32_t u : i->transitiveInterfaces) addIface(u);
    addIface(t);
  }
  for (uint32_t t : c.transitiveInterfaces) {
    ClassDesc* i = descOf(d, t);
    if (i) c.interfaceFieldCount += static_cast<int>(i->fields.size());
  }
  int superFields = super && !c.isInterface ? super->chainFieldCount : 0;
  c.chainFieldCount = superFields + static_cast<int>(c.fields.size());
  // Indexes: the interfaces' fields first, then the chain from java.lang.Object down.
  size_t total = static_cast<size_t>(c.interfaceFieldCount) + c.chainFieldCount;
  c.staticSlot.assign(total, -1);
  c.instanceSlot.assign(total, -1);
  int ownBase = c.interfaceFieldCount + superFields;
  for (size_t j = 0; j < c.fields.size(); j++)
    if (c.fields[j].first && c.fields[j].second) c.staticSlot[ownBase + j] = c.numStaticRefs++;
  // Instance values: own fields first, then each superclass's in turn.
  int slot = 0;
  for (size_t j = 0; j < c.fields.size(); j++)
    if (!c.fields[j].first && c.fields[j].second) c.instanceSlot[ownBase + j] = slot++;
  int guard = 0;
  for (ClassDesc* s = c.isInterface ? nullptr : super; s && guard < 256;
       s = descOf(d, s->super), guard++) {
    int base = c.interfaceFieldCount + s->chainFieldCount - static_cast<int>(s->fields.size());
    for (size_t j = 0; j < s->fields.size(); j++)
      if (!s->fields[j].first && s->fields[j].second && base + j < total)
        c.instanceSlot[base + j] = slot++;
  }
  c.numInstanceRefs = slot;
  c.statics.assign(c.numStaticRefs, 0);
}

bool isRefSig(const char* sig) { return sig && (sig[0] == 'L' || sig[0] == '['); }

// Tags every loaded class and learns the layouts the callback needs.
bool prepare(JNIEnv* env, Dump& d) {
  jint count = 0;
  jclass* classes = nullptr;
  if (g.jvmti->GetLoadedClasses(&count, &classes) != JVMTI_ERROR_NONE) return false;
  for (jint i = 0; i < count; i++) {
    jclass k = classes[i];
    jint status = 0;
    g.jvmti->GetClassStatus(k, &status);
    uint32_t tag = classId(env, k);
    if (tag == 0 || (status & JVMTI_CLASS_STATUS_PRIMITIVE)) continue;
    ClassDesc& c = d.classes[tag];
    c.tag = tag;
    ClassInfo* info = classInfo(env, k, tag);
    if (status & JVMTI_CLASS_STATUS_ARRAY) {
      c.array = true;
      c.kind = info ? info->kind : JVMPI_CLASS;
      c.element = info ? info->element : 0;
      continue;
    }
    if (!(status & JVMTI_CLASS_STATUS_PREPARED) || (status & JVMTI_CLASS_STATUS_ERROR)) continue;
    c.ref = k;
    c.dumped = info && info->reported.load();
    if (info && info->mirrors) d.classClass = tag;
    jint mods = 0;
    g.jvmti->GetClassModifiers(k, &mods);
    c.isInterface = (mods & kAccInterface) != 0;
    jclass super = env->GetSuperclass(k);
    if (super) {
      c.super = classId(env, super);
      env->DeleteLocalRef(super);
    }
    jobject loader = nullptr;
    if (g.jvmti->GetClassLoader(k, &loader) == JVMTI_ERROR_NONE && loader) {
      c.loader = objectId(env, loader);
      env->DeleteLocalRef(loader);
    }
    jint ni = 0;
    jclass* ifaces = nullptr;
    if (g.jvmti->GetImplementedInterfaces(k, &ni, &ifaces) == JVMTI_ERROR_NONE) {
      for (jint j = 0; j < ni; j++) {
        c.interfaces.push_back(classId(env, ifaces[j]));
        env->DeleteLocalRef(ifaces[j]);
      }
      jvmtiFree(ifaces);
    }
    jint nf = 0;
    jfieldID* fields = nullptr;
    if (g.jvmti->GetClassFields(k, &nf, &fields) == JVMTI_ERROR_NONE) {
      for (jint j = 0; j < nf; j++) {
        char* sig = nullptr;
        jint fm = 0;
        g.jvmti->GetFieldName(k, fields[j], nullptr, &sig, nullptr);
        g.jvmti->GetFieldModifiers(k, fields[j], &fm);
        c.fields.emplace_back((fm & kAccStatic) != 0, isRefSig(sig));
        jvmtiFree(sig);
      }
      jvmtiFree(fields);
    }
  }
  for (auto& e : d.classes) complete(env, d, e.second, 0);
  for (auto& e : d.classes) e.second.ref = nullptr;
  for (jint i = 0; i < count; i++) env->DeleteLocalRef(classes[i]);
  jvmtiFree(classes);
  return true;
}

// The object record of a tag seen for the first time; every visited object is first met as the
// target of a reference, so referrers always have one.
Obj* objectOf(Dump& d, uint32_t tag) {
  if (tag >= d.indexByTag.size()) return nullptr;
  uint32_t i = d.indexByTag[tag];
  return i ? &d.objs[i - 1] : nullptr;
}

void meet(Dump& d, uint32_t tag, uint32_t classTag, jlong size, jint length) {
  if (tag >= d.indexByTag.size()) {
    size_t n = d.indexByTag.size() < 1024 ? 1024 : d.indexByTag.size();
    while (n <= tag) n *= 2;
    d.indexByTag.resize(n, 0);
  }
  if (d.indexByTag[tag]) return;
  // Objects come in runs of one class: the last class found is tried first.
  ClassDesc* c = d.lastDesc && d.lastDesc->tag == classTag ? d.lastDesc : descOf(d, classTag);
  if (c) d.lastDesc = c;
  Obj o{c, tag, classTag, 0, 0, OBJ_SKIP, 0};
  if (c && classTag != d.classClass) {
    if (c->array && c->kind == JVMPI_CLASS && length >= 0) {
      o.kind = OBJ_OBJARRAY;
      o.nrefs = static_cast<uint32_t>(length);
    } else if (c->array && length >= 0) {
      o.kind = OBJ_PRIMARRAY;
      o.nrefs = static_cast<uint32_t>(length);
      o.primType = static_cast<uint8_t>(c->kind);
    } else if (!c->array && c->dumped) {
      o.kind = OBJ_INSTANCE;
      o.nrefs = static_cast<uint32_t>(c->numInstanceRefs);
      if (c->instanceSize == 0 && size > 0 && size < 0x7fffffff)
        c->instanceSize = static_cast<uint32_t>(size);
    }
  }
  if (o.kind == OBJ_INSTANCE || o.kind == OBJ_OBJARRAY) {
    o.refStart = static_cast<uint32_t>(d.refs.size());
    d.refs.resize(d.refs.size() + o.nrefs, 0);
  }
  d.objs.push_back(o);
  d.indexByTag[tag] = static_cast<uint32_t>(d.objs.size());
}

jint JNICALL onReference(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo* info,
                         jlong classTag, jlong, jlong size, jlong* tagPtr, jlong* referrerTagPtr,
                         jint length, void* user) {
  Dump& d = *static_cast<Dump*>(user);
  if (d.failed) return JVMTI_VISIT_ABORT;
  if (*tagPtr == 0) {
    // An object nobody has asked about yet: its id is made now (freed objects give it back).
    uint32_t id = g.ids.allocate();
    if (id == 0) {
      d.failed = true;
      return JVMTI_VISIT_ABORT;
    }
    *tagPtr = id;
  }
  uint32_t tag = static_cast<uint32_t>(*tagPtr);
  try {
    meet(d, tag, static_cast<uint32_t>(classTag), size, length);
    uint32_t from = referrerTagPtr ? static_cast<uint32_t>(*referrerTagPtr) : 0;
    switch (kind) {
      case JVMTI_HEAP_REFERENCE_FIELD: {
        Obj* r = objectOf(d, from);
        ClassDesc* c = r && r->kind == OBJ_INSTANCE ? r->desc : nullptr;
        jint index = info ? info->field.index : -1;
        if (c && index >= 0 && static_cast<size_t>(index) < c->instanceSlot.size()) {
          int slot = c->instanceSlot[index];
          if (slot >= 0 && static_cast<uint32_t>(slot) < r->nrefs) d.refs[r->refStart + slot] = tag;
        }
        break;
      }
      case JVMTI_HEAP_REFERENCE_ARRAY_ELEMENT: {
        Obj* r = objectOf(d, from);
        jint index = info ? info->array.index : -1;
        if (r && r->kind == OBJ_OBJARRAY && index >= 0 && static_cast<uint32_t>(index) < r->nrefs)
          d.refs[r->refStart + index] = tag;
        break;
      }
      case JVMTI_HEAP_REFERENCE_STATIC_FIELD: {
        ClassDesc* c = descOf(d, from);
        jint index = info ? info->field.index : -1;
        if (c && index >= 0 && static_cast<size_t>(index) < c->staticSlot.size()) {
          int slot = c->staticSlot[index];
          if (slot >= 0 && static_cast<size_t>(slot) < c->statics.size()) c->statics[slot] = tag;
        }
        break;
      }
      case JVMTI_HEAP_REFERENCE_JNI_GLOBAL: d.roots.push_back({0x01, tag, 0, 0}); break;
      case JVMTI_HEAP_REFERENCE_SYSTEM_CLASS: d.roots.push_back({0x05, tag, 0, 0}); break;
      case JVMTI_HEAP_REFERENCE_MONITOR: d.roots.push_back({0x07, tag, 0, 0}); break;
      case JVMTI_HEAP_REFERENCE_THREAD: d.roots.push_back({0x06, tag, tag, 0}); break;
      case JVMTI_HEAP_REFERENCE_OTHER: d.roots.push_back({0xff, tag, 0, 0}); break;
      case JVMTI_HEAP_REFERENCE_STACK_LOCAL:
        d.roots.push_back({0x03, tag, info ? static_cast<uint32_t>(info->stack_local.thread_tag) : 0,
                           info ? static_cast<uint32_t>(info->stack_local.depth) : 0});
        break;
      case JVMTI_HEAP_REFERENCE_JNI_LOCAL:
        d.roots.push_back({0x02, tag, info ? static_cast<uint32_t>(info->jni_local.thread_tag) : 0,
                           info ? static_cast<uint32_t>(info->jni_local.depth) : 0});
        break;
      default: break;
    }
  } catch (...) {  // out of memory: the dump is given up, the VM runs on
    d.failed = true;
    return JVMTI_VISIT_ABORT;
  }
  return JVMTI_VISIT_OBJECTS;
}

class Writer {
 public:
  explicit Writer(std::vector<unsigned char>& out) : out_(out) {}
  void u1(uint32_t v) { out_.push_back(static_cast<unsigned char>(v)); }
  void u2(uint16_t v) { put(&v, 2); }
  void u4(uint32_t v) { put(&v, 4); }
  void be4(uint32_t v) {
    unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                          static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    put(b, 4);
  }
  void ids(const uint32_t* p, size_t n) { put(p, n * 4); }

 private:
  void put(const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  std::vector<unsigned char>& out_;
};

void encode(Dump& d, std::vector<unsigned char>& out) {
  size_t estimate = d.roots.size() * 13 + d.classes.size() * 40 + d.objs.size() * 13 +
                    d.refs.size() * 4;
  out.reserve(estimate);
  Writer w(out);
  for (const Root& r : d.roots) {
    w.u1(r.type);
    w.u4(r.object);
    switch (r.type) {
      case 0x01: w.u4(0); break;
      case 0x02:
      case 0x03:
        w.u4(r.thread);
        w.u4(r.depth);
        break;
      case 0x06: w.u4(r.thread); break;
      default: break;
    }
  }
  for (auto& e : d.classes) {
    ClassDesc& c = e.second;
    if (!c.dumped || c.array) continue;
    w.u1(0x20);
    w.u4(c.tag);
    w.u4(c.isInterface ? 0 : c.super);
    w.u4(c.loader);
    for (int i = 0; i < 4; i++) w.u4(0);
    w.u4(c.instanceSize);
    w.ids(c.interfaces.data(), c.interfaces.size());
    w.u2(0);
    w.ids(c.statics.data(), c.statics.size());
  }
  for (const Obj& o : d.objs) {
    switch (o.kind) {
      case OBJ_INSTANCE:
        w.u1(0x21);
        w.u4(o.tag);
        w.u4(o.classTag);
        w.u4(o.nrefs * 4);
        w.ids(d.refs.data() + o.refStart, o.nrefs);
        break;
      case OBJ_OBJARRAY: {
        ClassDesc* c = o.desc;
        w.u1(0x22);
        w.u4(o.tag);
        w.u4(o.nrefs);
        w.u4(c ? c->element : 0);
        w.ids(d.refs.data() + o.refStart, o.nrefs);
        break;
      }
      case OBJ_PRIMARRAY:
        w.u1(0x23);
        w.u4(o.tag);
        w.u4(o.nrefs);
        w.u1(o.primType);
        break;
      default: break;
    }
  }
}

// Call traces of every thread the consumer knows, for the dump's roots.
struct Traces {
  std::vector<JVMPI_CallTrace> traces;
  std::vector<std::vector<JVMPI_CallFrame>> frames;
};

void collectTraces(Traces& t) {
  std::vector<JNIEnv*> envs;
  {
    std::lock_guard<std::mutex> lock(g.threadLock);
    for (auto& e : g.threads)
      if (!e.second->own && !e.second->ended && e.second->announced) envs.push_back(e.first);
  }
  t.frames.resize(envs.size());
  for (size_t i = 0; i < envs.size(); i++) {
    for (jint depth = 256;; depth *= 4) {
      t.frames[i].resize(depth);
      JVMPI_CallTrace trace{envs[i], 0, t.frames[i].data()};
      g.iface.GetCallTrace(&trace, depth);
      if (trace.num_frames < depth || depth >= 16384) {
        t.frames[i].resize(trace.num_frames);
        break;
      }
    }
  }
  for (size_t i = 0; i < envs.size(); i++)
    t.traces.push_back({envs[i], static_cast<jint>(t.frames[i].size()), t.frames[i].data()});
}

std::mutex dumpLock;  // one dump at a time; never held while an event is delivered

jint heapDump(JNIEnv* env, jint level) {
  if (level != JVMPI_DUMP_LEVEL_1) return JVMPI_NOT_AVAILABLE;
  std::vector<unsigned char> bytes;
  Traces traces;
  {
    std::lock_guard<std::mutex> lock(dumpLock);
    Suppress quiet;  // the layer's own calls raise no events
    Dump d;
    if (env->PushLocalFrame(64) != JNI_OK) return JVMPI_FAIL;
    bool ok = false;
    try {
      ok = prepare(env, d);
    } catch (...) {
      ok = false;
    }
    env->PopLocalFrame(nullptr);
    if (!ok) return JVMPI_FAIL;
    jvmtiHeapCallbacks cb;
    memset(&cb, 0, sizeof cb);
    cb.heap_reference_callback = onReference;
    if (g.jvmti->FollowReferences(0, nullptr, nullptr, &cb, &d) != JVMTI_ERROR_NONE || d.failed)
      return JVMPI_FAIL;
    d.indexByTag = std::vector<uint32_t>();
    try {
      encode(d, bytes);
    } catch (...) {
      return JVMPI_FAIL;
    }
  }
  try {
    collectTraces(traces);
  } catch (...) {  // out of memory: the dump goes without traces
    traces = Traces();
  }
  JVMPI_Event ev{};
  ev.event_type = JVMPI_EVENT_HEAP_DUMP | JVMPI_REQUESTED_EVENT;
  ev.env_id = eventEnv(env);
  ev.u.heap_dump.dump_level = level;
  ev.u.heap_dump.begin = reinterpret_cast<char*>(bytes.data());
  ev.u.heap_dump.end = reinterpret_cast<char*>(bytes.data() + bytes.size());
  ev.u.heap_dump.num_traces = static_cast<jint>(traces.traces.size());
  ev.u.heap_dump.traces = traces.traces.data();
  deliver(&ev);
  return JVMPI_SUCCESS;
}

void monitorCaps(jvmtiCapabilities& c) {
  c.can_get_owned_monitor_info = 1;
  c.can_get_current_contended_monitor = 1;
  c.can_get_monitor_info = 1;
}
std::atomic<bool> monitorCapsDone{false};

uint32_t tagOf(JNIEnv* env, jobject o) { return o ? objectId(env, o) : 0; }

jint monitorDump(JNIEnv* env) {
  if (!needCapabilities(monitorCapsDone, monitorCaps)) return JVMPI_NOT_AVAILABLE;
  std::vector<unsigned char> bytes;
  {
    std::lock_guard<std::mutex> lock(dumpLock);
    Suppress quiet;
    jint nthreads = 0;
    jthread* threads = nullptr;
    if (g.jvmti->GetAllThreads(&nthreads, &threads) != JVMTI_ERROR_NONE) return JVMPI_FAIL;
    if (env->PushLocalFrame(64) != JNI_OK) {
      jvmtiFree(threads);
      return JVMPI_FAIL;
    }
    std::vector<jobject> monitors;
    std::unordered_set<uint32_t> seen;
    auto add = [&](jobject m) {
      uint32_t t = tagOf(env, m);
      if (t && seen.insert(t).second)
        monitors.push_back(env->NewLocalRef(m));
    };
    for (jint i = 0; i < nthreads; i++) {
      jint n = 0;
      jobject* owned = nullptr;
      if (g.jvmti->GetOwnedMonitorInfo(threads[i], &n, &owned) == JVMTI_ERROR_NONE) {
        for (jint j = 0; j < n; j++) {
          add(owned[j]);
          env->DeleteLocalRef(owned[j]);
        }
        jvmtiFree(owned);
      }
      jobject waitingOn = nullptr;
      if (g.jvmti->GetCurrentContendedMonitor(threads[i], &waitingOn) == JVMTI_ERROR_NONE &&
          waitingOn) {
        add(waitingOn);
        env->DeleteLocalRef(waitingOn);
      }
    }
    Writer w(bytes);
    for (jobject m : monitors) {
      jvmtiMonitorUsage u;
      memset(&u, 0, sizeof u);
      if (g.jvmti->GetObjectMonitorUsage(m, &u) != JVMTI_ERROR_NONE) continue;
      std::unordered_set<uint32_t> notify;
      std::vector<uint32_t> waiting, contending;
      for (jint j = 0; j < u.notify_waiter_count; j++) {
        uint32_t t = tagOf(env, u.notify_waiters[j]);
        if (notify.insert(t).second) waiting.push_back(t);
      }
      // Some VMs count the threads in wait() among those that want to enter as well.
      for (jint j = 0; j < u.waiter_count; j++) {
        uint32_t t = tagOf(env, u.waiters[j]);
        if (!notify.count(t)) contending.push_back(t);
      }
      if (u.owner || !waiting.empty() || !contending.empty()) {
        w.u1(1);
        w.be4(tagOf(env, m));
        w.be4(tagOf(env, u.owner));
        w.be4(u.owner ? static_cast<uint32_t>(u.entry_count) : 0);
        w.be4(static_cast<uint32_t>(contending.size()));
        for (uint32_t t : contending) w.be4(t);
        w.be4(static_cast<uint32_t>(waiting.size()));
        for (uint32_t t : waiting) w.be4(t);
      }
      if (u.owner) env->DeleteLocalRef(u.owner);
      for (jint j = 0; j < u.waiter_count; j++) env->DeleteLocalRef(u.waiters[j]);
      for (jint j = 0; j < u.notify_waiter_count; j++) env->DeleteLocalRef(u.notify_waiters[j]);
      jvmtiFree(u.waiters);
      jvmtiFree(u.notify_waiters);
    }
    env->PopLocalFrame(nullptr);
    for (jint i = 0; i < nthreads; i++) env->DeleteLocalRef(threads[i]);
    jvmtiFree(threads);
  }
  Traces traces;
  try {
    collectTraces(traces);
  } catch (...) {
    traces = Traces();
  }
  JVMPI_Event ev{};
  ev.event_type = JVMPI_EVENT_MONITOR_DUMP | JVMPI_REQUESTED_EVENT;
  ev.env_id = eventEnv(env);
  ev.u.monitor_dump.begin = reinterpret_cast<char*>(bytes.data());
  ev.u.monitor_dump.end = reinterpret_cast<char*>(bytes.data() + bytes.size());
  ev.u.monitor_dump.num_traces = static_cast<jint>(traces.traces.size());
  ev.u.monitor_dump.traces = traces.traces.data();
  deliver(&ev);
  return JVMPI_SUCCESS;
}

}  // namespace

void reserveDumpCapabilities() { needCapabilities(monitorCapsDone, monitorCaps); }

jint requestDumpGuarded(jint event, void* arg);

jint requestDump(jint event, void* arg) {
  // Nothing may unwind into the VM: a dump that runs out of memory fails.
  try {
    return requestDumpGuarded(event, arg);
  } catch (...) {
    return JVMPI_FAIL;
  }
}

jint requestDumpGuarded(jint event, void* arg) {
  if (event != JVMPI_EVENT_HEAP_DUMP && event != JVMPI_EVENT_MONITOR_DUMP)
    return JVMPI_NOT_AVAILABLE;
  if (g.phase.load() != PHASE_LIVE || g.dead.load()) return JVMPI_NOT_AVAILABLE;
  JNIEnv* env = currentEnv(true);
  if (!env || !enableTagging()) return JVMPI_NOT_AVAILABLE;
  if (event == JVMPI_EVENT_MONITOR_DUMP) return monitorDump(env);
  const JVMPI_HeapDumpArg* a = static_cast<const JVMPI_HeapDumpArg*>(arg);
  return heapDump(env, a ? a->heap_dump_level : JVMPI_DUMP_LEVEL_0);
}

}  // namespace qvjvmpi
