// The clock read on the method and line paths: the tick counter inline, every other clock (and a
// test's clock) through cct_read_clock.
#ifndef QV_CCT_CLOCK_H
#define QV_CCT_CLOCK_H

#include "cct.h"
#include "client.h"
#include "ut_time.h"

inline int64_t cct_clock(int flags, const thread_local_t* r) {
  if (__builtin_expect(cct_test_clock == nullptr && (flags & CLOCK_TICKS) != 0, 1)) return UT_GetTicks();
  return cct_read_clock(flags, r);
}

#endif
