// Running a program in a child process and waiting for it.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "qvutil.h"
#include "ut_internal.h"

namespace {

int fail(const char* what, const char* program, int err) {
  char message[256];
  snprintf(message, sizeof message, "%s %s", what, program);
  ut_set_error_errno(message, err);
  return 0;
}

}  // namespace

extern "C" {

int UT_Spawn(char* const argv[], int* status) {
  if (status) *status = 255;
  if (!argv || !argv[0]) {
    ut_set_error("No program to start");
    return 0;
  }
  // Output written so far comes before the child's, and no buffered text is written twice.
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child < 0) return fail("Could not start", argv[0], errno);
  if (child == 0) {
    execvp(argv[0], argv);
    // Never run the parent's exit handlers or flush its buffers in the child.
    _exit(255);
  }
  int wstatus = 0;
  pid_t done;
  do {
    done = waitpid(child, &wstatus, 0);
  } while (done < 0 && errno == EINTR);
  if (done < 0) return fail("Could not wait for", argv[0], errno);
  if (status) {
    if (WIFEXITED(wstatus))
      *status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
      *status = 128 + WTERMSIG(wstatus);
  }
  return 1;
}

}  // extern "C"
