// Client start-up: the function served, the client's options, the banner and usage text, the
// default filters, and the registration of the client and its events with the agent.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cct.h"
#include "client.h"
#include "debug.h"
#include "filters.h"
#include "heap.h"
#include "qv_controller.h"
#include "qvutil.h"
#include "snapshot.h"
#include "triggers.h"

int functionality = CLIENT_PROFILER;
const char* client_name = "Profiler";
int howInstrumenting = 0;
int howTime = CLOCK_ELAPSED;
int quiet = 0;
int done_banner = 0;
int set_filters = 0;
int jitting = 1;
int debug = 0;
int alloc_stack_depth = 4;
unsigned char startup_recording = 0;
UT_ComputerInfo thisrun;
const char* output_file = nullptr;
const char* snapshot_dir = nullptr;
const char* program_name = nullptr;
int64_t starting_time = 0;
int client_id = -1;

namespace {

const char kVersion[] = "2.8";

int64_t performanceClearTime = 0;
int64_t heapClearTime = 0;

// Reserved class ids of the array pseudo-classes, by the VM's type code (0 to 11).
int arrayToClassIds[12];

struct ArrayClass {
  const char* name;
  int typeCode;
};
const ArrayClass kArrayClasses[] = {
    {"Object[ ]", 2}, {"boolean[ ]", 4}, {"char[ ]", 5}, {"double[ ]", 7}, {"byte[ ]", 8},
    {"short[ ]", 9},  {"int[ ]", 10},    {"long[ ]", 11}, {"float[ ]", 6}};

bool ticksUsable() { return (thisrun.supported_timings & UT_TIMING_TICKS) != 0; }
bool threadTimingUsable() { return (thisrun.supported_timings & UT_TIMING_CLOCKS) != 0; }

void printBanner() {
  if (done_banner) return;
  done_banner = 1;
  printf("Qelvar %s %s\n", client_name, kVersion);
  printf("  Measurement data goes to snapshot files: at exit, on triggers and on request.\n");
  printf("  -qv_help lists the options of this client.\n");
  fflush(stdout);
}

bool same(const char* a, const char* b) { return a != nullptr && UT_strcasecmp(a, b) == 0; }

// A decimal number of 0 or more that fits an int: no sign, no other character, no overflow.
bool parseCount(const char* text, int* out) {
  if (text == nullptr || *text == '\0') return false;
  long long value = 0;
  for (const char* p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    if (value > INT_MAX) return false;
  }
  *out = static_cast<int>(value);
  return true;
}

// The values of the option being parsed. They stay reachable while an invalid option ends the
// process, and are replaced by the next option's.
std::vector<std::string> option_values;
std::vector<char*> option_value_pointers;

// The option's values; *n gets their count.
char** values(const char* option, int* n) {
  int count = 0;
  char** raw = UT_parseOption(option, nullptr, &count);
  option_values.clear();
  for (int i = 0; i < count; i++) {
    option_values.emplace_back(raw[i]);
    free(raw[i]);
  }
  free(raw);
  option_value_pointers.clear();
  for (std::string& v : option_values) option_value_pointers.push_back(&v[0]);
  option_value_pointers.push_back(nullptr);
  *n = count;
  return option_value_pointers.data();
}

// The option's single value, or NULL when it has none or several.
const char* single(const char* option) {
  int n;
  char** v = values(option, &n);
  return n == 1 ? v[0] : nullptr;
}

void setClock(int clock) {
  howTime = clock;
  clearDefaultFilter(CLOCK_BITS);
  setDefaultFilter(howTime);
}

int finalSnapshot(const char* option) {
  int n;
  char** v = values(option, &n);
  int bits = AG_GetInstrumentation();
  for (int i = 0; i < n; i++) {
    if (same(v[i], "performance")) {
      if (bits & INSTR_PERFORMANCE) CO_SetSnapshotOnExit(1);
    } else if (same(v[i], "heapdump")) {
      if (bits & INSTR_HEAPDUMP) CO_SetHeapSnapshotOnExit(1);
    } else if (same(v[i], "all") || same(v[i], "true")) {
      if (bits & INSTR_PERFORMANCE) CO_SetSnapshotOnExit(1);
      if (bits & INSTR_HEAPDUMP) CO_SetHeapSnapshotOnExit(1);
    } else if (same(v[i], "none") || same(v[i], "false")) {
      if (n != 1) usage(option);
      CO_SetSnapshotOnExit(0);
      CO_SetHeapSnapshotOnExit(0);
    } else if (!same(v[i], "coverage")) {
      usage(option);
    }
  }
  return 1;
}

int garbageMonitor(const char* option) {
  int n;
  char** v = values(option, &n);
  if (n == 0) return 1;
  int locations = 0, a = 0, b = 0;
  if (!parseCount(v[0], &locations)) usage(option);
  bool print = n > 1 && same(v[1], "true");
  if (n == 4 && (!parseCount(v[2], &a) || !parseCount(v[3], &b))) usage(option);
  setMemoryDefaults(print, locations, a, b);
  return 1;
}

int pauseRecording(const char* option) {
  int n;
  char** v = values(option, &n);
  for (int i = 0; i < n; i++) {
    if (same(v[i], "performance"))
      startup_recording |= STARTUP_PAUSE_DATA;
    else if (same(v[i], "heapdump"))
      startup_recording |= STARTUP_PAUSE_HEAP;
    else if (same(v[i], "none"))
      startup_recording = 0;
    else if (same(v[i], "all"))
      startup_recording |= STARTUP_PAUSE_DATA | STARTUP_PAUSE_HEAP;
    else
      usage(option);
  }
  return 1;
}

int recordFromStart(const char* option) {
  int n;
  char** v = values(option, &n);
  startup_recording = STARTUP_PAUSE_DATA | STARTUP_PAUSE_HEAP;
  for (int i = 0; i < n; i++) {
    if (same(v[i], "performance") || same(v[i], "coverage"))
      startup_recording &= ~STARTUP_PAUSE_DATA;
    else if (same(v[i], "heapdump"))
      startup_recording &= ~STARTUP_PAUSE_HEAP;
    else if (same(v[i], "none") || same(v[i], "false"))
      startup_recording = STARTUP_PAUSE_DATA | STARTUP_PAUSE_HEAP;
    else if (same(v[i], "all") || same(v[i], "true"))
      startup_recording = 0;
    else
      usage(option);
  }
  return 1;
}

// -qv_filter, -qv_hidden, -qv_trigger: a list, or "none".
enum ListKind { LIST_FILTER, LIST_HIDDEN, LIST_TRIGGER };
int listOption(const char* option, ListKind kind) {
  int n;
  char** v = values(option, &n);
  if (kind == LIST_FILTER) set_filters = 1;
  if (n == 1 && same(v[0], "none")) return 1;
  if (n == 0) {
    if (kind == LIST_FILTER) return 1;
    usage(option);
  }
  int ok = kind == LIST_FILTER   ? addFilters(v, n, FILTER_METHODS)
           : kind == LIST_HIDDEN ? addFilters(v, n, FILTER_HIDDEN)
                                 : addTriggers(v, n);
  if (!ok) usage(option);
  return 1;
}

void addDefaultFilters() {
  const char* option =
      functionality == CLIENT_PROFILER
          ? "-qv_filter=java.*.*():SIN,javax.*.*():SIN,sun.*.*():SIN,com.sun.*.*():SIN,com.ms.*.*():SIN,"
            "com.wmq.*.*():SIN"
          : "-qv_filter=java.*.*():E,javax.*.*():E,sun.*.*():E,com.sun.*.*():E,com.ms.*.*():E,com.wmq.*.*():E";
  int n;
  char** v = values(option, &n);
  addFilters(v, n, FILTER_METHODS);
}

}  // namespace

