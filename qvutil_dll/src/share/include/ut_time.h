/* Timing: the clock rate, and clocks in processor ticks. */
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

uint32_t UT_GetClockRate(void);
uint32_t UT_cpunormspeed(void);
int UT_GetSupportedTimings(void);
/* 1 when every allowed processor reads the tick counter without a trap; prints its verdict. */
int checkCycleTimer(void);
void illegalInstHandler(int sig);

void UT_GetThreadTime(int64_t* out, UT_ThreadId thread);
void UT_GetElapsedTime(int64_t* out);
int64_t UT_GetTimeMillisec(void);
void UT_GetTime(int64_t* out);
void UT_sleep(int seconds);

#ifdef __cplusplus
}
#endif

#endif
