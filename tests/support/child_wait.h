// Waiting for a child process of a test, with a time-out after which the child is killed.
#pragma once

#include <errno.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace qvtest {

// The child's exit status; -1 when it ended on a signal or was killed at the time-out.
inline int waitChild(pid_t pid, int timeoutSec, bool* timedOut) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
  int status = 0;
  *timedOut = false;
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      *timedOut = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qvtest
