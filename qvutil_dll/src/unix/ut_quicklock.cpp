// Quick locks: an int handle owned by the user names one lock word in a pool.
//
// The locks guard record pools and line data, so they are the hottest locks of the system. The
// uncontended path is one compare-and-swap; a contended one spins a while and then sleeps on a
// futex. The top-level array of pool pointers has a fixed place and covers every positive
// handle, so a thread that indexes it never meets a moving array.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <new>

#include "qvutil.h"

namespace {

constexpr int kPoolSize = 8192;
constexpr int kMaxPools = INT_MAX / kPoolSize + 1;
constexpr int kAttempts = 1000;

// 0 free, 1 held, 2 held with (possible) sleepers.
using LockWord = std::atomic<int>;
static_assert(sizeof(LockWord) == sizeof(int), "a lock word is a futex word");

std::atomic<LockWord*> mutex_pools[kMaxPools] = {};

// Guards assignment of handles and growth of the pools.
pthread_mutex_t assign_mutex = PTHREAD_MUTEX_INITIALIZER;
int next_mutex = 1;
int num_mutex_pools = 0;

long futex(LockWord* word, int op, int value) {
  return syscall(SYS_futex, reinterpret_cast<int*>(word), op | FUTEX_PRIVATE_FLAG, value, nullptr,
                 nullptr, 0);
}

int assign(int* handle) {
  pthread_mutex_lock(&assign_mutex);
  int h = __atomic_load_n(handle, __ATOMIC_RELAXED);
  if (h == 0) {
    if (next_mutex == INT_MAX) {
      pthread_mutex_unlock(&assign_mutex);
      MallocFailed(__FILE__, __LINE__);
    }
    h = next_mutex;
    if (h / kPoolSize == num_mutex_pools) {
      LockWord* pool = new (std::nothrow) LockWord[kPoolSize]();
      if (!pool) {
        pthread_mutex_unlock(&assign_mutex);
        MallocFailed(__FILE__, __LINE__);
      }
      mutex_pools[num_mutex_pools].store(pool, std::memory_order_release);
      num_mutex_pools++;
    }
    next_mutex++;
    __atomic_store_n(handle, h, __ATOMIC_RELEASE);
  }
  pthread_mutex_unlock(&assign_mutex);
  return h;
}

LockWord* word_of(int* handle, const char* what) {
  if (!handle) {
    UT_FatalParam(__FILE__, __LINE__, "%s of a quick lock without a handle", what);
    return nullptr;
  }
  int h = __atomic_load_n(handle, __ATOMIC_ACQUIRE);
  if (h == 0) h = assign(handle);
  LockWord* pool = h > 0 ? mutex_pools[h / kPoolSize].load(std::memory_order_acquire) : nullptr;
  if (!pool) {
    UT_FatalParam(__FILE__, __LINE__, "%s of a quick lock with the unknown handle %d", what, h);
    return nullptr;
  }
  return &pool[h % kPoolSize];
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

extern "C" {

int UT_quicklock(int* handle) {
  LockWord* word = word_of(handle, "Lock");
  if (!word) return 0;
  int c = 0;
  if (word->compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed))
    return 1;
  for (int i = 1; i < kAttempts; ++i) {
    cpu_relax();
    c = 0;
    // Look first, so that spinning only reads the line another core holds.
    if (word->load(std::memory_order_relaxed) == 0 &&
        word->compare_exchange_weak(c, 1, std::memory_order_acquire, std::memory_order_relaxed))
      return 1;
  }
  c = word->exchange(2, std::memory_order_acquire);
  while (c != 0) {
    futex(word, FUTEX_WAIT, 2);
    c = word->exchange(2, std::memory_order_acquire);
  }
  return 1;
}

int UT_quickunlock(int* handle) {
  LockWord* word = word_of(handle, "Unlock");
  if (!word) return 0;
  if (word->exchange(0, std::memory_order_release) == 2) futex(word, FUTEX_WAKE, 1);
  return 1;
}

}  // extern "C"
