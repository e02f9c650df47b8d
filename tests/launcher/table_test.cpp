// qvlauncher against a fake java: one table of command lines with the VM command line,
// environment, messages and exit status each must give; then the exit-prompt matrix and the
// signal handling while the VM runs.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using namespace qvtest;

namespace {

const char* const JDK17 =
    "openjdk version \"17.0.15\" 2025-04-15\n"
    "OpenJDK Runtime Environment (build 17.0.15+6-Debian-1deb12u1)\n"
    "OpenJDK 64-Bit Server VM (build 17.0.15+6-Debian-1deb12u1, mixed mode, sharing)\n";
const char* const T25 =
    "openjdk version \"25.0.3\" 2026-04-21 LTS\n"
    "OpenJDK Runtime Environment Temurin-25.0.3+9 (build 25.0.3+9-LTS)\n"
    "OpenJDK 64-Bit Server VM Temurin-25.0.3+9 (build 25.0.3+9-LTS, mixed mode, sharing)\n";
const char* const PICKED_UP =
    "Picked up JAVA_TOOL_OPTIONS: -Dx=1\n"
    "openjdk version \"21.0.2\" 2024-01-16\n"
    "OpenJDK 64-Bit Server VM (build 21.0.2+13, mixed mode)\n";
const char* const JAVA8 =
    "openjdk version \"1.8.0_392\"\n"
    "OpenJDK 64-Bit Server VM (build 25.392-b08, mixed mode)\n";
const char* const J122 =
    "java version \"1.2.2\"\nClassic VM (build JDK-1.2.2_006, green threads, sunwjit)\n";
const char* const J13HS =
    "java version \"1.3.0\"\n"
    "Java(TM) 2 Runtime Environment, Standard Edition (build 1.3.0)\n"
    "Java HotSpot(TM) Client VM (build 1.3.0, mixed mode)\n";
const char* const IBM13 =
    "java version \"1.3.0\"\n"
    "Java(TM) 2 Runtime Environment, Standard Edition (build 1.3.0)\n"
    "Classic VM (build 1.3.0, J2RE 1.3.0 IBM build cx130-20010626 (JIT enabled: jitc))\n";
const char* const SEMERU17 =
    "openjdk version \"17.0.9\" 2023-10-17\n"
    "IBM Semeru Runtime Open Edition 17.0.9.0 (build 17.0.9+9)\n"
    "Eclipse OpenJ9 VM 17.0.9.0 (build openj9-0.41.0, JRE 17 Linux amd64-64-Bit 20231017_547 (JIT enabled))\n";
const char* const SOLARIS =
    "java version \"1.2.1\"\nSolaris VM (build Solaris_JDK_1.2.1_04, native threads, sunwjit)\n";
const char* const J118 = "java version \"1.1.8\"\n";
const char* const NONSENSE = "this is no VM\n";

struct Case {
  const char* name;
  Strings args;
  Strings env = {};     // NAME=value added for the launcher, -NAME removed
  const char* version = JDK17;
  int vm_status = 0;
  Strings argv = {};    // the VM's argv, {JAVA} first; empty: the VM must not run
  Strings qv = {};      // QELVAR_ARGS_0, _1, ... and no others
  Strings vmenv = {};   // NAME=value in the VM's environment, !NAME absent
  std::string err = "";
  std::string out = "";
  int status = 0;
  Strings queries = {"?"};  // the version queries made, "?" unchecked
  std::string cwd = "{WORK}";
  std::string launcher = "{BIN}/qvlauncher";
  std::string input = "";
  std::string link_to = "";  // the launcher is a link to a copy installed here
};

const std::string PROMPT = "\nPress ENTER to close this window...";

Strings cov(Strings tail, const char* cp = "{BIN}/qvagent.jar:.") {
  Strings a{"{JAVA}", "-Xrunqelvaragent:", "-classpath", cp, "-Xnoclassgc"};
  a.insert(a.end(), tail.begin(), tail.end());
  return a;
}

// 150 VM options, the class, 150 program arguments and one option of 5000 characters.
Strings longArgs() {
  Strings a;
  for (int i = 0; i < 150; i++) a.push_back("-Dp" + std::to_string(i) + "=1");
  a.push_back("-qv_x=" + std::string(5000, 'v'));
  a.push_back("Hello");
  for (int i = 0; i < 150; i++) a.push_back("arg" + std::to_string(i));
  return a;
}

Strings longArgv() {
  Strings a{"{JAVA}"};
  for (const std::string& s : longArgs())
    if (s.compare(0, 4, "-qv_") != 0) a.push_back(s);
  return a;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      // The program and its arguments.
      {.name = "plain run, no function: no agent",
       .args = {"Hello", "a", "b c"},
       .argv = {"{JAVA}", "Hello", "a", "b c"},
       .qv = {"-qv_program_name=Hello"},
       .vmenv = {"PATH={BIN}:/usr/bin:/bin", "LD_LIBRARY_PATH={BIN}", "!CLASSPATH", "!_CLASSLOAD_HOOK"},
       .queries = {}},
      {.name = "coverage on a current VM",
       .args = {"-qv_function=coverage", "Hello"},
       .env = {"LD_LIBRARY_PATH=/x/lib"},
       .argv = cov({"Hello"}),
       .qv = {"-qv_function=coverage", "-qv_program_name=Hello"},
       .vmenv = {"LD_LIBRARY_PATH={BIN}:/x/lib", "!CLASSPATH"},
       .queries = {"-version"}},
      {.name = "options after the class are handed over, the program's arguments reach it unchanged",
       .args = {"-qv_function=coverage", "Hello", "-qv_quiet=true", "-cp", "x", "-native", "-Xnoclassgc",
                "-classpath", "a b", "", "'q'", "-jar"},
       .argv = cov({"Hello", "-cp", "x", "-native", "-Xnoclassgc", "-classpath", "a b", "", "'q'", "-jar"}),
       .qv = {"-qv_function=coverage", "-qv_quiet=true", "-qv_program_name=Hello"},
       .vmenv = {"!CLASSPATH"}},
      {.name = "VM options with blanks and quotes reach the VM whole and unchanged, empty ones dropped",
       .args = {"", "-Dmsg=hello world", "-Dq=\"x y\" 'z'", "", "Hello"},
       .argv = {"{JAVA}", "-Dmsg=hello world", "-Dq=\"x y\" 'z'", "Hello"},
       .qv = {"-qv_program_name=Hello"}},
      {.name = "-jar: the archive is the program",
       .args = {"-qv_function=profile", "-jar", "/abs/app.jar", "-cp", "z"},
       .argv = cov({"-jar", "/abs/app.jar", "-cp", "z"}),
       .qv = {"-qv_function=profile", "-qv_program_name=/abs/app.jar"}},
      {.name = "current VM options with a separate value, --class-path and -m",
       .args = {"-qv_function=coverage", "--add-opens", "java.base/java.lang=ALL-UNNAMED", "-p", "mods",
                "--class-path", "lib", "-m", "app/app.Main", "x"},
       .argv = {"{JAVA}", "-Xrunqelvaragent:", "-Xnoclassgc", "--add-opens", "java.base/java.lang=ALL-UNNAMED",
                "-p", "mods", "--class-path", "lib:{BIN}/qvagent.jar", "-m", "app/app.Main", "x"},
       .qv = {"-qv_function=coverage", "-qv_program_name=app/app.Main"}},
      {.name = "program name given: no addition",
       .args = {"-qv_programname=Prog", "-qv_function=coverage", "Hello"},
       .argv = cov({"Hello"}),
       .qv = {"-qv_programname=Prog", "-qv_function=coverage"}},
      {.name = "-qv_program_name without a value",
       .args = {"-qv_program_name", "Hello"},
       .err = "{USAGE}qvlauncher: Missing value for  -qv_program_name\n\n",
       .status = 1},

      {.name = "relative java paths are taken from the launch folder, not the working folder",
       .args = {"-qv_working_dir=sub", "-qv_java_exe=../home/bin/java", "Hello"},
       .env = {"-JAVA_HOME"},
       .argv = {"{WORK}/../home/bin/java", "Hello"},
       .cwd = "{WORK}/sub"},
      {.name = "long command lines and long options",
       .args = longArgs(),
       .argv = longArgv(),
       .qv = {"-qv_x=" + std::string(5000, 'v'), "-qv_program_name=Hello"}},

      // Class paths.
      {.name = "-cp gets qvagent.jar and sets CLASSPATH",
       .args = {"-qv_function=coverage", "-cp", "lib/a.jar", "Hello"},
       .argv = {"{JAVA}", "-Xrunqelvaragent:", "-Xnoclassgc", "-cp", "lib/a.jar:{BIN}/qvagent.jar", "Hello"},
       .vmenv = {"CLASSPATH=lib/a.jar:{BIN}/qvagent.jar"}},
      {.name = "a class path with blanks and quotes: one argument, as given, the jar added",
       .args = {"-qv_function=coverage", "-classpath", "my classes:\"q\"", "Hello"},
       .argv = {"{JAVA}", "-Xrunqelvaragent:", "-Xnoclassgc", "-classpath", "my classes:\"q\":{BIN}/qvagent.jar",
                "Hello"}},
      {.name = "CLASSPATH comes first",
       .args = {"-qv_function=coverage", "Hello"},
       .env = {"CLASSPATH=/c1:/c2"},
       .argv = cov({"Hello"}, "/c1:/c2:{BIN}/qvagent.jar"),
       .vmenv = {"CLASSPATH=/c1:/c2"}},
      {.name = "-classpath as the last argument",
       .args = {"-qv_function=coverage", "-classpath"},
       .err = "{USAGE}qvlauncher: -classpath requires class path specification\n\n",
       .status = 1},
      {.name = "a flavour that is not first: insertions stay in front, away from option values",
       .args = {"-qv_function=coverage", "-cp", "x", "-hotspot", "Hello"},
       .argv = {"{JAVA}", "-Xrunqelvaragent:", "-Xnoclassgc", "-cp", "x:{BIN}/qvagent.jar", "-hotspot", "Hello"},
       .queries = {"-hotspot -version"}},
      {.name = "-Xnoclassgc given: not added again",
       .args = {"-qv_function=coverage", "-Xnoclassgc", "Hello"},
       .argv = {"{JAVA}", "-Xrunqelvaragent:", "-classpath", "{BIN}/qvagent.jar:.", "-Xnoclassgc", "Hello"}},

      // Functions.
      {.name = "coverage then none: no agent",
       .args = {"-qv_function=coverage,none", "Hello"},
       .argv = {"{JAVA}", "Hello"},
       .queries = {}},
      {.name = "an unknown function alone: no agent",
       .args = {"-qv_function=bogus", "Hello"},
       .argv = {"{JAVA}", "Hello"}},
      {.name = "the last recognised function of all occurrences counts",
       .args = {"-qv_function=none", "Hello", "-qv_function=bogus,heapdump,x"},
       .argv = cov({"Hello"}),
       .qv = {"-qv_function=none", "-qv_function=bogus,heapdump,x", "-qv_program_name=Hello"}},

      // VM identification: current VMs.
      {.name = "Temurin 25 is a current VM",
       .args = {"-qv_function=coverage", "Hello"},
       .version = T25,
       .argv = cov({"Hello"}),
       .qv = {"-qv_function=coverage", "-qv_program_name=Hello"}},
      {.name = "a notice before the version line",
       .args = {"-qv_function=coverage", "Hello"},
       .version = PICKED_UP,
       .argv = cov({"Hello"})},
      {.name = "a flavour on a current VM is the user's own, nothing is added",
       .args = {"-hotspot", "-qv_function=coverage", "Hello"},
       .argv = {"{JAVA}", "-hotspot", "-Xrunqelvaragent:", "-classpath", "{BIN}/qvagent.jar:.", "-Xnoclassgc", "Hello"},
       .queries = {"-hotspot -version"}},

      // VM identification: old VMs.
      {.name = "1.2.2 Classic of another vendor: -native first, JVMPI off",
       .args = {"-qv_function=coverage", "Hello"},
       .version = J122,
       .argv = {"{JAVA}", "-native", "-Xrunqelvaragent:", "-classpath", "{BIN}/qvagent.jar:.", "-Xnoclassgc", "Hello"},
       .qv = {"-qv_function=coverage", "-qv_program_name=Hello", "-qv_use_jvmpi=false"},
       .queries = {"-version"}},
      {.name = "1.2.2 with -hotspot: Classic instead",
       .args = {"-hotspot", "-qv_function=coverage", "Hello"},
       .version = J122,
       .argv = {"{JAVA}", "-native", "-Xrunqelvaragent:", "-classpath", "{BIN}/qvagent.jar:.", "-Xnoclassgc", "Hello"},
       .err = "qvlauncher Warning: Hotspot not supported with JDK 1.2.x; using Classic VM\n\n",
       .queries = {"-hotspot -version"}},
      {.name = "1.2.2 with -green: native threads",
       .args = {"-green", "-qv_function=coverage", "Hello"},
       .version = J122,
       .argv = {"{JAVA}", "-native", "-Xrunqelvaragent:", "-classpath", "{BIN}/qvagent.jar:.", "-Xnoclassgc", "Hello"},
       .err = "qvlauncher Warning: green threads not supported; using native threads\n\n",
       .queries = {"-green -version"}},
      {.name = "1.2.2 with -classic: -native",
       .args = {"-classic", "-qv_function=coverage", "Hello"},
       .version = J122,
       .argv = {"{JAVA}", "-native", "-Xrunqelvaragent:", "-classpath", "{BIN}/qvagent.jar:.", "-Xnoclassgc", "Hello"}},
      {.name = "1.2.2 with -native elsewhere: -native also first",
       .args = {"-qv_function=coverage", "-Xmx8m", "-native", "Hello"},
       .version = J122,
       .argv = {"{JAVA}", "-native", "-Xrunqelvaragent:", "-classpath", "{BIN}/qvagent.jar:.", "-Xnoclassgc",
                "-Xmx8m", "-native", "Hello"},
       .queries = {"-native -version"}},
      {.name = "1.3 HotSpot with -hotspot stays, with a warning",
       .args = {"-hotspot", "-qv_function=profile", "Hello"},
       .version = J13HS,
       .argv = {"{JAVA}", "-hotspot", "-Xrunqelvaragent:", "-classpath", "{BIN}/qvagent.jar:.", "-Xnoclassgc", "Hello"},
       .qv = {"-qv_function=profile", "-qv_program_name=Hello"},
       .err = "qvlauncher Warning: 1.3 Hotspot is not a supported VM\n\n"},
      {.name = "deadlock detection on 1.3 HotSpot: -Xint before the program",
       .args = {"-hotspot", "-qv_function=threads", "-qv_analyzers=HB,dd", "-cp", "x", "Hello"},
       .version = J13HS,
       .argv = {"{JAVA}", "-hotspot", "-Xrunqelvaragent:", "-Xnoclassgc", "-cp", "x:{BIN}/qvagent.jar", "-Xint", "Hello"},
       .err = "qvlauncher Warning: 1.3 Hotspot is not a supported VM\n\n"},
      {.name = "IBM: vendor handed over, no thread option",
       .args = {"-qv_function=coverage", "Hello"},
       .version = IBM13,
       .argv = cov({"Hello"}),
       .qv = {"-qv_function=coverage", "-qv_program_name=Hello", "-qv_vm_vendor=ibm"}},
      {.name = "IBM, current VM: runs like every current VM, no vendor handed over",
       .args = {"-qv_function=coverage", "Hello"},
       .version = SEMERU17,
       .argv = cov({"Hello"}),
       .qv = {"-qv_function=coverage", "-qv_program_name=Hello"}},
      {.name = "the production VM is refused",
       .args = {"-qv_function=coverage", "Hello"},
       .version = SOLARIS,
       .err = "{USAGE}qvlauncher: Unsupported Production VM was specified.\n\n",
       .status = 1},
      {.name = "a 1.1 VM named as Java 2",
       .args = {"-qv_function=coverage", "Hello"},
       .version = J118,
       .argv = {"{JAVA}", "-native", "-Xrunqelvaragent:", "-classpath", "{BIN}/qvagent.jar:.", "-Xnoclassgc", "Hello"},
       .err = "qvlauncher Warning: Java2 VM was specified but \"{JAVA}\" appears to be a 1.1 VM\n"},
      {.name = "an unknown version text",
       .args = {"-qv_function=coverage", "Hello"},
       .version = NONSENSE,
       .argv = {"{JAVA}", "-native", "-Xrunqelvaragent:", "-classpath", "{BIN}/qvagent.jar:.", "-Xnoclassgc", "Hello"},
       .err = "qvlauncher Warning: Java2 VM was specified but \"{JAVA}\" is not a recognized Java2 VM\n"},
      {.name = "Java 8 is not a recognised Java 2 VM",
       .args = {"-qv_function=coverage", "Hello"},
       .version = JAVA8,
       .argv = {"{JAVA}", "-native", "-Xrunqelvaragent:", "-classpath", "{BIN}/qvagent.jar:.", "-Xnoclassgc", "Hello"},
       .err = "qvlauncher Warning: Java2 VM was specified but \"{JAVA}\" is not a recognized Java2 VM\n"},
      {.name = "-qv_check_vm=false: no query, nothing adjusted",
       .args = {"-qv_check_vm=false", "-qv_function=coverage", "Hello"},
       .version = J122,
       .argv = cov({"Hello"}),
       .qv = {"-qv_check_vm=false", "-qv_function=coverage", "-qv_program_name=Hello"},
       .queries = {}},
      {.name = "-qv_check_vm with another value: reported, the check stays on",
       .args = {"-qv_check_vm=maybe", "-qv_function=coverage", "Hello"},
       .version = J122,
       .argv = {"{JAVA}", "-native", "-Xrunqelvaragent:", "-classpath", "{BIN}/qvagent.jar:.", "-Xnoclassgc", "Hello"},
       .err = "{L}: invalid value for -qv_check_vm=[true|false]\n",
       .queries = {"-version"}},
      {.name = "-qv_warn=0 silences warnings",
       .args = {"-qv_warn=0", "-qv_function=coverage", "Hello"},
       .version = J118,
       .argv = {"{JAVA}", "-native", "-Xrunqelvaragent:", "-classpath", "{BIN}/qvagent.jar:.", "-Xnoclassgc", "Hello"}},
      {.name = "-qv_quiet silences warnings",
       .args = {"-qv_quiet", "-qv_function=coverage", "Hello"},
       .version = J118,
       .argv = {"{JAVA}", "-native", "-Xrunqelvaragent:", "-classpath", "{BIN}/qvagent.jar:.", "-Xnoclassgc", "Hello"}},
      {.name = "-qv_quiet=false keeps them",
       .args = {"-qv_quiet=false", "-qv_function=coverage", "Hello"},
       .version = J118,
       .argv = {"{JAVA}", "-native", "-Xrunqelvaragent:", "-classpath", "{BIN}/qvagent.jar:.", "-Xnoclassgc", "Hello"},
       .err = "qvlauncher Warning: Java2 VM was specified but \"{JAVA}\" appears to be a 1.1 VM\n"},
      {.name = "-qv_quiet with another value",
       .args = {"-qv_quiet=loud", "Hello"},
       .err = "{L}: invalid value for -qv_quiet\n",
       .status = 1},

      // Applets.
      {.name = "an HTML page runs in the applet viewer",
       .args = {"-qv_function=coverage", "page.html", "x"},
       .argv = cov({"-Dapplication.home={HOME}", "-Djava.class.path={HOME}/lib/tools.jar:{HOME}/classes",
                    "sun.applet.AppletViewer", "page.html", "x"}),
       .qv = {"-qv_function=coverage"}},
      {.name = "-qv_applet makes a class an applet",
       .args = {"-qv_applet", "Demo"},
       .argv = {"{JAVA}", "-Dapplication.home={HOME}", "-Djava.class.path={HOME}/lib/tools.jar:{HOME}/classes",
                "sun.applet.AppletViewer", "Demo"},
       .qv = {"-qv_applet"}},
      {.name = "-qv_applet=false does not stop a page",
       .args = {"-qv_applet=false", "page.htm"},
       .argv = {"{JAVA}", "-Dapplication.home={HOME}", "-Djava.class.path={HOME}/lib/tools.jar:{HOME}/classes",
                "sun.applet.AppletViewer", "page.htm"}},
      {.name = "-qv_applet with another value",
       .args = {"-qv_applet=sometimes", "Hello"},
       .err = "{L}: invalid value for -qv_applet\n",
       .status = 1},
      {.name = "-qv_append with another value",
       .args = {"-qv_append=never", "Hello"},
       .err = "{L}: invalid value for -qv_append\n",
       .status = 1},

      // The java executable.
      {.name = "-qv_java_exe",
       .args = {"-qv_java_exe={JAVA}", "Hello"},
       .env = {"-JAVA_HOME"},
       .argv = {"{JAVA}", "Hello"}},
      {.name = "-qv_javaexe before -qv_java_exe",
       .args = {"-qv_java_exe=/nonexistent/java", "-qv_javaexe={JAVA}", "Hello"},
       .env = {"-JAVA_HOME"},
       .argv = {"{JAVA}", "Hello"}},
      {.name = "-qv_java_exe that is not executable",
       .args = {"-qv_java_exe=/nonexistent/java", "Hello"},
       .err = "{USAGE}qvlauncher: Java executable specified is not executable  /nonexistent/java\n\n",
       .status = 1},
      {.name = "-qv_java_home",
       .args = {"-qv_java_home={HOME}", "Hello"},
       .env = {"-JAVA_HOME"},
       .argv = {"{JAVA}", "Hello"}},
      {.name = "-qv_java_home without java",
       .args = {"-qv_java_home=/nowhere", "Hello"},
       .err = "{USAGE}qvlauncher: Could not find java in -qv_java_home specified  /nowhere\n\n",
       .status = 1},
      {.name = "QELVAR_USER_JAVA_HOME before JAVA_HOME",
       .args = {"Hello"},
       .env = {"JAVA_HOME=/nowhere", "QELVAR_USER_JAVA_HOME={HOME}"},
       .argv = {"{JAVA}", "Hello"}},
      {.name = "no java anywhere",
       .args = {"Hello"},
       .env = {"-JAVA_HOME", "PATH=/nonexistent"},
       .err = "{USAGE}qvlauncher: Unable to locate Java executable\n\n\n",
       .status = 1},
      {.name = "a java that cannot be executed",
       .args = {"-qv_java_exe={WORK}/notjava", "-qv_batch", "Hello"},
       .err = "qvlauncher: Could not start {WORK}/notjava: Exec format error\n\n",
       .status = 1},
      {.name = "a java that cannot be executed, prompt on error",
       .args = {"-qv_java_exe={WORK}/notjava", "-qv_exit_prompt=error", "Hello"},
       .err = "qvlauncher: Could not start {WORK}/notjava: Exec format error\n\n" + PROMPT,
       .status = 1},

      // VM names.
      {.name = "-qv_vm names are case-insensitive",
       .args = {"-qv_vm=JDK13", "Hello"},
       .argv = {"{JAVA}", "Hello"}},
      {.name = "an unknown VM name",
       .args = {"-qv_vm=jdk99", "Hello"},
       .err = "{USAGE}qvlauncher: Unrecognized VM version jdk99\n\n",
       .status = 1},

      // Java 1.1.
      {.name = "Java 1.1 with a function: class-load hook, classes.zip, -native",
       .args = {"-qv_vm=jdk118", "-qv_jdk11home={HOME}", "-qv_function=coverage", "Hello"},
       .argv = {"{JAVA}", "-native", "-classpath", "{HOME}/lib/classes.zip", "-noclassgc", "Hello"},
       .qv = {"-qv_vm=jdk118", "-qv_jdk11home={HOME}", "-qv_function=coverage", "-qv_program_name=Hello"},
       .vmenv = {"_CLASSLOAD_HOOK=qelvaragent", "JAVA_HOME={HOME}", "CLASSPATH={HOME}/lib/classes.zip"},
       .err = "qvlauncher Warning: Using obsolete option -qv_jdk11home\n",
       .queries = {}},
      {.name = "Java 1.1: -qv_warn=1 hides level-2 warnings, CLASSPATH after classes.zip",
       .args = {"-qv_vm=jdk11", "-qv_jdk11home={HOME}", "-qv_warn=1", "-qv_function=coverage", "Hello"},
       .env = {"CLASSPATH=/c"},
       .argv = {"{JAVA}", "-native", "-classpath", "{HOME}/lib/classes.zip:/c", "-noclassgc", "Hello"}},
      {.name = "Java 1.1 with -qv_append, -green and -cp, no function",
       .args = {"-qv_vm=jdk117", "-qv_java_home={HOME}", "-qv_append", "-green", "-cp", "a.jar", "Hello"},
       .argv = {"{JAVA}", "-native", "-cp", "a.jar:{HOME}/lib/classes.zip", "Hello"},
       .vmenv = {"!_CLASSLOAD_HOOK", "!CLASSPATH", "JAVA_HOME={HOME}"},
       .err = "qvlauncher Warning: using improper option -qv_java_home with a jdk11 VM\n"
              "qvlauncher Warning: green threads not supported; using native threads\n\n"},
      {.name = "Java 1.1 with -qv_java_exe",
       .args = {"-qv_vm=jdk118", "-qv_jdk11home={HOME}", "-qv_java_exe={JAVA}", "-qv_warn=1", "Hello"},
       .argv = {"{JAVA}", "-native", "-classpath", "{HOME}/lib/classes.zip", "Hello"},
       .err = "qvlauncher Warning: jdk11 explicitly set java_exe and this will be used\n\tIn general, this "
              "should not be done\n\tas it MUST point to a VM modified by Orvane group\n"},
      {.name = "Java 1.1 found in the installation",
       .args = {"-qv_vm=jdk11", "-qv_function=coverage", "Hello"},
       .argv = {"{T}/inst/jdk118/bin/java", "-native", "-classpath", "{T}/inst/jdk118/lib/classes.zip", "-noclassgc", "Hello"},
       .vmenv = {"JAVA_HOME={T}/inst/jdk118", "LD_LIBRARY_PATH={T}/inst/bin"},
       .launcher = "{T}/inst/bin/qvlauncher"},
      {.name = "Java 1.1 with -qv_version11 naming a missing VM",
       .args = {"-qv_vm=jdk11", "-qv_version11=jdk110", "Hello"},
       .err = "qvlauncher Warning: Using obsolete option -qv_version11\n"
              "{USAGE}qvlauncher: Could not find java in jdk11 home\n\n",
       .status = 1,
       .launcher = "{T}/inst/bin/qvlauncher"},
      {.name = "a linked qvlauncher belongs to the installation the link points into",
       .args = {"-qv_function=coverage", "Hello"},
       .argv = cov({"Hello"}, "{T}/inst/bin/qvagent.jar:."),
       .vmenv = {"PATH={T}/inst/bin:/usr/bin:/bin", "LD_LIBRARY_PATH={T}/inst/bin"},
       .launcher = "{T}/links/qvlauncher",
       .link_to = "{T}/inst/bin/qvlauncher"},
      {.name = "Java 1.1 without an installation",
       .args = {"-qv_vm=jdk11", "Hello"},
       .err = "{USAGE}qvlauncher: Could not find Qelvar installation directory; set LD_LIBRARY_PATH.\n\n",
       .status = 1,
       .launcher = "{T}/bare/qvlauncher"},

      // Working folder.
      {.name = "-qv_working_dir: the VM runs there, the agent gets the absolute path",
       .args = {"-qv_working_dir=sub", "Hello"},
       .argv = {"{JAVA}", "Hello"},
       .qv = {"-qv_working_dir={WORK}/sub", "-qv_program_name=Hello"},
       .cwd = "{WORK}/sub"},
      {.name = "-qv_working_dir that cannot be entered",
       .args = {"-qv_working_dir=missing", "Hello"},
       .err = "{USAGE}qvlauncher: Could not change to working directory {WORK}/missing: No such file or directory\n\n",
       .status = 1},
      {.name = "-qv_working_dir without a value",
       .args = {"-qv_working_dir", "Hello"},
       .err = "{USAGE}qvlauncher: Missing value for  -qv_working_dir\n\n",
       .status = 1},

      // Option files.
      {.name = "an option file: its lines join the command line, only the option is handed over",
       .args = {"-qv_input=opts", "arg1"},
       .argv = {"{JAVA}", "-Xrunqelvaragent:", "-Xnoclassgc", "-classpath", "/opt/lib/x y.jar:{BIN}/qvagent.jar",
                "-Dfoo=bar", "Hello", "arg1"},
       .qv = {"-qv_input={WORK}/opts", "-qv_program_name=Hello"}},
      {.name = "an option file that names another",
       .args = {"-qv_input=nested", "Hello"},
       .err = "qvlauncher: -qv_input not allowed in input file\n",
       .status = 1},
      {.name = "two option files",
       .args = {"-qv_input=opts", "-qv_input=opts"},
       .err = "qvlauncher: only one -qv_input allowed\n",
       .status = 1},
      {.name = "a folder as the option file",
       .args = {"-qv_input=sub", "Hello"},
       .err = "Error opening input file: Is a directory\n"
              "{USAGE}qvlauncher: Error opening -qv_input:  {WORK}/sub\n\n",
       .status = 1},
      {.name = "an option file without line ends: refused after 1 MB",
       .args = {"-qv_input=/dev/zero", "Hello"},
       .err = "qvlauncher: -qv_input file /dev/zero has a line longer than 1 MB\n",
       .status = 1},
      {.name = "an option file that cannot be opened",
       .args = {"-qv_input=nofile", "Hello"},
       .err = "Error opening input file: No such file or directory\n"
              "{USAGE}qvlauncher: Error opening -qv_input:  {WORK}/nofile\n\n",
       .status = 1},

      // Hand-over and environment.
      {.name = "inherited hand-over variables are removed",
       .args = {"-qv_quiet", "Hello"},
       .env = {"QELVAR_ARGS_1=-qv_old", "QELVAR_ARGS_2=-qv_older", "QELVAR_ARGS_7=-qv_x", "QELVAR_ARGS_01=-qv_y"},
       .argv = {"{JAVA}", "Hello"},
       .qv = {"-qv_quiet", "-qv_program_name=Hello"}},
      {.name = "-qv_debug=launcher traces",
       .args = {"-qv_debug=launcher,x", "Hello"},
       .argv = {"{JAVA}", "Hello"},
       .out = "qvlauncher: PATH={BIN}:/usr/bin:/bin\n"
              "qvlauncher: LD_LIBRARY_PATH={BIN}\n"
              "qvlauncher: QELVAR_ARGS_0=-qv_debug=launcher,x\n"
              "qvlauncher: QELVAR_ARGS_1=-qv_program_name=Hello\n"
              "qvlauncher: arg 0: {JAVA}\n"
              "qvlauncher: arg 1: Hello\n"},

      // Exit prompt options, status and help.
      {.name = "-qv_help",
       .args = {"-qv_function=coverage", "-qv_help", "Hello"},
       .err = "{USAGE}"},
      {.name = "-qv_help with the prompt always",
       .args = {"-qv_help", "-qv_exit_prompt=always"},
       .err = "{USAGE}" + PROMPT},
      {.name = "-qv_exit_prompt with another value",
       .args = {"-qv_exit_prompt=sometimes", "Hello"},
       .err = "{L}: invalid value for -qv_exit_prompt\n",
       .status = 1},
      {.name = "-qv_exit_prompt without a value",
       .args = {"-qv_exit_prompt", "Hello"},
       .err = "{USAGE}qvlauncher: Missing value for  -qv_exit_prompt\n\n",
       .status = 1},
      {.name = "the last -qv_exit_prompt wins",
       .args = {"-qv_exit_prompt=error", "Hello", "-qv_exit_prompt=always"},
       .argv = {"{JAVA}", "Hello"},
       .err = PROMPT},
      {.name = "an error stop prompts once -qv_exit_prompt is read",
       .args = {"-qv_exit_prompt=yes", "-qv_vm=jdk99", "Hello"},
       .err = "{USAGE}qvlauncher: Unrecognized VM version jdk99\n\n" + PROMPT,
       .status = 1},
      {.name = "-qv_resize=true prompts on error",
       .args = {"-qv_resize=TRUE", "Hello"},
       .vm_status = 1,
       .argv = {"{JAVA}", "Hello"},
       .err = PROMPT},
      {.name = "-qv_batch passes the VM's status on",
       .args = {"-qv_batch", "Hello"},
       .vm_status = 7,
       .argv = {"{JAVA}", "Hello"},
       .status = 7},
      {.name = "batch mode: a VM killed by a signal",
       .args = {"-qv_batch", "Hello"},
       .env = {"FAKE_JAVA_SIGNAL=KILL"},
       .argv = {"{JAVA}", "Hello"},
       .status = 137},
      {.name = "not batch mode: status 0 whatever the VM did",
       .args = {"Hello"},
       .env = {"FAKE_JAVA_SIGNAL=KILL"},
       .argv = {"{JAVA}", "Hello"}},

      // Version check mode.
      {.name = "version check: a current VM", .args = {"-qv_check_version={JAVA}"}, .queries = {"-version"}},
      {.name = "version check: Temurin 25", .args = {"-qv_check_version={JAVA}"}, .version = T25},
      {.name = "version check: 1.2.2", .args = {"-qv_check_version={JAVA}"}, .version = J122},
      {.name = "version check: the flavour is used",
       .args = {"-qv_check_version={JAVA}", "-classic", "-qv_function=coverage", "Hello", "-hotspot"},
       .version = J13HS,
       .queries = {"-classic -version"}},
      {.name = "version check: Solaris", .args = {"-qv_check_version={JAVA}"}, .version = SOLARIS, .status = 1},
      {.name = "version check: 1.1", .args = {"-qv_check_version={JAVA}"}, .version = J118, .status = 1},
      {.name = "version check: Java 8", .args = {"-qv_check_version={JAVA}"}, .version = JAVA8, .status = 1},
      {.name = "version check: no VM",
       .args = {"-qv_check_version=/nonexistent/java $(touch {WORK}/pwned)"},
       .status = 1,
       .queries = {}},
  };
  return table;
}

