// VM identification and the VM's command line and environment.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher.h"
#include "ut_options.h"
#include "ut_process.h"

namespace qvl {

// An index past the end is clamped, so the text is appended. When a program position is known,
// inserting at or before it moves `prog` up by one: with prog 3, inserting at 3 puts the new
// option in slot 3 and the program at 4. Inserting at the program's own index therefore adds a
// last VM option, which is how completeJava2 places -Xint.
void VmArgs::insert(size_t i, std::string s) {
  if (i > a.size()) i = a.size();
  a.insert(a.begin() + static_cast<long>(i), std::move(s));
  if (prog != std::string::npos && i <= prog) prog++;
}

// Searches the slots from 1 up to the program, so an equal word among the program's own arguments
// does not count. Slot 0 is skipped, which leaves 0 free to mean "not found".
size_t VmArgs::findVmOption(const char* name) const {
  size_t end = programIndex();
  for (size_t i = 1; i < end && i < a.size(); i++)
    if (a[i] == name) return i;
  return 0;
}

// Besides returning the VM kind, a 1.1 name stores the folder name in the global `jdk11`, which
// findJava11Home later appends to the installation folder. Plain "jdk11" selects "jdk118". An
// empty name returns `def` and leaves `jdk11` alone.
int getVM(const std::string& name, int def) {
  const char* n = name.c_str();
  if (name.empty()) return def;
  if (!UT_strcasecmp(n, "jdk11") || !UT_strcasecmp(n, "jdk118")) {
    jdk11 = "jdk118";
    return VM_JAVA11;
  }
  if (!UT_strcasecmp(n, "jdk117")) {
    jdk11 = "jdk117";
    return VM_JAVA11;
  }
  for (const char* j2 : {"java2", "jdk12", "jdk120", "jdk121", "jdk122", "jdk130", "jdk13"})
    if (!UT_strcasecmp(n, j2)) return VM_JAVA2;
  errorStop2("Unrecognized VM version", name);
}

namespace {

// A current VM's version line: `version "N...` with N of 9 or more. Lines before it (such as
// "Picked up JAVA_TOOL_OPTIONS: ...") are passed over.
bool isCurrentVersion(const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    size_t v = line.find("version \"");
    if (v != std::string::npos) {
      // 9 is the length of `version "`, so `d` is at the first digit. The leading number alone
      // decides: "17.0.2" gives 17 and passes, while "1.8.0" gives 1 and does not. The first line
      // with the marker settles the answer.
      size_t d = v + 9;
      size_t e = line.find_first_not_of("0123456789", d);
      if (e == std::string::npos) e = line.size();
      // The limit of six digits keeps std::stol in range, so odd output cannot make it throw.
      if (e == d || e - d > 6) return false;
      return std::stol(line.substr(d, e - d)) >= 9;
    }
    start = end + 1;
  }
  return false;
}

// Returns the small codes that completeJava2 and threadModel compare: 1, 3 and 4 for 1.1, 5 to 8
// for 1.2, 9 and 10 for 1.3, and 0 when no pattern is found. The patterns are tried in that order
// over the whole text, so a "1.2" wins over an earlier "1.3".
int oldVersionCode(const std::string& text) {
  size_t p = text.find("1.1.");
  if (p != std::string::npos) {
    char c = p + 4 < text.size() ? text[p + 4] : '\0';
    return c == '7' ? 3 : c == '8' ? 4 : 1;
  }
  for (const char* pattern : {"1.2", "1.3"}) {
    p = text.find(pattern);
    if (p == std::string::npos) continue;
    size_t q = p + 3;
    // Steps over the dot so that `c` is the third version digit: "1.2.2" gives '2' and code 8,
    // "1.3.0" gives '0' and code 10. A bare `1.2"` leaves the closing quote in `c` and counts as
    // 1.2.0, code 6.
    if (q < text.size() && text[q] == '.') q++;
    char c = q < text.size() ? text[q] : '\0';
    if (pattern[2] == '2') return c == '"' || c == '0' ? 6 : c == '1' ? 7 : c == '2' ? 8 : 5;
    return c == '0' ? 10 : 9;
  }
  return 0;
}

}  // namespace

