// Critical sections, recursive mutexes with conditions, semaphores, threads, the thread-local
// slot and the thread-to-LWP map.
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "qvutil.h"
#include "ut_internal.h"

namespace {

// ---- the calling thread's kernel id, cached per thread -------------------------------------

thread_local UT_ThreadId cached_tid = 0;

void forget_tid_in_child() { cached_tid = 0; }

// The forked child's only thread has a new kernel id; the cache must not keep the parent's.
struct TidCacheAtFork {
  TidCacheAtFork() { pthread_atfork(nullptr, nullptr, forget_tid_in_child); }
} tid_cache_at_fork;

// ---- numbered critical sections ------------------------------------------------------------

// Recursive per thread. The mutexes are statically initialised, so a first use races with
// nothing. holders and owner are written only by the holding thread and read by anyone.
struct CritSection {
  const char* name;
  pthread_mutex_t mutex;
  std::atomic<int> holders;
  std::atomic<UT_ThreadId> owner;
};

CritSection sections[UT_NUM_CRITSECTIONS] = {
    {"Vantor Lock", PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP, {0}, {0}},
    {"Vantor Object Lock", PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP, {0}, {0}},
    {"Vantor Socket Lock", PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP, {0}, {0}},
    {"Vantor VMState Lock", PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP, {0}, {0}},
    {"Vantor Thread Lock", PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP, {0}, {0}},
};

CritSection* section(const char* file, int line, int n, const char* what) {
  if (n >= 0 && n < UT_NUM_CRITSECTIONS) return &sections[n];
  UT_FatalParam(file, line, "%s of critical section %d: there are only sections 0 to 4", what, n);
  return nullptr;
}

// ---- self-suspension -----------------------------------------------------------------------

struct Suspended {
  UT_ThreadId id;
  bool resumed;
  Suspended* next;
};

pthread_mutex_t suspend_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t suspend_cond = PTHREAD_COND_INITIALIZER;
Suspended* suspended_threads = nullptr;

// ---- thread-local slot ---------------------------------------------------------------------

thread_local void* thread_local_slot = nullptr;

// ---- thread-to-LWP map ---------------------------------------------------------------------

constexpr int kThreadBuckets = 1023;

struct ThreadEntry {
  UT_ThreadId thread;
  int lwp;
  ThreadEntry* next;
};

pthread_mutex_t thread_data_mutex = PTHREAD_MUTEX_INITIALIZER;
ThreadEntry* thread_data[kThreadBuckets];

ThreadEntry** bucket(UT_ThreadId id) {
  return &thread_data[static_cast<unsigned>(id) % kThreadBuckets];
}

}  // namespace

