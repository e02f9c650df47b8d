/* The tick-counter probe shared by checkCycleTimer and qv_checktick. */
#ifndef UT_TICKTEST_H
#define UT_TICKTEST_H

#ifdef __cplusplus
extern "C" {
#endif

/* Called in the probe's child after it is bound to the index-th allowed CPU, before the read. */
typedef void (*UT_TickProbeHook)(int index, int cpu);

/* 1 when the CPU reports an invariant tick counter and reading it traps on none of the CPUs
 * the calling thread may run on. Error messages go to standard error; no verdict is printed.
 * hook is for tests; pass NULL. */
int ut_TickCounterTest(UT_TickProbeHook hook) __attribute__((visibility("hidden")));

#ifdef __cplusplus
}
#endif

#endif
