// The tick-counter probe: may the TSC be read for timing on every CPU this thread may run on?
//
// The probe binds to each CPU of the caller's affinity mask in turn, checks that the CPU reports
// an invariant TSC and reads it; a read that traps (SIGSEGV under PR_SET_TSC, SIGILL) returns to
// a sigsetjmp point. All of that happens in a forked child: its signal actions and CPU bindings
// are its own, so a caller inside the Java VM keeps the VM's SIGSEGV handler for all its threads
// and its own affinity mask, whatever happens in the probe. The child reports through a pipe and
// the parent prints the messages, since a child of a threaded process must not touch stdio.
//
// This file is compiled into libqvutil (checkCycleTimer) and into qv_checktick, which links no
// library of the system.
#include "ut_ticktest.h"

#include <fcntl.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

#if defined(__x86_64__) || defined(__i386__)
inline unsigned long long read_tsc() { return __builtin_ia32_rdtsc(); }

// CPUID 0x80000007 EDX bit 8: the TSC runs at a constant rate in every power state.
bool reports_invariant_tsc() {
  unsigned a, b, c, d;
  if (!__get_cpuid(0x80000000u, &a, &b, &c, &d) || a < 0x80000007u) return false;
  if (!__get_cpuid(0x80000007u, &a, &b, &c, &d)) return false;
  return (d >> 8) & 1u;
}
#else
inline unsigned long long read_tsc() { return 0; }
bool reports_invariant_tsc() { return false; }
#endif

sigjmp_buf beforeGetTicks;
volatile sig_atomic_t probe_armed = 0;

void tick_trap(int sig) {
  if (probe_armed) siglongjmp(beforeGetTicks, 1);
  // Not ours: take the default action.
  signal(sig, SIG_DFL);
  raise(sig);
}

enum ReportKind {
  kInstallFailed = 1,
  kInfoFailed,
  kBindFailed,
  kTrapped,
  kNotInvariant,
  kUnbindFailed,
  kRestoreFailed,
  kDone
};

struct Report {
  int kind;
  int cpu;
  int err;
  int good;
  int tried;
};

void send(int fd, int kind, int cpu = 0, int err = 0, int good = 0, int tried = 0) {
  Report r = {kind, cpu, err, good, tried};
  const char* p = reinterpret_cast<const char*>(&r);
  size_t left = sizeof r;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= n;
  }
}

// The child's side. Only async-signal-safe calls from here on.
[[noreturn]] void probe(int fd, const cpu_set_t* allowed, cpu_set_t* one, size_t size,
                        UT_TickProbeHook hook) {
  sigset_t traps;
  sigemptyset(&traps);
  sigaddset(&traps, SIGSEGV);
  sigaddset(&traps, SIGILL);
  sigprocmask(SIG_UNBLOCK, &traps, nullptr);

  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = tick_trap;
  sigemptyset(&action.sa_mask);
  struct sigaction old_ill, old_segv;
  bool have_ill = sigaction(SIGILL, &action, &old_ill) == 0;
  int err = errno;
  bool have_segv = sigaction(SIGSEGV, &action, &old_segv) == 0;
  if (!have_segv) err = errno;
  if (!have_ill || !have_segv) send(fd, kInstallFailed, 0, err);

  volatile int good = 0;
  volatile int tried = 0;
  volatile int index = 0;
  int cpus = static_cast<int>(size * 8);
  for (int cpu = 0; cpu < cpus; ++cpu) {
    if (!CPU_ISSET_S(cpu, size, allowed)) continue;
    CPU_ZERO_S(size, one);
    CPU_SET_S(cpu, size, one);
    tried = tried + 1;
    if (sched_setaffinity(0, size, one) != 0) {
      send(fd, kBindFailed, cpu, errno);
      continue;
    }
    if (hook) hook(index, cpu);
    index = index + 1;
    if (sigsetjmp(beforeGetTicks, 1) == 0) {
      probe_armed = 1;
      bool invariant = reports_invariant_tsc();
      volatile unsigned long long ticks = read_tsc();
      (void)ticks;
      probe_armed = 0;
      if (!invariant) {
        send(fd, kNotInvariant, cpu);
        break;
      }
      good = good + 1;
    } else {
      probe_armed = 0;
      if (good != 0) send(fd, kTrapped, cpu);
      break;
    }
  }

  if (sched_setaffinity(0, size, allowed) != 0) send(fd, kUnbindFailed, 0, errno);
  bool restored = (!have_ill || sigaction(SIGILL, &old_ill, nullptr) == 0) &&
                  (!have_segv || sigaction(SIGSEGV, &old_segv, nullptr) == 0);
  if (!restored) send(fd, kRestoreFailed, 0, errno);
  send(fd, kDone, 0, 0, good, tried);
  _exit(0);
}

