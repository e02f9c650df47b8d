/* Timing: the clock rate, and clocks in processor ticks.
 *
 * With a usable tick counter (the x86 TSC, invariant and readable on every allowed CPU) a tick
 * is one TSC count, and elapsed time is the TSC itself, so the tick clock and the elapsed clock
 * are one clock. Without it a tick is one nanosecond (the rate is 1 GHz) and elapsed time comes
 * from CLOCK_MONOTONIC. Thread CPU time is always the kernel's per-thread CPU clock in ticks. */
#ifndef UT_TIME_H
#define UT_TIME_H

#include <stdint.h>

#include "ut_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Cached clock rate in Hz and kHz, and the supported-timings bits; 0 until computed. */
extern uint64_t _qelvar_clock_speed;
extern uint32_t _qelvar_clock_speed_khz;
extern int _qelvar_supported_timings;

/* Supported-timings bits. */
#define UT_TIMING_TICKS 1  /* the tick counter may be read directly */
#define UT_TIMING_CLOCKS 2 /* thread CPU time and elapsed time (always) */

/* Ticks per second (cached; the first call measures it). 64 bits: a TSC may run above 4.29 GHz. */
uint64_t UT_GetClockRate(void);
/* The processor's nominal rate in Hz as the system reports it, or 1 when unknown. */
uint64_t UT_cpunormspeed(void);
int UT_GetSupportedTimings(void);
/* 1 when every allowed processor reads the tick counter without a trap; prints its verdict. */
int checkCycleTimer(void);
void illegalInstHandler(int sig);

/* CPU time of the thread with that kernel thread id, in ticks; 0 with a message when the id
 * names no thread of this process. */
void UT_GetThreadTime(int64_t* out, UT_ThreadId thread);
void UT_GetElapsedTime(int64_t* out);
int64_t UT_GetTimeMillisec(void);
void UT_GetTime(int64_t* out);
void UT_sleep(int seconds);

/* The tick clock read inline: the TSC when it is usable, else elapsed time in ticks. */
static inline int64_t UT_GetTicks(void) {
#if defined(__x86_64__) || defined(__i386__)
  if (__atomic_load_n(&_qelvar_supported_timings, __ATOMIC_ACQUIRE) & UT_TIMING_TICKS)
    return (int64_t)__builtin_ia32_rdtsc();
#endif
  int64_t t;
  UT_GetElapsedTime(&t);
  return t;
}

#ifdef __cplusplus
}
#endif

#endif
