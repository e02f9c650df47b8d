// Messages, option lookup, the hand-over of -qv_ options to the agent and the search paths.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "launcher.h"
#include "ut_options.h"
#include "ut_process.h"

extern char** environ;

namespace qvl {

void prompt() {
  fputs("\nPress ENTER to close this window...", stderr);
  fflush(stderr);
  getchar();
}

void promptRule() {
  if (exit_prompt != 0) prompt();
}

void errorStop(const std::string& message) {
  fflush(stdout);
  usage();
  fprintf(stderr, "qvlauncher: %s\n\n", message.c_str());
  fflush(stderr);
  promptRule();
  exit(1);
}

void errorStop2(const std::string& message, const std::string& text) {
  fflush(stdout);
  usage();
  fprintf(stderr, "qvlauncher: %s %s\n\n", message.c_str(), text.c_str());
  fflush(stderr);
  promptRule();
  exit(1);
}

void lineStop(const std::string& line) {
  fflush(stdout);
  fputs(line.c_str(), stderr);
  fflush(stderr);
  promptRule();
  exit(1);
}

void warning(int level, const std::string& text) {
  if (be_quiet == 0 && warn_level > 0 && warn_level >= level) {
    fprintf(stderr, "qvlauncher Warning: %s\n", text.c_str());
    fflush(stderr);
  }
}

void trace(const std::string& text) {
  if (debug_launcher) {
    printf("qvlauncher: %s\n", text.c_str());
    fflush(stdout);
  }
}

bool startsWithQv(const std::string& s) { return UT_strncasecmp(s.c_str(), "-qv_", 4) == 0; }

long findOption(const Args& args, const char* name, size_t to) {
  size_t end = to < args.size() ? to : args.size();
  for (size_t i = end; i-- > 1;)
    if (UT_compareOption(args[i].c_str(), name)) return static_cast<long>(i);
  return -1;
}

bool hasOption(const Args& args, const char* name, size_t to) { return findOption(args, name, to) >= 0; }

bool requiredValue(const Args& args, const char* name, std::string& value) {
  long i = findOption(args, name);
  if (i < 0) return false;
  char* v = UT_getOptionValue(args[i].c_str());
  if (!v) errorStop2("Missing value for ", name);
  value = v;
  free(v);
  return true;
}

Opt optionalValue(const Args& args, const char* name, std::string& value) {
  long i = findOption(args, name);
  if (i < 0) return Opt::Absent;
  int count = 0;
  char** values = UT_parseOption(args[i].c_str(), nullptr, &count);
  Opt result = count == 0 ? Opt::NoValue : count == 1 ? Opt::Value : Opt::Invalid;
  if (count == 1) value = values[0];
  for (int k = 0; k < count; k++) free(values[k]);
  free(values);
  return result;
}

std::string absolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  std::string base = launch_dir;
  if (base.empty() || base.back() != '/') base += '/';
  return base + path;
}

void handOver(const std::string& option) {
  std::string name = "QELVAR_ARGS_" + std::to_string(num_qelvar_args++);
  if (setenv(name.c_str(), option.c_str(), 1) != 0) throw std::bad_alloc();
  trace(name + "=" + option);
}

// Hand-over variables that the caller's environment brought and that this run did not set
// would be read by the agent as options of this run.
void removeStaleHandOver() {
  std::vector<std::string> stale;
  for (char** e = environ; e && *e; e++) {
    const char* s = *e;
    if (strncmp(s, "QELVAR_ARGS_", 12) != 0) continue;
    const char* eq = strchr(s, '=');
    if (!eq) continue;
    std::string name(s, eq);
    std::string digits = name.substr(12);
    bool ours = !digits.empty() && digits.size() < 10 &&
                digits.find_first_not_of("0123456789") == std::string::npos &&
                (digits == "0" || digits[0] != '0') && std::stol(digits) < num_qelvar_args;
    if (!ours) stale.push_back(name);
  }
  for (const std::string& name : stale) unsetenv(name.c_str());
}

