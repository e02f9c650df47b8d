// Clocks in processor ticks.
//
// A usable TSC is the tick clock and also the elapsed clock: one reading serves timers of both
// kinds (a program stop hands one time to all of them), and it is the cheapest clock there is.
// Its rate is measured against CLOCK_MONOTONIC. Without a usable TSC a tick is a nanosecond.
#include <pthread.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "qvutil.h"
#include "ut_ticktest.h"

uint64_t _qelvar_clock_speed = 0;
uint32_t _qelvar_clock_speed_khz = 0;
int _qelvar_supported_timings = 0;

namespace {

constexpr uint64_t kNanosPerSecond = 1000000000u;
constexpr uint64_t kMinimumRate = 1000000u;
// Keeps a nanosecond count below one second times the rate within 64 bits.
constexpr uint64_t kMaximumRate = UINT64_MAX / kNanosPerSecond;
// Long enough that the uncertainty of the bracketing reads is about a millionth.
constexpr int64_t kCalibrationNanos = 20 * 1000 * 1000;

pthread_once_t verdict_once = PTHREAD_ONCE_INIT;
int tick_verdict = -1;
pthread_once_t rate_once = PTHREAD_ONCE_INIT;
pthread_once_t thread_clock_once = PTHREAD_ONCE_INIT;
int thread_clock_usable = 1;

inline uint64_t read_tsc() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_ia32_rdtsc();
#else
  return 0;
#endif
}

inline int64_t nanos_of(const timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * static_cast<int64_t>(kNanosPerSecond) + ts.tv_nsec;
}

inline uint64_t current_rate() {
  uint64_t rate = __atomic_load_n(&_qelvar_clock_speed, __ATOMIC_ACQUIRE);
  return rate ? rate : UT_GetClockRate();
}

// Seconds and nanoseconds to ticks through a 128-bit product; saturates instead of wrapping.
inline int64_t to_ticks(const timespec& ts, uint64_t rate) {
  if (ts.tv_sec < 0) return 0;
  unsigned __int128 ticks = static_cast<unsigned __int128>(ts.tv_sec) * rate +
                            static_cast<uint64_t>(ts.tv_nsec) * rate / kNanosPerSecond;
  return ticks > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(ticks);
}

struct Sample {
  uint64_t tsc;
  int64_t nanos;
};

// A CLOCK_MONOTONIC reading with the TSC at its middle: the tightest bracket of a few tries, so
// that a preemption between the reads does not count.
Sample sample_clocks() {
  Sample best = {0, 0};
  uint64_t best_gap = UINT64_MAX;
  for (int i = 0; i < 7; ++i) {
    timespec ts;
    uint64_t before = read_tsc();
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t after = read_tsc();
    if (after - before < best_gap) {
      best_gap = after - before;
      best.tsc = before + (after - before) / 2;
      best.nanos = nanos_of(ts);
    }
  }
  return best;
}

uint64_t measure_tsc_rate() {
  Sample start = sample_clocks();
  // Sleep in steps: a signal may end a sleep early.
  for (;;) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t left = start.nanos + kCalibrationNanos - nanos_of(now);
    if (left <= 0) break;
    timespec step = {0, static_cast<long>(left)};
    nanosleep(&step, nullptr);
  }
  Sample end = sample_clocks();
  int64_t nanos = end.nanos - start.nanos;
  if (nanos <= 0 || end.tsc <= start.tsc) return 0;
  unsigned __int128 rate =
      static_cast<unsigned __int128>(end.tsc - start.tsc) * kNanosPerSecond / static_cast<uint64_t>(nanos);
  return rate > kMaximumRate ? kMaximumRate : static_cast<uint64_t>(rate);
}

void compute_rate() {
  uint64_t rate = kNanosPerSecond;
  if (UT_GetSupportedTimings() & UT_TIMING_TICKS) {
    uint64_t measured = measure_tsc_rate();
    if (measured) rate = measured;
  }
  if (rate < kMinimumRate) rate = kMinimumRate;
  if (rate > kMaximumRate) rate = kMaximumRate;
  __atomic_store_n(&_qelvar_clock_speed_khz, static_cast<uint32_t>(rate / 1000), __ATOMIC_RELEASE);
  __atomic_store_n(&_qelvar_clock_speed, rate, __ATOMIC_RELEASE);
}

