// The entry, the VM handle given to the consumer, event enabling and the JVMTI capabilities
// behind it, VM start and death.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>

#include "jp_internal.h"
#include "qvutil.h"

namespace qvjvmpi {

// Never destroyed: threads of the program and of the consumer may call into the layer while the
// process runs its exit handlers.
alignas(Layer) static unsigned char layerStorage[sizeof(Layer)];
Layer& g = *new (layerStorage) Layer;
__thread ThreadLocal tls;

namespace {

// ---- capabilities as bit sets ----

void capsOr(jvmtiCapabilities& a, const jvmtiCapabilities& b) {
  auto* pa = reinterpret_cast<unsigned char*>(&a);
  auto* pb = reinterpret_cast<const unsigned char*>(&b);
  for (size_t i = 0; i < sizeof a; i++) pa[i] |= pb[i];
}

// The bits of want that held lacks.
jvmtiCapabilities capsMissing(const jvmtiCapabilities& want, const jvmtiCapabilities& held) {
  jvmtiCapabilities m;
  auto* pm = reinterpret_cast<unsigned char*>(&m);
  auto* pw = reinterpret_cast<const unsigned char*>(&want);
  auto* ph = reinterpret_cast<const unsigned char*>(&held);
  for (size_t i = 0; i < sizeof m; i++) pm[i] = pw[i] & ~ph[i];
  return m;
}

bool capsEmpty(const jvmtiCapabilities& c) {
  auto* p = reinterpret_cast<const unsigned char*>(&c);
  for (size_t i = 0; i < sizeof c; i++)
    if (p[i]) return false;
  return true;
}

// Adds what is missing of want; callers hold g.control.
bool addCapabilities(const jvmtiCapabilities& want) {
  jvmtiCapabilities missing = capsMissing(want, g.held);
  if (capsEmpty(missing)) return true;
  if (g.jvmti->AddCapabilities(&missing) != JVMTI_ERROR_NONE) return false;
  capsOr(g.held, missing);
  return true;
}

void tagCaps(jvmtiCapabilities& c) {
  c.can_tag_objects = 1;
  c.can_generate_object_free_events = 1;
}

// What an event needs of the VM, and whether it hands out object ids.
bool capsFor(jint event, jvmtiCapabilities& c, bool& ids) {
  memset(&c, 0, sizeof c);
  ids = false;
  switch (event) {
    case JVMPI_EVENT_CLASS_LOAD:
      c.can_get_source_file_name = 1;
      c.can_get_line_numbers = 1;
      ids = true;
      break;
    case JVMPI_EVENT_METHOD_ENTRY2:
      c.can_access_local_variables = 1;
      ids = true;
      [[fallthrough]];
    case JVMPI_EVENT_METHOD_ENTRY:
    case JVMPI_EVENT_METHOD_EXIT:
      // Probes need nothing here (their environment can retransform). JVMTI's exits are matched
      // with entries, so both sources run together.
      if (g.probeForm) break;
      c.can_generate_method_entry_events = 1;
      c.can_generate_method_exit_events = 1;
      break;
    case JVMPI_EVENT_OBJECT_ALLOC:
      c.can_generate_sampled_object_alloc_events = 1;
      c.can_generate_vm_object_alloc_events = 1;
      ids = true;
      break;
    case JVMPI_EVENT_OBJECT_FREE:
    case JVMPI_EVENT_THREAD_START:
      ids = true;
      break;
    case JVMPI_EVENT_MONITOR_CONTENDED_ENTER:
    case JVMPI_EVENT_MONITOR_CONTENDED_ENTERED:
    case JVMPI_EVENT_MONITOR_WAIT:
    case JVMPI_EVENT_MONITOR_WAITED:
      c.can_generate_monitor_events = 1;
      ids = true;
      break;
    case JVMPI_EVENT_GC_START:
    case JVMPI_EVENT_GC_FINISH:
      c.can_generate_garbage_collection_events = 1;
      break;
    case JVMPI_EVENT_CLASS_LOAD_HOOK:
    case JVMPI_EVENT_THREAD_END:
    case JVMPI_EVENT_JVM_INIT_DONE:
    case JVMPI_EVENT_JVM_SHUT_DOWN:
    case JVMPI_EVENT_OBJECT_MOVE:
    case JVMPI_EVENT_ARENA_DELETE:
      break;
    default:
      return false;
  }
  if (ids) tagCaps(c);
  return true;
}

// Switches one JVMTI event; callers hold g.control.
bool setJvmti(jvmtiEvent event, bool want) {
  if (g.jvmtiOn[event] == want) return true;
  if (g.jvmti->SetEventNotificationMode(want ? JVMTI_ENABLE : JVMTI_DISABLE, event, nullptr) !=
      JVMTI_ERROR_NONE)
    return false;
  g.jvmtiOn[event] = want;
  return true;
}

// Brings the JVMTI sources in line with what is enabled; callers hold g.control.
bool applyJvmtiEvents() {
  bool ok = true;
  bool live = g.phase.load() == PHASE_LIVE;
  // Classes prepared before the VM is initialised are reported from the list of loaded classes
  // then: events begin at VM initialisation, when every thread can be named.
  ok &= setJvmti(JVMTI_EVENT_CLASS_PREPARE, live && on(JVMPI_EVENT_CLASS_LOAD));
  // Classes loaded before the VM is initialised reach it unchanged.
  ok &= setJvmti(JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, live && on(JVMPI_EVENT_CLASS_LOAD_HOOK));
  bool methods = on(JVMPI_EVENT_METHOD_ENTRY) || on(JVMPI_EVENT_METHOD_ENTRY2) ||
                 on(JVMPI_EVENT_METHOD_EXIT);
  if (g.methodEventsOn && !methods) g.methodEpoch.fetch_add(1);  // depths restart next time
  ok &= setJvmti(JVMTI_EVENT_METHOD_ENTRY, methods && !g.probeForm);
  ok &= setJvmti(JVMTI_EVENT_METHOD_EXIT, methods && !g.probeForm);
  g.methodEventsOn = methods;
  g.probesLive.store(methods && g.probeForm, std::memory_order_release);
  // New classes get probes only while method events are on; when they come on again the
  // classes loaded meanwhile get theirs by retransformation.
  if (!methods) g.probing.store(false, std::memory_order_release);
  ok &= setJvmti(JVMTI_EVENT_SAMPLED_OBJECT_ALLOC, on(JVMPI_EVENT_OBJECT_ALLOC));
  ok &= setJvmti(JVMTI_EVENT_VM_OBJECT_ALLOC, on(JVMPI_EVENT_OBJECT_ALLOC));
  // Once ids exist, frees must be seen so that ids can be reused.
  ok &= setJvmti(JVMTI_EVENT_OBJECT_FREE, g.tagging.load());
  ok &= setJvmti(JVMTI_EVENT_MONITOR_CONTENDED_ENTER, on(JVMPI_EVENT_MONITOR_CONTENDED_ENTER));
  ok &= setJvmti(JVMTI_EVENT_MONITOR_CONTENDED_ENTERED,
                 on(JVMPI_EVENT_MONITOR_CONTENDED_ENTERED));
  // The wait's start time is kept for MONITOR_WAITED.
  ok &= setJvmti(JVMTI_EVENT_MONITOR_WAIT,
                 on(JVMPI_EVENT_MONITOR_WAIT) || on(JVMPI_EVENT_MONITOR_WAITED));
  ok &= setJvmti(JVMTI_EVENT_MONITOR_WAITED, on(JVMPI_EVENT_MONITOR_WAITED));
  // The collection counts stay on once started, so that starts and finishes stay paired.
  ok &= setJvmti(JVMTI_EVENT_GARBAGE_COLLECTION_START, g.gcEvents);
  ok &= setJvmti(JVMTI_EVENT_GARBAGE_COLLECTION_FINISH, g.gcEvents);
  return ok;
}

// Starts ids; callers hold g.control.
bool startTaggingLocked() {
  if (g.tagging.load()) return true;
  jvmtiCapabilities c{};
  tagCaps(c);
  if (!addCapabilities(c)) return false;
  g.tagging.store(true);
  if (!setJvmti(JVMTI_EVENT_OBJECT_FREE, true)) {
    g.tagging.store(false);
    return false;
  }
  return true;
}

jint JNICALL enableEvent(jint event, void*) {
  jvmtiCapabilities caps;
  bool ids;
  if (!capsFor(event, caps, ids)) return JVMPI_NOT_AVAILABLE;
  int phase = g.phase.load();
  if (phase == PHASE_DEAD || phase == PHASE_NONE) return JVMPI_NOT_AVAILABLE;
  bool wasOn;
  {
    std::lock_guard<std::mutex> lock(g.control);
    if (!addCapabilities(caps)) return JVMPI_NOT_AVAILABLE;
    if ((event == JVMPI_EVENT_METHOD_ENTRY || event == JVMPI_EVENT_METHOD_ENTRY2 ||
         event == JVMPI_EVENT_METHOD_EXIT) &&
        !needProbeEnv())
      return JVMPI_NOT_AVAILABLE;
    if (ids && !startTaggingLocked()) return JVMPI_NOT_AVAILABLE;
    wasOn = g.enabled[event].exchange(true);
    bool gcBefore = g.gcEvents;
    if (event == JVMPI_EVENT_GC_START || event == JVMPI_EVENT_GC_FINISH) g.gcEvents = true;
    bool ok = applyJvmtiEvents();
    // Every allocation is sampled.
    if (ok && event == JVMPI_EVENT_OBJECT_ALLOC)
      ok = g.jvmti->SetHeapSamplingInterval(0) == JVMTI_ERROR_NONE;
    if (!ok) {
      g.enabled[event].store(wasOn);
      g.gcEvents = gcBefore;
      applyJvmtiEvents();
      return JVMPI_NOT_AVAILABLE;
    }
  }
  // Switched on in a running VM: catch up with what the consumer has not seen yet.
  if (!wasOn && g.phase.load() == PHASE_LIVE) {
    JNIEnv* env = currentEnv(true);
    if (env) {
      if (event == JVMPI_EVENT_THREAD_START) announceRunningThreads(env);
      if (event == JVMPI_EVENT_CLASS_LOAD) catchUpClasses(env);
      if (event == JVMPI_EVENT_OBJECT_ALLOC) primeSampler(env);
      if ((event == JVMPI_EVENT_METHOD_ENTRY || event == JVMPI_EVENT_METHOD_ENTRY2 ||
           event == JVMPI_EVENT_METHOD_EXIT) &&
          !g.probing.load())
        probeLoadedClasses(env);
    }
  }
  return JVMPI_SUCCESS;
}

jint JNICALL disableEvent(jint event, void*) {
  jvmtiCapabilities caps;
  bool ids;
  if (!capsFor(event, caps, ids)) return JVMPI_NOT_AVAILABLE;
  std::lock_guard<std::mutex> lock(g.control);
  g.enabled[event].store(false);
  applyJvmtiEvents();
  return JVMPI_SUCCESS;
}

jint JNICALL requestEvent(jint event, void* arg) { return requestDump(event, arg); }

// ---- the VM handle ----

// The VM reports no preparation of classes that an attaching thread prepares (it has no JVMTI
// state yet): after an attach, the list of loaded classes is walked again.
jint attached(jint rc, void** penv) {
  if (rc == JNI_OK && penv && *penv && on(JVMPI_EVENT_CLASS_LOAD) &&
      g.phase.load() == PHASE_LIVE)
    catchUpClasses(static_cast<JNIEnv*>(*penv));
  return rc;
}

jint JNICALL handleDestroyJavaVM(JavaVM*) { return g.vm->DestroyJavaVM(); }
// Threads from outside must never keep the VM alive.
jint JNICALL handleAttachCurrentThread(JavaVM*, void** penv, void* args) {
  bool was = currentEnv(false) != nullptr;
  jint rc = g.vm->AttachCurrentThreadAsDaemon(penv, args);
  return was ? rc : attached(rc, penv);
}
jint JNICALL handleDetachCurrentThread(JavaVM*) { return g.vm->DetachCurrentThread(); }
jint JNICALL handleGetEnv(JavaVM*, void** penv, jint version) {
  if (version == JVMPI_VERSION_1 || version == JVMPI_VERSION_1_1) {
    if (penv) *penv = &g.iface;
    return JNI_OK;
  }
  return g.vm->GetEnv(penv, version);
}
jint JNICALL handleAttachCurrentThreadAsDaemon(JavaVM*, void** penv, void* args) {
  bool was = currentEnv(false) != nullptr;
  jint rc = g.vm->AttachCurrentThreadAsDaemon(penv, args);
  return was ? rc : attached(rc, penv);
}

// ---- threads the layer attached ----

pthread_key_t attachedKey;
pthread_once_t attachedOnce = PTHREAD_ONCE_INIT;

void detachAtExit(void*) {
  if (!g.deathSeen.load()) g.vm->DetachCurrentThread();
}
void makeAttachedKey() { pthread_key_create(&attachedKey, detachAtExit); }

// ---- VM start and death ----

void JNICALL onVMInit(jvmtiEnv*, JNIEnv* env, jthread thread) {
  {
    Suppress quiet;
    jclass t = env->FindClass("java/lang/Thread");
    if (t) {
      g.threadClass = static_cast<jclass>(env->NewGlobalRef(t));
      g.threadInit = env->GetMethodID(t, "<init>", "(Ljava/lang/String;)V");
      g.eetop = env->GetFieldID(t, "eetop", "J");
      env->DeleteLocalRef(t);
    }
    if (env->ExceptionCheck()) env->ExceptionClear();
  }
  // Probes go in only once the VM can run their natives: the classes loaded until now get
  // theirs by retransformation, which may load further classes (for the verifier); like every
  // class loaded before this point those reach the VM without the consumer's hook.
  if (bindProbes(env) && (on(JVMPI_EVENT_METHOD_ENTRY) || on(JVMPI_EVENT_METHOD_ENTRY2) ||
                          on(JVMPI_EVENT_METHOD_EXIT)))
    probeLoadedClasses(env);

  g.phase.store(PHASE_LIVE);
  {
    std::lock_guard<std::mutex> lock(g.control);
    if (!applyJvmtiEvents())
      UT_FatalParam(__FILE__, __LINE__, "VM layer: the VM refused an event source at start-up");
  }
  startGcThread(env);
  threadsAtInit(env, thread);
  if (on(JVMPI_EVENT_OBJECT_ALLOC)) primeSampler(env);
  if (on(JVMPI_EVENT_THREAD_START)) announceRunningThreads(env);
  if (on(JVMPI_EVENT_CLASS_LOAD)) catchUpClasses(env);
  if (on(JVMPI_EVENT_JVM_INIT_DONE)) {
    JVMPI_Event ev{};
    ev.event_type = JVMPI_EVENT_JVM_INIT_DONE;
    ev.env_id = env;
    deliver(&ev);
  }
}

void JNICALL onVMDeath(jvmtiEnv*, JNIEnv* env) {
  if (g.deathSeen.exchange(true)) return;
  g.gc.stop();
  reportProbes();
  if (on(JVMPI_EVENT_JVM_SHUT_DOWN)) {
    JVMPI_Event ev{};
    ev.event_type = JVMPI_EVENT_JVM_SHUT_DOWN;
    // Consumers call JNI through it; the VM may end on a virtual thread.
    ev.env_id = env;
    deliver(&ev);
  }
  g.dead.store(true, std::memory_order_release);
  g.phase.store(PHASE_DEAD);
}

// The agent's Java classes live in qvagent.jar beside the library that holds this code: on the
// boot class path every class loader sees them, and the program needs no class-path change.
void addAgentJar() {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(&addAgentJar), &info) || !info.dli_fname) return;
  std::string lib = info.dli_fname;
  size_t slash = lib.rfind('/');
  std::string jar = (slash == std::string::npos ? std::string(".") : lib.substr(0, slash)) +
                    "/qvagent.jar";
  if (access(jar.c_str(), R_OK) != 0) return;
  if (g.jvmti->AddToBootstrapClassLoaderSearch(jar.c_str()) != JVMTI_ERROR_NONE)
    UT_FatalParam(__FILE__, __LINE__, "VM layer: the VM refused the boot class path entry %s",
                  jar.c_str());
}

}  // namespace

