// Method events from probes: every method with code that a class loaded after the VM has
// started brings (and, by retransformation, every method of the classes loaded before) gets a
// call of the probe class's entry(int) at its start and of exit(int) before each return and in a
// handler that rethrows. The int is the method's key in a flat table of method ids.
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "jp_internal.h"
#include "kbix.h"
#include "qvutil.h"

namespace qvjvmpi {

const char* const PROBE_CLASS = "com/wmq/qelvar/jvmpi/MethodProbe";
std::atomic<jmethodID>* probeKeyIds;

namespace {

// Keys run from 1; the table is reserved whole and the system backs only the pages in use.
const uint32_t MAX_KEYS = PROBE_MAX_KEYS;
std::atomic<uint32_t> nextKey{1};

// What a key stands for, to find its method id at its first call.
struct KeyName {
  uint32_t owner;  // index into classNames
  std::string name, descriptor;
};
std::mutex keyLock;
std::vector<KeyName>& keyNames = *new std::vector<KeyName>(1);
std::vector<std::string>& classNames = *new std::vector<std::string>;
// Probed class bytes whose keys have no method ids yet, by class name: resolved from the class
// once it is prepared or retransformed, so that no call has to find its method on the stack
// (which fails while the VM hides frames, as around a virtual thread's mount).
struct PendingKeys {
  uint32_t first, end;  // the run of keys the bytes were given
};
std::unordered_multimap<std::string, PendingKeys>& pendingKeys =
    *new std::unordered_multimap<std::string, PendingKeys>;

struct Counts {
  std::atomic<uint32_t> classes{0}, methods{0}, noCode{0}, tooLarge{0}, unfollowed{0},
      refused{0}, retransformed{0}, unmodifiable{0}, retransformFailed{0}, hiddenClasses{0},
      hiddenMethods{0}, resolvedFromClass{0}, resolvedFromStack{0};
};
Counts counts;
std::atomic<jmethodID> probeIds[2];  // entry and exit

uint32_t newKey(uint32_t owner, const char* name, const char* descriptor) {
  uint32_t key = nextKey.load();
  if (key >= MAX_KEYS) return 0;
  nextKey.store(key + 1);
  std::lock_guard<std::mutex> lock(keyLock);
  keyNames.push_back(KeyName{owner, name, descriptor});
  return key;
}

struct Probed {
  uint32_t method;  // index in the class's method list
};

// The first pass: the calls and the handler block of every method that can take them.
void insertProbes(KB_ClassInfo& cls, uint16_t& entryRef, std::vector<Probed>& done) {
  cls.parse();
  KB_ConstantPool& pool = cls.getConstantPool();
  uint16_t probe = pool.addConstantClass(pool.addConstantUtf8(PROBE_CLASS));
  uint16_t desc = pool.addConstantUtf8("(I)V");
  entryRef = pool.addConstantMethodref(
      probe, pool.addConstantNameAndType(pool.addConstantUtf8("entry"), desc));
  uint16_t exitRef = pool.addConstantMethodref(
      probe, pool.addConstantNameAndType(pool.addConstantUtf8("exit"), desc));

  uint32_t owner;
  {
    std::lock_guard<std::mutex> lock(keyLock);
    owner = uint32_t(classNames.size());
    classNames.push_back(cls.getName());
  }
  // Keys are made under the global lock: this class's keys are the run from here.
  uint32_t firstKey = nextKey.load();
  KB_Instruction push(OPC_sipush), pushWide(OPC_ldc_w);
  KB_Instruction callEntry(OPC_invokestatic), callExit(OPC_invokestatic);
  callEntry.setUnsignedOperand(1, entryRef);
  callExit.setUnsignedOperand(1, exitRef);
  KB_Instruction rethrow(OPC_athrow);

  const KB_Vector& methods = cls.getMethodList();
  uint32_t count = methods.getCount();
  for (uint32_t i = 0; i < count; i++) {
    KB_MethodInfo* m = ObjectPool::fromPool<KB_MethodInfo>(methods.getIndex(i));
    if (m->isUserCreated()) continue;
    if (!m->hasCode()) {
      counts.noCode++;
      continue;
    }
    KB_Code& code = *m->getCode();
    if (!code.isParsedCode()) code.parseCode0();
    const KB_LinkList& returns = code.getInstructionList(IT_RETURN);
    // Entry and exit calls of 6 bytes, the handler of 7.
    uint64_t needed = 6 + 6 * uint64_t(returns.getCount()) + 7;
    if (needed > code.getRemainingCapacity() || code.getMaxStack0() == 0xFFFF) {
      counts.tooLarge++;
      continue;
    }
    KB_Instruction* entryPoint = nullptr;
    if (m->isConstructor()) {
      // The entry follows the call that initialises this: no handler may cover the code before.
      bool known = false;
      KB_Instruction* init = code.findThisInitializer(known);
      if (!known) {
        counts.unfollowed++;
        continue;
      }
      if (init) entryPoint = code.getInstructionAt(init->getNextPC());
      if (init && !entryPoint) {
        counts.unfollowed++;
        continue;
      }
    }
    uint32_t key = newKey(owner, m->getName(), m->getSignature().getText());
    if (key == 0) {
      counts.tooLarge++;
      continue;
    }
    KB_Instruction* keyPush = &push;
    if (key <= 32767) {
      push.setSignedOperand(1, int32_t(key));
    } else {
      pushWide.setUnsignedOperand(1, pool.addConstantInteger(int32_t(key)));
      keyPush = &pushWide;
    }
    if (entryPoint) code.setEntryPoint(*entryPoint);
    KB_LinkList entry, exit, handler;
    entry.append(ObjectPool::toPool<KB_Instruction>(keyPush));
    entry.append(ObjectPool::toPool<KB_Instruction>(&callEntry));
    code.addBefore(entry);
    exit.append(ObjectPool::toPool<KB_Instruction>(keyPush));
    exit.append(ObjectPool::toPool<KB_Instruction>(&callExit));
    code.addAfter(exit);

    // The handler keeps the exception on the stack under the key: no local, and the smallest
    // code (the compilers' inlining limits count every byte).
    handler.append(ObjectPool::toPool<KB_Instruction>(keyPush));
    handler.append(ObjectPool::toPool<KB_Instruction>(&callExit));
    handler.append(ObjectPool::toPool<KB_Instruction>(&rethrow));
    code.getLastInstruction()->addAfter(handler);
    code.setMaxStack0(uint16_t(std::max<uint32_t>(code.getMaxStack0() + 1u, 2u)));
    done.push_back(Probed{i});
  }
  if (!done.empty()) cls.setModified();
  uint32_t endKey = nextKey.load();
  if (endKey > firstKey) {
    std::lock_guard<std::mutex> lock(keyLock);
    pendingKeys.emplace(classNames[owner], PendingKeys{firstKey, endKey});
  }
}

// The second pass, over the first one's output: the catch-all entry of each probed method, from
// just after its entry call (a call that fails, as on a stack overflow, has reported nothing)
// to its handler.
void addHandlers(KB_ClassInfo& cls, uint16_t entryRef, const std::vector<Probed>& done) {
  cls.parse();
  const KB_Vector& methods = cls.getMethodList();
  for (const Probed& p : done) {
    KB_MethodInfo* m = ObjectPool::fromPool<KB_MethodInfo>(methods.getIndex(p.method));
    KB_REQUIRE(m->hasCode());
    KB_Code& code = *m->getCode();
    // The handler is the code's last block: key, exit call, athrow. The code is walked as bytes:
    // only the exception table changes, so the code is copied as it is.
    const uint8_t* c = code.getCode0();
    uint32_t length = code.getCodeLength0();
    const uint32_t none = UINT32_MAX;
    uint32_t last[3] = {none, none, none};
    int64_t from = -1;
    uint32_t at = 0;
    while (at < length) {
      uint32_t n = KB_instructionLength(c, length, at);
      KB_REQUIRE(n != 0);
      if (from < 0 && c[at] == OPC_invokestatic && n == 3 && ((c[at + 1] << 8) | c[at + 2]) == entryRef)
        from = at + 3;
      last[0] = last[1];
      last[1] = last[2];
      last[2] = at;
      at += n;
    }
    KB_REQUIRE(at == length && from > 0 && last[0] != none && c[last[2]] == OPC_athrow &&
               c[last[1]] == OPC_invokestatic && from < int64_t(last[0]));
    uint16_t pc = uint16_t(last[0]);
    code.getExceptionTable()->addEntry(uint16_t(from), pc, pc, 0);
  }
}

// The probe class itself, and java.lang.Object: the VM's optimising compiler (HotSpot 17) fails
// on a retransformed Object.<init> that has an exception handler.
bool mayProbe(const char* name) {
  return strcmp(name, PROBE_CLASS) != 0 && strcmp(name, "java/lang/Object") != 0 &&
         !carriesVirtualThreads(name);
}

bool writeModel(KB_ClassInfo& cls, std::vector<char>& out) {
  uint32_t n = cls.getWriteLength();
  out.assign(n, 0);
  cls.write(n, out.data());
  return true;
}

// Both passes under the system's global lock (the bytecode library serves one thread at a
// time); the probed class, or false when the class is left as it is.
bool probeClass(const unsigned char* data, jint length, std::vector<char>& out) {
  UT_LOCK(UT_GLOBAL_LOCK);
  bool ok = false;
  std::vector<char> first;
  std::vector<Probed> done;
  uint16_t entryRef = 0;
  {
    KB_ClassInfo cls(length, reinterpret_cast<const char*>(data), false);
    if (cls.isValid()) {
      KB_JumpEnv env;
      bool skip = false;
      ok = KB_guard(env, [&] {
        if (!mayProbe(cls.getName())) {
          skip = true;
          return;
        }
        insertProbes(cls, entryRef, done);
        if (!done.empty()) writeModel(cls, first);
      });
      if (skip || (ok && done.empty())) {
        UT_UNLOCK(UT_GLOBAL_LOCK);
        return false;
      }
    }
  }
  if (ok) {
    KB_ClassInfo cls(int32_t(first.size()), first.data(), false);
    KB_JumpEnv env;
    ok = cls.isValid() && KB_guard(env, [&] {
           addHandlers(cls, entryRef, done);
           writeModel(cls, out);
         });
  }
  UT_UNLOCK(UT_GLOBAL_LOCK);
  if (!ok) {
    counts.refused++;
    return false;
  }
  counts.classes++;
  counts.methods += uint32_t(done.size());
  return true;
}

void JNICALL onProbeClassFileLoadHook(jvmtiEnv* jvmti, JNIEnv* env, jclass, jobject,
                                      const char*, jobject, jint length,
                                      const unsigned char* data, jint* newLength,
                                      unsigned char** newData) {
  if (!env || !g.probing.load(std::memory_order_acquire)) return;
  std::vector<char> out;
  {
    // The bytecode library may run no Java code, but the lock may be held by a thread that
    // does: none of this thread's probes meanwhile.
    Suppress quiet;
    if (!probeClass(data, length, out)) return;
  }
  unsigned char* copy = nullptr;
  if (jvmti->Allocate(jlong(out.size()), &copy) != JVMTI_ERROR_NONE) return;
  memcpy(copy, out.data(), out.size());
  *newData = copy;
  *newLength = jint(out.size());
}

// Gives the keys of the class's probed bytes their method ids. Only when exactly one probed
// version of that name waits: two (loaders defining the same name at once, or bytes the VM
// never defined) could be told apart only by their calls, which find their methods themselves.
void resolveClassKeys(jvmtiEnv* jvmti, jclass klass, const char* sig) {
  size_t len = strlen(sig);
  if (len < 3 || sig[0] != 'L' || sig[len - 1] != ';') return;
  std::string name(sig + 1, len - 2);
  std::unordered_map<std::string, uint32_t> byName;
  {
    std::lock_guard<std::mutex> lock(keyLock);
    if (pendingKeys.count(name) != 1) return;
    auto it = pendingKeys.find(name);
    PendingKeys keys = it->second;
    pendingKeys.erase(it);
    for (uint32_t k = keys.first; k < keys.end && k < keyNames.size(); k++)
      byName.emplace(keyNames[k].name + keyNames[k].descriptor, k);
  }
  jint count = 0;
  jmethodID* methods = nullptr;
  if (jvmti->GetClassMethods(klass, &count, &methods) != JVMTI_ERROR_NONE) return;
  for (jint i = 0; i < count; i++) {
    char* mname = nullptr;
    char* msig = nullptr;
    if (jvmti->GetMethodName(methods[i], &mname, &msig, nullptr) != JVMTI_ERROR_NONE) continue;
    auto it = mname && msig ? byName.find(std::string(mname) + msig) : byName.end();
    if (it != byName.end()) {
      probeKeyIds[it->second].store(methods[i], std::memory_order_relaxed);
      counts.resolvedFromClass++;
    }
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(mname));
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(msig));
  }
  jvmti->Deallocate(reinterpret_cast<unsigned char*>(methods));
}