class LauncherTable : public ::testing::Test {
 protected:
  void SetUp() override {
    t_ = tempDir("launcher");
    home_ = t_ + "/home";
    work_ = t_ + "/work";
    makeDirs(home_ + "/bin");
    makeDirs(work_ + "/sub");
    makeDirs(t_ + "/out");
    fake_ = readFile(std::string(QV_SOURCE_DIR) + "/tests/launcher/fake_java.sh");
    writeFile(home_ + "/bin/java", fake_, 0755);
    usage_ = readFile(std::string(QV_SOURCE_DIR) + "/tests/launcher/usage.golden");
    writeFile(work_ + "/notjava", "this is text\n", 0755);
    writeFile(work_ + "/opts",
              "// options for the test\n"
              "-qv_function=coverage\n"
              "-classpath   /opt/lib/x y.jar\n"
              "   \n"
              "\t\n"
              "\t-Dfoo=bar \t\n"
              "Hello\n");
    writeFile(work_ + "/nested", "-qv_quiet\n-qv_input=opts\n");
  }
  void TearDown() override { removeTree(t_); }

  std::string subst(std::string s) const {
    s = replaceAll(s, "{USAGE}", usage_);
    s = replaceAll(s, "{JAVA}", home_ + "/bin/java");
    s = replaceAll(s, "{HOME}", home_);
    s = replaceAll(s, "{WORK}", work_);
    s = replaceAll(s, "{BIN}", QV_BIN_DIR);
    s = replaceAll(s, "{T}", t_);
    s = replaceAll(s, "{L}", launcher_);
    return s;
  }

