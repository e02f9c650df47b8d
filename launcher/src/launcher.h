// qvlauncher: state shared by the launcher's units and the functions they offer each other.
#ifndef QV_LAUNCHER_H
#define QV_LAUNCHER_H

#include <cstddef>
#include <string>
#include <vector>

namespace qvl {

// VM kinds.
enum { VM_UNKNOWN = 1, VM_JAVA11 = 2, VM_JAVA2 = 3 };

// Version codes of the VM information word. 1, 3, 4: Java 1.1; 5 to 10: Java 2 of 1.2 and 1.3;
// VERSION_CURRENT: a Java 2 VM whose version number is 9 or more.
enum { VERSION_CURRENT = 11 };
enum { VENDOR_OTHER = 0x01, VENDOR_IBM = 0x02 };
enum { VMTYPE_CLASSIC = 1, VMTYPE_HOTSPOT = 2, VMTYPE_PRODUCTION = 3 };

inline int versionCode(unsigned word) { return word & 0xff; }
inline int vendorOf(unsigned word) { return (word >> 8) & 0xff; }
inline int vmTypeOf(unsigned word) { return (word >> 16) & 0xff; }

// Launcher state (process-wide, as the command line sets it).
extern int vm;
extern int exit_prompt;  // 0 never, 1 on error, 2 always
extern int batch;
extern int warn_level;
extern int be_quiet;
extern int check_vm;
extern int append;
extern int is_applet;
extern bool has_user_class;
extern std::string user_class;
extern std::string java_exe;
extern std::string jdk11_home;
extern std::string jdk11;
extern std::string prog_dir;
extern std::string working_dir;
extern std::string vmflavour;
extern int has_vmflavour, has_threadtype, hotspot_requested, has_noclassgc, has_classpath;
extern int debug_launcher;
extern int num_qelvar_args;
extern std::string launch_dir;
extern int normal_ret, proc_status, ret_status;
extern std::string program_path;  // argv[0], for the invalid-value lines
extern int function_code;
extern bool deadlock_detection;

using Args = std::vector<std::string>;

// The VM's argument vector: slot 0 is the executable (filled last). `prog` is the index of the
// first argument that belongs to the program (the main class, -jar file or applet viewer), or the
// size when there is none; insertions before it move it along.
struct VmArgs {
  std::vector<std::string> a{std::string()};
  size_t prog = std::string::npos;
  void push(std::string s) { a.push_back(std::move(s)); }
  void insert(size_t i, std::string s);
  size_t programIndex() const { return prog == std::string::npos ? a.size() : prog; }
  // Index of the first VM option equal to `name`, or 0.
  size_t findVmOption(const char* name) const;
};

// Messages and stops.
void usage();
void prompt();
void promptRule();
[[noreturn]] void errorStop(const std::string& message);
[[noreturn]] void errorStop2(const std::string& message, const std::string& text);
[[noreturn]] void lineStop(const std::string& line);  // the line as given, prompt rule, exit 1
void warning(int level, const std::string& text);
void trace(const std::string& text);  // "qvlauncher: %s\n" on stdout when debug_launcher

// Option lookup over the expanded list, last occurrence first; `to` bounds the entries searched.
long findOption(const Args& args, const char* name, size_t to = std::string::npos);
bool hasOption(const Args& args, const char* name, size_t to = std::string::npos);
// The single value of a required-value option; false when absent, error stop when present
// without exactly one value.
bool requiredValue(const Args& args, const char* name, std::string& value);
enum class Opt { Absent, NoValue, Value, Invalid };
Opt optionalValue(const Args& args, const char* name, std::string& value);
bool startsWithQv(const std::string& s);

// Hand-over and environment.
void handOver(const std::string& option);
void removeStaleHandOver();
Args expandParamFileArgs(int argc, char** argv);
void setupEnv(const char* launcher_path);
std::string absolutePath(const std::string& path);  // relative to launch_dir
void shutdownHandler();

// VM identification and command line.
int getVM(const std::string& name, int def);
unsigned vmInfoFromText(const std::string& text);
unsigned getVMInfo(const std::string& java, const std::string& flavour);
VmArgs getJavaArgs(const Args& args);
// The shell-style split of one argument; the VM is started without a shell, so getJavaArgs
// passes every argument whole and nothing calls this.
std::vector<std::string> splitArg(const std::string& text);
std::string rewriteClassPath(const std::string& cp);
size_t programIndex(const Args& args);  // where the program starts in the expanded list
void findJava11Home(const Args& args);
void completeJava2(VmArgs& v);
void completeJava11(VmArgs& v);

// Processes. Output of `argv` (stdout and stderr together), at most `limit` bytes kept; false
// when it could not be run.
bool captureOutput(const std::vector<std::string>& argv, size_t limit, std::string& out);
// Runs the VM and waits. Returns false with a reason when it could not be started; otherwise
// the exit status (128 + signal number for a VM killed by a signal).
bool runVM(const std::vector<std::string>& argv, int& status, std::string& reason);

int launcherMain(int argc, char** argv);

}  // namespace qvl

#endif
