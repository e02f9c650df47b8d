// Virtual threads: each is a thread of its own to the consumer, announced at its start and ended
// at its end. The VM runs a virtual thread in turns on carrier threads; the layer's per-thread
// state (and the consumer's, through the swap it gave) is the virtual thread's while it is
// mounted: swapped in on the carrier when it mounts, out when it unmounts.
//
// The build's JVMTI header predates virtual threads: the few numbers needed come from the
// JVMTI specification, and everything is looked up at run time, so a VM without virtual
// threads sees nothing of this.
#include <stdarg.h>
#include <stddef.h>
#include <string.h>

#include "jp_internal.h"

namespace qvjvmpi {

namespace {

const jint VIRTUAL_THREAD_START = 87;  // JVMTI event numbers
const jint VIRTUAL_THREAD_END = 88;
const jint FIRST_EVENT = 50;           // the callbacks table starts with VMInit
const char* const MOUNT_EVENT = "com.sun.hotspot.events.VirtualThreadMount";
const char* const UNMOUNT_EVENT = "com.sun.hotspot.events.VirtualThreadUnmount";

// The callbacks table with the two slots JVMTI 21 added after SampledObjectAlloc.
struct Callbacks {
  jvmtiEventCallbacks base;
  jvmtiEventThreadStart virtualThreadStart;
  jvmtiEventThreadEnd virtualThreadEnd;
};
static_assert(sizeof(jvmtiEventCallbacks) ==
                  (VIRTUAL_THREAD_START - FIRST_EVENT) * sizeof(void*),
              "the callbacks table ends where the virtual thread slots begin");
static_assert(offsetof(Callbacks, virtualThreadStart) == sizeof(jvmtiEventCallbacks), "layout");

// The capability follows can_generate_sampled_object_alloc_events, the last one JVMTI 11 has.
// Its place in the bit fields is found from that one, never assumed.
bool capabilityBit(size_t& byte, unsigned char& mask) {
  jvmtiCapabilities last;
  memset(&last, 0, sizeof last);
  last.can_generate_sampled_object_alloc_events = 1;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&last);
  for (size_t i = 0; i < sizeof last; i++) {
    if (!p[i]) continue;
    unsigned bit = __builtin_ctz(p[i]) + 1;
    byte = i + bit / 8;
    mask = static_cast<unsigned char>(1u << (bit % 8));
    return byte < sizeof last;
  }
  return false;
}

// A virtual thread's state while it is not mounted, and its name to the consumer (the block's
// own address: unique while it lives, and never a JNIEnv).
struct VThread {
  ThreadLocal state;
  void* consumer = nullptr;  // what the consumer's swap handed back at the last unmount
  ThreadRec* rec = nullptr;
};

// Per carrier: the virtual thread mounted now, and the carrier's own state meanwhile.
__thread VThread* mounted;
__thread ThreadLocal carrierState;
__thread void* carrierConsumer;

std::atomic<void* (*)(void*)> consumerSwap{nullptr};

JNIEnv* idOf(VThread* v) { return reinterpret_cast<JNIEnv*>(v); }

void swapOut();

// What the native code on this system thread is doing stays with it.
void install(const ThreadLocal& state) {
  int suppress = tls.suppress;
  bool inProbe = tls.inProbe;
  tls = state;
  tls.suppress = suppress;
  tls.inProbe = inProbe;
}

void swapIn(VThread* v) {
  if (mounted == v) return;
  if (mounted) swapOut();  // an unmount the VM did not report
  mounted = v;
  carrierState = tls;
  install(v->state);
  if (auto swap = consumerSwap.load(std::memory_order_acquire)) carrierConsumer = swap(v->consumer);
}

void swapOut() {
  VThread* v = mounted;
  if (!v) return;
  v->state = tls;
  install(carrierState);
  if (auto swap = consumerSwap.load(std::memory_order_acquire)) v->consumer = swap(carrierConsumer);
  mounted = nullptr;
}

VThread* find(jthread thread) {
  void* p = nullptr;
  if (g.jvmti->GetThreadLocalStorage(thread, &p) != JVMTI_ERROR_NONE) return nullptr;
  return static_cast<VThread*>(p);
}

// A virtual thread met at its start, or at a mount when its start came before the layer was
// live; announced on its own thread once it is swapped in.
VThread* meet(JNIEnv* env, jthread thread) {
  if (g.phase.load(std::memory_order_acquire) != PHASE_LIVE) return nullptr;
  VThread* v = new VThread;
  memset(&v->state, 0, sizeof v->state);
  v->state.id = idOf(v);
  v->rec = addVirtualThread(env, idOf(v), thread);
  if (!v->rec || g.jvmti->SetThreadLocalStorage(thread, v) != JVMTI_ERROR_NONE) {
    if (v->rec) {
      // Not kept: its record leaves the registry unannounced.
      swapIn(v);
      endThread(env, idOf(v));
      swapOut();
    }
    delete v;
    return nullptr;
  }
  v->state.rec = v->rec;
  swapIn(v);
  announceThread(env, v->rec);
  return v;
}

void JNICALL onVirtualThreadStart(jvmtiEnv*, JNIEnv* env, jthread thread) {
  VThread* v = find(thread);
  if (v)
    swapIn(v);
  else
    meet(env, thread);
}

void JNICALL onVirtualThreadEnd(jvmtiEnv*, JNIEnv* env, jthread thread) {
  VThread* v = find(thread);
  if (!v) return;
  g.jvmti->SetThreadLocalStorage(thread, nullptr);
  swapIn(v);  // the VM reports the last unmount first
  endThread(env, idOf(v));
  swapOut();
  delete v;
}

// Extension events are variadic: these two pass the JNIEnv and the virtual thread.
void JNICALL onMount(jvmtiEnv*, ...);
void JNICALL onUnmount(jvmtiEnv*, ...);

void JNICALL onMount(jvmtiEnv* jvmti, ...) {
  va_list ap;
  va_start(ap, jvmti);
  JNIEnv* env = va_arg(ap, JNIEnv*);
  jthread thread = va_arg(ap, jthread);
  va_end(ap);
  VThread* v = find(thread);
  if (v)
    swapIn(v);
  else
    meet(env, thread);
}

void JNICALL onUnmount(jvmtiEnv* jvmti, ...) {
  va_list ap;
  va_start(ap, jvmti);
  va_arg(ap, JNIEnv*);
  jthread thread = va_arg(ap, jthread);
  va_end(ap);
  VThread* v = find(thread);
  if (v && mounted == v) swapOut();
}

bool setExtensionCallback(const char* id, jvmtiExtensionEvent callback) {
  jint count = 0;
  jvmtiExtensionEventInfo* events = nullptr;
  if (g.jvmti->GetExtensionEvents(&count, &events) != JVMTI_ERROR_NONE) return false;
  bool done = false;
  for (jint i = 0; i < count; i++) {
    if (!done && events[i].id && strcmp(events[i].id, id) == 0) {
      // The callback alone does not turn the event on: its index is an event number too.
      jint index = events[i].extension_event_index;
      done = g.jvmti->SetExtensionEventCallback(index, callback) == JVMTI_ERROR_NONE &&
             g.jvmti->SetEventNotificationMode(callback ? JVMTI_ENABLE : JVMTI_DISABLE,
                                               static_cast<jvmtiEvent>(index),
                                               nullptr) == JVMTI_ERROR_NONE;
    }
    for (jint k = 0; k < events[i].param_count; k++) jvmtiFree(events[i].params[k].name);
    jvmtiFree(events[i].params);
    jvmtiFree(events[i].id);
    jvmtiFree(events[i].short_description);
  }
  jvmtiFree(events);
  return done;
}

}  // namespace