extern "C" {

UT_ThreadId UT_CurrentThread(void) {
  UT_ThreadId tid = cached_tid;
  if (tid == 0) cached_tid = tid = static_cast<UT_ThreadId>(syscall(SYS_gettid));
  return tid;
}

// ---- critical sections ---------------------------------------------------------------------

void UT_Lock(const char* file, int line, int n) {
  CritSection* s = section(file, line, n, "Entry");
  if (!s) return;
  pthread_mutex_lock(&s->mutex);
  int held = s->holders.load(std::memory_order_relaxed);
  if (held == 0) s->owner.store(UT_CurrentThread(), std::memory_order_relaxed);
  s->holders.store(held + 1, std::memory_order_relaxed);
}

void UT_UnLock(const char* file, int line, int n) {
  CritSection* s = section(file, line, n, "Exit");
  if (!s) return;
  // Only the holder ever stores its own id, so this reads true exactly for the holder.
  if (s->owner.load(std::memory_order_relaxed) != UT_CurrentThread()) {
    UT_FatalParam(file, line, "Exit of %s, which this thread does not hold", s->name);
    return;
  }
  int held = s->holders.load(std::memory_order_relaxed) - 1;
  if (held == 0) s->owner.store(0, std::memory_order_relaxed);
  s->holders.store(held, std::memory_order_relaxed);
  pthread_mutex_unlock(&s->mutex);
}

int UT_Locked(int n) {
  if (n < 0 || n >= UT_NUM_CRITSECTIONS) return 0;
  return sections[n].holders.load(std::memory_order_relaxed);
}

// ---- recursive mutexes and conditions ------------------------------------------------------

void UT_MutexInit(UT_RecursiveMutex* m) {
  pthread_mutex_init(&m->mutex, nullptr);
  pthread_cond_init(&m->cond, nullptr);
  m->count = 0;
  m->locked = 0;
  m->owner = 0;
}

void UT_MutexDestroy(UT_RecursiveMutex* m) {
  pthread_cond_destroy(&m->cond);
  pthread_mutex_destroy(&m->mutex);
}

void UT_MutexLock(UT_RecursiveMutex* m) {
  UT_ThreadId self = UT_CurrentThread();
  pthread_mutex_lock(&m->mutex);
  while (m->locked && m->owner != self) pthread_cond_wait(&m->cond, &m->mutex);
  m->owner = self;
  m->locked = 1;
  m->count++;
  pthread_mutex_unlock(&m->mutex);
}

void UT_MutexUnlock(UT_RecursiveMutex* m) {
  UT_ThreadId self = UT_CurrentThread();
  pthread_mutex_lock(&m->mutex);
  if (!m->locked || m->owner != self) {
    pthread_mutex_unlock(&m->mutex);
    UT_Fatal(__FILE__, __LINE__, "Unlock of a recursive mutex that this thread does not hold");
    return;
  }
  if (--m->count == 0) {
    m->locked = 0;
    m->owner = 0;
    pthread_cond_signal(&m->cond);
  }
  pthread_mutex_unlock(&m->mutex);
}

int thread_recursive_mutex_init(UT_RecursiveMutex* m) {
  UT_MutexInit(m);
  return 0;
}

int thread_recursive_mutex_destroy(UT_RecursiveMutex* m) {
  UT_MutexDestroy(m);
  return 0;
}

int thread_recursive_mutex_lock(UT_RecursiveMutex* m) {
  UT_MutexLock(m);
  return 0;
}

int thread_recursive_mutex_unlock(UT_RecursiveMutex* m) {
  UT_MutexUnlock(m);
  return 0;
}

int UT_mutex_trylock(UT_RecursiveMutex* m) {
  UT_ThreadId self = UT_CurrentThread();
  int result = UT_BUSY;
  pthread_mutex_lock(&m->mutex);
  if (!m->locked || m->owner == self) {
    m->owner = self;
    m->locked = 1;
    m->count++;
    result = 0;
  }
  pthread_mutex_unlock(&m->mutex);
  return result;
}

void UT_CondInit(UT_Cond* c) { pthread_cond_init(c, nullptr); }
void UT_CondDestroy(UT_Cond* c) { pthread_cond_destroy(c); }
void UT_CondNotify(UT_Cond* c) { pthread_cond_signal(c); }
void UT_CondNotifyAll(UT_Cond* c) { pthread_cond_broadcast(c); }

void UT_CondWait(UT_Cond* c, UT_RecursiveMutex* m) {
  UT_ThreadId self = UT_CurrentThread();
  pthread_mutex_lock(&m->mutex);
  if (!m->locked || m->owner != self) {
    pthread_mutex_unlock(&m->mutex);
    UT_Fatal(__FILE__, __LINE__, "Condition wait without holding its recursive mutex");
    return;
  }
  // Give up every level for the wait and take them all back after it.
  int saved = m->count;
  m->count = 0;
  m->locked = 0;
  m->owner = 0;
  pthread_cond_signal(&m->cond);
  pthread_cond_wait(c, &m->mutex);
  while (m->locked) pthread_cond_wait(&m->cond, &m->mutex);
  m->owner = self;
  m->locked = 1;
  m->count = saved;
  pthread_mutex_unlock(&m->mutex);
}

// ---- semaphores ----------------------------------------------------------------------------

void UT_SemaphoreInit(UT_Semaphore* s, int count) {
  sem_init(s, 0, count > 0 ? static_cast<unsigned>(count) : 0u);
}

void UT_SemaphoreDestroy(UT_Semaphore* s) { sem_destroy(s); }

void UT_SemaphoreLock(UT_Semaphore* s) {
  while (sem_wait(s) != 0 && errno == EINTR) {
  }
}

int UT_SemaphoreTry(UT_Semaphore* s) {
  int r;
  while ((r = sem_trywait(s)) != 0 && errno == EINTR) {
  }
  return r == 0;
}

void UT_SemaphoreUnlock(UT_Semaphore* s) { sem_post(s); }

// ---- threads -------------------------------------------------------------------------------

int UT_StartThread(UT_ThreadFunction fn) {
  if (!fn) return 0;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Nobody joins these threads; their resources go back when they end.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, fn, nullptr);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    ut_set_error_errno("Could not start thread", err);
    return 0;
  }
  return 1;
}

