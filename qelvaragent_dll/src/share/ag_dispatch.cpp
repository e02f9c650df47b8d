// Client registration, event delivery, per-thread records and the suspension protocol.
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ag_internal.h"

namespace agent {

// A client's id is its index here. Entries are filled in order and stay in place, so an entry
// below numclients can be read without registration_mutex.
ClientRecord client_dlls[QVAPI_MAX_CLIENTS];
std::atomic<int> numclients{0};
std::atomic<ClientRecord*> profiler_dll{nullptr};
std::atomic<QVAPI_DispatchFunction> EnterCallBack{nullptr};
std::atomic<QVAPI_DispatchFunction> ExitCallBack{nullptr};

__thread ThreadRecord* tls_record __attribute__((tls_model("initial-exec"))) = nullptr;

// Read by every section, written only by suspenders: kept off the lines that anything else writes.
SuspendRequest request_suspend;
// Stays false until initSuspendVars has registered the process for expedited membarrier. While it
// is false, heavyBarrier does nothing and the ordering rests on the sequentially consistent
// accesses to the flag and the counts.
bool asymmetric_barrier = false;

namespace {

alignas(64) UT_RecursiveMutex susp_mutex;
alignas(64) UT_Cond susp_cond;

// Guarded by susp_mutex. Written while threads start and while suspensions come and go: on lines
// of its own, away from what the sections read.
struct alignas(64) Bookkeeping {
  // Set and cleared together with request_suspend.flag under susp_mutex, and null while no
  // suspension is held or being set up.
  ThreadRecord* requestor = nullptr;
  int suspend_depth = 0;            // AG_Suspend calls of the requestor not yet resumed
  int prevent_suspend = 0;          // a heap snapshot is being requested
  ThreadRecord* bracket_owner = nullptr;
  int bracket_depth = 0;
  // Linked through next. Suspenders read the counts of other threads through this list, so a
  // record must stay valid for as long as it is linked.
  ThreadRecord* all_records = nullptr;
} book;

// Serialises registrations only. Dispatching threads do not take it and rely on the release store
// to numclients.
std::mutex registration_mutex;

int membarrier(int cmd) { return static_cast<int>(syscall(__NR_membarrier, cmd, 0, 0)); }

// Makes every thread's earlier stores visible to the caller's later loads, and the caller's
// earlier stores to every thread's later loads.
void heavyBarrier() {
  if (asymmetric_barrier) membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED);
}

int32_t loadActive(const ThreadRecord* r) {
  return __atomic_load_n(&r->pub.active, __ATOMIC_SEQ_CST);
}

// The open sections of every thread but `self` that a suspender has to wait for.
int64_t othersActive(const ThreadRecord* self) {
  // A record with active 3, prevented 1 and parked 0 adds 2. Once its thread parks with parked 2
  // it adds 0. A result below zero is skipped so that it cannot hide another thread's open
  // section.
  int64_t sum = 0;
  for (const ThreadRecord* r = book.all_records; r != nullptr; r = r->next) {
    if (r == self) continue;
    int32_t own = loadActive(r) - r->pub.prevented - r->parked;
    if (own > 0) sum += own;
  }
  return sum;
}

// Waits for the next change of the suspension state with the caller's own sections taken off the
// count, so that a suspender does not wait for a thread that waits for it.
void parkAndWait(ThreadRecord* r) {
  // With active 2 and prevented 1, parked becomes 1 and othersActive sees 0 for this thread. The
  // notification is needed because a suspender may already be asleep waiting for exactly this
  // count to drop. Callers loop, since waking says only that something changed.
  r->parked = loadActive(r) - r->pub.prevented;
  UT_CondNotifyAll(&susp_cond);
  UT_CondWait(&susp_cond, &susp_mutex);
  r->parked = 0;
}

struct LoadTimeInit {
  LoadTimeInit() { initSuspendVars(); }
} load_time_init;

}  // namespace

void initSuspendVars() {
  // Run by the load-time initialiser and again by createThreadLocal, because a record may be
  // wanted before this file's static objects are constructed. Whichever comes first does the work.
  static std::once_flag once;
  std::call_once(once, [] {
    UT_MutexInit(&susp_mutex);
    UT_CondInit(&susp_cond);
#ifndef AG_TSAN
    // The query returns a bit mask, or a negative value where the kernel lacks the call. The
    // expedited command may be used only after the process has registered for it, so the flag is
    // set last.
    int supported = membarrier(MEMBARRIER_CMD_QUERY);
    if (supported > 0 && (supported & MEMBARRIER_CMD_PRIVATE_EXPEDITED) &&
        membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0)
      asymmetric_barrier = true;
#endif
  });
}

