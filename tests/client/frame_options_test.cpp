// The client's options: each case runs in a child process from the settings the client starts
// with, applies its options in order and reports the settings it ended with (or its exit and
// message for an invalid option).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "client.h"
#include "filters.h"
#include "frame_support.h"
#include "qv_controller.h"
#include "qvutil.h"

namespace {

using frametest::Child;
using frametest::inChild;

// The starting point of one case, which start() turns into the client's process-wide settings
// inside the child. It holds only what the cases vary; the default filter word and the clock begin
// the same for each of them.
struct Start {
  int function;       // CLIENT_PROFILER or CLIENT_COVERAGE
  int bits;           // the agent's instrumentation bits
  // With only UT_TIMING_TICKS here, "-qv_measurement=cpu" is still accepted but the clock and the
  // filter word stay as they were.
  int timings;        // supported timings of the machine
};
// The usual profiler start: both clocks are supported and the bits cover both kinds of exit
// snapshot. "-qv_noperformance" takes 0x08 out of 0x3A and leaves 0x32, while "-qv_noheapdump"
// takes out 0x10 and leaves 0x2A.
const Start kProfile{CLIENT_PROFILER, 0x03A, UT_TIMING_TICKS | UT_TIMING_CLOCKS};
// Both clocks are supported here too, so when "-qv_measurement=cpu" changes nothing under
// coverage, the function is the reason and not the machine.
const Start kCoverage{CLIENT_COVERAGE, 0x0E2, UT_TIMING_TICKS | UT_TIMING_CLOCKS};

// The settings as the child reports them.
void start(const Start& s) {
  // These are globals of the process, so start() belongs in a child, before its first parseArg().
  // Settings that are reported but not assigned here, such as startup_recording and set_filters,
  // keep the value the process already had. Cases expecting "rec=0" after "-qv_garbage_keep=false"
  // or "set=0" after "-qv_hidden=none" depend on that value being zero.
  functionality = s.function;
  client_name = s.function == CLIENT_COVERAGE ? "Coverage" : "Profiler";
  // The second argument is the complement of the first, so between them the two name every bit and
  // none is left to an earlier setting.
  AG_SetInstrumentation(s.bits, ~s.bits);
  thisrun.supported_timings = s.timings;
  // The filter values in the table are worked out from this word, so changing it means changing
  // them: line granularity adds 0x1 and gives 0x9C3, and expanded recursion drops 0x800 and gives
  // 0x1C2.
  Default_Filter = 0x9C2;
  // This differs from both clocks that "-qv_measurement" can select in the table (0x20 and 0x40),
  // so a case can tell an unchanged clock, reported as 0x8000, from a chosen one.
  howTime = CLOCK_ELAPSED;
  // Marks the banner as already printed, which keeps it out of the output that carries the report.
  // The usage test sets this back to 0 because it wants the banner.
  done_banner = 1;
}

// The parent needs the name for its expected text, but start() sets client_name only in the child,
// so it is derived from the case again here.
const char* client_name_of(const Start& s) { return s.function == CLIENT_COVERAGE ? "Coverage" : "Profiler"; }

// Must run in the child after the options were applied, since it reads the live globals. Each
// setting becomes one "name=value" word without spaces, the form hasWords() splits and compares.
std::string report(const std::string& used, const std::string& log) {
  char text[512];
  snprintf(text, sizeof text, "used=%s filter=0x%x rec=%d depth=%d quiet=%d set=%d time=0x%x debug=%d bits=0x%x",
           used.c_str(), Default_Filter, startup_recording, alloc_stack_depth, quiet, set_filters, howTime, debug,
           AG_GetInstrumentation());
  std::string r = text;
  // The controller's requests at program exit, in one word.
  r += " exit=";
  std::stringstream ss(log);
  std::string line, joined;
  // The plain "exit" line is dropped because it says nothing about snapshots. The others are
  // joined with "+" so that they stay one word: "exit", "exit-snapshot" and "exit-heap-snapshot"
  // become "exit-snapshot+exit-heap-snapshot".
  while (std::getline(ss, line))
    if (line != "exit") joined += (joined.empty() ? "" : "+") + line;
  r += joined.empty() ? "none" : joined;
  return r;
}

// The log file is created in the parent and outlives the child, which fills it and reads it back.
// An invalid option ends the child inside parseArg(), so in that case no report is written and the
// caller checks the status and standard error instead.
Child run(const Start& s, const std::vector<std::string>& options) {
  frametest::TempFile log;
  Child c = inChild([&] {
    setenv("QV_CONTROLLER_LOG", log.path.c_str(), 1);
    start(s);
    std::string used;
    // One digit per option, in order: "1" when the client took it, "0" when it left it alone. Four
    // foreign options therefore give "used=0000".
    for (const auto& o : options) used += parseArg(o.c_str()) ? "1" : "0";
    // This makes the controller log its exit requests, so it has to come before the log is read
    // for the report; otherwise the final snapshot options would have no visible effect.
    CO_ProgramExitBreakpoint(1);
    fputs(report(used, frametest::readFile(log.path)).c_str(), stdout);
  });
  return c;
}

// Every word of `expected` is a word of the report.
::testing::AssertionResult hasWords(const std::string& reportText, const std::string& expected) {
  // Words are compared whole and in no particular order, so a case names only the settings it
  // cares about. "exit=exit-snapshot" does not match "exit=exit-snapshot+exit-heap-snapshot",
  // which lets a case prove that the heap snapshot is absent. An empty expectation would succeed
  // for any report.
  std::stringstream want(expected);
  std::string w;
  while (want >> w) {
    std::stringstream have(reportText);
    std::string h;
    bool found = false;
    while (have >> h) found = found || h == w;
    if (!found) return ::testing::AssertionFailure() << "no " << w << " in: " << reportText;
  }
  return ::testing::AssertionSuccess();
}

// The message decides which half of a case applies: when it is null the report is checked against
// the expected words, otherwise the child must fail and the expected words are not looked at.
struct Case {
  Start setup;
  std::vector<std::string> options;
  const char* expected;  // words of the report; "" for an invalid option
  const char* message;   // for an invalid option: the last line of standard error
};

// The values follow from the starting word 0x9C2 and the options in order. CPU time swaps 0x40 for
// 0x20 and gives 0x9A2; elapsed time without ticks swaps 0x40 for 0x8000 and gives 0x8982. In the
// recording byte heap dump is 1, performance is 2 and keeping dead objects is 4, so "all" gives 3
// and stopping performance leaves 1.
const Case kCases[] = {
    // Granularity and recursion change the default filter word.
    {kProfile, {"-qv_granularity=line"}, "used=1 filter=0x9c3", nullptr},
    {kProfile, {"-qv_granularity=line", "-qv_granularity=METHOD"}, "used=11 filter=0x9c2", nullptr},
    {kCoverage, {"-qv_granularity=word"}, "", "Invalid Qelvar Coverage argument -qv_granularity=word"},
    {kProfile, {"-qv_granularity"}, "", "Invalid Qelvar Profiler argument -qv_granularity"},
    {kProfile, {"-qv_recursion=expand"}, "filter=0x1c2", nullptr},
    {kProfile, {"-qv_recursion=expand", "-qv_recursion=collapse"}, "filter=0x9c2", nullptr},
    {kProfile, {"-qv_recursion=flat"}, "", "Invalid Qelvar Profiler argument -qv_recursion=flat"},
    // The clock: thread time when the machine has it, else a message and the clock stays.
    {kProfile, {"-qv_measurement=cpu"}, "time=0x20 filter=0x9a2", nullptr},
    {{CLIENT_PROFILER, 0x03A, UT_TIMING_TICKS}, {"-qv_measurement=cpu"}, "time=0x8000 filter=0x9c2", nullptr},
    {kProfile, {"-qv_measurement=elapsed"}, "time=0x40 filter=0x9c2", nullptr},
    {{CLIENT_PROFILER, 0x03A, UT_TIMING_CLOCKS}, {"-qv_measurement=elapsed"}, "time=0x8000 filter=0x8982", nullptr},
    {kCoverage, {"-qv_measurement=cpu"}, "used=1 time=0x8000 filter=0x9c2", nullptr},
    {kProfile, {"-qv_measurement=fast"}, "", "Invalid Qelvar Profiler argument -qv_measurement=fast"},
    // Allocation trace depth: all, or a decimal count that fits; nothing else is wrapped or cut.
    {kProfile, {"-qv_max_stack_trace=all"}, "depth=-1", nullptr},
    {kProfile, {"-qv_max_stack_trace=0"}, "depth=0", nullptr},
    {kProfile, {"-qv_maxstacktrace=12"}, "depth=12", nullptr},
    {kProfile, {"-qv_max_stack_trace=2147483647"}, "depth=2147483647", nullptr},
    {kProfile, {"-qv_max_stack_trace=2147483648"}, "", "Invalid Qelvar Profiler argument -qv_max_stack_trace=2147483648"},
    {kProfile, {"-qv_max_stack_trace=99999999999999999999"}, "",
     "Invalid Qelvar Profiler argument -qv_max_stack_trace=99999999999999999999"},
    {kProfile, {"-qv_max_stack_trace=-1"}, "", "Invalid Qelvar Profiler argument -qv_max_stack_trace=-1"},
    {kProfile, {"-qv_max_stack_trace=5x"}, "", "Invalid Qelvar Profiler argument -qv_max_stack_trace=5x"},
    {kProfile, {"-qv_max_stack_trace="}, "", "Invalid Qelvar Profiler argument -qv_max_stack_trace="},
    // Garbage monitor: numbers checked the same way.
    {kProfile, {"-qv_garbage_monitor"}, "used=1", nullptr},
    {kProfile, {"-qv_garbage_monitor=5,true,1,2"}, "used=1", nullptr},
    {kProfile, {"-qv_garbage_monitor=5x"}, "", "Invalid Qelvar Profiler argument -qv_garbage_monitor=5x"},
    {kProfile, {"-qv_garbage_monitor=-3"}, "", "Invalid Qelvar Profiler argument -qv_garbage_monitor=-3"},
    {kProfile, {"-qv_garbage_monitor=5,true,1,b"}, "", "Invalid Qelvar Profiler argument -qv_garbage_monitor=5,true,1,b"},
    // What is recorded from the start; keeping dead objects is lost when the byte is reset.
    {kProfile, {"-qv_garbage_keep=true", "-qv_record_from_start=all"}, "rec=0", nullptr},
    {kProfile, {"-qv_record_from_start=all", "-qv_garbage_keep=true"}, "rec=4", nullptr},
    {kProfile, {"-qv_garbage_keep=false"}, "rec=0", nullptr},
    {kProfile, {"-qv_garbage_keep=maybe"}, "", "Invalid Qelvar Profiler argument -qv_garbage_keep=maybe"},
    {kProfile, {"-qv_record_from_start=performance"}, "rec=2", nullptr},
    {kProfile, {"-qv_recordAtStart=heapdump"}, "rec=1", nullptr},
    {kCoverage, {"-qv_record_from_start=coverage"}, "rec=2", nullptr},
    {kProfile, {"-qv_record_from_start=all,none"}, "rec=3", nullptr},
    {kProfile, {"-qv_record_from_start=some"}, "", "Invalid Qelvar Profiler argument -qv_record_from_start=some"},
    {kProfile, {"-qv_stoprecording=performance"}, "rec=1", nullptr},
    {kProfile, {"-qv_pauserecording=heapdump"}, "rec=2", nullptr},
    {kProfile, {"-qv_pauserecording=all"}, "rec=3", nullptr},
    {kProfile, {"-qv_pauserecording=all,none"}, "rec=0", nullptr},
    {kProfile, {"-qv_stoprecording=lines"}, "", "Invalid Qelvar Profiler argument -qv_stoprecording=lines"},
    // Snapshots at exit, as far as the function's bits allow.
    {kProfile, {"-qv_final_snapshot=performance"}, "exit=exit-snapshot", nullptr},
    {kProfile, {"-qv_finalsnapshot=all"}, "exit=exit-snapshot+exit-heap-snapshot", nullptr},
    {{CLIENT_PROFILER, 0x02A, 3}, {"-qv_final_snapshot=all"}, "exit=exit-snapshot", nullptr},
    {kProfile, {"-qv_final_snapshot=all", "-qv_final_snapshot=none"}, "exit=none", nullptr},
    {kProfile, {"-qv_final_snapshot=coverage"}, "used=1 exit=none", nullptr},
    {kProfile, {"-qv_final_snapshot=none,performance"}, "",
     "Invalid Qelvar Profiler argument -qv_final_snapshot=none,performance"},
    {kProfile, {"-qv_final_snapshot=all", "-qv_noperformance"}, "bits=0x32 exit=exit-heap-snapshot", nullptr},
    {kProfile, {"-qv_final_snapshot=all", "-qv_noheapdump"}, "bits=0x2a exit=exit-snapshot", nullptr},
    // Lists.
    {kProfile, {"-qv_filter=none"}, "used=1 set=1", nullptr},
    {kProfile, {"-qv_filter"}, "used=1 set=1", nullptr},
    {kProfile, {"-qv_filter=app.*.*():V"}, "used=1 set=1", nullptr},
    {kProfile, {"-qv_filter=app.<x>():V"}, "", "Invalid Qelvar Profiler argument -qv_filter=app.<x>():V"},
    {kProfile, {"-qv_hidden=none"}, "used=1 set=0", nullptr},
    {kProfile, {"-qv_hidden"}, "", "Invalid Qelvar Profiler argument -qv_hidden"},
    {kProfile, {"-qv_trigger=none"}, "used=1", nullptr},
    {kProfile, {"-qv_trigger=Main.main():E:SP:start"}, "used=1", nullptr},
    {kProfile, {"-qv_trigger=Main.main():E:SU"}, "used=1", nullptr},
    {kProfile, {"-qv_trigger=Main.main():E"}, "", "Invalid Qelvar Profiler argument -qv_trigger=Main.main():E"},
    {kProfile, {"-qv_trigger=Main.main():E:SP:../up"}, "",
     "Invalid Qelvar Profiler argument -qv_trigger=Main.main():E:SP:../up"},
    // Others.
    {kProfile, {"-qv_quiet=true"}, "quiet=1", nullptr},
    {kProfile, {"-qv_quiet=true", "-qv_quiet=FALSE"}, "quiet=0", nullptr},
    {kProfile, {"-qv_quiet=yes"}, "", "Invalid Qelvar Profiler argument -qv_quiet=yes"},
    {kProfile, {"-qv_debug=COUNT"}, "used=1 debug=1", nullptr},
    {kProfile, {"-qv_dumpclass=Foo"}, "used=1", nullptr},
    // Options that are not the client's are left alone.
    {kProfile, {"-qv_function=coverage", "-qv_batch", "-qv_quietly=true", "-qv_filters=x"}, "used=0000 set=0",
     nullptr},
};

// Each case gets a child of its own, so settings and lists changed by one cannot reach the next,
// and an option that ends the process ends only that child.
TEST(ClientOptions, TableOfCases) {
  for (const Case& c : kCases) {
    std::string label;
    for (const auto& o : c.options) label += o + " ";
    Child r = run(c.setup, c.options);
    if (c.message == nullptr) {
      EXPECT_EQ(r.status, 0) << label << r.err;
      EXPECT_TRUE(hasWords(r.out, c.expected)) << label;
    } else {
      EXPECT_EQ(r.status, 1) << label;
      // The leading newline makes the message a complete last line, not just the tail of a longer
      // one.
      std::string last = "\n" + std::string(c.message) + "\n";
      // Guards the subtraction below: with a shorter text the unsigned difference would wrap and
      // substr() would throw.
      ASSERT_GE(r.err.size(), last.size()) << label << r.err;
      EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last) << label;
      // The usage text comes before it.
      EXPECT_NE(r.err.find("\n Qelvar " + std::string(client_name_of(c.setup)) + " options:\n"), std::string::npos)
          << label << r.err;
    }
  }
}