unsigned vmInfoFromText(const std::string& text) {
  unsigned vendor = text.find("IBM") != std::string::npos ? VENDOR_IBM : VENDOR_OTHER;
  unsigned code, type;
  if (isCurrentVersion(text)) {
    code = VERSION_CURRENT;
    type = VMTYPE_HOTSPOT;
  } else {
    code = oldVersionCode(text);
    type = text.find("HotSpot") != std::string::npos   ? VMTYPE_HOTSPOT
           : text.find("Classic") != std::string::npos ? VMTYPE_CLASSIC
                                                       : 0;
    // Added on top of the type found above, so the type equals VMTYPE_PRODUCTION alone when the
    // text names Solaris but neither HotSpot nor Classic. completeJava2 tests for exactly that
    // value.
    if (text.find("Solaris") != std::string::npos) type |= VMTYPE_PRODUCTION;
  }
  // Packs three fields into one word: the code from bit 0, the vendor from bit 8 and the type from
  // bit 16.
  return code | vendor << 8 | type << 16;
}

// Runs the VM with -version, after the flavour if there is one, since the flavour can change which
// VM answers. A failed run or empty output gives 0, whose version code completeJava2 reports as
// not recognized.
unsigned getVMInfo(const std::string& java, const std::string& flavour) {
  std::vector<std::string> argv{java};
  if (!flavour.empty()) argv.push_back(flavour);
  argv.push_back("-version");
  std::string out;
  if (!captureOutput(argv, 2999, out) || out.empty()) return 0;
  return vmInfoFromText(out);
}