ThreadRecord* createThreadLocal() {
  void* p = aligned_alloc(alignof(ThreadRecord), sizeof(ThreadRecord));
  if (p == nullptr) MallocFailed(AG_MODULE, __LINE__);
  // Zeroing gives the new record no open sections, no parked or prevented count and null client
  // slots.
  memset(p, 0, sizeof(ThreadRecord));
  ThreadRecord* r = static_cast<ThreadRecord*>(p);
  r->pub.clientSlots = r->slots;
  tls_record = r;
  UT_SetThreadLocalStorage(r);
  // Must come before the next line, which reads asymmetric_barrier, and before the first use of
  // susp_mutex.
  initSuspendVars();
  r->fullFence = asymmetric_barrier ? 0 : 1;
  UT_MutexLock(&susp_mutex);
  r->next = book.all_records;
  book.all_records = r;
  UT_MutexUnlock(&susp_mutex);
  return r;
}

// Accepts null. The strings are released first because they are reached through pc.
void freePerClass(QVAPI_PerClassData* pc) {
  if (pc == nullptr) return;
  for (int i = 0; i < pc->numMethods; i++) {
    free(pc->methods[i].name);
    free(pc->methods[i].signature);
    free(pc->methods[i].lineTable);
  }
  free(pc->className);
  free(pc->fieldAccess);
  free(pc);
}

// Exchanges only the calling thread's pointer to its record. Both records stay in all_records, so
// open sections in the one swapped out still count for a suspender.
void* swapThreadRecord(void* incoming) {
  ThreadRecord* replaced = tls_record;
  ThreadRecord* r = static_cast<ThreadRecord*>(incoming);
  tls_record = r;
  UT_SetThreadLocalStorage(r);
  return replaced;
}

// The flag is tested again under the mutex because the suspension may have ended meanwhile, and
// the suspender itself passes straight through. The stores write 0 and 1 rather than adjusting the
// count, so the caller may have no open section besides the one it is entering. The 1 is written
// back before the mutex is released, so the next suspender is sure to count it.
void gateSlow(ThreadRecord* r) {
  UT_MutexLock(&susp_mutex);
  if (request_suspend.flag.load() != 0 && book.requestor != r) {
    // Step back out of the count the suspender may have seen, and wait for the resumption.
    __atomic_store_n(&r->pub.active, 0, __ATOMIC_SEQ_CST);
    UT_CondNotifyAll(&susp_cond);
    while (request_suspend.flag.load() != 0) UT_CondWait(&susp_cond, &susp_mutex);
    __atomic_store_n(&r->pub.active, 1, __ATOMIC_SEQ_CST);
  }
  UT_MutexUnlock(&susp_mutex);
}

// Taking the mutex keeps the notification from falling between a suspender's check of the counts
// and its wait, where it would be lost. Only the step to active equal to prevented matters, for
// instance 1 and 1, since the thread then adds nothing to othersActive.
void leaveSlow(ThreadRecord* r) {
  UT_MutexLock(&susp_mutex);
  if (request_suspend.flag.load() != 0 && loadActive(r) == r->pub.prevented) UT_CondNotifyAll(&susp_cond);
  UT_MutexUnlock(&susp_mutex);
}

// Opens a bracket during which no other thread can start a suspension. Brackets nest for their
// owner, and a second thread waits until the first has closed its own. Waiting goes through
// parkAndWait because the caller may have sections open that a suspender is waiting for.
void preventSuspend() {
  ThreadRecord* r = currentRecord();
  UT_MutexLock(&susp_mutex);
  if (book.bracket_owner == r) {
    ++book.bracket_depth;
  } else {
    // The thread that holds the suspension may take a heap snapshot: waiting for itself would hang.
    while ((request_suspend.flag.load() != 0 && book.requestor != r) || book.prevent_suspend) parkAndWait(r);
    book.prevent_suspend = 1;
    book.bracket_owner = r;
    book.bracket_depth = 1;
  }
  UT_MutexUnlock(&susp_mutex);
}

// A call from a thread that does not own the bracket changes nothing, as the owner test comes
// before the decrement. The last close wakes waiting suspenders and other would-be owners.
void allowSuspend() {
  ThreadRecord* r = currentRecord();
  UT_MutexLock(&susp_mutex);
  if (book.bracket_owner == r && --book.bracket_depth == 0) {
    book.prevent_suspend = 0;
    book.bracket_owner = nullptr;
    UT_CondNotifyAll(&susp_cond);
  }
  UT_MutexUnlock(&susp_mutex);
}

