// Provisional clocks until the timing unit lands: enough for the other units to link.
#include <time.h>
#include <unistd.h>
#include <sys/time.h>

#include "qvutil.h"

uint64_t _qelvar_clock_speed = 0;
uint32_t _qelvar_clock_speed_khz = 0;
int _qelvar_supported_timings = 0;

extern "C" {
uint32_t UT_cpunormspeed(void) { return 1; }
uint32_t UT_GetClockRate(void) {
  _qelvar_clock_speed = 1000000000u;
  _qelvar_clock_speed_khz = 1000000u;
  return 1000000000u;
}
int UT_GetSupportedTimings(void) { return _qelvar_supported_timings = UT_TIMING_CLOCKS; }
int checkCycleTimer(void) { return 0; }
void illegalInstHandler(int) {}
void UT_GetThreadTime(int64_t* out, UT_ThreadId) {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  *out = ts.tv_sec * 1000000000LL + ts.tv_nsec;
}
void UT_GetElapsedTime(int64_t* out) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  *out = ts.tv_sec * 1000000000LL + ts.tv_nsec;
}
int64_t UT_GetTimeMillisec(void) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec * 1000LL + tv.tv_usec / 1000;
}
void UT_GetTime(int64_t* out) { *out = time(nullptr); }
void UT_sleep(int seconds) { sleep(seconds); }
}