// Splits at blanks; a quote groups text just when it starts a part. `-a 'b c'` gives two parts,
// `-a` and `b c`, but `x"b c"` is cut at the blank into `x"b` and `c"`. An unclosed quote runs to
// the end of the text, and an empty quoted part is dropped.
std::vector<std::string> splitArg(const std::string& text) {
  std::vector<std::string> parts;
  size_t i = 0, n = text.size();
  while (i < n) {
    if (text[i] == ' ') {
      i++;
      continue;
    }
    std::string part;
    if (text[i] == '"' || text[i] == '\'') {
      char q = text[i++];
      size_t e = text.find(q, i);
      if (e == std::string::npos) e = n;
      part = text.substr(i, e - i);
      i = e < n ? e + 1 : n;
    } else {
      size_t e = text.find(' ', i);
      if (e == std::string::npos) e = n;
      part = text.substr(i, e - i);
      i = e;
    }
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// The system's entries join the user's class path; no entry is left empty by a trailing ':'.
// The VM gets the argument without a shell: quotes in it are the user's own and stay as given.
std::string rewriteClassPath(const std::string& cp) {
  // The 1.1 branch needs `jdk11_home`, so findJava11Home has to run before getJavaArgs for such a
  // VM. `append` decides whether the user's entries or classes.zip are searched first.
  if (vm == VM_JAVA11 && !jdk11_home.empty()) {
    std::string zip = jdk11_home + "/lib/classes.zip";
    return append ? cp + ":" + zip : zip + ":" + cp;
  }
  return cp + ":" + prog_dir + "/qvagent.jar";
}

namespace {

bool isFlavour(const std::string& s) {
  return s == "-classic" || s == "-hotspot" || s == "-native" || s == "-green";
}

bool isClassPathOption(const std::string& s) {
  return s == "-classpath" || s == "-cp" || s == "--class-path";
}

// Options of current VMs whose value is the next argument: the value is no class name.
bool takesSeparateValue(const std::string& s) {
  // Matches the whole argument, so the joined form `--add-modules=x` is not found here and passes
  // as an ordinary option without swallowing its neighbour.
  static const char* const names[] = {"-p", "--module-path", "--upgrade-module-path",
                                      "--add-modules", "--limit-modules", "--add-reads",
                                      "--add-exports", "--add-opens", "--patch-module"};
  for (const char* n : names)
    if (s == n) return true;
  return false;
}

// -jar names an archive, -m a module (and class): either way the next argument is the program.
bool namesProgram(const std::string& s) { return s == "-jar" || s == "-m" || s == "--module"; }

bool endsWith(const std::string& s, const char* end) { return UT_EndsWith(s.c_str(), end) != 0; }

// The home of the VM whose executable is `exe`: its last two path components cut off.
bool vmHome(const std::string& exe, std::string& home) {
  size_t a = exe.rfind('/');
  // With a slash at position 0, `a - 1` would wrap round and search the whole string again, hence
  // the early return. "/opt/jdk/bin/java" gives "/opt/jdk"; "bin/java" has too few components and
  // gives false.
  if (a == std::string::npos || a == 0) return false;
  size_t b = exe.rfind('/', a - 1);
  if (b == std::string::npos) return false;
  home = exe.substr(0, b);
  return true;
}

}  // namespace

// Arguments from the program on belong to it; only the VM options before it are read here.
size_t programIndex(const Args& args) {
  // Returns an index into the raw launcher arguments, or their count when no program is found. For
  // {launcher, -cp, a.jar, -Xmx1g, Main}, -cp skips slot 2, -Xmx1g is an option and the result is
  // 4. A leading '/' marks an option just as '-' does, except after -jar or -m.
  bool jar = false;
  for (size_t i = 1; i < args.size(); i++) {
    const std::string& s = args[i];
    if (s.empty() || startsWithQv(s)) continue;
    if (jar) return i;
    if (isClassPathOption(s) || takesSeparateValue(s)) {
      i++;
      continue;
    }
    if (namesProgram(s)) jar = true;
    else if (s[0] != '-' && s[0] != '/') return i;
  }
  return args.size();
}

VmArgs getJavaArgs(const Args& args) {
  VmArgs v;
  bool in_program = false, jar = false;
  for (size_t i = 1; i < args.size(); i++) {
    const std::string& s = args[i];
    // Empty arguments are dropped ahead of the program but kept behind it, where they may mean
    // something to the program.
    if (!in_program && s.empty()) continue;
    // Tested before `in_program`, so the launcher's own options are removed from the VM's command
    // line even when they follow the program.
    if (startsWithQv(s)) {
      if (UT_compareOption(s.c_str(), "-qv_help")) {
        usage();
        if (exit_prompt == 2) prompt();
        exit(0);
      }
      continue;
    }
    if (in_program) {
      v.push(s);
      continue;
    }
    // Records the first flavour option and still lets it fall through to the push at the end;
    // insertionIndex later compares slot 1 with the recorded value.
    if (!has_vmflavour && isFlavour(s)) {
      vmflavour = s;
      has_vmflavour = 1;
    }
    if (isClassPathOption(s)) {
      if (i + 1 >= args.size()) errorStop("-classpath requires class path specification");
      v.push(s);
      v.push(rewriteClassPath(args[++i]));
      continue;
    }
    // If the option is the last argument there is no value to read, and it is passed on alone by
    // the push at the end.
    if (takesSeparateValue(s) && i + 1 < args.size()) {
      v.push(s);
      v.push(args[++i]);
      continue;
    }
    if (jar || (s[0] != '-' && s[0] != '/')) {
      in_program = true;
      if (!jar && (is_applet || endsWith(s, ".html") || endsWith(s, ".htm"))) {
        is_applet = 1;
        v.prog = v.a.size();
        std::string home;
        if (vm == VM_JAVA2 && vmHome(java_exe, home)) {
          // Passed to the VM without a shell: no quotes, and ':' between class path entries.
          v.push("-Dapplication.home=" + home);
          v.push("-Djava.class.path=" + home + "/lib/tools.jar:" + home + "/classes");
          // The two -D options are VM options, so the program position moves behind them: if they
          // land in slots 3 and 4, `prog` becomes 5, the slot of the viewer class, and the page
          // follows in 6.
          v.prog = v.a.size();
        }
        v.push("sun.applet.AppletViewer");
        if (!has_user_class) {
          user_class = s;
          has_user_class = true;
        }
      } else {
        v.prog = v.a.size();
        if (!has_user_class) {
          user_class = s;
          has_user_class = true;
          handOver("-qv_program_name=" + s);
        }
      }
      v.push(s);
      continue;
    }
    if (namesProgram(s)) jar = true;
    // Executed without a shell: an argument with blanks or quotes is still one argument.
    v.push(s);
  }
  return v;
}

void findJava11Home(const Args& args) {
  std::string value;
  if (requiredValue(args, "-qv_java_home", value)) {
    warning(2, "using improper option -qv_java_home with a jdk11 VM");
    jdk11_home = absolutePath(value);
    return;
  }
  if (requiredValue(args, "-qv_jdk11home", value)) {
    warning(2, "Using obsolete option -qv_jdk11home");
    jdk11_home = absolutePath(value);
    return;
  }
  const char* lib = UT_FindFile("LD_LIBRARY_PATH", "libqvutil.so");
  // errorStop must not return, because `lib` is used as a string on the next line.
  if (!lib) errorStop("Could not find Qelvar installation directory; set LD_LIBRARY_PATH.");
  std::string path = absolutePath(lib);
  // The home is a sibling of the library's folder: "/opt/q/lib/libqvutil.so" gives "/opt/q/lib",
  // then "/opt/q/", and with `jdk11` at "jdk118" the result is "/opt/q/jdk118".
  size_t slash = path.rfind('/');  // the folder holding the library
  std::string dir = path.substr(0, slash);
  size_t up = dir.rfind('/');
  std::string home = up == std::string::npos ? std::string() : dir.substr(0, up);
  home += '/';
  if (requiredValue(args, "-qv_version11", value)) {
    warning(2, "Using obsolete option -qv_version11");
    home += value;
  } else {
    home += jdk11;
  }
  jdk11_home = home;
}

namespace {

// First index for the system's own VM options: after the flavour option when it stands first.
size_t insertionIndex(const VmArgs& v, bool java11) {
  // The flavour has to remain in slot 1, because threadModel and completeJava11 look for it there;
  // options inserted ahead of it would hide it from them.
  if (v.a.size() < 2) return 1;
  const std::string& first = v.a[1];
  if (java11) return first == "-native" || first == "-green" ? 2 : 1;
  return has_vmflavour && first == vmflavour && v.programIndex() > 1 ? 2 : 1;
}

void setClassPathVariable(const VmArgs& v) {
  size_t end = v.programIndex();
  for (size_t i = 1; i + 1 < end; i++) {
    if (!isClassPathOption(v.a[i])) continue;
    if (setenv("CLASSPATH", v.a[i + 1].c_str(), 1) != 0) {
      fputs("qvlauncher: Unable to set CLASSPATH\n", stderr);
      fflush(stderr);
    }
    return;
  }
}

std::string classPathVariable() {
  const char* cp = getenv("CLASSPATH");
  return cp ? cp : "";
}

// Settles slot 1 for VMs of 1.2 and 1.3. A requested thread type comes first, then a flavour, and
// with neither a VM of VENDOR_OTHER gets -native. Where a flavour is replaced, `vmflavour` changes
// along with slot 1 so the two agree.
void threadModel(VmArgs& v, unsigned info) {
  int code = versionCode(info);
  bool other = vendorOf(info) == VENDOR_OTHER;
  std::string slot1 = v.a.size() > 1 ? v.a[1] : std::string();
  if (has_threadtype) {
    if (slot1 == "-green") {
      v.a[1] = vmflavour = "-native";
      warning(1, "green threads not supported; using native threads\n");
    } else if (slot1 != "-native") {
      v.insert(1, "-native");
    }
  } else if (has_vmflavour) {
    if (slot1 == "-classic" && other) {
      v.a[1] = vmflavour = "-native";
    } else if (slot1 == "-hotspot") {
      if (code >= 5 && code <= 8) {
        v.a[1] = vmflavour = "-native";
        warning(1, "Hotspot not supported with JDK 1.2.x; using Classic VM\n");
      } else if (code == 9 || code == 10) {
        warning(1, "1.3 Hotspot is not a supported VM\n");
      }
    }
  } else if (other) {
    v.insert(1, "-native");
    vmflavour = "-native";
  }
}

}  // namespace

void completeJava2(VmArgs& v) {
  if (function_code == 0) return;
  // Each insertion at `base` pushes the earlier ones back, so the calls run in reverse of the
  // final order: -Xrunqelvaragent:, -classpath, its value, -Xnoclassgc.
  size_t base = insertionIndex(v, false);
  if (!has_noclassgc && !v.findVmOption("-Xnoclassgc")) v.insert(base, "-Xnoclassgc");
  // Runs before the launcher's own -classpath is inserted, so CLASSPATH takes the value of an
  // option already present, and classPathVariable below reads that or the inherited one.
  setClassPathVariable(v);
  if (!has_classpath) {
    std::string cp = classPathVariable();
    std::string jar = prog_dir + "/qvagent.jar";
    v.insert(base, "-classpath");
    v.insert(base + 1, cp.empty() ? jar + ":." : cp + ":" + jar);
  }
  v.insert(base, "-Xrunqelvaragent:");

  if (!check_vm) return;
  unsigned info = getVMInfo(java_exe, has_vmflavour ? vmflavour : std::string());
  int code = versionCode(info);
  // These are warnings and the launch goes on. A 1.1.8 VM has code 4 and gets the first message;
  // code 0, an unknown version, gets the second.
  if (code >= 2 && code <= 4)
    warning(1, "Java2 VM was specified but \"" + java_exe + "\" appears to be a 1.1 VM");
  else if (code < 2 || code > VERSION_CURRENT)
    warning(1, "Java2 VM was specified but \"" + java_exe + "\" is not a recognized Java2 VM");
  // Current VMs of every vendor run through the VM layer in HotSpot mode: the vendor settings
  // (natives on java/lang/Object, JVMPI method events off) are for VMs of 1.2 and 1.3 only.
  bool current = code == VERSION_CURRENT;
  if (!current && vendorOf(info) == VENDOR_IBM) {
    handOver("-qv_vm_vendor=ibm");
  } else if (!current && vendorOf(info) == VENDOR_OTHER) {
    if (vmTypeOf(info) == VMTYPE_PRODUCTION) errorStop("Unsupported Production VM was specified.");
    if (deadlock_detection && (code == 9 || code == 10) && hotspot_requested)
      v.insert(v.programIndex(), "-Xint");
    if (code >= 5 && code <= 8) handOver("-qv_use_jvmpi=false");
  }
  // Current VMs take no flavour or thread-model option.
  if (!current) threadModel(v, info);
}

void completeJava11(VmArgs& v) {
  size_t base = insertionIndex(v, true);
  if (function_code != 0 && !has_noclassgc) v.insert(base, "-noclassgc");
  if (!has_classpath && !jdk11_home.empty()) {
    std::string zip = jdk11_home + "/lib/classes.zip";
    std::string cp = classPathVariable();
    v.insert(base, "-classpath");
    v.insert(base + 1, cp.empty() ? zip : append ? cp + ":" + zip : zip + ":" + cp);
  }
  // Runs after the insertion above, so CLASSPATH also receives a path built there, with
  // classes.zip in it.
  if (function_code != 0) setClassPathVariable(v);
  // Read after the insertions, since they may have changed slot 1; -native then goes ahead of them
  // all unless a thread option already stands first.
  std::string slot1 = v.a.size() > 1 ? v.a[1] : std::string();
  if (slot1 == "-green") {
    v.a[1] = "-native";
    warning(1, "green threads not supported; using native threads\n");
  } else if (slot1 != "-native") {
    v.insert(1, "-native");
  }
  // The agent's name travels in the environment here, where completeJava2 passes it as an -Xrun
  // option.
  if (function_code != 0) setenv("_CLASSLOAD_HOOK", "qelvaragent", 1);
  if (jdk11_home.empty()) errorStop("Internal error: JDK11 should be specified by now");
  setenv("JAVA_HOME", jdk11_home.c_str(), 1);
}

}  // namespace qvl