void lockSuspension() { UT_MutexLock(&susp_mutex); }
void unlockSuspension() { UT_MutexUnlock(&susp_mutex); }

// Returns the clients' results ORed together, or -1 for a null event or a type out of range. With
// counted false no section is opened, so suspenders do not wait for the delivery.
int dispatchEvent(QVAPI_Event* event, bool counted) {
  if (event == nullptr) {
    AG_REPORT("Bad event %d being sent", -1);
    return -1;
  }
  int type = event->type;
  if (type < 0 || type >= QVAPI_NUM_EVENTS) {
    AG_REPORT("Bad event %d being sent", type);
    return -1;
  }
  if (event->thread == nullptr) event->thread = &currentRecord()->pub;
  ThreadRecord* r = recordOf(event->thread);
  if (counted) openSection(r);
  int result = 0;
  for (int i = 0; i < numclients.load(std::memory_order_acquire); i++) {
    ClientRecord& c = client_dlls[i];
    // A relaxed load is enough, since the acquire load of numclients has already made the whole
    // client record visible.
    if (c.events[type].load(std::memory_order_relaxed) != 0) result |= c.dispatch(event);
  }
  if (counted) closeSection(r);
  return result;
}

// Reaches only the client registered last, whatever other clients listen for. The listener test
// comes first, so an unwanted exit opens no section.
int methodExitedToLastClient(ThreadRecord* r) {
  ClientRecord* c = profiler_dll.load(std::memory_order_acquire);
  if (c == nullptr || c->events[QVAPI_EVENT_METHODEXITED].load(std::memory_order_relaxed) == 0)
    return 0;
  QVAPI_Event e;
  e.type = QVAPI_EVENT_METHODEXITED;
  e.thread = &r->pub;
  openSection(r);
  int result = c->dispatch(&e);
  closeSection(r);
  return result;
}

// Goes to client 0 alone, without consulting its event table. The line is cut to 16 bits, so 65537
// arrives as 1.
int lineChanged(ThreadRecord* r, int32_t line) {
  if (numclients.load(std::memory_order_acquire) == 0) return 0;
  QVAPI_Event e;
  e.type = QVAPI_EVENT_LINECHANGED;
  e.thread = &r->pub;
  e.u.lineChanged.line = line & 0xFFFF;
  openSection(r);
  int result = client_dlls[0].dispatch(&e);
  closeSection(r);
  return result;
}

}  // namespace agent

using namespace agent;

