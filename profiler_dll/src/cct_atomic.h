// Relaxed loads and stores of counters that one thread writes while a snapshot or clear on
// another thread reads or zeroes them. On x86 they are plain moves; they keep the race visible to
// the compiler and the thread checker.
#ifndef QV_CCT_ATOMIC_H
#define QV_CCT_ATOMIC_H

template <class T>
inline T ld(const T& x) {
  return __atomic_load_n(&x, __ATOMIC_RELAXED);
}
template <class T>
inline void st(T& x, T v) {
  __atomic_store_n(&x, v, __ATOMIC_RELAXED);
}
// Add by the only writer (no read-modify-write instruction needed).
template <class T>
inline void bump(T& x, T v) {
  __atomic_store_n(&x, __atomic_load_n(&x, __ATOMIC_RELAXED) + v, __ATOMIC_RELAXED);
}
// Add by any of many writers.
template <class T>
inline void shared_add(T& x, T v) {
  __atomic_fetch_add(&x, v, __ATOMIC_RELAXED);
}
template <class T>
inline T ld_acquire(const T& x) {
  return __atomic_load_n(&x, __ATOMIC_ACQUIRE);
}
template <class T>
inline void st_release(T& x, T v) {
  __atomic_store_n(&x, v, __ATOMIC_RELEASE);
}

#endif