// Both functions print this block right after their title line. Spaces and line breaks count,
// because the usage test compares the whole text.
const char kCommonUsage[] =
    " -qv_help                        display full usage message\n"
    " -qv_filter=name1:action1,name2:action2,...\n"
    "                                 class/method filters,\n"
    " -qv_trigger=name1:event1:action1[:param1],...\n"
    "                                 method triggers\n";

// Standard error is compared for equality, so any extra output there fails the test. That works
// with the banner switched on because the banner goes to standard output.
TEST(ClientOptions, UsageTextOfEachFunctionByteForByte) {
  const std::string profiler = std::string("\n Qelvar Profiler options:\n") + kCommonUsage +
                               " -qv_measurement=[elapsed|cpu]   how time will be measured\n"
                               " -qv_granularity=[method|line]   granularity of performance measurement\n"
                               " -qv_max_stack_trace=[<n>|all]   specifies the max stack depth recorded\n"
                               "                                    for object allocation\n"
                               " -qv_garbage_monitor=<n>         the number of locations (creating lots\n"
                               "                                    of temporary objects) reported\n"
                               " -qv_garbage_keep=[true|false]   keep information (eg. allocation stack\n"
                               "                                    traces) of garbage-collected objects\n"
                               " -qv_record_from_start=[all|performance|heapdump|none]\n"
                               "                                 what data to record on program startup\n";
  // The coverage text leaves out options that parseArg() still recognizes under coverage: a bad
  // "-qv_granularity" value is reported as invalid there, although the usage does not list the
  // option.
  const std::string coverage = std::string("\n Qelvar Coverage options:\n") + kCommonUsage +
                               " -qv_record_from_start=[all|coverage|none]\n"
                               "                                 what data to record on program startup\n";
  struct {
    Start setup;
    const char* option;
    std::string err;
  } cases[] = {
      {kProfile, "-qv_help", profiler},
      {kCoverage, "-qv_help", coverage},
      {kProfile, "-qv_recursion=x", profiler + "\nInvalid Qelvar Profiler argument -qv_recursion=x\n"},
      {kCoverage, "-qv_granularity=word", coverage + "\nInvalid Qelvar Coverage argument -qv_granularity=word\n"},
  };
  for (const auto& c : cases) {
    Child r = inChild([&] {
      start(c.setup);
      done_banner = 0;
      printf("buffered ");  // still in the buffer when usage exits: flushed, not lost
      // Both asking for help and giving an invalid value end the process here with status 1; only
      // the invalid value adds a message after the usage.
      parseArg(c.option);
    });
    EXPECT_EQ(r.status, 1) << c.option;
    EXPECT_EQ(r.err, c.err) << c.option;
    // The banner goes to standard output first, once.
    EXPECT_EQ(r.out.find("buffered Qelvar "), 0u) << r.out;
  }
}

}  // namespace
