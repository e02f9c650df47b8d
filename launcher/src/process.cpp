// Running the java executable: the version query and the VM itself, never through a shell.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "launcher.h"

namespace qvl {
namespace {

std::vector<char*> argVector(const std::vector<std::string>& argv) {
  std::vector<char*> v;
  for (const std::string& s : argv) v.push_back(const_cast<char*>(s.c_str()));
  v.push_back(nullptr);
  return v;
}

int waitFor(pid_t child) {
  int ws = 0;
  pid_t done;
  do {
    done = waitpid(child, &ws, 0);
  } while (done < 0 && errno == EINTR);
  if (done < 0) return -1;
  if (WIFEXITED(ws)) return WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) return 128 + WTERMSIG(ws);
  return -1;
}

// Reads the errno that a child whose exec failed wrote into its close-on-exec pipe; 0 when
// the exec succeeded (the pipe closed without data).
int execError(int fd) {
  int err = 0;
  ssize_t n;
  do {
    n = read(fd, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(fd);
  return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

// The VM while it runs, for the forwarding handler.
volatile sig_atomic_t vm_pid = 0;

void forwardToVm(int sig) {
  int saved = errno;
  pid_t pid = vm_pid;
  if (pid > 0) kill(pid, sig);
  errno = saved;
}

// Signals that would end the launcher and leave the VM behind: they go on to the VM, and the
// launcher waits for it. One that the launcher was started ignoring stays ignored for both.
const int kForwarded[] = {SIGTERM, SIGHUP};

[[noreturn]] void execOrReport(const std::vector<char*>& argv, int report_fd) {
  execv(argv[0], argv.data());
  int err = errno;
  ssize_t ignored = write(report_fd, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

}  // namespace

bool captureOutput(const std::vector<std::string>& argv, size_t limit, std::string& out) {
  out.clear();
  std::vector<char*> av = argVector(argv);
  int outp[2], errp[2];
  if (pipe2(outp, O_CLOEXEC) != 0) return false;
  if (pipe2(errp, O_CLOEXEC) != 0) {
    close(outp[0]);
    close(outp[1]);
    return false;
  }
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child < 0) {
    for (int fd : {outp[0], outp[1], errp[0], errp[1]}) close(fd);
    return false;
  }
  if (child == 0) {
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull >= 0) dup2(devnull, 0);
    dup2(outp[1], 1);
    dup2(outp[1], 2);
    execOrReport(av, errp[1]);
  }
  close(outp[1]);
  close(errp[1]);
  // Read to the end, so that a talkative child never blocks on a full pipe.
  char buf[4096];
  for (;;) {
    ssize_t n = read(outp[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t keep = out.size() < limit ? std::min(limit - out.size(), static_cast<size_t>(n)) : 0;
    out.append(buf, keep);
  }
  close(outp[0]);
  int err = execError(errp[0]);
  int status = waitFor(child);
  if (err != 0 || status < 0) {
    out.clear();
    return false;
  }
  return true;
}

bool runVM(const std::vector<std::string>& argv, int& status, std::string& reason) {
  std::vector<char*> av = argVector(argv);
  int errp[2];
  if (pipe2(errp, O_CLOEXEC) != 0) {
    reason = strerror(errno);
    return false;
  }
  // The terminal sends SIGINT and SIGQUIT to the VM as well; the launcher stays to report its
  // status. The VM gets the dispositions the launcher was started with.
  struct sigaction ignore {}, old_int {}, old_quit {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGINT, &ignore, &old_int);
  sigaction(SIGQUIT, &ignore, &old_quit);
  // The forwarded signals are held back until the VM's pid is known.
  struct sigaction forward {}, old_forwarded[2];
  forward.sa_handler = forwardToVm;
  sigemptyset(&forward.sa_mask);
  forward.sa_flags = SA_RESTART;
  sigset_t held, old_mask;
  sigemptyset(&held);
  for (int i = 0; i < 2; i++) {
    sigaction(kForwarded[i], nullptr, &old_forwarded[i]);
    if (old_forwarded[i].sa_handler == SIG_IGN) continue;
    sigaddset(&held, kForwarded[i]);
    sigaction(kForwarded[i], &forward, nullptr);
  }
  sigprocmask(SIG_BLOCK, &held, &old_mask);
  auto restore = [&] {
    vm_pid = 0;
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    for (int i = 0; i < 2; i++) sigaction(kForwarded[i], &old_forwarded[i], nullptr);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  };
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child < 0) {
    int err = errno;
    close(errp[0]);
    close(errp[1]);
    restore();
    reason = strerror(err);
    return false;
  }
  if (child == 0) {
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    for (int i = 0; i < 2; i++) sigaction(kForwarded[i], &old_forwarded[i], nullptr);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    execOrReport(av, errp[1]);
  }
  vm_pid = child;
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  close(errp[1]);
  int err = execError(errp[0]);
  // The VM ends: its pid stops being a target before it is reaped (and could be given again).
  siginfo_t ended;
  while (waitid(P_PID, child, &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  vm_pid = 0;
  status = waitFor(child);
  restore();
  if (err != 0) {
    reason = strerror(err);
    return false;
  }
  if (status < 0) {
    reason = "lost track of the VM process";
    return false;
  }
  return true;
}

}  // namespace qvl