bool read_report(int fd, Report* r) {
  char* p = reinterpret_cast<char*>(r);
  size_t got = 0;
  while (got < sizeof *r) {
    ssize_t n = read(fd, p + got, sizeof *r - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += n;
  }
  return true;
}

// The calling thread's affinity mask, in a set as large as the kernel wants.
cpu_set_t* caller_mask(size_t* size_out, int* err) {
  long configured = sysconf(_SC_NPROCESSORS_CONF);
  size_t cpus = configured > 1024 ? static_cast<size_t>(configured) : 1024;
  for (;;) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) {
      *err = ENOMEM;
      return nullptr;
    }
    size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      *size_out = size;
      return set;
    }
    *err = errno;
    CPU_FREE(set);
    if (*err != EINVAL || cpus >= (1u << 22)) return nullptr;
    cpus *= 2;
  }
}

}  // namespace

extern "C" {

// The handler the probe installs for SIGILL and SIGSEGV; outside the probe it takes the
// default action. The probe installs its own static copy so that no other definition of this
// name can stand in for it.
void illegalInstHandler(int sig) { tick_trap(sig); }

int ut_TickCounterTest(UT_TickProbeHook hook) {
  size_t size = 0;
  int err = 0;
  cpu_set_t* allowed = caller_mask(&size, &err);
  if (!allowed) {
    fprintf(stderr, "Error accessing processor information: %s\n", strerror(err));
    return 0;
  }
  cpu_set_t* one = CPU_ALLOC(size * 8);
  int fds[2];
  if (!one || pipe2(fds, O_CLOEXEC) != 0) {
    err = one ? errno : ENOMEM;
    fprintf(stderr, "Error accessing processor information: %s\n", strerror(err));
    if (one) CPU_FREE(one);
    CPU_FREE(allowed);
    return 0;
  }
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    probe(fds[1], allowed, one, size, hook);
  }
  err = errno;
  close(fds[1]);
  bool done = false;
  int good = 0, tried = 0;
  if (child < 0) {
    fprintf(stderr, "Error accessing processor information: %s\n", strerror(err));
  } else {
    Report r;
    while (!done && read_report(fds[0], &r)) {
      switch (r.kind) {
        case kInstallFailed:
          fputs("Error installing illegal instruction signal handler\n", stderr);
          break;
        case kBindFailed:
          fprintf(stderr, "Could not bind LWP: %s\n", strerror(r.err));
          break;
        case kTrapped:
          fprintf(stderr, "Error, processor %d TICK register access is out of sync.\n", r.cpu);
          break;
        case kNotInvariant:
          fprintf(stderr, "Processor %d does not report an invariant tick counter.\n", r.cpu);
          break;
        case kUnbindFailed:
          fprintf(stderr, "Could not unbind LWP: %s\n", strerror(r.err));
          break;
        case kRestoreFailed:
          fputs("Error restoring previous illegal instruction signal handler\n", stderr);
          break;
        case kDone:
          done = true;
          good = r.good;
          tried = r.tried;
          break;
        default:
          break;
      }
    }
    // A child that died before its verdict (an uncaught trap) has said no.
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  close(fds[0]);
  CPU_FREE(one);
  CPU_FREE(allowed);
  return done && tried > 0 && good == tried;
}

}  // extern "C"