extern "C" {

int AG_RegisterDll(const char* name, QVAPI_DispatchFunction dispatch) {
  std::lock_guard<std::mutex> hold(registration_mutex);
  int n = numclients.load(std::memory_order_relaxed);
  if (n >= QVAPI_MAX_CLIENTS) {
    AG_REPORT("Already have the maximum %d clients", n);
    return -1;
  }
  if (dispatch == nullptr) {
    AG_REPORT("Client %s must provide a dispatch function", name ? name : "(null)");
    return -1;
  }
  ClientRecord& c = client_dlls[n];
  c.name = name ? strdup(name) : nullptr;
  if (name && c.name == nullptr) MallocFailed(AG_MODULE, __LINE__);
  c.dispatch = dispatch;
  for (auto& word : c.events) word.store(0, std::memory_order_relaxed);
  // Both release stores come after the record is complete. A dispatcher that sees the new count or
  // pointer therefore also sees the dispatch function and the cleared event words.
  profiler_dll.store(&c, std::memory_order_release);
  numclients.store(n + 1, std::memory_order_release);
  return n;
}

int AG_RegisterEvent(int clientId, int event, int value) {
  if (event < 0 || event >= QVAPI_NUM_EVENTS) {
    AG_REPORT("Bad callback event %d", event);
    return -1;
  }
  if (clientId < 0 || clientId >= numclients.load(std::memory_order_acquire)) {
    AG_REPORT("Bad client id %d", clientId);
    return -1;
  }
  ClientRecord& c = client_dlls[clientId];
  int previous = c.events[event].exchange(value);
  QVAPI_DispatchFunction fast = value != 0 ? c.dispatch : nullptr;
  if (event == QVAPI_EVENT_METHODENTERED) EnterCallBack.store(fast);
  if (event == QVAPI_EVENT_METHODEXITED) ExitCallBack.store(fast);
  return previous;
}

// JVM_OnLoad hands this to rowEnabled to choose which VM events to switch on at start-up.
int AG_HasListener(int event) {
  if (event < 0 || event >= QVAPI_NUM_EVENTS) return 0;
  int n = numclients.load(std::memory_order_acquire);
  for (int i = 0; i < n; i++)
    if (client_dlls[i].events[event].load(std::memory_order_relaxed) != 0) return 1;
  return 0;
}

int AG_DispatchEvent(QVAPI_Event* event) {
  // Bad events go on to dispatchEvent, which reports them, so that the thread field is never
  // written through a null pointer.
  if (event == nullptr || event->type < 0 || event->type >= QVAPI_NUM_EVENTS)
    return dispatchEvent(event, false);
  event->thread = &currentRecord()->pub;
  switch (event->type) {
    case QVAPI_EVENT_OBJECT_FREE:
    case QVAPI_EVENT_OBJECT_MOVE:
    case QVAPI_EVENT_GC_START:
    case QVAPI_EVENT_GC_FINISH:
      return dispatchEvent(event, false);
    default:
      return dispatchEvent(event, true);
  }
}

QVAPI_Thread_Local* AG_GetThreadLocalStorage(void) { return &currentRecord()->pub; }

void AG_SetClientThreadLocal(int clientId, void* value) {
  // Checked against the table size, not the number of registered clients.
  if (clientId < 0 || clientId >= QVAPI_MAX_CLIENTS) {
    AG_REPORT("Bad client id %d", clientId);
    return;
  }
  currentRecord()->pub.clientSlots[clientId] = value;
}

void* AG_GetClientThreadLocal(int clientId) {
  if (clientId < 0 || clientId >= QVAPI_MAX_CLIENTS) {
    AG_REPORT("Bad client id %d", clientId);
    return nullptr;
  }
  return currentRecord()->pub.clientSlots[clientId];
}

// Returns once no other thread has a counted section open. Suspensions nest: after two calls by
// the same thread the depth is 2, and the first AG_Resume leaves the others stopped.
void AG_Suspend(void) {
  ThreadRecord* r = currentRecord();
  UT_MutexLock(&susp_mutex);
  if (book.requestor == r) {
    // Already held by this thread: waiting for its own resumption would never end.
    ++book.suspend_depth;
    UT_MutexUnlock(&susp_mutex);
    return;
  }
  while (request_suspend.flag.load() != 0 || (book.prevent_suspend && book.bracket_owner != r)) parkAndWait(r);
  // The flag must be stored before the counts are read, with the barrier between. A thread
  // entering a section then either sees the flag or has its count seen here. In the other order
  // both sides could miss each other.
  request_suspend.flag.store(1);
  book.requestor = r;
  book.suspend_depth = 1;
  heavyBarrier();
  while (othersActive(r) > 0) UT_CondWait(&susp_cond, &susp_mutex);
  UT_MutexUnlock(&susp_mutex);
}

// Ignored while no suspension is held. The last resumption clears the flag before waking threads,
// as those in gateSlow go back to sleep while it is set.
void AG_Resume(void) {
  UT_MutexLock(&susp_mutex);
  if (book.requestor != nullptr && --book.suspend_depth == 0) {
    request_suspend.flag.store(0);
    book.requestor = nullptr;
    UT_CondNotifyAll(&susp_cond);
  }
  UT_MutexUnlock(&susp_mutex);
}

void AG_PreventThreadSuspend(void) {
  ThreadRecord* r = currentRecord();
  UT_MutexLock(&susp_mutex);
  // Both counts rise together under the mutex, so the difference that othersActive takes is
  // unchanged: 1 and 0 become 2 and 1, still one section.
  __atomic_store_n(&r->pub.active, loadActive(r) + 1, __ATOMIC_SEQ_CST);
  r->pub.prevented++;
  UT_MutexUnlock(&susp_mutex);
}

void AG_AllowThreadSuspend(void) {
  ThreadRecord* r = currentRecord();
  UT_MutexLock(&susp_mutex);
  // A call without a matching AG_PreventThreadSuspend is ignored, which keeps it from taking a
  // real section off the count. No notification is needed because the difference stays the same.
  if (r->pub.prevented > 0) {
    __atomic_store_n(&r->pub.active, loadActive(r) - 1, __ATOMIC_SEQ_CST);
    r->pub.prevented--;
  }
  UT_MutexUnlock(&susp_mutex);
}

}  // extern "C"
