// Running commands from the tests through the shell, with every argument quoted, and reading
// what they wrote.
#ifndef QV_TEST_SHELL_RUN_H
#define QV_TEST_SHELL_RUN_H

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qvtest {

inline std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Runs a command (arguments quoted), its output and errors to files; returns the exit status.
inline int run(const std::vector<std::string>& args, const std::string& out, const std::string& err,
               const std::string& cwd = "") {
  std::string cmd = cwd.empty() ? "" : "cd " + quote(cwd) + " && ";
  for (const std::string& a : args) cmd += quote(a) + " ";
  cmd += ">" + quote(out) + " 2>" + quote(err) + " </dev/null";
  int st = system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace qvtest

#endif