JNIEnv* currentEnv(bool attach) {
  if (!g.vm) return nullptr;
  JNIEnv* env = nullptr;
  jint rc = g.vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_2);
  if (rc == JNI_OK) return env;
  if (rc != JNI_EDETACHED || !attach || g.deathSeen.load() || g.phase.load() != PHASE_LIVE)
    return nullptr;
  JavaVMAttachArgs args;
  args.version = JNI_VERSION_1_2;
  args.name = nullptr;
  args.group = nullptr;
  if (g.vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), &args) != JNI_OK)
    return nullptr;
  pthread_once(&attachedOnce, makeAttachedKey);
  pthread_setspecific(attachedKey, reinterpret_cast<void*>(1));
  attached(JNI_OK, reinterpret_cast<void**>(&env));
  return env;
}

bool enableTagging() {
  if (g.tagging.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> lock(g.control);
  return startTaggingLocked();
}

bool needCapabilities(std::atomic<bool>& done, void (*set)(jvmtiCapabilities&)) {
  if (done.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> lock(g.control);
  if (done.load()) return true;
  jvmtiCapabilities c{};
  set(c);
  if (!addCapabilities(c)) return false;
  done.store(true, std::memory_order_release);
  return true;
}

void installInterface() {
  g.handleFunctions = *g.vm->functions;
  g.handleFunctions.DestroyJavaVM = handleDestroyJavaVM;
  g.handleFunctions.AttachCurrentThread = handleAttachCurrentThread;
  g.handleFunctions.DetachCurrentThread = handleDetachCurrentThread;
  g.handleFunctions.GetEnv = handleGetEnv;
  g.handleFunctions.AttachCurrentThreadAsDaemon = handleAttachCurrentThreadAsDaemon;
  g.handle.functions = &g.handleFunctions;

  g.iface.version = JVMPI_VERSION_1_1;
  g.iface.NotifyEvent = nullptr;
  g.iface.EnableEvent = enableEvent;
  g.iface.DisableEvent = disableEvent;
  g.iface.RequestEvent = requestEvent;
  fillServices(g.iface);
}

void setControlCallbacks(jvmtiEventCallbacks& cb) {
  cb.VMInit = onVMInit;
  cb.VMDeath = onVMDeath;
  cb.ThreadStart = onThreadStart;
  cb.ThreadEnd = onThreadEnd;
  cb.GarbageCollectionStart = onGcStart;
  cb.GarbageCollectionFinish = onGcFinish;
}

}  // namespace qvjvmpi

using namespace qvjvmpi;

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* reserved) {
  if (g.vm) {
    UT_FatalParam(__FILE__, __LINE__, "VM layer: loaded twice");
    return JNI_ERR;
  }
  g.vm = vm;
  if (vm->GetEnv(reinterpret_cast<void**>(&g.jvmti), JVMTI_VERSION_11) != JNI_OK) {
    UT_FatalParam(__FILE__, __LINE__, "VM layer: the VM offers no JVMTI 11 or later");
    return JNI_ERR;
  }
  jvmtiEventCallbacks cb;
  memset(&cb, 0, sizeof cb);
  setControlCallbacks(cb);
  setCallbacks(cb);
  reserveVirtualThreads();
  if (setEventCallbacks(cb) != JVMTI_ERROR_NONE) return JNI_ERR;
  // Thread tracking runs from the start: the layer needs every thread's JNIEnv.
  for (jvmtiEvent e : {JVMTI_EVENT_VM_INIT, JVMTI_EVENT_VM_DEATH, JVMTI_EVENT_THREAD_START,
                       JVMTI_EVENT_THREAD_END}) {
    if (g.jvmti->SetEventNotificationMode(JVMTI_ENABLE, e, nullptr) != JVMTI_ERROR_NONE)
      return JNI_ERR;
    g.jvmtiOn[e] = true;
  }
  if (!startVirtualThreads())
    UT_FatalParam(__FILE__, __LINE__, "VM layer: the VM refused the virtual threads' events");
  installInterface();
  chooseMethodForm();
  addAgentJar();
  reserveDumpCapabilities();
  g.phase.store(PHASE_ONLOAD);
  jint rc = JVM_OnLoad(&g.handle, options, reserved);
  g.phase.store(PHASE_EARLY);
  return rc == 0 ? JNI_OK : JNI_ERR;
}
