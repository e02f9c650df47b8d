// Runs qvlauncher (or a copy) as a child with a chosen environment, folder and standard input,
// and collects what it printed and how it ended.
#ifndef QV_TESTS_LAUNCHER_HARNESS_H
#define QV_TESTS_LAUNCHER_HARNESS_H

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace qvtest {

using Strings = std::vector<std::string>;

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& text, int mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  chmod(path.c_str(), mode);
}

inline bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

inline void makeDirs(const std::string& path) {
  std::string p;
  std::stringstream ss(path);
  std::string part;
  while (std::getline(ss, part, '/')) {
    p += part + "/";
    mkdir(p.c_str(), 0755);
  }
}

inline std::string tempDir(const char* tag) {
  const char* base = getenv("TMPDIR");
  std::string t = std::string(base && *base ? base : "/tmp") + "/qv-" + tag + "-XXXXXX";
  if (!mkdtemp(&t[0])) abort();
  return t;
}

inline void removeTree(const std::string& dir) {
  std::string cmd = "rm -rf '" + dir + "'";
  if (system(cmd.c_str()) != 0) {
  }
}

inline Strings splitNul(const std::string& s) {
  Strings out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\0', start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

inline std::map<std::string, std::string> envMap(const Strings& entries) {
  std::map<std::string, std::string> m;
  for (const std::string& e : entries) {
    size_t eq = e.find('=');
    if (eq != std::string::npos) m[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return m;
}

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

struct Child {
  pid_t pid = -1;
  std::string out_file, err_file;
};

// Starts `argv` in `dir` with exactly `env`; standard input reads `input`. SIGINT and SIGQUIT
// start at their defaults whatever the test runner has.
inline Child start(const Strings& argv, const Strings& env, const std::string& dir,
                   const std::string& input, const std::string& scratch) {
  Child c;
  c.out_file = scratch + "/.stdout";
  c.err_file = scratch + "/.stderr";
  std::string in_file = scratch + "/.stdin";
  writeFile(in_file, input);
  std::vector<char*> av, ev;
  for (const std::string& s : argv) av.push_back(const_cast<char*>(s.c_str()));
  av.push_back(nullptr);
  for (const std::string& s : env) ev.push_back(const_cast<char*>(s.c_str()));
  ev.push_back(nullptr);
  c.pid = fork();
  if (c.pid == 0) {
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    int in = open(in_file.c_str(), O_RDONLY);
    int out = open(c.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(c.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(99);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(av[0], av.data(), ev.data());
    _exit(98);
  }
  return c;
}

inline Result finish(const Child& c) {
  Result r;
  int ws = 0;
  while (waitpid(c.pid, &ws, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : WIFSIGNALED(ws) ? 128 + WTERMSIG(ws) : -1;
  r.out = readFile(c.out_file);
  r.err = readFile(c.err_file);
  return r;
}

inline Result run(const Strings& argv, const Strings& env, const std::string& dir,
                  const std::string& input, const std::string& scratch) {
  return finish(start(argv, env, dir, input, scratch));
}

inline std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

}  // namespace qvtest

#endif
