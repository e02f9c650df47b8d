// qvlauncher: reads its options, identifies the VM, builds its command line and environment,
// runs it and waits.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "launcher.h"
#include "ut_options.h"
#include "ut_process.h"

namespace qvl {

int vm = VM_UNKNOWN;
int exit_prompt = 0;
int batch = 0;
int warn_level = 2;
int be_quiet = 0;
int check_vm = 1;
int append = 0;
int is_applet = 0;
bool has_user_class = false;
std::string user_class;
std::string java_exe;
std::string jdk11_home;
std::string jdk11 = "jdk118";
std::string prog_dir = ".";
std::string working_dir = ".";
std::string vmflavour;
int has_vmflavour = 0, has_threadtype = 0, hotspot_requested = 0, has_noclassgc = 0, has_classpath = 0;
int debug_launcher = 0;
int num_qelvar_args = 0;
std::string launch_dir;
int normal_ret = 0, proc_status = 0, ret_status = 0;
std::string program_path = "qvlauncher";
int function_code = 0;
bool deadlock_detection = false;

namespace {

[[noreturn]] void invalidValue(const char* option) {
  lineStop(program_path + ": invalid value for " + option + "\n");
}

bool isTrue(const std::string& v) { return UT_strcasecmp(v.c_str(), "true") == 0; }
bool isFalse(const std::string& v) { return UT_strcasecmp(v.c_str(), "false") == 0; }

// An option whose value may be left out: without one, or "true", it is on.
int flagOption(const Args& args, const char* name, const char* invalid, int absent) {
  std::string v;
  switch (optionalValue(args, name, v)) {
    case Opt::Absent: return absent;
    case Opt::NoValue: return 1;
    case Opt::Value:
      if (isTrue(v)) return 1;
      if (isFalse(v)) return 0;
      break;
    case Opt::Invalid: break;
  }
  invalidValue(invalid);
}

void readLauncherOptions(const Args& args) {
  std::string v;
  if (requiredValue(args, "-qv_programname", v) || requiredValue(args, "-qv_program_name", v)) {
    user_class = v;
    has_user_class = true;
  }
  if (requiredValue(args, "-qv_resize", v) && isTrue(v)) exit_prompt = 1;
  if (hasOption(args, "-qv_batch")) {
    batch = 1;
    exit_prompt = 0;
  }
  if (requiredValue(args, "-qv_exit_prompt", v)) {
    const char* p = v.c_str();
    if (!UT_strcasecmp(p, "never") || !UT_strcasecmp(p, "no")) {
      exit_prompt = 0;
      batch = 1;
    } else if (!UT_strcasecmp(p, "error")) {
      exit_prompt = 1;
    } else if (!UT_strcasecmp(p, "always") || !UT_strcasecmp(p, "yes")) {
      exit_prompt = 2;
    } else {
      invalidValue("-qv_exit_prompt");
    }
  }
  is_applet = flagOption(args, "-qv_applet", "-qv_applet", 0);
  be_quiet = flagOption(args, "-qv_quiet", "-qv_quiet", be_quiet);
  {
    long i = findOption(args, "-qv_warn");
    if (i >= 0) {
      size_t eq = args[i].find('=');
      if (eq != std::string::npos && eq + 1 < args[i].size()) warn_level = atoi(args[i].c_str() + eq + 1);
    }
  }
  if (requiredValue(args, "-qv_check_vm", v)) {
    if (isTrue(v)) check_vm = 1;
    else if (isFalse(v)) check_vm = 0;
    else {
      fprintf(stderr, "%s: invalid value for -qv_check_vm=[true|false]\n", program_path.c_str());
      fflush(stderr);
    }
  }

  // VM options are those before the program; the program's own arguments are not read.
  size_t prog = programIndex(args);
  has_threadtype = hasOption(args, "-native", prog) || hasOption(args, "-green", prog);
  hotspot_requested = hasOption(args, "-hotspot", prog);
  has_noclassgc = hasOption(args, "-noclassgc", prog);
  has_classpath = hasOption(args, "-cp", prog) || hasOption(args, "-classpath", prog) ||
                  hasOption(args, "--class-path", prog);

  append = flagOption(args, "-qv_append", "-qv_append", 0);
  std::string name;
  vm = requiredValue(args, "-qv_vm", name) ? getVM(name, VM_JAVA2) : VM_JAVA2;

  function_code = 0;
  for (size_t i = 1; i < args.size(); i++) {
    if (!UT_compareOption(args[i].c_str(), "-qv_function")) continue;
    int count = 0;
    char** values = UT_parseOption(args[i].c_str(), nullptr, &count);
    for (int k = 0; k < count; k++) {
      const char* f = values[k];
      if (!UT_strcasecmp(f, "profile") || !UT_strcasecmp(f, "performance") || !UT_strcasecmp(f, "heapdump"))
        function_code = 1;
      else if (!UT_strcasecmp(f, "coverage")) function_code = 2;
      else if (!UT_strcasecmp(f, "threads")) function_code = 4;
      else if (!UT_strcasecmp(f, "none")) function_code = 0;
      free(values[k]);
    }
    free(values);
  }
}

void findJavaExecutable(const Args& args) {
  std::string v;
  bool given = requiredValue(args, "-qv_javaexe", v) || requiredValue(args, "-qv_java_exe", v);
  if (given) {
    java_exe = absolutePath(v);
    if (!UT_IsExecutable(java_exe.c_str())) errorStop2("Java executable specified is not executable ", v);
    if (vm == VM_JAVA11)
      warning(1,
              "jdk11 explicitly set java_exe and this will be used\n\tIn general, this should not be done\n\t"
              "as it MUST point to a VM modified by Orvane group");
  }

  if (requiredValue(args, "-qv_working_dir", v)) {
    if (chdir(v.c_str()) != 0) {
      std::string reason = strerror(errno);
      errorStop("Could not change to working directory " + v + ": " + reason);
    }
    working_dir = v;
  }

  if (given) return;
  if (vm == VM_JAVA2) {
    if (requiredValue(args, "-qv_java_home", v)) {
      java_exe = absolutePath(v) + "/bin/java";
      if (!UT_IsExecutable(java_exe.c_str())) errorStop2("Could not find java in -qv_java_home specified ", v);
    } else if (char* found = UT_GetJava2Path()) {
      java_exe = found;
      UT_free(found);
    }
  } else {
    java_exe = jdk11_home + "/bin/java";
    if (!UT_IsExecutable(java_exe.c_str())) errorStop("Could not find java in jdk11 home");
  }
  if (java_exe.empty()) errorStop("Unable to locate Java executable\n");
}

void findAnalyzers(const Args& args) {
  for (size_t i = 1; i < args.size(); i++) {
    if (!UT_compareOption(args[i].c_str(), "-qv_analyzers")) continue;
    int count = 0;
    char** values = UT_parseOption(args[i].c_str(), nullptr, &count);
    for (int k = count; k-- > 0;) {
      if (!UT_strcasecmp(values[k], "DD") || !UT_strcasecmp(values[k], "all")) deadlock_detection = true;
      free(values[k]);
    }
    free(values);
  }
}

[[noreturn]] void versionCheck(int argc, char** argv) {
  std::string java = argv[1] + 18;
  if (java.size() > 1024) java.resize(1024);
  vm = VM_JAVA2;
  Args rest{argv[0]};
  for (int i = 2; i < argc; i++) rest.push_back(argv[i]);
  getJavaArgs(rest);
  unsigned info = getVMInfo(java, has_vmflavour ? vmflavour : std::string());
  int code = versionCode(info);
  exit(code >= 5 && code <= VERSION_CURRENT && vmTypeOf(info) != VMTYPE_PRODUCTION ? 0 : 1);
}

std::string currentDirectory() {
  char* cwd = getcwd(nullptr, 0);
  if (!cwd) return std::string();
  std::string s(cwd);
  free(cwd);
  return s;
}

}  // namespace

int launcherMain(int argc, char** argv) {
  if (argc > 0 && argv[0]) program_path = argv[0];
  if (argc <= 1) {
    usage();
    return 0;
  }
  if (strncmp(argv[1], "-qv_check_version=", 18) == 0) versionCheck(argc, argv);

  launch_dir = currentDirectory();
  if (launch_dir.empty()) lineStop(program_path + ": could not determine working directory\n");

  for (int i = argc; i-- > 1;) {
    if (UT_compareOption(argv[i], "-qv_debug")) {
      debug_launcher = strstr(argv[i], "launcher") != nullptr;
      break;
    }
  }
  setupEnv(argv[0]);
  Args args = expandParamFileArgs(argc, argv);

  readLauncherOptions(args);
  if (vm == VM_JAVA11) findJava11Home(args);
  findJavaExecutable(args);

  VmArgs v = getJavaArgs(args);
  if (function_code == 4) findAnalyzers(args);
  if (vm == VM_JAVA2) completeJava2(v);
  else completeJava11(v);

  v.a[0] = java_exe;
  if (debug_launcher) {
    for (size_t i = 0; i < v.a.size(); i++) printf("qvlauncher: arg %zu: %s\n", i, v.a[i].c_str());
    fflush(stdout);
  }

  removeStaleHandOver();
  atexit(shutdownHandler);
  std::string reason;
  proc_status = runVM(v.a, ret_status, reason) ? 1 : 0;
  normal_ret = 1;
  if (!proc_status) {
    fprintf(stderr, "qvlauncher: Could not start %s: %s\n\n", java_exe.c_str(), reason.c_str());
    fflush(stderr);
    exit(1);
  }
  exit(batch ? ret_status : 0);
}

}  // namespace qvl