  // A copy of the launcher in a folder of its own, with or without the installation's layout.
  void install(const std::string& launcher) {
    std::string dir = launcher.substr(0, launcher.rfind('/'));
    makeDirs(dir);
    writeFile(launcher, readFile(std::string(QV_BIN_DIR) + "/qvlauncher"), 0755);
    if (launcher.find("/inst/") != std::string::npos) {
      writeFile(dir + "/libqvutil.so", "");
      makeDirs(t_ + "/inst/jdk118/bin");
      writeFile(t_ + "/inst/jdk118/bin/java", fake_, 0755);
    }
  }

  Strings environment(const Case& c) const {
    Strings env = {"PATH=/usr/bin:/bin", "JAVA_HOME=" + home_, "FAKE_JAVA_OUT=" + t_ + "/out",
                   std::string("FAKE_JAVA_VERSION=") + c.version, "FAKE_JAVA_STATUS=" + std::to_string(c.vm_status)};
    for (const std::string& raw : c.env) {
      std::string e = subst(raw);
      std::string name = e[0] == '-' ? e.substr(1) : e.substr(0, e.find('='));
      for (size_t i = env.size(); i-- > 0;)
        if (env[i].compare(0, name.size() + 1, name + "=") == 0) env.erase(env.begin() + i);
      if (e[0] != '-') env.push_back(e);
    }
    return env;
  }

