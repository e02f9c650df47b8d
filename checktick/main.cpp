// qv_checktick: tells whether the processors' tick counters can be used for timing.
#include <cstdio>

#include "ut_ticktest.h"

int main() {
  int usable = ut_TickCounterTest(nullptr);
  fputs(usable ? "CPU tick counter available.\n" : "CPU tick counter unavailable.\n", stdout);
  return 0;
}