void reserveVirtualThreads() {
  jint version = 0;
  if (g.jvmti->GetVersionNumber(&version) != JVMTI_ERROR_NONE) return;
  if (((version & JVMTI_VERSION_MASK_MAJOR) >> JVMTI_VERSION_SHIFT_MAJOR) < 21) return;
  size_t byte;
  unsigned char mask;
  if (!capabilityBit(byte, mask)) return;
  jvmtiCapabilities potential, want;
  memset(&potential, 0, sizeof potential);
  memset(&want, 0, sizeof want);
  if (g.jvmti->GetPotentialCapabilities(&potential) != JVMTI_ERROR_NONE) return;
  if (!(reinterpret_cast<unsigned char*>(&potential)[byte] & mask)) return;
  reinterpret_cast<unsigned char*>(&want)[byte] = mask;
  g.virtualThreads = g.jvmti->AddCapabilities(&want) == JVMTI_ERROR_NONE;
}

jvmtiError setEventCallbacks(jvmtiEventCallbacks& cb) {
  if (!g.virtualThreads) return g.jvmti->SetEventCallbacks(&cb, sizeof cb);
  Callbacks all;
  memset(&all, 0, sizeof all);
  all.base = cb;
  all.virtualThreadStart = onVirtualThreadStart;
  all.virtualThreadEnd = onVirtualThreadEnd;
  return g.jvmti->SetEventCallbacks(&all.base, sizeof all);
}

bool startVirtualThreads() {
  if (!g.virtualThreads) return true;
  for (jint e : {VIRTUAL_THREAD_START, VIRTUAL_THREAD_END})
    if (g.jvmti->SetEventNotificationMode(JVMTI_ENABLE, static_cast<jvmtiEvent>(e), nullptr) !=
        JVMTI_ERROR_NONE)
      return false;
  // Without both a virtual thread's frames would stay with the carrier it started on.
  if (setExtensionCallback(MOUNT_EVENT, onMount) && setExtensionCallback(UNMOUNT_EVENT, onUnmount))
    return true;
  setExtensionCallback(MOUNT_EVENT, nullptr);
  return false;
}

bool carriesVirtualThreads(const char* name) {
  // Their frames are entered on one carrier (or while no thread is mounted) and left on
  // another: the continuation's entry and yield, and the virtual thread's own run and mount.
  static const char continuation[] = "jdk/internal/vm/Continuation";
  static const char virtualThread[] = "java/lang/VirtualThread";
  if (!g.virtualThreads || !name) return false;
  for (const char* prefix : {continuation, virtualThread}) {
    size_t n = strlen(prefix);
    if (strncmp(name, prefix, n) == 0 && (name[n] == '\0' || name[n] == '$')) return true;
  }
  return false;
}

void setThreadStateSwap(void* (*swap)(void*)) { consumerSwap.store(swap, std::memory_order_release); }

}  // namespace qvjvmpi

extern "C" void JVMPI_SetThreadStateSwap(void* (*swap)(void* incoming)) {
  qvjvmpi::setThreadStateSwap(swap);
}
