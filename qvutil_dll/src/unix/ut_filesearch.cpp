// Finding files along search-path variables, and the kinds of files.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "qvutil.h"

namespace {

// The answer of UT_FindFile and UT_FindExePath; each thread has its own.
thread_local std::string found_path;

bool is_regular(const std::string& path) { return UT_IsFile(path.c_str()) != 0; }

bool is_program(const std::string& path) {
  return UT_IsFile(path.c_str()) && UT_IsExecutable(path.c_str());
}

std::string join(const std::string& dir, const char* name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string working_directory() {
  char* cwd = getcwd(nullptr, 0);
  if (!cwd) return std::string();
  std::string result(cwd);
  free(cwd);
  return result;
}

// Calls fn for each non-empty entry of a ':'-separated list until it answers true. Empty entries
// are skipped rather than read as the working directory.
template <typename Fn>
bool each_entry(const char* list, Fn fn) {
  const char* p = list;
  while (*p) {
    const char* end = strchr(p, ':');
    size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
    if (len > 0 && fn(std::string(p, len))) return true;
    if (!end) break;
    p = end + 1;
  }
  return false;
}

char* answer(std::string path) {
  found_path = std::move(path);
  return &found_path[0];
}

char* new_copy(const std::string& text) {
  char* copy = strdup(text.c_str());
  if (!copy) MallocFailed(__FILE__, __LINE__);
  return copy;
}

}  // namespace

extern "C" {

int UT_IsFile(const char* path) {
  struct stat st;
  if (!path || !*path || stat(path, &st) != 0) return 0;
  return S_ISREG(st.st_mode) ? S_IFREG : 0;
}

int UT_IsDirectory(const char* path) {
  struct stat st;
  if (!path || !*path || stat(path, &st) != 0) return 0;
  return S_ISDIR(st.st_mode) ? S_IFDIR : 0;
}

int UT_IsExecutable(const char* path) {
  struct stat st;
  if (!path || !*path || stat(path, &st) != 0) return 0;
  return st.st_mode & S_IXUSR;
}

char* UT_FindFile(const char* variable, const char* name) {
  if (!variable || !name || !*name) return nullptr;
  const char* dirs = getenv(variable);
  if (!dirs) return nullptr;
  std::string hit;
  if (each_entry(dirs, [&](const std::string& dir) {
        hit = join(dir, name);
        return is_regular(hit);
      }))
    return answer(std::move(hit));
  if (is_regular(name)) return answer(name);
  return nullptr;
}

char* UT_FindExePath(const char* variable, const char* name) {
  if (!UT_FindFile(variable, name)) return nullptr;
  std::string path = found_path;
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string(".")
                    : slash == 0              ? std::string("/")
                                              : path.substr(0, slash);
  if (dir == ".") {
    dir = working_directory();
    if (dir.empty()) return nullptr;
  }
  return answer(std::move(dir));
}

char* UT_FindExeHome(const char* program, const char* directory) {
  if (!program || !*program) return nullptr;
  std::string base;
  if (directory && *directory == '/') {
    base = directory;
  } else {
    base = working_directory();
    if (base.empty()) return nullptr;
    if (directory && *directory) base = join(base, directory);
  }

  std::string path;
  if (program[0] == '/') {
    path = program;
  } else if (strchr(program, '/')) {
    path = join(base, program);
  } else {
    const char* dirs = getenv("PATH");
    bool found = dirs && each_entry(dirs, [&](const std::string& dir) {
                   path = join(dir[0] == '/' ? dir : join(base, dir.c_str()), program);
                   return is_program(path);
                 });
    if (!found) path = join(base, program);
  }
  if (!is_program(path)) return nullptr;
  size_t slash = path.rfind('/');
  return new_copy(slash == 0 ? std::string("/") : path.substr(0, slash));
}

char* UT_GetJava2Path(void) {
  // Each home holds bin/java; PATH holds java itself. The working directory is never tried.
  std::string hit;
  for (const char* homes : {"QELVAR_USER_JAVA_HOME", "JAVA_HOME"}) {
    const char* list = getenv(homes);
    if (list && each_entry(list, [&](const std::string& home) {
          hit = join(join(home, "bin"), "java");
          return is_program(hit);
        }))
      return new_copy(hit);
  }
  const char* dirs = getenv("PATH");
  if (dirs && each_entry(dirs, [&](const std::string& dir) {
        hit = join(dir, "java");
        return is_program(hit);
      }))
    return new_copy(hit);
  return nullptr;
}

}  // extern "C"
