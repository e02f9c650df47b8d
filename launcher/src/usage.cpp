// The usage text.
#include <cstdio>
#include <string>

#include "launcher.h"

namespace qvl {
namespace {

// One option line: `indent` blanks, the option, and its description from column `column`
// (at least one blank after the option); an option without a description stands alone.
void line(std::string& out, int indent, int column, const char* option, const char* text) {
  std::string l(indent, ' ');
  l += option;
  if (text && *text) {
    if (static_cast<int>(l.size()) < column) l.resize(column, ' ');
    else l += ' ';
    l += text;
  }
  out += l;
  out += '\n';
}

void more(std::string& out, int column, const char* text) {
  out += std::string(column, ' ');
  out += text;
  out += '\n';
}

void vmOpt(std::string& o, const char* option, const char* text) { line(o, 4, 22, option, text); }
void qvOpt(std::string& o, const char* option, const char* text) { line(o, 1, 33, option, text); }
void thOpt(std::string& o, const char* option, const char* text) { line(o, 1, 43, option, text); }

std::string build() {
  std::string o;
  o += "\n";
  o += "VM options:\n";
  vmOpt(o, "-?, -help", "print out VM help message");
  vmOpt(o, "-v, -verbose", "turn on verbose mode");
  vmOpt(o, "-verbosegc", "print a message when garbage collection occurs");
  vmOpt(o, "-noasyncgc", "disable asynchronous garbage collection");
  vmOpt(o, "-ss<number>", "set the maximum native stack size for any thread");
  vmOpt(o, "-oss<number>", "set the maximum Java stack size for any thread");
  vmOpt(o, "-ms<number>", "set the initial Java heap size");
  vmOpt(o, "-mx<number>", "set the maximum Java heap size");
  vmOpt(o, "-D<name>=<value>", "set a system property");
  vmOpt(o, "-classpath <path>", "set class path to <path>");
  vmOpt(o, "-cp <path>", "prepend <path> to base class path");
  vmOpt(o, "-verify", "verify all classes when loaded");
  vmOpt(o, "-verifyremote", "verify classes loaded from the network (default)");
  vmOpt(o, "-version", "print out the build version");
  vmOpt(o, "-noverify", "do not verify any classes");
  vmOpt(o, "-nojit", "disable JIT compiler");
  more(o, 30, "[1.1 only, use -Djava.compiler=NONE for 1.2]");

  o += "\n";
  o += " Qelvar options:\n";
  qvOpt(o, "-qv_append=[true|false]", "append Qelvar classes to classpath");
  more(o, 36, "Defaults to false (prepend)");
  qvOpt(o, "-qv_applet=[true|false]", "program being launched is an applet");
  qvOpt(o, "-qv_exit_prompt=[always|never|error]", nullptr);
  more(o, 33, "prompt before exiting qvlauncher");
  qvOpt(o, "-qv_function=[profile|performance|heapdump|coverage|threads|none]", nullptr);
  more(o, 33, "analysis function");
  qvOpt(o, "-qv_help", "display this message");
  qvOpt(o, "-qv_input=<filename>", "take input from specified file in addition");
  more(o, 33, "to the command line");
  qvOpt(o, "-qv_java_exe=<prog>", "for Java2 only, specifies java executable");
  qvOpt(o, "-qv_java_home=<dir>", "for Java2 only, specifies location of java");
  more(o, 33, "(executable is in <dir>/bin)");
  qvOpt(o, "-qv_output_file=<base>", "base name used to for snapshot files");
  qvOpt(o, "-qv_socket=<[host]:port>", "the host and port to which this VM will attach");
  qvOpt(o, "-qv_snapshot_dir=<dir>", "specifies the directory in which");
  more(o, 33, "to place temporary snapshots");
  qvOpt(o, "-qv_quiet=[true|false]", "suppress startup banner and some warnings");
  qvOpt(o, "-qv_vm=[jdk117|jdk118|java2]", "Java VM to use");
  qvOpt(o, "-qv_warn=level", "set warning level (0 means fewest warnings");
  qvOpt(o, "-qv_working_dir=<dir>", "working directory");

  // The profiler and coverage blocks share three entries.
  auto recordTrack = [](std::string& s) {
    qvOpt(s, "-qv_record_from_start=type", "what recording should start");
    more(s, 36, "at the beginning of program execution");
    qvOpt(s, "-qv_track_natives=[true|false]", "profile native methods");
  };

  o += " \n";
  o += "*** Profiler options (qv_function=profile,performance,heapdump) *** \n";
  qvOpt(o, "-qv_filter=filter[,filter]*", "comma seperated set of filters. See full");
  more(o, 36, "documentation for details");
  qvOpt(o, "-qv_final_snapshot=type[,type]", "type of snapshot to send at exit");
  more(o, 36, "type == none|performance|heapdump|all");
  qvOpt(o, "-qv_garbage_keep=[true|false]", "keep information (eg. allocation stack");
  more(o, 36, "traces) of garbage-collected objects");
  qvOpt(o, "-qv_garbage_monitor=<n>", "the number of locations (creating lots");
  more(o, 36, "of temporary objects) reported");
  qvOpt(o, "-qv_granularity=[method|line]", "granularity of performance measurement");
  more(o, 36, "Defaults to method");
  qvOpt(o, "-qv_max_stack_trace=[<n>|all]", "specifies the max stack depth recorded");
  more(o, 36, "for object allocation (default: 4)");
  qvOpt(o, "-qv_measurement=[elapsed|cpu]", "how time will be measured");
  more(o, 36, "Defaults to elapsed");
  recordTrack(o);
  qvOpt(o, "-qv_trigger=trigger[,trigger]*", "comma seperated set of triggers. See full");
  more(o, 36, "documentation for details");

  o += " \n";
  o += "*** Coverage options (qv_function=coverage) *** \n";
  qvOpt(o, "-qv_filter=name1:action1,name2:action2,...", nullptr);
  more(o, 33, "class/method filters,");
  more(o, 33, "action=<I[nclude]|E[xclude]>");
  qvOpt(o, "-qv_final_snapshot=type", "type of snapshot to send at exit");
  more(o, 36, "type == none|coverage|all");
  recordTrack(o);
  qvOpt(o, "-qv_trigger=name1:event1:action1[:param1],...", nullptr);
  more(o, 33, "method triggers,");
  more(o, 33, "event=<E[nter method]|X[it method]>,");
  more(o, 33, "action=<C[lear]|P[ause]|R[esume]|S[napshot]|");
  more(o, 41, "A[suspend]|X[it program]>,");
  more(o, 33, "param=<snapshot file>");

  o += " \n";
  o += "*** Filarex options (qv_function=threads) *** \n";
  thOpt(o, "-qv_analyzers=a1,a2,...", "where a=\"none\", \"all\" or list of");
  for (const char* a : {"CB (chatterbox), ", "DD (deadlock, thread stall), ", "HB (happens-before), ",
                        "HW (hold-while-waiting),", "LC (lock covers), ", "LO (lock order)"})
    more(o, 45, a);
  thOpt(o, "-qv_block_can_stall=[true|false]", "include blocking on lock as stall");
  thOpt(o, "-qv_DD_exit=[true|false]", "whether to exit when deadlock is");
  more(o, 43, "detected");
  thOpt(o, "-qv_DD_threshold=<sec>", "seconds a thread is blocked before");
  more(o, 43, "deadlock or stall detection is");
  more(o, 43, "attempted");
  thOpt(o, "-qv_final_snapshot=[all|threads|none]", "type of snapshot to send at exit");
  thOpt(o, "-qv_instrument_elements=[true|false]", "instrument array elements");
  thOpt(o, "-qv_ignore_volatile=[true|false]", "ignore races on volatile fields");
  thOpt(o, "-qv_LO_maintain_covers=[true|false]", "whether the LO analyzer should");
  more(o, 43, "maintain lock covers");
  thOpt(o, "-qv_max_stack_trace=[<n>|all]", "depth of callstack displayed by race");
  more(o, 43, "messages");
  thOpt(o, "-qv_record_from_start=[all|threads|none]", "begin recording as soon as the");
  more(o, 43, "program starts");
  thOpt(o, "-qv_report_deadlocks=[true|false]", "detect and report deadlocks");
  thOpt(o, "-qv_report_stalls=[true|false]", "detect and report thread stalls");
  thOpt(o, "-qv_threads_filter=<filter list>", "list of class filters");
  thOpt(o, "-qv_track_system_threads=[true|false]", "report stalls on system threads");
  thOpt(o, "-qv_verbosity=[0|1|2|3]", "level of CB informational output");
  thOpt(o, "-qv_write_to_console=[true|false]", "write messages to console");
  return o;
}

}  // namespace

void usage() {
  static const std::string text = build();
  fputs(text.c_str(), stderr);
  fflush(stderr);
}

}  // namespace qvl