void compute_verdict() { tick_verdict = checkCycleTimer(); }

void check_thread_clock() {
  timespec ts;
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) {
    thread_clock_usable = 0;
    fputs("CPU usage timing unavailable, using elapsed time.\n", stderr);
  }
}

// The kernel's CPU clock of one thread, encoded as pthread_getcpuclockid encodes it; the kernel
// accepts it only for threads of the calling process.
inline clockid_t thread_cpu_clock(pid_t tid) {
  return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
}

}  // namespace

extern "C" {

uint64_t UT_GetClockRate(void) {
  uint64_t rate = __atomic_load_n(&_qelvar_clock_speed, __ATOMIC_ACQUIRE);
  if (rate) return rate;
  pthread_once(&rate_once, compute_rate);
  return __atomic_load_n(&_qelvar_clock_speed, __ATOMIC_ACQUIRE);
}

uint64_t UT_cpunormspeed(void) {
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online <= 0) return 1;
  long configured = sysconf(_SC_NPROCESSORS_CONF);
  if (configured < online) configured = online;
  static const char* const kFiles[] = {"base_frequency", "cpuinfo_max_freq"};
  for (long cpu = 0; cpu < configured; ++cpu) {
    for (const char* file : kFiles) {
      char path[128];
      snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%ld/cpufreq/%s", cpu, file);
      FILE* f = fopen(path, "re");
      if (!f) {
        if (errno == ENOENT || errno == ENODEV) continue;
        fprintf(stderr, "Error reading information for processor %ld, %s\n", cpu, strerror(errno));
        return 1;
      }
      unsigned long long khz = 0;
      bool read = fscanf(f, "%llu", &khz) == 1;
      fclose(f);
      if (!read) continue;
      return khz && khz < UINT64_MAX / 1000 ? khz * 1000 : 1;
    }
  }
  return 1;
}

int UT_GetSupportedTimings(void) {
  int timings = __atomic_load_n(&_qelvar_supported_timings, __ATOMIC_ACQUIRE);
  if (timings) return timings;
  pthread_once(&verdict_once, compute_verdict);
  timings = UT_TIMING_CLOCKS | (tick_verdict == 1 ? UT_TIMING_TICKS : 0);
  __atomic_store_n(&_qelvar_supported_timings, timings, __ATOMIC_RELEASE);
  return timings;
}

int checkCycleTimer(void) {
  int usable = ut_TickCounterTest(nullptr);
  fputs(usable ? "CPU tick counter available.\n"
               : "CPU tick counter unavailable, using high-resolution time API.\n",
        stdout);
  fflush(stdout);
  return usable;
}

void UT_GetThreadTime(int64_t* out, UT_ThreadId thread) {
  if (!out) return;
  pthread_once(&thread_clock_once, check_thread_clock);
  if (!thread_clock_usable) {
    UT_GetElapsedTime(out);
    return;
  }
  timespec ts;
  if (thread <= 0 || clock_gettime(thread_cpu_clock(thread), &ts) != 0) {
    fprintf(stderr, "Error, no usage entry for thread %d\n", static_cast<int>(thread));
    *out = 0;
    return;
  }
  *out = to_ticks(ts, current_rate());
}

void UT_GetElapsedTime(int64_t* out) {
  if (!out) return;
  int timings = __atomic_load_n(&_qelvar_supported_timings, __ATOMIC_ACQUIRE);
  if (!timings) timings = UT_GetSupportedTimings();
  if (timings & UT_TIMING_TICKS) {
    *out = static_cast<int64_t>(read_tsc());
    return;
  }
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  *out = to_ticks(ts, current_rate());
}

int64_t UT_GetTimeMillisec(void) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

void UT_GetTime(int64_t* out) {
  if (out) *out = static_cast<int64_t>(time(nullptr));
}

void UT_sleep(int seconds) {
  if (seconds <= 0) return;
  timespec left = {seconds, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // extern "C"