  void check(const Case& c) {
    SCOPED_TRACE(c.name);
    launcher_ = subst(c.launcher);
    if (!c.link_to.empty()) {
      std::string target = subst(c.link_to);
      install(target);
      makeDirs(launcher_.substr(0, launcher_.rfind('/')));
      unlink(launcher_.c_str());
      EXPECT_EQ(symlink(target.c_str(), launcher_.c_str()), 0);
    } else if (launcher_.compare(0, t_.size(), t_) == 0) {
      install(launcher_);
    }
    Strings argv{launcher_};
    for (const std::string& a : c.args) argv.push_back(subst(a));
    Result r = run(argv, environment(c), work_, c.input, t_);

    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, subst(c.err));
    EXPECT_EQ(r.out, subst(c.out));

    std::string out = t_ + "/out";
    if (c.queries.size() != 1 || c.queries[0] != "?") {
      std::string expected;
      for (const std::string& q : c.queries) expected += subst(q) + "\n";
      EXPECT_EQ(readFile(out + "/queries"), expected) << "version queries";
    }
    EXPECT_FALSE(exists(work_ + "/pwned"));
    if (c.argv.empty()) {
      EXPECT_FALSE(exists(out + "/argv")) << "the VM ran";
    } else {
      Strings want;
      for (const std::string& a : c.argv) want.push_back(subst(a));
      EXPECT_EQ(splitNul(readFile(out + "/argv")), want);
      auto env = envMap(splitNul(readFile(out + "/env")));
      if (!c.qv.empty()) {
        Strings got;
        for (auto& [name, value] : env)
          if (name.compare(0, 12, "QELVAR_ARGS_") == 0) got.push_back(name + "=" + value);
        Strings wantqv;
        for (size_t i = 0; i < c.qv.size(); i++)
          wantqv.push_back("QELVAR_ARGS_" + std::to_string(i) + "=" + subst(c.qv[i]));
        std::sort(wantqv.begin(), wantqv.end());
        EXPECT_EQ(got, wantqv);
      }
      for (const std::string& raw : c.vmenv) {
        std::string e = subst(raw);
        if (e[0] == '!') {
          EXPECT_EQ(env.count(e.substr(1)), 0u) << e;
        } else {
          std::string name = e.substr(0, e.find('='));
          EXPECT_EQ(name + "=" + env[name], e);
        }
      }
      EXPECT_EQ(readFile(out + "/cwd"), subst(c.cwd) + "\n");
    }
    for (const char* f : {"/argv", "/env", "/queries", "/cwd"}) unlink((out + f).c_str());
  }

  std::string t_, home_, work_, fake_, usage_, launcher_;
};

