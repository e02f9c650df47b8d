/* Locks, threads and thread-local storage. */
#ifndef UT_THREAD_H
#define UT_THREAD_H

#include <pthread.h>
#include <semaphore.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A thread is named by its kernel thread id. */
typedef pid_t UT_ThreadId;

/* Numbered critical sections; section 0 is the system's global lock. */
enum {
  UT_GLOBAL_LOCK = 0,
  UT_OBJECT_LOCK = 1,
  UT_SOCKET_LOCK = 2,
  UT_VMSTATE_LOCK = 3,
  UT_THREAD_LOCK = 4,
  UT_NUM_CRITSECTIONS = 5
};

/* The "busy" answer of UT_mutex_trylock. */
#define UT_BUSY 16

/* Enter or leave section n (0 to 4) recursively; file and line name the call site in the
   diagnostic for a bad n or a leave by a thread that does not hold the section. */
void UT_Lock(const char* file, int line, int n);
void UT_UnLock(const char* file, int line, int n);
/* How many times section n is currently entered. */
int UT_Locked(int n);
#define UT_LOCK(n) UT_Lock(__FILE__, __LINE__, (n))
#define UT_UNLOCK(n) UT_UnLock(__FILE__, __LINE__, (n))

/* Quick locks: an int owned by the user, 0 until a pooled mutex is assigned on first use. */
int UT_quicklock(int* handle);
int UT_quickunlock(int* handle);

/* A recursive mutex whose condition waits release every level of the recursion. */
typedef struct UT_RecursiveMutex {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  int count;
  int locked;
  UT_ThreadId owner;
} UT_RecursiveMutex;

typedef pthread_cond_t UT_Cond;
typedef sem_t UT_Semaphore;

void UT_MutexInit(UT_RecursiveMutex* m);
void UT_MutexDestroy(UT_RecursiveMutex* m);
void UT_MutexLock(UT_RecursiveMutex* m);
void UT_MutexUnlock(UT_RecursiveMutex* m);
int thread_recursive_mutex_init(UT_RecursiveMutex* m);
int thread_recursive_mutex_destroy(UT_RecursiveMutex* m);
int thread_recursive_mutex_lock(UT_RecursiveMutex* m);
int thread_recursive_mutex_unlock(UT_RecursiveMutex* m);
/* 0 when taken (free or already the caller's), else UT_BUSY. */
int UT_mutex_trylock(UT_RecursiveMutex* m);

void UT_CondInit(UT_Cond* c);
void UT_CondDestroy(UT_Cond* c);
void UT_CondNotify(UT_Cond* c);
void UT_CondNotifyAll(UT_Cond* c);
void UT_CondWait(UT_Cond* c, UT_RecursiveMutex* m);

void UT_SemaphoreInit(UT_Semaphore* s, int count);
void UT_SemaphoreDestroy(UT_Semaphore* s);
void UT_SemaphoreLock(UT_Semaphore* s);
int UT_SemaphoreTry(UT_Semaphore* s);
void UT_SemaphoreUnlock(UT_Semaphore* s);

typedef void* (*UT_ThreadFunction)(void*);
/* Starts a detached thread running fn(NULL); 1 on success, 0 with the last error text. */
int UT_StartThread(UT_ThreadFunction fn);
void UT_StopThread(void);
/* The calling thread waits until UT_ResumeThread names it. UT_SuspendThread suspends only the
   calling thread (its own id); for another thread it fails with the last error text. Both
   answer 1 on success, 0 on failure. */
int UT_SuspendSelf(void);
int UT_SuspendThread(UT_ThreadId id);
/* Wakes a thread suspended in UT_SuspendSelf; 0 with the last error text when id names none. */
int UT_ResumeThread(UT_ThreadId id);
UT_ThreadId UT_CurrentThread(void);

/* One pointer per thread; NULL until the thread stores one. */
void UT_SetThreadLocalStorage(void* p);
void* UT_GetThreadLocalStorage(void);

/* Thread id to LWP id map used for the CPU time of other threads: records the calling thread;
   the lookup answers -1 for a thread never recorded. */
void UT_PlatformThreadInit(void);
int UT_GetThreadLwp(UT_ThreadId id);

#ifdef __cplusplus
}
#endif

#endif