EventEnable EventEnabled[QVAPI_NUM_EVENTS] = {
    {0x058, QVAPI_EVENT_CLASSLOAD, 0},        {0x048, QVAPI_EVENT_METHODENTERED, 0},
    {0x048, QVAPI_EVENT_METHODEXITED, 0},     {0x002, QVAPI_EVENT_LINECHANGED, 0},
    {-1, QVAPI_EVENT_PROGRAMEXITED, 0},       {-1, QVAPI_EVENT_NEW_THREAD, 0},
    {-1, QVAPI_EVENT_THREAD_DEAD, 0},         {0x018, QVAPI_EVENT_OBJECT_ALLOC, 0},
    {0x010, QVAPI_EVENT_OBJECT_FREE, 0},      {0x010, QVAPI_EVENT_OBJECT_MOVE, 0},
    {0x010, QVAPI_EVENT_HEAP_DUMP, 0},        {0x010, QVAPI_EVENT_GC_START, 0},
    {0x010, QVAPI_EVENT_GC_FINISH, 0},        {0, QVAPI_EVENT_MONITOR_DUMP, 0},
    {0, QVAPI_EVENT_MONITOR_ENTER, 0},        {0, QVAPI_EVENT_MONITOR_ENTERED, 0},
    {0, QVAPI_EVENT_MONITOR_WAIT, 0},         {0, QVAPI_EVENT_MONITOR_WAITED, 0},
    {0, QVAPI_EVENT_FIELD_ACCESS, 0},         {0, QVAPI_EVENT_FIELD_MODIFICATION, 0},
    {0x058, QVAPI_EVENT_SENDSNAPSHOT, 0},     {0x048, QVAPI_EVENT_CLEARDATA, 0},
    {0x010, QVAPI_EVENT_CLEARHEAPDATA, 0},    {0x058, QVAPI_EVENT_ADD_FILTER, 0},
    {0x048, QVAPI_EVENT_ADD_TRIGGER, 0},      {-1, QVAPI_EVENT_PROGRAMSTOPPED, 0},
    {-1, QVAPI_EVENT_PROGRAMSTARTED, 0},      {0x0C3, QVAPI_EVENT_CLASSBYTES, 0},
    {-1, QVAPI_EVENT_VM_INITIALIZED, 0},      {0, QVAPI_EVENT_KBIX_REGISTER, 0},
    {-1, QVAPI_EVENT_VIEWER_CONNECTED, 0},    {0x010, QVAPI_EVENT_GET_INSTANCELIST, 0},
    {0x010, QVAPI_EVENT_SETHEAPCHECKPOINT, 0}, {0x010, QVAPI_EVENT_CLEARHEAPCHECKPOINT, 0},
    {0x010, QVAPI_EVENT_MR_REQUEST, 0},       {0x010, QVAPI_EVENT_KEEP_DEAD_ON, 0},
    {0x010, QVAPI_EVENT_KEEP_DEAD_OFF, 0}};

