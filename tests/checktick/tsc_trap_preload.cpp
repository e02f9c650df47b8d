// Preloaded into a program to make every later TSC read of it and its children trap (SIGSEGV),
// as on a system that forbids the instruction. The loader has finished its own reads by now.
#include <sys/prctl.h>

__attribute__((constructor)) static void arm_tsc_trap() { prctl(PR_SET_TSC, PR_TSC_SIGSEGV); }