void resolveClassKeys(jvmtiEnv* jvmti, jclass klass) {
  char* sig = nullptr;
  if (jvmti->GetClassSignature(klass, &sig, nullptr) != JVMTI_ERROR_NONE || !sig) return;
  resolveClassKeys(jvmti, klass, sig);
  jvmti->Deallocate(reinterpret_cast<unsigned char*>(sig));
}

// Hidden classes (lambdas, method handle forms) reach no class hook: counted as they are
// prepared, by the suffix the VM gives their names.
void JNICALL onProbeClassPrepare(jvmtiEnv* jvmti, JNIEnv*, jthread, jclass klass) {
  if (!g.probing.load(std::memory_order_relaxed)) return;
  char* sig = nullptr;
  if (jvmti->GetClassSignature(klass, &sig, nullptr) != JVMTI_ERROR_NONE || !sig) return;
  resolveClassKeys(jvmti, klass, sig);
  // The VM names a hidden class LN.suffix;
  bool hidden = strstr(sig, ".0x") != nullptr;
  jvmti->Deallocate(reinterpret_cast<unsigned char*>(sig));
  if (!hidden) return;
  jint count = 0;
  jmethodID* methods = nullptr;
  if (jvmti->GetClassMethods(klass, &count, &methods) == JVMTI_ERROR_NONE) {
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(methods));
    counts.hiddenMethods += uint32_t(count);
  }
  counts.hiddenClasses++;
}