void UT_StopThread(void) { pthread_exit(nullptr); }

// A thread can stop only itself: Linux has no way to stop one thread of a process from outside
// without a signal handler of our own, and the VM's handlers are never replaced. A suspended
// thread waits here until UT_ResumeThread names it.
int UT_SuspendSelf(void) {
  Suspended self = {UT_CurrentThread(), false, nullptr};
  pthread_mutex_lock(&suspend_mutex);
  self.next = suspended_threads;
  suspended_threads = &self;
  while (!self.resumed) pthread_cond_wait(&suspend_cond, &suspend_mutex);
  for (Suspended** p = &suspended_threads; *p; p = &(*p)->next) {
    if (*p == &self) {
      *p = self.next;
      break;
    }
  }
  pthread_mutex_unlock(&suspend_mutex);
  return 1;
}

int UT_SuspendThread(UT_ThreadId id) {
  if (id == UT_CurrentThread()) return UT_SuspendSelf();
  char message[64];
  snprintf(message, sizeof message, "Suspension of thread %x failed", static_cast<unsigned>(id));
  ut_set_error_errno(message, ENOTSUP);
  return 0;
}

int UT_ResumeThread(UT_ThreadId id) {
  bool found = false;
  pthread_mutex_lock(&suspend_mutex);
  for (Suspended* s = suspended_threads; s; s = s->next) {
    if (s->id == id && !s->resumed) {
      s->resumed = true;
      found = true;
      break;
    }
  }
  if (found) pthread_cond_broadcast(&suspend_cond);
  pthread_mutex_unlock(&suspend_mutex);
  if (found) return 1;
  char message[64];
  snprintf(message, sizeof message, "Resumption of thread %x failed", static_cast<unsigned>(id));
  ut_set_error_errno(message, ESRCH);
  return 0;
}

// ---- thread-local slot ---------------------------------------------------------------------

void UT_SetThreadLocalStorage(void* p) { thread_local_slot = p; }
void* UT_GetThreadLocalStorage(void) { return thread_local_slot; }

// ---- thread-to-LWP map ---------------------------------------------------------------------

void UT_PlatformThreadInit(void) {
  // The thread id is the kernel's, which is also the LWP id that CPU clocks are read by.
  UT_ThreadId self = UT_CurrentThread();
  pthread_mutex_lock(&thread_data_mutex);
  ThreadEntry** head = bucket(self);
  for (ThreadEntry* e = *head; e; e = e->next) {
    if (e->thread == self) {
      e->lwp = self;
      pthread_mutex_unlock(&thread_data_mutex);
      return;
    }
  }
  ThreadEntry* e = static_cast<ThreadEntry*>(malloc(sizeof(ThreadEntry)));
  if (!e) {
    pthread_mutex_unlock(&thread_data_mutex);
    fputs("Could not allocate thread id mapping entry, exiting.\n", stderr);
    exit(1);
  }
  *e = {self, self, *head};
  *head = e;
  pthread_mutex_unlock(&thread_data_mutex);
}

int UT_GetThreadLwp(UT_ThreadId id) {
  int lwp = -1;
  pthread_mutex_lock(&thread_data_mutex);
  for (ThreadEntry* e = *bucket(id); e; e = e->next) {
    if (e->thread == id) {
      lwp = e->lwp;
      break;
    }
  }
  pthread_mutex_unlock(&thread_data_mutex);
  return lwp;
}

}  // extern "C"
