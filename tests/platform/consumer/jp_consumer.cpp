// A consumer of the VM layer for the tests: takes the interface through GetEnv as the agent
// does, enables events and writes what it receives, and what it finds wrong, to a file.
//
// Options (agent options "k=v,k=v", or QV_JVMPI_TEST_OPTIONS): out=FILE (or QV_JVMPI_TEST_OUT),
// method=1 (method events), method2=1 (entries with receivers), alloc=1 (allocations and
// frees), daemons=1 (threads that must not keep the VM alive), gclock=1 (a lock held from
// GC_START to GC_FINISH and around call traces on other threads), replace=1 (replace
// JpHooked's bytes), halt=1 (ProfilerExit(7) when JpHalt is loaded), trace=1 (every method event
// of JpForms classes as "TRACE thread ENTER|EXIT name", and the constructors that a JpForms
// constructor calls as INIT lines), count=1 (method events only counted), late=1 (method events
// enabled only when the VM has started, in JVM_INIT_DONE), byenv=1 (method events counted per
// env_id, with the entries of JpVirtual's methods, as COUNTS lines at each thread's end and, for
// threads still alive, at shut-down).
#include <jvmti.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "qv_jvmpi.h"

namespace {

// JVM_OnLoad reads the options, opens the output, takes the interface and installs notify before
// it enables an event. From then on notify receives events on whatever thread raises them, runs
// checkThread and hands them to a handler by type. Handlers either log a line at once or fill the
// tables below under tab, which finalChecks sums up at shut-down; counts of one thread live in its
// Local and are logged when it ends. These pointers are written in JVM_OnLoad alone and read
// afterwards without a lock.
JavaVM* vm;
JVMPI_Interface* jvmpi;
jvmtiEnv* ownJvmti;
FILE* out;
std::mutex outLock;
// The tables are never destroyed: daemon threads use them while the process exits.
std::map<std::string, std::string>& opts = *new std::map<std::string, std::string>;

// A key is on when it is present with a value other than exactly "0", so "alloc=" counts as on.
// The count() test comes first because opts[k] would insert a missing key; with it the map stays
// unchanged after JVM_OnLoad, and threads can call this at the same time without a lock.
bool opt(const char* k) { return opts.count(k) && opts[k] != "0"; }
// Both flags are copied from opts before events are enabled, so that the method handlers can test
// them without a map lookup on each call.
bool countOnly;
bool byEnv;

void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Holds outLock for the whole line, newline included, so that lines of different threads don't
// mix. The mutex is not recursive: never call this with outLock held. finalChecks calls it while
// holding tab, so the lock order is tab, then outLock.
void logf(const char* fmt, ...) {
  std::lock_guard<std::mutex> g(outLock);
  if (!out) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(out, fmt, ap);
  va_end(ap);
  fputc('\n', out);
}

// One record per env_id. Looking up an unseen id with operator[] creates a record with alive
// false, which is how THREAD_END and checkThread recognise a thread that was not announced.
struct ThreadInfo {
  std::string name;
  bool alive = false;
  bool virt = false;  // announced itself with an id that is not its system thread's JNIEnv
  long entries = 0, exits = 0, depth = 0, negative = 0, program = 0;  // byenv=1
};

std::mutex tab;  // never held across a call into the layer or the VM
using ThreadTable = std::unordered_map<JNIEnv*, ThreadInfo>;
ThreadTable& threads = *new ThreadTable;
// Class ids seen in CLASS_LOAD. A failed insert reveals a duplicate, and finalChecks looks here
// for each prepared class of the VM.
std::set<jobjectID>& reported = *new std::set<jobjectID>;
using MethodNames = std::unordered_map<jmethodID, std::string>;
// Filled by classLoad for classes whose names begin with "Jp", or for all reported classes with
// trace=1. An empty result from methodName therefore means "not recorded", which is the normal
// case for library methods.
MethodNames& methodNames = *new MethodNames;
std::map<std::string, jobjectID>& classIds = *new std::map<std::string, jobjectID>;
std::map<jobjectID, std::string>& classNames = *new std::map<jobjectID, std::string>;
// What the heap dump's class records need: interface and static reference counts by class id.
std::map<jobjectID, std::pair<int, int>>& classShape = *new std::map<jobjectID, std::pair<int, int>>;
std::map<jobjectID, std::string>& threadNames = *new std::map<jobjectID, std::string>;
// Ids by position, set by Java_JpHeap_dump before it requests the dumps: 0 is the JpHeap$Sub
// instance, 1 its primitive array, 2 its next reference, 3 the object held by a global reference,
// 4 the monitor logged as "lock", 5 the value of Sub's static, 6 the monitor logged as "bell". The
// dump handlers skip their checks by position when there are fewer than seven.
std::vector<jobjectID>& heapKnown = *new std::vector<jobjectID>;

// Allocation bookkeeping for thread jp-alloc.
// (array kind, class id, size of primitive arrays) -> count; names are looked up at the end,
// since an array's element class may be announced after the array's allocation.
using AllocCounts = std::map<std::tuple<jint, jobjectID, jlong>, long>;
AllocCounts& allocs = *new AllocCounts;
// Ids of JpBlob instances allocated by jp-alloc and not yet freed.
std::set<jobjectID>& blobs = *new std::set<jobjectID>;
long blobsFreed;
long zeroSize;

std::atomic<long> gcPairs{0}, gcBad{0};
std::atomic<bool> inGc{false};
std::atomic<int> shutdowns{0};
std::atomic<long> suspended{0}, suspendedTraces{0}, resumeFailed{0};
std::mutex gcLock;  // gclock: held from GC_START to GC_FINISH

// State of the running system thread, used without a lock. A virtual thread has no Local of its
// own: its events use that of its carrier, which is why countByEnv keeps separate counts by
// env_id.
struct Local {
  JNIEnv* env = nullptr;
  // The last env_id found to be announced. It spares a lookup under tab for each event; when the
  // id changes, as when a carrier takes up another virtual thread, the lookup is done again.
  JNIEnv* checked = nullptr;
  long depth = 0, entries = 0, exits = 0, negative = 0;
  long allocCount = 0;
  bool isAllocThread = false;
  bool inProbe = false;
  std::vector<jmethodID> stack;  // trace=1: the methods entered and not left
};
thread_local Local local;

// A null result is not kept as an answer, so a thread that had no JNIEnv asks again at the next
// call. THREAD_END clears the cached value together with the rest of Local.
JNIEnv* realEnv() {
  if (!local.env) vm->GetEnv(reinterpret_cast<void**>(&local.env), JNI_VERSION_1_2);
  return local.env;
}

std::string threadName(JNIEnv* env) {
  std::lock_guard<std::mutex> g(tab);
  auto it = threads.find(env);
  return it == threads.end() ? std::string("?") : it->second.name;
}

std::string methodName(jmethodID m) {
  std::lock_guard<std::mutex> g(tab);
  auto it = methodNames.find(m);
  return it == methodNames.end() ? std::string() : it->second;
}

// Gives class bytes a short fingerprint for the HOOK line. Each byte is mixed in by xor and then a
// multiplication that wraps at 64 bits, so the order of the bytes matters; no bytes give the
// starting constant.
unsigned long long fnv(const unsigned char* p, jint n) {
  unsigned long long h = 1469598103934665603ULL;
  for (jint i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ULL;
  return h;
}

// Every event but OBJECT_FREE is delivered on a thread with its JNIEnv as env_id, and every
// event of an announced thread comes after its THREAD_START.
// A virtual thread's events carry its own id instead.
bool isVirtual(JNIEnv* id) {
  std::lock_guard<std::mutex> g(tab);
  auto it = threads.find(id);
  return it != threads.end() && it->second.virt && it->second.alive;
}

// Makes two separate checks: that env_id belongs to the running thread, and that this id was
// announced. It runs before notify handles the event, so a THREAD_START is seen here while its
// thread is not yet marked alive.
void checkThread(JVMPI_Event* ev) {
  if (ev->event_type == JVMPI_EVENT_OBJECT_FREE) return;
  // A virtual thread may announce itself with an id that is neither this thread's JNIEnv nor in
  // the table yet; without this exception its start would be logged as WRONG_ENV.
  bool selfStart = ev->event_type == JVMPI_EVENT_THREAD_START &&
                   ev->u.thread_start.thread_env_id == ev->env_id;
  if (ev->env_id != realEnv() && ev->env_id && !selfStart && !isVirtual(ev->env_id))
    logf("WRONG_ENV type=%d", ev->event_type);
  // The VM ends its last thread before it shuts down.
  if (ev->event_type == JVMPI_EVENT_GC_START || ev->event_type == JVMPI_EVENT_GC_FINISH ||
      ev->event_type == JVMPI_EVENT_JVM_SHUT_DOWN)
    return;
  if (local.checked == ev->env_id) return;
  bool alive;
  {
    std::lock_guard<std::mutex> g(tab);
    auto it = threads.find(ev->env_id);
    alive = it != threads.end() && it->second.alive;
  }
  if (!alive) {
    // The start event is the announcement itself, so it is no error here. The id is not cached
    // either, since notify has still to mark the thread alive.
    if (ev->event_type != JVMPI_EVENT_THREAD_START)
      logf("UNANNOUNCED type=%d env=%p", ev->event_type, (void*)ev->env_id);
    return;
  }
  local.checked = ev->env_id;
}

// Tries the interface's services from inside a METHOD_ENTRY event, on the thread that entered the
// probe. methodEntry guards the call with inProbe, so a probe entered during these calls does not
// start them again.
void services(JNIEnv* env, jmethodID probe) {
  JVMPI_CallFrame frames[8];
  JVMPI_CallTrace trace{env, 0, frames};
  jvmpi->GetCallTrace(&trace, 8);
  std::string t;
  // Up to eight frames are fetched but at most three are printed. A num_frames of zero or below
  // skips the loop and still shows as n= in the line.
  for (jint i = 0; i < trace.num_frames && i < 3; i++) {
    std::string n = methodName(frames[i].method_id);
    t += " " + (n.empty() ? std::string("?") : n) + ":" + std::to_string(frames[i].lineno);
  }
  logf("TRACE n=%d%s", trace.num_frames, t.c_str());

  jlong t1 = jvmpi->GetCurrentThreadCpuTime();
  // volatile keeps the compiler from dropping the loop, whose work must show as a rise between the
  // two CPU times.
  volatile double x = 1;
  for (int i = 0; i < 2000000; i++) x = x * 1.0000001;
  jlong t2 = jvmpi->GetCurrentThreadCpuTime();
  logf("CPU %s", t1 > 0 && t2 > t1 ? "ok" : "bad");

  // Not FindClass: in a native method of a class of the boot class path (the layer's probes)
  // it finds only boot classes.
  jclass k = nullptr;
  ownJvmti->GetMethodDeclaringClass(probe, &k);
  // The class id is obtained in three ways: from the class object, from the method, and from the
  // earlier CLASS_LOAD. All must agree, and turning the id back into an object must give the same
  // class.
  jobjectID a = jvmpi->jobject2jobjectID(k);
  jobjectID b = jvmpi->GetMethodClass(probe);
  jobjectID c;
  {
    std::lock_guard<std::mutex> g(tab);
    c = classIds["JpCalls"];
  }
  jobject back = jvmpi->jobjectID2jobject(a);
  bool same = back && env->IsSameObject(back, k);
  logf("IDS %s", a != 0 && a == b && b == c && same ? "ok" : "bad");
  if (back) env->DeleteLocalRef(back);
  if (k) env->DeleteLocalRef(k);

  // Read before RunGC, so the pair that this collection brings is not in the number.
  long before = gcPairs.load();
  jvmpi->RunGC();
  logf("RUNGC pairs_before=%ld", before);
}

// ---- daemons ----

void systemLoop(void* arg) {
  JNIEnv* env = static_cast<JNIEnv*>(arg);
  logf("SYSTEM_THREAD env=%s", env == realEnv() ? "ok" : "bad");
  long round = 0;
  for (;;) {
    if (opt("gclock")) {
      // The list is copied under tab, which is released before gcLock is taken and the layer is
      // called, because notify needs tab on other threads.
      std::vector<JNIEnv*> envs;
      std::vector<bool> stress;
      {
        std::lock_guard<std::mutex> g(tab);
        for (auto& e : threads)
          if (e.second.alive && e.first != env) {
            envs.push_back(e.first);
            // "jp-stress-" has ten characters, so the prefix of that length is compared. Only
            // threads with this prefix are ever suspended.
            stress.push_back(e.second.name.compare(0, 10, "jp-stress-") == 0);
          }
      }
      // Held for the whole round: a GC_START handler on another thread waits in notify until the
      // traces are done, and this round waits in turn until GC_FINISH releases the lock.
      std::lock_guard<std::mutex> hold(gcLock);
      JVMPI_CallFrame frames[16];
      for (size_t i = 0; i < envs.size(); i++) {
        // Suspends in rounds 0, 10, 20 and so on; in the rounds between, the same threads are
        // traced while they run.
        bool suspend = stress[i] && round % 10 == 0;
        // A thread may have ended since the list was taken: then both calls fail.
        bool held = suspend && jvmpi->SuspendThread(envs[i]) == JVMPI_SUCCESS;
        JVMPI_CallTrace trace{envs[i], 0, frames};
        jvmpi->GetCallTrace(&trace, 16);
        // Take neither tab nor outLock between SuspendThread and ResumeThread, so no logf or
        // methodName here. The suspended thread may own either of them and could not release it,
        // and this thread would then wait for ever. Atomics are used for the counts for that
        // reason as well.
        if (held) {
          suspended++;
          if (trace.num_frames > 0) suspendedTraces++;
          if (jvmpi->ResumeThread(envs[i]) != JVMPI_SUCCESS) resumeFailed++;
        }
      }
    } else {
      jvmpi->GetCurrentThreadCpuTime();
    }
    round++;
    usleep(opt("gclock") ? 500 : 5000);
  }
}

void* attachedLoop(void*) {
  JNIEnv* env = nullptr;
  // Through the layer's handle: attached as a daemon.
  if (vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) {
    logf("ATTACH failed");
    return nullptr;
  }
  logf("ATTACHED");
  for (;;) {
    jvmpi->GetCurrentThreadCpuTime();
    usleep(20000);
  }
}

void* outsideLoop(void*) {
  // Not attached: the layer attaches it for the collection.
  jvmpi->RunGC();
  logf("OUTSIDE_RUNGC");
  // pause() returns after a signal handler has run, so the loop puts the thread back to sleep.
  for (;;) pause();
}

void startDaemons() {
  if (jvmpi->CreateSystemThread("jp-system", JVMPI_NORMAL_PRIORITY, systemLoop) != JNI_OK)
    logf("SYSTEM_THREAD failed");
  pthread_t t;
  // Each thread is detached, as its loop has no end and a join would never return. That also lets
  // t be used again for the second one.
  pthread_create(&t, nullptr, attachedLoop, nullptr);
  pthread_detach(t);
  pthread_create(&t, nullptr, outsideLoop, nullptr);
  pthread_detach(t);
}

// Call it with tab held, as both callers do: t refers to a record in the shared table. The flags
// print as 0 or 1.
std::string countsLine(const ThreadInfo& t, bool ended) {
  return "COUNTS name=" + t.name + " virtual=" + std::to_string(t.virt) +
         " entries=" + std::to_string(t.entries) + " exits=" + std::to_string(t.exits) +
         " depth=" + std::to_string(t.depth) + " negative=" + std::to_string(t.negative) +
         " program=" + std::to_string(t.program) + " ended=" + std::to_string(ended);
}

// ---- shut-down checks ----

void finalChecks(JNIEnv* env) {
  jint count = 0;
  jclass* classes = nullptr;
  long missing = 0, seen = 0;
  if (ownJvmti && ownJvmti->GetLoadedClasses(&count, &classes) == JVMTI_ERROR_NONE) {
    for (jint i = 0; i < count; i++) {
      jint status = 0;
      ownJvmti->GetClassStatus(classes[i], &status);
      // Only classes that are prepared must have been reported. Arrays, primitive classes and
      // classes whose initialisation failed are left out, so none of them counts as missing.
      if ((status & JVMTI_CLASS_STATUS_PREPARED) &&
          !(status & (JVMTI_CLASS_STATUS_ARRAY | JVMTI_CLASS_STATUS_PRIMITIVE |
                      JVMTI_CLASS_STATUS_ERROR))) {
        jobjectID id = jvmpi->jobject2jobjectID(classes[i]);
        bool known;
        {
          std::lock_guard<std::mutex> g(tab);
          known = reported.count(id) != 0;
        }
        seen++;
        if (!known) {
          char* sig = nullptr;
          ownJvmti->GetClassSignature(classes[i], &sig, nullptr);
          logf("MISSING_CLASS %s", sig ? sig : "?");
          ownJvmti->Deallocate(reinterpret_cast<unsigned char*>(sig));
          missing++;
        }
      }
      env->DeleteLocalRef(classes[i]);
    }
    // GetLoadedClasses hands over the array and a local reference to each class; the loop releases
    // the references, and this the array.
    ownJvmti->Deallocate(reinterpret_cast<unsigned char*>(classes));
  }
  logf("LOADED_CLASSES %ld missing=%ld", seen, missing);
  // Held while the tables are printed, since other threads may still deliver events and change
  // them.
  std::lock_guard<std::mutex> g(tab);
  for (auto& a : allocs) {
    jobjectID cls = std::get<1>(a.first);
    // Class names are resolved only now. "-" stands for class id 0 and "?" for an id that no
    // CLASS_LOAD has named.
    auto name = classNames.find(cls);
    logf("ALLOCS kind=%d class=%s size=%lld count=%ld", std::get<0>(a.first),
         !cls ? "-" : name == classNames.end() ? "?" : name->second.c_str(),
         (long long)std::get<2>(a.first), a.second);
  }
  if (opt("alloc")) logf("BLOBS_FREED %ld zero_size=%ld", blobsFreed, zeroSize);
  if (byEnv)
    for (auto& t : threads)
      if (t.second.alive) logf("%s", countsLine(t.second, false).c_str());
  logf("GC pairs=%ld bad=%ld", gcPairs.load(), gcBad.load());
  if (opt("gclock"))
    logf("SUSPENDS held=%ld traced=%ld resume_failed=%ld", suspended.load(),
         suspendedTraces.load(), resumeFailed.load());
}

// ---- events ----

void classLoad(JVMPI_Event* ev) {
  // Updates the tables in one step under tab, then logs from the event's own data once the lock is
  // released.
  auto& c = ev->u.class_load;
  bool duplicate;
  {
    std::lock_guard<std::mutex> g(tab);
    duplicate = !reported.insert(c.class_id).second;
    classNames[c.class_id] = c.class_name;
    int staticRefs = 0;
    // Counts static fields that hold references: a signature starting with L is an object, with [
    // an array. For the signatures I, Ljava/lang/String; and [B the count is 2. heapDump needs the
    // exact number to find where a class record ends.
    for (jint i = 0; i < c.num_static_fields; i++)
      if (c.statics[i].field_signature[0] == 'L' || c.statics[i].field_signature[0] == '[')
        staticRefs++;
    classShape[c.class_id] = std::make_pair(static_cast<int>(c.num_interfaces), staticRefs);
    // With trace=1 the methods of all classes are recorded, because INIT lines name constructors
    // of classes outside JpForms.
    if (strncmp(c.class_name, "Jp", 2) == 0 || opt("trace")) {
      classIds[c.class_name] = c.class_id;
      for (jint i = 0; i < c.num_methods; i++)
        methodNames[c.methods[i].method_id] =
            std::string(c.class_name) + "." + c.methods[i].method_name;
    }
  }
  if (duplicate || c.class_id == 0) logf("DUPLICATE_CLASS %s id=%u", c.class_name, c.class_id);
  logf("CLASS %s id=%u src=%s ifaces=%d methods=%d statics=%d instances=%d", c.class_name,
       c.class_id, c.source_name ? c.source_name : "-", c.num_interfaces, c.num_methods,
       c.num_static_fields, c.num_instance_fields);
  if (strncmp(c.class_name, "Jp", 2) == 0) {
    for (jint i = 0; i < c.num_methods; i++)
      logf("METHOD %s %s%s %d %d", c.class_name, c.methods[i].method_name,
           c.methods[i].method_signature, c.methods[i].start_lineno, c.methods[i].end_lineno);
    for (jint i = 0; i < c.num_static_fields; i++)
      logf("STATIC %s %s %s", c.class_name, c.statics[i].field_name, c.statics[i].field_signature);
    for (jint i = 0; i < c.num_instance_fields; i++)
      logf("FIELD %s %s %s", c.class_name, c.instances[i].field_name,
           c.instances[i].field_signature);
  }
  // The file is flushed first, so the lines survive however ProfilerExit ends the process. outLock
  // is released before the call, as events delivered during the exit take it again in logf.
  if (opt("halt") && strcmp(c.class_name, "JpHalt") == 0) {
    logf("HALTING");
    {
      std::lock_guard<std::mutex> g(outLock);
      fflush(out);
    }
    jvmpi->ProfilerExit(7);
  }
}

void classHook(JVMPI_Event* ev) {
  auto& h = ev->u.class_load_hook;
  logf("HOOK len=%d hash=%016llx", h.class_data_len, fnv(h.class_data, h.class_data_len));
  if (!opt("replace")) return;
  // Both names have 16 characters. The length stored in front of the name in the class file and
  // the size of the file thus stay right, and the bytes can be overwritten in place.
  static const char from[] = "JpHookedOriginal";
  static const char to[] = "JpHookedReplaced";
  const size_t n = sizeof from - 1;
  // The bound keeps the whole name inside the data: with 20 bytes, i runs from 0 to 4, and with
  // fewer than 16 the loop does not run.
  for (jint i = 0; i + static_cast<jint>(n) <= h.class_data_len; i++) {
    if (memcmp(h.class_data + i, from, n) != 0) continue;
    // The buffer passes to the receiver of new_class_data, so it must come from the event's own
    // allocator and not be freed here. Only the first match is changed; without a match the event
    // is left as it came.
    auto* copy = static_cast<unsigned char*>(h.malloc_f(h.class_data_len));
    memcpy(copy, h.class_data, h.class_data_len);
    memcpy(copy + i, to, n);
    h.new_class_data = copy;
    h.new_class_data_len = h.class_data_len;
    logf("REPLACED");
    return;
  }
}

bool isFormsMethod(const std::string& n) { return n.compare(0, 7, "JpForms") == 0; }
bool isConstructor(const std::string& n) {
  // The size test keeps n.size() - 7 from wrapping for short names, and also asks for a class name
  // in front of ".<init>".
  return n.size() > 7 && n.compare(n.size() - 7, 7, ".<init>") == 0;
}

// Keeps the thread's stack of entered methods to find the caller. On entry the parent is the top
// before the push, on exit the top after the pop, so both lines of one call see the same parent.
// If JpForms.<init> calls java/lang/Object.<init>, the latter logs INIT_ENTER and INIT_EXIT. An
// exit with an empty stack, from a method entered before events were enabled, pops nothing.
void trace(JVMPI_Event* ev, bool entry) {
  jmethodID m = ev->u.method.method_id;
  std::string n = methodName(m);
  std::string parent;
  if (entry) {
    if (!local.stack.empty()) parent = methodName(local.stack.back());
    local.stack.push_back(m);
  } else if (!local.stack.empty()) {
    local.stack.pop_back();
    if (!local.stack.empty()) parent = methodName(local.stack.back());
  }
  const char* what = entry ? "ENTER" : "EXIT";
  if (isFormsMethod(n) && n.find("$$Lambda") == std::string::npos)
    logf("TRACE %s %s %s", threadName(ev->env_id).c_str(), what, n.c_str());
  else if (isConstructor(n) && isFormsMethod(parent) && isConstructor(parent))
    logf("TRACE %s INIT_%s %s", threadName(ev->env_id).c_str(), what, n.c_str());
}

void countByEnv(JVMPI_Event* ev, bool entry) {
  std::lock_guard<std::mutex> g(tab);
  // Keyed by env_id and not by system thread, so a virtual thread's counts stay together when it
  // changes carriers.
  ThreadInfo& t = threads[ev->env_id];
  if (entry) {
    t.entries++;
    t.depth++;
    auto it = methodNames.find(ev->u.method.method_id);
    if (it != methodNames.end() && it->second.compare(0, 10, "JpVirtual.") == 0) t.program++;
  } else {
    t.exits++;
    // An exit without its entry is counted and the depth set back to 0. After one such exit, an
    // entry and its exit take the depth to 1 and 0 again, so a single stray exit does not shift
    // all that follow.
    if (--t.depth < 0) {
      t.negative++;
      t.depth = 0;
    }
  }
}

// The counters come first and the return for count=1 before the name lookup, so that mode does no
// logging and no lookup of names unless byenv=1 is on too.
void methodEntry(JVMPI_Event* ev) {
  local.entries++;
  local.depth++;
  if (byEnv) countByEnv(ev, true);
  if (countOnly) return;
  if (opt("trace")) trace(ev, true);
  std::string n = methodName(ev->u.method.method_id);
  if (n.compare(0, 8, "JpCalls.") != 0) return;
  logf("ENTER %s", n.c_str());
  if (n == "JpCalls.probe" && !local.inProbe) {
    local.inProbe = true;
    services(ev->env_id, ev->u.method.method_id);
    local.inProbe = false;
  }
}

void methodExit(JVMPI_Event* ev) {
  local.exits++;
  // The same clamping as in countByEnv, but for the system thread, whatever virtual threads it
  // carries.
  if (--local.depth < 0) {
    local.negative++;
    local.depth = 0;
  }
  if (byEnv) countByEnv(ev, false);
  if (countOnly) return;
  if (opt("trace")) trace(ev, false);
  std::string n = methodName(ev->u.method.method_id);
  if (n.compare(0, 8, "JpCalls.") == 0) logf("EXIT %s", n.c_str());
}

void objectAlloc(JVMPI_Event* ev) {
  auto& a = ev->u.obj_alloc;
  if (opt("gclock") && (++local.allocCount & 15) == 0) {
    // Call traces under the lock that the GC bracket also holds.
    JVMPI_CallFrame frames[8];
    JVMPI_CallTrace trace{ev->env_id, 0, frames};
    std::lock_guard<std::mutex> hold(gcLock);
    jvmpi->GetCallTrace(&trace, 8);
    return;
  }
  if (!local.isAllocThread) {
    if (local.allocCount++ > 0) return;  // the thread's name is looked up once
    local.isAllocThread = threadName(ev->env_id) == "jp-alloc";
    if (!local.isAllocThread) return;
  }
  std::lock_guard<std::mutex> g(tab);
  // The size is part of the key only when there is no class id. Two JpBlob objects share one key
  // with size 0 and count 2, while primitive arrays of 40 and 48 bytes get a key each.
  allocs[std::make_tuple(a.is_array, a.class_id, a.class_id ? 0 : a.size)]++;
  if (a.size <= 0) zeroSize++;
  if (a.is_array == JVMPI_NORMAL_OBJECT && a.class_id == classIds["JpBlob"])
    blobs.insert(a.obj_id);
}

void objectFree(JVMPI_Event* ev) {
  std::lock_guard<std::mutex> g(tab);
  // erase() returns 1 only for a recorded id, so frees of other objects don't count. Removing the
  // id also lets a later object with the same id be counted anew.
  if (blobs.erase(ev->u.obj_free.obj_id)) blobsFreed++;
}

// ---- heap and monitor dumps (fixture JpHeap) ----

struct Reader {
  const unsigned char* p;
  const unsigned char* end;
  bool bad = false;
  // Applies to u4 only; u2 reads in the machine's own byte order and is used just for the heap
  // dump.
  bool big = false;
  uint32_t u4() {
    if (end - p < 4) {
      bad = true;
      p = end;
      return 0;
    }
    uint32_t v;
    // Records are not aligned, so the value is put together from bytes or copied, never read
    // through a cast pointer. With big set, the bytes 00 00 01 02 give 258.
    if (big)
      v = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    else
      memcpy(&v, p, 4);
    p += 4;
    return v;
  }
  uint32_t u2() {
    if (end - p < 2) {
      bad = true;
      p = end;
      return 0;
    }
    uint16_t v;
    memcpy(&v, p, 2);
    p += 2;
    return v;
  }
  uint32_t u1() {
    if (p >= end) {
      bad = true;
      return 0;
    }
    return *p++;
  }
};

// Decodes the whole dump into maps first, then compares them with the objects in heapKnown. The
// tables are copied so that tab is free while it parses and when methodName takes it near the end.
void heapDump(JVMPI_Event* ev) {
  auto& h = ev->u.heap_dump;
  Reader r{reinterpret_cast<const unsigned char*>(h.begin),
           reinterpret_cast<const unsigned char*>(h.end)};
  std::map<std::string, jobjectID> ids;
  std::map<jobjectID, std::pair<int, int>> shape;
  {
    std::lock_guard<std::mutex> g(tab);
    ids = classIds;
    shape = classShape;
  }
  std::vector<jobjectID> known = heapKnown;
  jobjectID item = ids["JpHeap$Item"], sub = ids["JpHeap$Sub"], heap = ids["JpHeap"],
            tagged = ids["JpHeap$Tagged"];
  std::map<jobjectID, std::vector<jobjectID>> refs, arrays, statics;
  std::map<jobjectID, jobjectID> classOf, superOf;
  std::map<jobjectID, std::vector<jobjectID>> ifaces;
  std::set<jobjectID> seen;
  std::map<int, int> rootCount;
  std::set<jobjectID> globals;
  long records = 0, dup = 0, unknownClass = 0, prim = 0;
  std::string primExtra = "missing";
  int bad = 0;
  while (r.p < r.end && !r.bad) {
    unsigned tag = r.u1();
    records++;
    switch (tag) {
      case 0xff: case 0x05: case 0x07: rootCount[tag]++; r.u4(); break;
      // The first id is the object that the global reference holds; it is kept to look for
      // heapKnown[3] later. The second is skipped.
      case 0x01: rootCount[tag]++; globals.insert(r.u4()); r.u4(); break;
      case 0x02: case 0x03: rootCount[tag]++; r.u4(); r.u4(); r.u4(); break;
      case 0x04: case 0x06: rootCount[tag]++; r.u4(); r.u4(); break;
      case 0x20: {
        jobjectID c = r.u4();
        superOf[c] = r.u4();
        for (int i = 0; i < 5; i++) r.u4();
        r.u4();
        auto it = shape.find(c);
        // The record does not say how many interfaces and static references it has; both counts
        // come from the CLASS_LOAD event. With one interface, two static references and no
        // constants, 46 bytes follow the tag: 32 fixed, 4, 2 and 8. For an unknown class the end
        // can't be found, so parsing stops.
        if (it == shape.end()) {
          unknownClass++;
          r.bad = true;
          break;
        }
        for (int i = 0; i < it->second.first; i++) ifaces[c].push_back(r.u4());
        uint32_t cp = r.u2();
        // These entries are skipped, at seven bytes each.
        for (uint32_t i = 0; i < cp; i++) {
          r.u2();
          r.u1();
          r.u4();
        }
        for (int i = 0; i < it->second.second; i++) statics[c].push_back(r.u4());
        if (!seen.insert(c).second) dup++;
        break;
      }
      case 0x21: {
        jobjectID o = r.u4();
        jobjectID c = r.u4();
        uint32_t n = r.u4();
        // Here n is a length in bytes, four per reference: 12 means three. It is checked against
        // the remaining bytes before the loop, so a damaged length can't make the vector grow
        // without end.
        if (n % 4 || n > size_t(r.end - r.p)) {
          r.bad = true;
          break;
        }
        std::vector<jobjectID> v;
        for (uint32_t i = 0; i < n / 4; i++) v.push_back(r.u4());
        if (!seen.insert(o).second) dup++;
        classOf[o] = c;
        refs[o] = v;
        break;
      }
      case 0x22: {
        jobjectID o = r.u4();
        uint32_t n = r.u4();
        r.u4();
        // Here n counts elements, not bytes. Dividing the remaining bytes by 4, instead of
        // multiplying n, avoids an overflow for large n.
        if (n > size_t(r.end - r.p) / 4) {
          r.bad = true;
          break;
        }
        std::vector<jobjectID> v;
        for (uint32_t i = 0; i < n; i++) v.push_back(r.u4());
        if (!seen.insert(o).second) dup++;
        arrays[o] = v;
        break;
      }
      case 0x23: {
        // Only the header is read: the next tag is expected right after the type byte, so the dump
        // must not carry the elements of primitive arrays.
        jobjectID o = r.u4();
        uint32_t n = r.u4();
        uint32_t type = r.u1();
        prim++;
        if (!seen.insert(o).second) dup++;
        if (known.size() > 1 && o == known[1])
          primExtra = "n=" + std::to_string(n) + " type=" + std::to_string(type);
        break;
      }
      // The length of an unknown record can't be known, so nothing after it could be read
      // correctly. Its tag is logged as bad_tag.
      default: bad = tag; r.bad = true;
    }
  }
  logf("HEAPDUMP parsed=%d records=%ld bad_tag=%d unknown_class=%ld dup=%ld traces=%d",
       !r.bad, records, bad, unknownClass, dup, h.num_traces);
  if (known.size() < 7) return;
  long items = 0;
  std::set<jobjectID> itemIds;
  for (auto& e : classOf)
    if (e.second == item) {
      items++;
      itemIds.insert(e.first);
    }
  // The list's backing array: the one array that holds items, each once.
  int holders = 0;
  size_t held = 0;
  for (auto& a : arrays) {
    std::set<jobjectID> in;
    for (jobjectID x : a.second)
      if (itemIds.count(x)) in.insert(x);
    if (!in.empty()) {
      holders++;
      held = in.size();
    }
  }
  logf("HEAP_ITEMS count=%ld holders=%d held=%zu", items, holders, held);
  auto is = [](bool b) { return b ? "ok" : "bad"; };
  // An object missing from the dump gives an empty vector here. The size is therefore tested
  // before each index below, and the check logs "bad" instead of reading past the end.
  const auto& s = refs[known[0]];
  logf("HEAP_SUB class=%s n=%zu extra=%s next=%s label=%s", is(classOf[known[0]] == sub),
       s.size(), is(s.size() == 3 && s[0] == known[1]), is(s.size() == 3 && s[1] == known[2]),
       is(s.size() == 3 && s[2] != 0));
  // hs stays valid although later lookups may add entries, because std::map does not move its
  // elements. A vector in its place would break this.
  const auto& hs = statics[heap];
  const auto& ss = statics[sub];
  logf("HEAP_STATICS anchor=%s title=%s shared=%s", is(hs.size() == 2 && hs[0] == known[0]),
       is(hs.size() == 2 && hs[1] != 0), is(ss.size() == 1 && ss[0] == known[5]));
  logf("HEAP_CLASSES sub_super=%s item_ifaces=%s tagged_static=%s", is(superOf[sub] == item),
       is(ifaces[item].size() == 1 && ifaces[item][0] == tagged),
       is(statics[tagged].size() == 1 && statics[tagged][0] != 0));
  logf("HEAP_PRIM extra %s", primExtra.c_str());
  // global is 1 only if the object that Java_JpHeap_dump holds by a global reference appears among
  // the global roots.
  logf("HEAP_ROOTS global=%d jni_global=%d frame=%d thread=%d sticky=%d", (int)globals.count(known[3]),
       rootCount[0x01], rootCount[0x03], rootCount[0x06], rootCount[0x05]);
  bool mainTrace = false;
  for (jint i = 0; i < h.num_traces; i++)
    for (jint j = 0; j < h.traces[i].num_frames; j++)
      if (methodName(h.traces[i].frames[j].method_id) == "JpHeap.main") mainTrace = true;
  logf("HEAP_TRACE main=%d", mainTrace);
}

void monitorDump(JVMPI_Event* ev) {
  auto& m = ev->u.monitor_dump;
  Reader r{reinterpret_cast<const unsigned char*>(m.begin),
           reinterpret_cast<const unsigned char*>(m.end)};
  // Unlike the heap dump, this one is read with the high byte first.
  r.big = true;
  std::vector<jobjectID> known = heapKnown;
  std::map<jobjectID, std::string> names;
  {
    std::lock_guard<std::mutex> g(tab);
    names = threadNames;
  }
  // "-" covers a monitor without an owner as well as a thread whose start was not seen.
  auto name = [&](jobjectID t) { return names.count(t) ? names[t] : std::string("-"); };
  while (r.p < r.end && !r.bad) {
    if (r.u1() != 1) {
      r.bad = true;
      break;
    }
    // The two declarators are evaluated in order, so the monitor is read before its owner. As
    // arguments of a single call the order would be open.
    jobjectID mon = r.u4(), owner = r.u4();
    uint32_t entries = r.u4();
    std::string contending, waiting;
    uint32_t n = r.u4();
    // Testing bad ends the loop at the first short read, even if a damaged count is huge.
    for (uint32_t i = 0; i < n && !r.bad; i++) contending += " " + name(r.u4());
    n = r.u4();
    for (uint32_t i = 0; i < n && !r.bad; i++) waiting += " " + name(r.u4());
    const char* which = known.size() >= 7 && mon == known[4]   ? "lock"
                        : known.size() >= 7 && mon == known[6] ? "bell"
                                                               : nullptr;
    if (which)
      logf("MONITOR_DUMP %s owner=%s entries=%u contending=%s waiting=%s", which,
           name(owner).c_str(), entries, contending.c_str(), waiting.c_str());
  }
  logf("MONITOR_DUMP parsed=%d traces=%d", !r.bad, m.num_traces);
}

void notify(JVMPI_Event* ev) {
  checkThread(ev);
  switch (ev->event_type) {
    case JVMPI_EVENT_THREAD_START: {
      auto& s = ev->u.thread_start;
      bool twice;
      {
        std::lock_guard<std::mutex> g(tab);
        ThreadInfo& t = threads[s.thread_env_id];
        twice = t.alive;
        t.alive = true;
        t.name = s.thread_name ? s.thread_name : "";
        // True only if the thread announces itself with an id other than the JNIEnv of the system
        // thread it runs on. A thread announced by another one has a thread_env_id that differs
        // from env_id and is not taken for virtual.
        t.virt = s.thread_env_id == ev->env_id && ev->env_id != realEnv();
        // Monitor dumps name threads by object id and not by env_id, hence this second table.
        threadNames[s.thread_id] = t.name;
      }
      if (twice) logf("DUPLICATE_START %s", s.thread_name ? s.thread_name : "");
      logf("THREAD_START name=%s group=%s parent=%s id=%u own=%d env=%p", s.thread_name,
           *s.group_name ? s.group_name : "-", *s.parent_name ? s.parent_name : "-", s.thread_id,
           s.thread_env_id == ev->env_id, (void*)s.thread_env_id);
      break;
    }
    case JVMPI_EVENT_THREAD_END: {
      std::string name, counts;
      bool alive, virt;
      {
        std::lock_guard<std::mutex> g(tab);
        ThreadInfo& t = threads[ev->env_id];
        alive = t.alive;
        virt = t.virt;
        name = t.name;
        // Must be taken before the reset below, and under the same lock, or the counts would be
        // lost.
        if (byEnv) counts = countsLine(t, true);
        t = ThreadInfo();  // a later thread may get the same name
        t.name = name;
      }
      if (!alive) logf("BAD_END env=%p", (void*)ev->env_id);
      if (byEnv) logf("%s", counts.c_str());
      // A virtual thread ends on a carrier, whose own counts go on.
      if (virt) break;
      logf("THREAD_END name=%s entries=%ld exits=%ld depth=%ld negative=%ld", name.c_str(),
           local.entries, local.exits, local.depth, local.negative);
      // Also drops the cached env and checked: if this system thread attaches again, it must be
      // looked up and announced afresh.
      local = Local();
      break;
    }
    case JVMPI_EVENT_CLASS_LOAD: classLoad(ev); break;
    case JVMPI_EVENT_CLASS_LOAD_HOOK: classHook(ev); break;
    case JVMPI_EVENT_METHOD_ENTRY: methodEntry(ev); break;
    case JVMPI_EVENT_METHOD_EXIT: methodExit(ev); break;
    case JVMPI_EVENT_METHOD_ENTRY2: {
      std::string n = methodName(ev->u.method_entry2.method_id);
      if (n.compare(0, 9, "JpFields.") == 0 || n == "JpCalls.run")
        logf("ENTRY2 %s obj=%u", n.c_str(), ev->u.method_entry2.obj_id);
      break;
    }
    case JVMPI_EVENT_OBJECT_ALLOC: objectAlloc(ev); break;
    case JVMPI_EVENT_OBJECT_FREE: objectFree(ev); break;
    case JVMPI_EVENT_GC_START:
      // exchange() returns the former state: true means a second GC_START without a GC_FINISH
      // between. The finish handler makes the opposite test.
      if (inGc.exchange(true)) gcBad++;
      // Outside the collection: JNI works here, and so does blocking.
      if (ev->env_id && ev->env_id->GetVersion() < JNI_VERSION_1_2) gcBad++;
      // Locked in one event and unlocked in another. A std::mutex must be unlocked by the thread
      // that locked it, so both events of a pair have to arrive on the same thread.
      if (opt("gclock")) gcLock.lock();
      break;
    case JVMPI_EVENT_GC_FINISH:
      if (!inGc.exchange(false)) gcBad++;
      gcPairs++;
      if (opt("gclock")) gcLock.unlock();
      break;
    case JVMPI_EVENT_MONITOR_CONTENDED_ENTER:
    case JVMPI_EVENT_MONITOR_CONTENDED_ENTERED:
      logf("MONITOR type=%d thread=%s object=%u", ev->event_type,
           threadName(ev->env_id).c_str(), ev->u.monitor.object);
      break;
    case JVMPI_EVENT_MONITOR_WAIT:
    case JVMPI_EVENT_MONITOR_WAITED:
      logf("MONITOR type=%d thread=%s object=%u time=%lld", ev->event_type,
           threadName(ev->env_id).c_str(), ev->u.monitor_wait.object,
           (long long)ev->u.monitor_wait.timeout);
      break;
    case JVMPI_EVENT_JVM_INIT_DONE:
      logf("INIT_DONE");
      // late=1 enables the method events by itself, without method=1. Methods already running then
      // exit without an entry, which shows in the negative counts.
      if (opt("late"))
        for (jint e : {JVMPI_EVENT_METHOD_ENTRY, JVMPI_EVENT_METHOD_EXIT})
          if (jvmpi->EnableEvent(e, nullptr) != JVMPI_SUCCESS) logf("ENABLE_FAILED %d late", e);
      if (opt("daemons")) startDaemons();
      break;
    case JVMPI_EVENT_JVM_SHUT_DOWN:
      shutdowns++;
      logf("SHUTDOWN");
      finalChecks(ev->env_id);
      {
        std::lock_guard<std::mutex> g(outLock);
        // Flushed but not closed, since daemon threads may still log after this.
        fflush(out);
      }
      break;
    case JVMPI_EVENT_HEAP_DUMP | JVMPI_REQUESTED_EVENT: heapDump(ev); break;
    case JVMPI_EVENT_MONITOR_DUMP | JVMPI_REQUESTED_EVENT: monitorDump(ev); break;
    // OBJECT_MOVE and ARENA_DELETE are requested in JVM_OnLoad but have no case, so one that is
    // delivered shows up here.
    default:
      logf("UNEXPECTED type=%d", ev->event_type);
  }
}

// Splits at commas and then at the first '='. "out=a.txt,alloc=1,,trace" sets out and alloc; the
// empty item and "trace", which has no '=', are ignored. A later value replaces an earlier one,
// and a value can't contain a comma.
void parseOptions(const char* text) {
  std::string s = text ? text : "";
  size_t pos = 0;
  while (pos < s.size()) {
    size_t end = s.find(',', pos);
    if (end == std::string::npos) end = s.size();
    std::string item = s.substr(pos, end - pos);
    size_t eq = item.find('=');
    if (eq != std::string::npos) opts[item.substr(0, eq)] = item.substr(eq + 1);
    pos = end + 1;
  }
}

}  // namespace

// Found by the VM in the agent library.
extern "C" JNIEXPORT void JNICALL Java_JpCalls_nativeProbe(JNIEnv* env, jclass) {
  jmethodID caller = jvmpi->GetCallerMethod(env);
  logf("CALLER %s", methodName(caller).c_str());
}

extern "C" JNIEXPORT void JNICALL Java_JpHeap_dump(JNIEnv* env, jclass, jobjectArray known) {
  std::vector<jobjectID> v;
  for (jsize i = 0; i < env->GetArrayLength(known); i++) {
    jobject o = env->GetObjectArrayElement(known, i);
    v.push_back(jvmpi->jobject2jobjectID(o));
    env->DeleteLocalRef(o);
  }
  // Must be set before the requests below, as the dump handlers read it.
  heapKnown = v;
  jobject held = env->GetObjectArrayElement(known, 3);
  // Keeps the object in the dump's global roots, so it may be deleted only after the requests.
  jobject global = env->NewGlobalRef(held);
  env->DeleteLocalRef(held);
  JVMPI_HeapDumpArg level{JVMPI_DUMP_LEVEL_1};
  jint heap = jvmpi->RequestEvent(JVMPI_EVENT_HEAP_DUMP, &level);
  jint monitor = jvmpi->RequestEvent(JVMPI_EVENT_MONITOR_DUMP, nullptr);
  JVMPI_HeapDumpArg level2{JVMPI_DUMP_LEVEL_2};
  logf("REQUESTS heap=%d monitor=%d level2=%d", heap, monitor,
       jvmpi->RequestEvent(JVMPI_EVENT_HEAP_DUMP, &level2));
  env->DeleteGlobalRef(global);
}

jint JVM_OnLoad(JavaVM* handle, char* options, void*) {
  vm = handle;
  parseOptions(options);
  // Parsed second, so the environment overrides the agent options key by key.
  if (const char* e = getenv("QV_JVMPI_TEST_OPTIONS")) parseOptions(e);
  std::string path = opts.count("out") ? opts["out"] : "";
  if (path.empty() && getenv("QV_JVMPI_TEST_OUT")) path = getenv("QV_JVMPI_TEST_OUT");
  out = path.empty() ? stderr : fopen(path.c_str(), "w");
  if (!out) return -1;

  void* iface = nullptr;
  jint rc11 = vm->GetEnv(&iface, JVMPI_VERSION_1_1);
  void* iface10 = nullptr;
  jint rc10 = vm->GetEnv(&iface10, JVMPI_VERSION_1);
  void* none = nullptr;
  jint rcBad = vm->GetEnv(&none, 0x10000003);
  jint rcTi = vm->GetEnv(reinterpret_cast<void**>(&ownJvmti), JVMTI_VERSION_11);
  logf("GETENV v1_1=%d v1=%d same=%d other=%d jvmti=%d", rc11, rc10, iface == iface10, rcBad,
       rcTi);
  // Only version 1.1 of the interface is required. The other results are just logged.
  if (rc11 != JNI_OK) return -1;
  jvmpi = static_cast<JVMPI_Interface*>(iface);
  logf("VERSION %#x", jvmpi->version);
  // Must be in place before the first EnableEvent, since events may arrive from then on.
  jvmpi->NotifyEvent = notify;

  std::vector<jint> events = {JVMPI_EVENT_THREAD_START, JVMPI_EVENT_THREAD_END,
                              JVMPI_EVENT_CLASS_LOAD, JVMPI_EVENT_CLASS_LOAD_HOOK,
                              JVMPI_EVENT_GC_START, JVMPI_EVENT_GC_FINISH,
                              JVMPI_EVENT_JVM_INIT_DONE, JVMPI_EVENT_JVM_SHUT_DOWN,
                              JVMPI_EVENT_OBJECT_MOVE, JVMPI_EVENT_ARENA_DELETE,
                              JVMPI_EVENT_MONITOR_CONTENDED_ENTER,
                              JVMPI_EVENT_MONITOR_CONTENDED_ENTERED, JVMPI_EVENT_MONITOR_WAIT,
                              JVMPI_EVENT_MONITOR_WAITED};
  countOnly = opt("count");
  byEnv = opt("byenv");
  if (opt("method") && !opt("late")) {
    events.push_back(JVMPI_EVENT_METHOD_ENTRY);
    events.push_back(JVMPI_EVENT_METHOD_EXIT);
  }
  if (opt("method2")) events.push_back(JVMPI_EVENT_METHOD_ENTRY2);
  if (opt("alloc") || opt("gclock")) {
    events.push_back(JVMPI_EVENT_OBJECT_ALLOC);
    events.push_back(JVMPI_EVENT_OBJECT_FREE);
  }
  for (jint e : events) {
    // A refused event is logged and the rest are still tried, so the output shows which ones are
    // not supported.
    jint rc = jvmpi->EnableEvent(e, nullptr);
    if (rc != JVMPI_SUCCESS) logf("ENABLE_FAILED %d rc=%d", e, rc);
  }
  logf("UNKNOWN_EVENT rc=%d", jvmpi->EnableEvent(9999, nullptr));
  // Allocation sampling can belong to one JVMTI environment only: while the layer has not
  // taken it, this library's own environment could.
  jvmtiCapabilities potential;
  // Without a JVMTI environment the structure stays zero, and sampling_left is logged as 0.
  memset(&potential, 0, sizeof potential);
  if (ownJvmti) ownJvmti->GetPotentialCapabilities(&potential);
  logf("CAPS sampling_left=%d", potential.can_generate_sampled_object_alloc_events);
  JVMPI_HeapDumpArg level{JVMPI_DUMP_LEVEL_1};
  // The three calls are arguments of one logf, so their order is open and none may rely on
  // another. They are made while the VM is still loading its agents; the line records how the
  // layer answers that early.
  logf("DUMPS heap=%d monitor=%d enable_heap=%d",
       jvmpi->RequestEvent(JVMPI_EVENT_HEAP_DUMP, &level),
       jvmpi->RequestEvent(JVMPI_EVENT_MONITOR_DUMP, nullptr),
       jvmpi->EnableEvent(JVMPI_EVENT_HEAP_DUMP, nullptr));
  return 0;
}
