// Helpers shared by the tests of the tick-counter probe and of the clocks.
#ifndef TICK_TEST_SUPPORT_H
#define TICK_TEST_SUPPORT_H

#include <cpuid.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>

// What the tick counter's verdict must be here, found independently of the probe: an invariant
// TSC that this process may read.
inline bool tsc_expected_usable() {
  unsigned a, b, c, d;
  if (!__get_cpuid(0x80000000u, &a, &b, &c, &d) || a < 0x80000007u) return false;
  __get_cpuid(0x80000007u, &a, &b, &c, &d);
  int mode = 0;
  return ((d >> 8) & 1u) && prctl(PR_GET_TSC, &mode) == 0 && mode == PR_TSC_ENABLE;
}

inline std::string read_all(int fd) {
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
  return out;
}

#endif