int64_t client_now_ms() { return UT_GetTimeMillisec(); }

int64_t getPerformanceClearTime() { return performanceClearTime; }
int64_t getHeapClearTime() { return heapClearTime; }
void setPerformanceClearTime() { performanceClearTime = client_now_ms(); }
void setHeapClearTime() { heapClearTime = client_now_ms(); }

int getArrayToClassId(int typeCode) {
  if (typeCode < 0 || typeCode >= static_cast<int>(sizeof arrayToClassIds / sizeof arrayToClassIds[0]))
    return 0;
  return arrayToClassIds[typeCode];
}

const char* usageText(const char* option) {
  static std::string text;
  text.clear();
  char line[512];
  snprintf(line, sizeof line, "\n Qelvar %s options:\n", client_name);
  text += line;
  text +=
      " -qv_help                        display full usage message\n"
      " -qv_filter=name1:action1,name2:action2,...\n"
      "                                 class/method filters,\n"
      " -qv_trigger=name1:event1:action1[:param1],...\n"
      "                                 method triggers\n";
  if (functionality == CLIENT_PROFILER) {
    text +=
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
  } else {
    text +=
        " -qv_record_from_start=[all|coverage|none]\n"
        "                                 what data to record on program startup\n";
  }
  if (option != nullptr) {
    text += "\nInvalid Qelvar ";
    text += client_name;
    text += " argument ";
    text += option;
    text += "\n";
  }
  return text.c_str();
}

