// Helpers of the frame's tests: a function run in a child process with its output captured.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "child_wait.h"

namespace frametest {

struct Child {
  int status = -1;  // exit status; -1 on a signal or a time-out
  std::string out, err;
};

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs fn in a forked child; a return from fn exits with 0 after flushing.
inline Child inChild(const std::function<void()>& fn, int timeoutSec = 60) {
  char outPath[] = "/tmp/qvframe-out-XXXXXX";
  char errPath[] = "/tmp/qvframe-err-XXXXXX";
  int o = mkstemp(outPath), e = mkstemp(errPath);
  Child c;
  if (o < 0 || e < 0) return c;
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(o, 1);
    dup2(e, 2);
    fn();
    fflush(nullptr);
    _exit(0);
  }
  bool timedOut = false;
  c.status = qvtest::waitChild(pid, timeoutSec, &timedOut);
  close(o);
  close(e);
  c.out = readFile(outPath);
  c.err = readFile(errPath);
  unlink(outPath);
  unlink(errPath);
  return c;
}

// A temporary file name, removed when the holder goes.
struct TempFile {
  TempFile() {
    char p[] = "/tmp/qvframe-file-XXXXXX";
    int fd = mkstemp(p);
    if (fd >= 0) close(fd);
    path = p;
    unlink(path.c_str());
  }
  ~TempFile() { unlink(path.c_str()); }
  std::string text() const { return readFile(path); }
  std::string path;
};

}  // namespace frametest