namespace {

// Paths in these options are handed to the agent, which reads them inside the VM after the
// working directory has changed; relative ones are made absolute against the launch folder.
std::string withAbsolutePath(const std::string& arg) {
  if (!UT_compareOption(arg.c_str(), "-qv_working_dir") && !UT_compareOption(arg.c_str(), "-qv_input"))
    return arg;
  size_t eq = arg.find('=');
  if (eq == std::string::npos || eq + 1 == arg.size() || arg[eq + 1] == '/') return arg;
  if (UT_compareOption(arg.c_str(), "-qv_working_dir") && arg.find(',', eq) != std::string::npos)
    return arg;  // not a single value; refused later
  return arg.substr(0, eq + 1) + absolutePath(arg.substr(eq + 1));
}

std::string trim(const char* line) {
  const char* ws = " \t\r\n\f\v";
  std::string s(line);
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// "-classpath   x" in an option file: the option and its value as two arguments.
bool splitOptionLine(const std::string& line, const char* option, Args& out) {
  size_t n = strlen(option);
  if (line.compare(0, n, option) != 0 || line.size() <= n || line[n] != ' ') return false;
  size_t v = line.find_first_not_of(' ', n);
  out.push_back(option);
  out.push_back(v == std::string::npos ? std::string() : line.substr(v));
  return true;
}

}  // namespace

Args expandParamFileArgs(int argc, char** argv) {
  Args out;
  bool have_input = false;
  for (int i = 0; i < argc; i++) {
    std::string arg = argv[i];
    if (i > 0 && startsWithQv(arg)) {
      arg = withAbsolutePath(arg);
      handOver(arg);
    }
    out.push_back(arg);
    if (i == 0 || !UT_compareOption(arg.c_str(), "-qv_input")) continue;
    if (have_input) lineStop("qvlauncher: only one -qv_input allowed\n");
    have_input = true;
    size_t eq = arg.find('=');
    std::string file = eq == std::string::npos ? std::string() : arg.substr(eq + 1);
    FILE* f = nullptr;
    if (eq == std::string::npos) errno = ENOENT;
    else f = fopen(file.c_str(), "r");
    // A folder opens for reading but holds no lines: it is no option file.
    struct stat st;
    if (f && fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
      fclose(f);
      f = nullptr;
      errno = EISDIR;
    }
    if (!f) {
      perror("Error opening input file");
      errorStop2("Error opening -qv_input: ", file);
    }
    const char* raw;
    while ((raw = UT_ReadFileLine(f)) != nullptr) {
      std::string line = trim(raw);
      if (splitOptionLine(line, "-classpath", out) || splitOptionLine(line, "-cp", out)) continue;
      if (UT_compareOption(line.c_str(), "-qv_input")) {
        fclose(f);
        lineStop("qvlauncher: -qv_input not allowed in input file\n");
      }
      out.push_back(line);
    }
    int err = errno;
    bool failed = ferror(f) != 0;
    fclose(f);
    if (err == EFBIG)
      lineStop("qvlauncher: -qv_input file " + file + " has a line longer than 1 MB\n");
    if (failed) lineStop("qvlauncher: Error reading -qv_input file " + file + ": " + strerror(err) + "\n");
  }
  return out;
}

namespace {

void prependDir(const char* variable, const std::string& dir) {
  const char* old = getenv(variable);
  std::string value = old && *old ? dir + ":" + old : dir;
  if (setenv(variable, value.c_str(), 1) == 0) trace(std::string(variable) + "=" + value);
}

}  // namespace

namespace {

// The folder of the running executable itself, links resolved: a qvlauncher reached through a
// link in a bin folder belongs to the installation the link points into.
bool ownFolder(std::string& dir) {
  char* exe = realpath("/proc/self/exe", nullptr);
  if (!exe) return false;
  std::string path = exe;
  free(exe);
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  dir = slash == 0 ? "/" : path.substr(0, slash);
  return true;
}

}  // namespace

void setupEnv(const char* launcher_path) {
  std::string dir;
  if (!ownFolder(dir)) {
    char* home = UT_FindExeHome(launcher_path, launch_dir.c_str());
    if (!home) return;
    dir = home;
    UT_free(home);
  }
  prog_dir = dir;
  prependDir("PATH", prog_dir);
  prependDir("LD_LIBRARY_PATH", prog_dir);
}

void shutdownHandler() {
  if (exit_prompt == 0) return;
  if (exit_prompt == 2 || proc_status == 0 || (ret_status != 0 && ret_status != 255)) prompt();
}

}  // namespace qvl