bool sameName(const char* a, const std::string& b) { return a && b == a; }

// Whether m is the method the key names.
bool isKeyMethod(jmethodID m, const KeyName& k, const std::string& owner) {
  char* name = nullptr;
  char* sig = nullptr;
  if (g.jvmti->GetMethodName(m, &name, &sig, nullptr) != JVMTI_ERROR_NONE) return false;
  bool same = sameName(name, k.name) && sameName(sig, k.descriptor);
  jvmtiFree(name);
  jvmtiFree(sig);
  if (!same) return false;
  jclass klass = nullptr;
  if (g.jvmti->GetMethodDeclaringClass(m, &klass) != JVMTI_ERROR_NONE) return false;
  char* csig = nullptr;
  same = g.jvmti->GetClassSignature(klass, &csig, nullptr) == JVMTI_ERROR_NONE && csig &&
         strlen(csig) == owner.size() + 2 && owner.compare(0, owner.size(), csig + 1,
                                                             owner.size()) == 0;
  jvmtiFree(csig);
  return same;
}

}  // namespace

void chooseMethodForm() {
  const char* form = getenv("QV_JVMPI_METHOD_EVENTS");
  g.probeForm = !(form && strcmp(form, "jvmti") == 0);
}

bool needProbeEnv() {
  if (!g.probeForm) return true;
  if (g.probeJvmti) return true;
  // Made only when method events are first wanted: a VM without them keeps its classes'
  // original bytes to itself.
  size_t tableBytes = sizeof(std::atomic<jmethodID>) * MAX_KEYS;
  void* table = mmap(nullptr, tableBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  jvmtiEnv* jvmti = nullptr;
  jvmtiCapabilities caps;
  memset(&caps, 0, sizeof caps);
  caps.can_retransform_classes = 1;
  jvmtiEventCallbacks cb;
  memset(&cb, 0, sizeof cb);
  cb.ClassFileLoadHook = onProbeClassFileLoadHook;
  cb.ClassPrepare = onProbeClassPrepare;
  if (table == MAP_FAILED ||
      g.vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_11) != JNI_OK ||
      jvmti->AddCapabilities(&caps) != JVMTI_ERROR_NONE ||
      jvmti->SetEventCallbacks(&cb, sizeof cb) != JVMTI_ERROR_NONE) {
    UT_FatalParam(__FILE__, __LINE__, "VM layer: the VM cannot retransform classes; no method "
                  "events from probes");
    if (table != MAP_FAILED) munmap(table, tableBytes);
    if (jvmti) jvmti->DisposeEnvironment();
    return false;
  }
  probeKeyIds = static_cast<std::atomic<jmethodID>*>(table);
  g.probeJvmti = jvmti;
  return true;
}