TEST_F(LauncherTable, EveryCase) {
  for (const Case& c : cases()) check(c);
}

TEST_F(LauncherTable, UsageTextIsExact) {
  launcher_ = std::string(QV_BIN_DIR) + "/qvlauncher";
  Result r = run({launcher_}, {"PATH=/usr/bin:/bin"}, work_, "", t_);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, usage_);
}

// Prompt setting x VM status x batch mode: whether the prompt shows and the launcher's status.
TEST_F(LauncherTable, ExitPromptMatrix) {
  struct Row {
    const char* setting;  // nullptr: no option
    bool batch;
    int vm_status;
    bool prompt;
    int status;
  };
  const Row rows[] = {
      {nullptr, false, 0, false, 0},  {nullptr, false, 1, false, 0},  {nullptr, false, 255, false, 0},
      {nullptr, true, 0, false, 0},   {nullptr, true, 1, false, 1},   {nullptr, true, 255, false, 255},
      {"never", false, 0, false, 0},  {"never", false, 1, false, 1},  {"never", false, 255, false, 255},
      {"never", true, 0, false, 0},   {"never", true, 1, false, 1},   {"never", true, 255, false, 255},
      {"error", false, 0, false, 0},  {"error", false, 1, true, 0},   {"error", false, 255, false, 0},
      {"error", true, 0, false, 0},   {"error", true, 1, true, 1},    {"error", true, 255, false, 255},
      {"always", false, 0, true, 0},  {"always", false, 1, true, 0},  {"always", false, 255, true, 0},
      {"always", true, 0, true, 0},   {"always", true, 1, true, 1},   {"always", true, 255, true, 255},
  };
  for (const Row& row : rows) {
    Case c{.name = "matrix", .args = {}};
    if (row.batch) c.args.push_back("-qv_batch");
    if (row.setting) c.args.push_back(std::string("-qv_exit_prompt=") + row.setting);
    c.args.push_back("Hello");
    c.vm_status = row.vm_status;
    c.argv = {"{JAVA}", "Hello"};
    c.err = row.prompt ? PROMPT : "";
    c.status = row.status;
    c.input = "\n";
    SCOPED_TRACE(std::string(row.setting ? row.setting : "(none)") + (row.batch ? " batch" : "") +
                 " vm status " + std::to_string(row.vm_status));
    check(c);
  }
}