void usage(const char* option) {
  printBanner();
  fputs(usageText(option), stderr);
  fflush(stdout);
  fflush(stderr);
  exit(1);
}

int parseArg(const char* option) {
  if (option == nullptr) return 0;
  if (UT_compareOption(option, "-qv_granularity")) {
    const char* v = single(option);
    if (same(v, "line"))
      setDefaultFilter(FLAG_LINES);
    else if (same(v, "method"))
      clearDefaultFilter(FLAG_LINES);
    else
      usage(option);
    return 1;
  }
  if (UT_compareOption(option, "-qv_filter")) return listOption(option, LIST_FILTER);
  if (UT_compareOption(option, "-qv_hidden")) return listOption(option, LIST_HIDDEN);
  if (UT_compareOption(option, "-qv_trigger")) return listOption(option, LIST_TRIGGER);
  if (UT_compareOption(option, "-qv_help")) usage(nullptr);
  if (UT_compareOption(option, "-qv_dumpclass")) return 1;
  if (UT_compareOption(option, "-qv_recursion")) {
    const char* v = single(option);
    if (same(v, "collapse"))
      setDefaultFilter(FLAG_COLLAPSE_RECURSION);
    else if (same(v, "expand"))
      clearDefaultFilter(FLAG_COLLAPSE_RECURSION);
    else
      usage(option);
    return 1;
  }
  if (UT_compareOption(option, "-qv_measurement")) {
    if (functionality != CLIENT_PROFILER) return 1;
    const char* v = single(option);
    if (same(v, "cpu")) {
      if (threadTimingUsable())
        setClock(CLOCK_CPU);
      else
        fprintf(stderr, "Machine does not support thread timing. Using Elapsed timing instead\n");
    } else if (same(v, "elapsed")) {
      setClock(ticksUsable() ? CLOCK_TICKS : CLOCK_ELAPSED);
    } else {
      usage(option);
    }
    return 1;
  }
  if (UT_compareOption(option, "-qv_final_snapshot") || UT_compareOption(option, "-qv_finalsnapshot"))
    return finalSnapshot(option);
  if (UT_compareOption(option, "-qv_garbage_keep")) {
    const char* v = single(option);
    if (same(v, "true"))
      startup_recording |= STARTUP_KEEP_DEAD;
    else if (!same(v, "false"))
      usage(option);
    return 1;
  }
  if (UT_compareOption(option, "-qv_garbage_monitor")) return garbageMonitor(option);
  if (UT_compareOption(option, "-qv_stoprecording") || UT_compareOption(option, "-qv_pauserecording"))
    return pauseRecording(option);
  if (UT_compareOption(option, "-qv_record_from_start") || UT_compareOption(option, "-qv_recordAtStart"))
    return recordFromStart(option);
  if (UT_compareOption(option, "-qv_noperformance")) {
    AG_SetInstrumentation(0, INSTR_PERFORMANCE);
    CO_SetSnapshotOnExit(0);
    return 1;
  }
  if (UT_compareOption(option, "-qv_noheapdump")) {
    AG_SetInstrumentation(0, INSTR_HEAPDUMP);
    CO_SetHeapSnapshotOnExit(0);
    return 1;
  }
  if (UT_compareOption(option, "-qv_max_stack_trace") || UT_compareOption(option, "-qv_maxstacktrace")) {
    const char* v = single(option);
    int depth;
    if (same(v, "all"))
      alloc_stack_depth = -1;
    else if (parseCount(v, &depth))
      alloc_stack_depth = depth;
    else
      usage(option);
    return 1;
  }
  if (UT_compareOption(option, "-qv_debug")) {
    debug = 1;
    const char* eq = strchr(option, '=');
    debug_set_options(eq != nullptr ? eq + 1 : nullptr);
    return 1;
  }
  if (UT_compareOption(option, "-qv_quiet")) {
    const char* v = single(option);
    if (same(v, "true"))
      quiet = 1;
    else if (same(v, "false"))
      quiet = 0;
    else
      usage(option);
    return 1;
  }
  return 0;
}