bool isProbeMethod(jmethodID method) {
  return method && (method == probeIds[0].load(std::memory_order_relaxed) ||
                    method == probeIds[1].load(std::memory_order_relaxed));
}

bool bindProbes(JNIEnv* env) {
  if (!g.probeJvmti) return false;
  Suppress quiet;
  jclass probe = env->FindClass(PROBE_CLASS);
  bool ok = probe && env->RegisterNatives(probe, probeNativeMethods, 2) == 0;
  if (ok) {
    probeIds[0].store(env->GetStaticMethodID(probe, "entry", "(I)V"));
    probeIds[1].store(env->GetStaticMethodID(probe, "exit", "(I)V"));
  }
  if (env->ExceptionCheck()) env->ExceptionClear();
  if (probe) env->DeleteLocalRef(probe);
  if (!ok) {
    UT_FatalParam(__FILE__, __LINE__,
                  "VM layer: the probe class %s cannot be bound (qvagent.jar missing?); no "
                  "method events",
                  PROBE_CLASS);
    return false;
  }
  g.probeNatives.store(true);
  return true;
}

void probeLoadedClasses(JNIEnv* env) {
  if (!g.probeJvmti || (!g.probeNatives.load() && !bindProbes(env))) return;
  {
    std::lock_guard<std::mutex> lock(g.control);
    if (!g.probing.load()) {
      g.probing.store(true, std::memory_order_release);
      g.probeJvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_CLASS_PREPARE, nullptr);
      if (g.probeJvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_CLASS_FILE_LOAD_HOOK,
                                                 nullptr) != JVMTI_ERROR_NONE) {
        g.probing.store(false);
        UT_FatalParam(__FILE__, __LINE__, "VM layer: the VM refused the probes' class hook");
        return;
      }
    }
  }
  Suppress quiet;
  jint count = 0;
  jclass* classes = nullptr;
  if (g.jvmti->GetLoadedClasses(&count, &classes) != JVMTI_ERROR_NONE) return;
  std::vector<jclass> todo;
  for (jint i = 0; i < count; i++) {
    jboolean modifiable = JNI_FALSE;
    jint status = 0;
    g.jvmti->GetClassStatus(classes[i], &status);
    if (status & (JVMTI_CLASS_STATUS_ARRAY | JVMTI_CLASS_STATUS_PRIMITIVE)) continue;
    if (g.probeJvmti->IsModifiableClass(classes[i], &modifiable) == JVMTI_ERROR_NONE &&
        modifiable)
      todo.push_back(classes[i]);
    else
      counts.unmodifiable++;
  }
  // In batches; a batch the VM refuses is retried class by class, so that one class it cannot
  // take keeps no other from its probes.
  const size_t BATCH = 64;
  for (size_t i = 0; i < todo.size(); i += BATCH) {
    jint n = jint(std::min(BATCH, todo.size() - i));
    if (g.probeJvmti->RetransformClasses(n, &todo[i]) == JVMTI_ERROR_NONE) {
      counts.retransformed += uint32_t(n);
      for (jint j = 0; j < n; j++) resolveClassKeys(g.jvmti, todo[i + j]);
      continue;
    }
    for (jint j = 0; j < n; j++) {
      if (g.probeJvmti->RetransformClasses(1, &todo[i + j]) == JVMTI_ERROR_NONE) {
        counts.retransformed++;
        resolveClassKeys(g.jvmti, todo[i + j]);
      } else {
        counts.retransformFailed++;
      }
    }
  }
  for (jint i = 0; i < count; i++) env->DeleteLocalRef(classes[i]);
  jvmtiFree(classes);
}