// While the VM runs the launcher outlives SIGINT and SIGQUIT; the VM starts with them at their
// defaults and its status still comes through.
TEST_F(LauncherTable, SignalsWhileTheVmRuns) {
  launcher_ = std::string(QV_BIN_DIR) + "/qvlauncher";
  Case c{.name = "signals", .args = {}, .vm_status = 4};
  Strings env = environment(c);
  env.push_back("FAKE_JAVA_WAIT=1");
  Child child = start({launcher_, "-qv_batch", "Hello"}, env, work_, "", t_);
  std::string out = t_ + "/out";
  for (int i = 0; i < 500 && !exists(out + "/sigign"); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(exists(out + "/sigign"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kill(child.pid, SIGINT);
  kill(child.pid, SIGQUIT);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int ws = 0;
  EXPECT_EQ(waitpid(child.pid, &ws, WNOHANG), 0) << "the launcher ended on a signal";
  writeFile(out + "/release", "");
  Result r = finish(child);
  EXPECT_EQ(r.status, 4);
  std::string ign = readFile(out + "/sigign");
  unsigned long mask = std::stoul(ign.substr(ign.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & ((1ul << (SIGINT - 1)) | (1ul << (SIGQUIT - 1)) | (1ul << (SIGTERM - 1)) | (1ul << (SIGHUP - 1))),
            0u)
      << ign;
}

// SIGTERM and SIGHUP to the launcher go on to the VM; the launcher waits for it and passes its
// status on, and no VM is left behind.
TEST_F(LauncherTable, TerminationSignalsReachTheVm) {
  launcher_ = std::string(QV_BIN_DIR) + "/qvlauncher";
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    Case c{.name = "forwarded", .args = {}};
    Strings env = environment(c);
    env.push_back("FAKE_JAVA_WAIT=1");
    env.push_back("FAKE_JAVA_TRAP=42");
    std::string out = t_ + "/out";
    for (const char* f : {"/pid", "/sigign", "/trapped"}) unlink((out + f).c_str());
    Child child = start({launcher_, "-qv_batch", "Hello"}, env, work_, "", t_);
    for (int i = 0; i < 500 && !exists(out + "/sigign"); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(exists(out + "/sigign"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the trap is set
    pid_t vm = std::stoi(readFile(out + "/pid"));
    kill(child.pid, sig);
    Result r = finish(child);
    EXPECT_EQ(r.status, 42) << "the launcher did not wait for the VM's status";
    EXPECT_EQ(readFile(out + "/trapped"), std::string(sig == SIGTERM ? "TERM" : "HUP") + "\n");
    if (kill(vm, 0) == 0) {
      ADD_FAILURE() << "the VM outlived the launcher";
      kill(vm, SIGKILL);
    }
  }
}

}  // namespace