void InitializeEvents() {
  char name[128];
  snprintf(name, sizeof name, "%s %s", client_name, kVersion);
  if (debug) debug_register(name, nullptr);
  client_id = AG_RegisterDll(name, EventDispatcher);
  for (int e = 0; e < QVAPI_NUM_EVENTS; e++) {
    EventEnable& row = EventEnabled[e];
    row.enabled = row.mask == -1 || (row.mask & howInstrumenting) != 0;
    if (row.enabled && client_id >= 0) AG_RegisterEvent(client_id, e, 1);
  }
  if (debug) debug_register(name, EventDispatcher);
}

int Qelvar_Initialize(char** options) {
  // 1. The function served.
  int function = AG_GetQelvarFunction();
  if (function == QVAPI_FUNCTION_PROFILER) {
    functionality = CLIENT_PROFILER;
    client_name = "Profiler";
  } else if (function == QVAPI_FUNCTION_COVERAGE) {
    functionality = CLIENT_COVERAGE;
    client_name = "Coverage";
    CO_SetSnapshotOnExit(1);
    CO_SetStatus(CO_STATE_TIMING_PAUSED, 0);  // coverage never times
    setDefaultFilter(FLAG_LINES);
  } else {
    fprintf(stderr, "Unknown client type %x\n", function);
    functionality = CLIENT_PROFILER;
    client_name = "Unknown Client";
  }

  // 2. Methods that compiling VMs are known to break.
  if (jitting) {
    char h[] = "H";
    char p1[] = "java.io.ObjectInputStream.inputArray()";
    char p2[] = "SymantecJITCompilationThread.*()";
    char p3[] = "javasoft.sqe.tests.lang.stmt089.stmt08903.stmt08903.run()";
    addFilter(p1, h, FILTER_HIDDEN);
    addFilter(p2, h, FILTER_HIDDEN);
    addFilter(p3, h, FILTER_HIDDEN);
  }

  // 3. The default clock.
  UT_GetComputerInfo(&thisrun);
  setClock(ticksUsable() ? CLOCK_TICKS : CLOCK_ELAPSED);

  // 4, 5. The instance list, then the options in order.
  initInstanceList();
  if (options != nullptr)
    for (char** o = options; *o != nullptr; o++) parseArg(*o);
  if (!quiet) printBanner();

  // 7. Default filters when none were given.
  if (!set_filters) addDefaultFilters();

  // 8.
  setPerformanceClearTime();
  setHeapClearTime();
  initdump();
  howInstrumenting = AG_GetInstrumentation();
  output_file = AG_GetOutputFile();
  snapshot_dir = AG_GetSnapshotDir();
  program_name = AG_GetProgramName();

  // 9.
  InitializeEvents();
  DumpRun();
  starting_time = client_now_ms();

  // 10. The root of the tree and the array pseudo-classes for the profiler functions.
  if (howInstrumenting & (INSTR_PERFORMANCE | INSTR_HEAPDUMP)) {
    DumpMagicNode(Default_Filter | FLAG_TIMED, -1, "Root node");
    int id = 1;
    for (const ArrayClass& a : kArrayClasses) {
      DumpFakeClass(a.name, static_cast<unsigned long>(id));
      arrayToClassIds[a.typeCode] = id;
      id++;
    }
  }

  // 11. Class ids 1 to 9 belong to the array pseudo-classes.
  for (int i = 0; i < 9; i++) AG_CreateClassID();

  // 12.
  initCCT();
  if (client_id >= 0 && AG_GetClientThreadLocal(client_id) == nullptr)
    AG_SetClientThreadLocal(client_id, allocThreadLocal());
  initTriggers();
  initHeap();
  return 1;
}