jmethodID resolveProbe(uint32_t key) {
  if (key == 0 || key >= nextKey.load() || !probeKeyIds) return nullptr;
  KeyName k;
  std::string owner;
  {
    std::lock_guard<std::mutex> lock(keyLock);
    if (key >= keyNames.size()) return nullptr;
    k = keyNames[key];
    owner = classNames[k.owner];
  }
  // The probed method is the caller of the probe, unless the VM shows frames of its own between.
  jvmtiFrameInfo frames[8];
  jint n = 0;
  if (g.jvmti->GetStackTrace(nullptr, 1, 8, frames, &n) != JVMTI_ERROR_NONE) return nullptr;
  for (jint i = 0; i < n; i++) {
    if (!isKeyMethod(frames[i].method, k, owner)) continue;
    probeKeyIds[key].store(frames[i].method, std::memory_order_relaxed);
    counts.resolvedFromStack++;
    return frames[i].method;
  }
  return nullptr;
}

void reportProbes() {
  const char* want = getenv("QV_JVMPI_PROBE_STATS");
  if (!want || !*want || strcmp(want, "0") == 0) return;
  if (!g.probeForm) {
    fprintf(stderr, "VM layer: method events from JVMTI\n");
    return;
  }
  fprintf(stderr,
          "VM layer: method events from probes: %u methods of %u classes probed, %u classes "
          "retransformed; without probes: %u methods without code, %u too large, %u "
          "constructors not followed, %u classes refused, %u classes not modifiable, %u "
          "retransformations refused, %u methods of %u hidden classes; method ids of keys: %u "
          "from their classes, %u from the stack\n",
          counts.methods.load(), counts.classes.load(), counts.retransformed.load(),
          counts.noCode.load(), counts.tooLarge.load(), counts.unfollowed.load(),
          counts.refused.load(), counts.unmodifiable.load(), counts.retransformFailed.load(),
          counts.hiddenMethods.load(), counts.hiddenClasses.load(),
          counts.resolvedFromClass.load(), counts.resolvedFromStack.load());
}

}  // namespace qvjvmpi
