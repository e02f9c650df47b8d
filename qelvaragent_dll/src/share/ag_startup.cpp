// Agent start-up: collecting the options, applying the agent's own, loading the client library of
// the selected function and calling its Qelvar_Initialize; the getters of the settings.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "ag_internal.h"

namespace agent {

// One object that the whole start-up fills and the getters at the end read. Those getters return
// its own pointers, not copies, so a caller must not free them.
Settings settings;
// The starting value is 0x007. A Java 2 VM has it changed to 0x022 in AG_Initialize before any
// option is applied.
std::atomic<int> InstrumentationState{INSTR_KBIX_METHODS | INSTR_LINE_RECORD | INSTR_WRAP_NATIVES};
QVAPI_Interface* qvapi_interface = nullptr;
void (*ibm_settings)(void) = nullptr;

namespace {

// The list ends with a null pointer stored at index num_args, so qelvar_args needs room for one
// entry more than this.
constexpr int kMaxArgs = 99;

// Stores a terminated copy, because the source may be a slice of a longer string. Once the list
// holds 99 options, further ones are dropped without a message.
void addArg(const char* begin, size_t length) {
  if (settings.num_args >= kMaxArgs) return;
  char* copy = static_cast<char*>(malloc(length + 1));
  if (copy == nullptr) MallocFailed(AG_MODULE, __LINE__);
  memcpy(copy, begin, length);
  copy[length] = '\0';
  settings.qelvar_args[settings.num_args++] = copy;
}

bool startsOption(const char* p) { return strncasecmp(p, "-qv_", 4) == 0; }

// Options in the -Xrun string start at its beginning and at each "-qv_" that begins an option:
// after a ',' or white space, so that a value holding "-qv_" stays whole. The separator before the
// next option is cut off: left in place, it would hide the name of an option without a value.
void addSplitArg(const char* begin, const char* end) {
  while (end > begin && (end[-1] == ',' || isspace(static_cast<unsigned char>(end[-1])))) end--;
  // A piece made up of separators alone has shrunk to nothing by now and adds no option.
  if (end > begin) addArg(begin, static_cast<size_t>(end - begin));
}

// Needs a non-empty string, since the scan starts at the second character and looks back one.
// "-qv_a,x-qv_b,-qv_c" gives "-qv_a,x-qv_b" and "-qv_c": the middle "-qv_" follows an 'x', so it
// is no boundary. Text ahead of the first option becomes an entry of its own.
void splitOptionString(const char* text) {
  const char* start = text;
  for (const char* p = text + 1; *p; p++) {
    bool boundary = p[-1] == ',' || isspace(static_cast<unsigned char>(p[-1]));
    if (boundary && startsOption(p)) {
      addSplitArg(start, p);
      start = p;
    }
  }
  addSplitArg(start, start + strlen(start));
}

// Numbers run from 0 and the first unset variable ends the search: with 0 and 2 set but not 1,
// only 0 is read. Each value is taken whole as one option, without splitting at commas, and an
// empty one still takes a place.
void readEnvironmentOptions() {
  for (int n = 0; settings.num_args < kMaxArgs; n++) {
    char name[32];
    snprintf(name, sizeof name, "QELVAR_ARGS_%d", n);
    const char* value = getenv(name);
    if (value == nullptr) break;
    addArg(value, strlen(value));
  }
}

// Where the lines of the -qv_input file begin in the list, and whether the list came from the
// launcher's hand-over variables.
int first_file_arg = kMaxArgs;
bool from_handover = false;

// Runs after the other sources are in the list, so the file's lines come last and, being applied
// in list order, override single-valued settings made before them. The list is searched once, so a
// -qv_input line inside the file opens no second file.
void readInputFile() {
  char* file = UT_getOptionListValue(settings.qelvar_args, settings.num_args, "-qv_input");
  if (file == nullptr) return;
  FILE* in = fopen(file, "r");
  // A folder opens for reading but holds no lines: it is no option file.
  struct stat st;
  if (in != nullptr && fstat(fileno(in), &st) == 0 && S_ISDIR(st.st_mode)) {
    fclose(in);
    in = nullptr;
    // Set after fclose, which may change errno; the message below takes its reason from here.
    errno = EISDIR;
  }
  if (in == nullptr) {
    // Saved first, because the output calls may overwrite errno before strerror needs it.
    int err = errno;
    fprintf(stderr, "Error opening -qv_input: %s: %s\n", file, strerror(err));
    fflush(stderr);
    free(file);
    return;
  }
  // Must be noted before the first line is added: launcherChangedTo tells file options from the
  // others by this index. If no file is read it stays 99, above every valid index.
  first_file_arg = settings.num_args;
  for (char* line; (line = UT_ReadFileLine(in)) != nullptr;) {
    while (isspace(static_cast<unsigned char>(*line))) line++;
    size_t length = strlen(line);
    while (length > 0 && isspace(static_cast<unsigned char>(line[length - 1]))) length--;
    if (length > 0) addArg(line, length);
  }
  int err = errno;
  if (err == EFBIG)
    fprintf(stderr, "Error reading -qv_input: %s: a line is longer than 1 MB; the rest of the file is not read\n", file);
  else if (ferror(in))
    fprintf(stderr, "Error reading -qv_input: %s: %s\n", file, strerror(err));
  fflush(stderr);
  fclose(in);
  free(file);
}

void setBits(int set, int clear) { AG_SetInstrumentation(set, clear); }

// Ends the whole VM process, not just the agent, so callers need no clean-up and may rely on not
// getting control back.
[[noreturn]] void invalid(const char* option) {
  fprintf(stderr, "Invalid Qelvar value for argument %s\n", option);
  fflush(stderr);
  exit(1);
}

// The values of an option, freed with it.
struct Values {
  // The member initialisers run before this body, so count is 0 unless the parser sets it.
  explicit Values(const char* option) { list = UT_parseOption(option, nullptr, &count); }
  ~Values() {
    for (int i = 0; i < count; i++) free(list[i]);
    free(list);
  }
  // A copy would share the list, and both destructors would free it.
  Values(const Values&) = delete;
  Values& operator=(const Values&) = delete;
  char** list = nullptr;
  int count = 0;
};

bool is(const char* value, const char* word) { return UT_strcasecmp(value, word) == 0; }

// true or false, anything else invalid.
bool booleanValue(const char* option) {
  char* value = UT_getOptionValue(option);
  bool result = false;
  if (value != nullptr && is(value, "true"))
    result = true;
  else if (value == nullptr || !is(value, "false"))
    invalid(option);
  free(value);
  return result;
}

// The result is never null and belongs to the caller, which frees it or stores it in the settings.
char* requiredValue(const char* option) {
  char* value = UT_getOptionValue(option);
  if (value == nullptr) invalid(option);
  return value;
}

// Values apply from left to right: the last one decides qelvar_function, while bits add up unless
// a later value clears them. "performance" then "heapdump" sets 0x008 and 0x010, the same as
// "profile" alone.
void applyFunction(const char* option) {
  Values v(option);
  if (v.count == 0) invalid(option);
  for (int i = 0; i < v.count; i++) {
    const char* f = v.list[i];
    if (is(f, "profile")) {
      settings.qelvar_function = QVAPI_FUNCTION_PROFILER;
      setBits(0x018, 0x0C0);
    } else if (is(f, "performance")) {
      settings.qelvar_function = QVAPI_FUNCTION_PROFILER;
      setBits(0x008, 0x0C0);
    } else if (is(f, "heapdump")) {
      settings.qelvar_function = QVAPI_FUNCTION_PROFILER;
      setBits(0x010, 0x0C0);
    } else if (is(f, "coverage")) {
      settings.qelvar_function = QVAPI_FUNCTION_COVERAGE;
      // Turns on coverage, line tables and line records, and turns off the two profiler bits:
      // 0x03A becomes 0x0E2.
      setBits(0x0C2, 0x018);
    } else if (is(f, "threads")) {
      settings.qelvar_function = QVAPI_FUNCTION_THREADS;
      setBits(0x100, 0);
    } else if (is(f, "none")) {
      settings.qelvar_function = QVAPI_FUNCTION_NONE;
      // Drops the defaults too, not only the function bits. Values and options after this one
      // start again from zero.
      InstrumentationState.store(0);
    } else {
      invalid(option);
    }
  }
}

// Makes the file the process's standard output or error.
void redirect(const char* option, int fd, const char* stream) {
  // A missing value ends the process, but a file that cannot be opened is only reported and the
  // stream stays as it was.
  char* file = UT_getOptionValue(option);
  if (file == nullptr) {
    printf("No value specified for %s\n", stream);
    fflush(stdout);
    exit(1);
  }
  // An existing file is emptied. The close-on-exec flag holds for this handle only: dup2 does not
  // pass it on, so child processes still inherit the redirected stream.
  int handle = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (handle < 0) {
    fprintf(stderr, "Could not open file %s\n", file);
  } else {
    if (dup2(handle, fd) < 0)
      fprintf(stderr, "Couldn't duplicate %s\n", file);
    else if (fd == STDOUT_FILENO)
      fflush(stdout);
    close(handle);
  }
  free(file);
}

void notApplicable(const char* name, const char* jdk) {
  fprintf(stderr, "%s option is not applicable to JDK %s\n", name, jdk);
  fflush(stderr);
}

// The launcher reads the -qv_input file too and changes to its working directory before it
// starts the VM; the VM starts there. A relative one from that file, applied again here, would
// lead one level further down.
bool launcherChangedTo(int index, const char* dir) {
  return from_handover && index >= first_file_arg && dir[0] != '/';
}

// Applies one of the agent's options (the index-th of the list); false when the option is the
// client's.
bool parseAgentOption(const char* option, int index) {
  // Valid only once qvapi_interface is set. Without it the kind is QVAPI_VM_NONE and both flags
  // are false.
  const bool java2 = AG_GetVM() == QVAPI_VM_JAVA2;
  const bool java11 = AG_GetVM() == QVAPI_VM_JAVA11;
  if (UT_compareOption(option, "-qv_function")) {
    applyFunction(option);
  } else if (UT_compareOption(option, "-qv_snapshot_dir")) {
    // A repeated option replaces the earlier value, so the old string is released first.
    free(settings.snapshot_dir);
    settings.snapshot_dir = requiredValue(option);
  } else if (UT_compareOption(option, "-qv_working_dir")) {
    char* dir = requiredValue(option);
    // Takes effect at once: a relative -qv_stdout or -qv_stderr file later in the list is opened
    // from the new directory, one earlier in the list from the old.
    if (!launcherChangedTo(index, dir) && chdir(dir) != 0) invalid(option);
    free(dir);
  } else if (UT_compareOption(option, "-qv_output_file") || UT_compareOption(option, "-qv_outputfile")) {
    free(settings.output_file);
    settings.output_file = requiredValue(option);
  } else if (UT_compareOption(option, "-qv_socket")) {
    free(settings.socket_value);
    settings.socket_value = requiredValue(option);
  } else if (UT_compareOption(option, "-qv_program_name") || UT_compareOption(option, "-qv_programname")) {
    free(settings.program_name);
    // The value is optional here, so null may be stored.
    settings.program_name = UT_getOptionValue(option);
  } else if (UT_compareOption(option, "-qv_track_natives")) {
    // On Java 2 the option is accepted silently and its value is not even checked.
    if (!java2) {
      if (booleanValue(option))
        setBits(INSTR_WRAP_NATIVES, 0);
      else
        setBits(0, INSTR_WRAP_NATIVES);
    }
  } else if (UT_compareOption(option, "-qv_use_kbix")) {
    // The two method-event bits are swapped in one call, so one source replaces the other. This
    // branch does not look at force_jvmpi; AG_Initialize applies that after all options and has
    // the last word.
    if (java11) {
      notApplicable("-qv_use_kbix", "1.1");
    } else if (booleanValue(option)) {
      setBits(INSTR_KBIX_METHODS, INSTR_JVMPI_METHODS);
    } else {
      setBits(INSTR_JVMPI_METHODS, INSTR_KBIX_METHODS);
    }
  } else if (UT_compareOption(option, "-qv_usekbix")) {
    if (java11)
      notApplicable("-qv_usekbix", "1.1");
    else if (!settings.force_jvmpi)
      setBits(INSTR_KBIX_METHODS, INSTR_JVMPI_METHODS);
  } else if (UT_compareOption(option, "-qv_use_jvmpi")) {
    if (java11) {
      // Reported but still consumed: the function returns true, so the client does not see the
      // option.
      notApplicable("-qv_use_jvmpi", "1.1");
    } else if (!settings.force_jvmpi) {
      if (booleanValue(option))
        setBits(INSTR_JVMPI_METHODS, INSTR_KBIX_METHODS);
      else
        setBits(INSTR_KBIX_METHODS, INSTR_JVMPI_METHODS);
    }
  } else if (UT_compareOption(option, "-qv_usejvmpi")) {
    if (java11)
      notApplicable("-qv_usejvmpi", "1.1");
    else if (!settings.force_jvmpi)
      setBits(INSTR_JVMPI_METHODS, INSTR_KBIX_METHODS);
  } else if (UT_compareOption(option, "-qv_wrap_native")) {
    if (java2) {
      notApplicable("-qv_wrap_native", "1.2");
    } else if (booleanValue(option)) {
      setBits(INSTR_WRAP_NATIVES, 0);
    } else {
      setBits(0, INSTR_WRAP_NATIVES);
    }
  } else if (UT_compareOption(option, "-qv_nowrapnative")) {
    if (java2)
      notApplicable("-qv_nowrapnative", "1.2");
    else
      setBits(0, INSTR_WRAP_NATIVES);
  } else if (UT_compareOption(option, "-qv_vm_process_affinity") ||
             UT_compareOption(option, "-qv_vmprocessaffinity")) {
    // read and ignored
  } else if (UT_compareOption(option, "-qv_stdout")) {
    redirect(option, STDOUT_FILENO, "-qv_stdout");
  } else if (UT_compareOption(option, "-qv_stderr")) {
    redirect(option, STDERR_FILENO, "-qv_stderr");
  } else if (UT_compareOption(option, "-qv_vm_vendor")) {
    char* vendor = UT_getOptionValue(option);
    if (vendor != nullptr && is(vendor, "sun")) {
      settings.vm_vendor = 1;
    } else if (vendor != nullptr && is(vendor, "ibm")) {
      settings.vm_vendor = 2;
      // Affects the options still to come, which test this flag; those already applied are
      // corrected at the end of AG_Initialize.
      settings.force_jvmpi = 1;
      if (ibm_settings != nullptr) ibm_settings();
    } else {
      settings.vm_vendor = 0;
      free(settings.vm_vendor_str);
      // The settings take over the string, and the pointer is cleared so that the free below
      // leaves it alone.
      settings.vm_vendor_str = vendor;
      vendor = nullptr;
      settings.force_jvmpi = 1;
    }
    free(vendor);
  } else {
    return false;
  }
  return true;
}

void loadClient(const char* name) {
  void* handle = UT_LoadLibrary(name);
  if (handle == nullptr) {
    // A library that is there but cannot be loaded (corrupt, of another machine, missing a
    // dependency) gets the loader's reason on the same line; an absent one the bare line.
    std::string file = std::string("lib") + name + ".so";
    // The loader's reason is expected after the first "::". With no "::" the reason becomes empty
    // and the library counts as absent.
    std::string reason = UT_ErrorMessage();
    size_t sep = reason.find("::");
    reason = sep == std::string::npos ? std::string() : reason.substr(sep + 2);
    // rfind with position 0 tests for a prefix. A message starting with libprofiler.so itself
    // means that library is absent; one starting with the name of a dependency does not match, so
    // its reason is printed.
    bool absent = reason.empty() || reason.rfind(file + ": cannot open shared object file", 0) == 0;
    std::string text = std::string("Could not find ") + name + " library";
    if (!absent) text += ": " + reason;
    UT_Fatal("qelvaragent", 0, text.c_str());
  }
  // A failed load keeps its place, so that its missing entry is reported in order.
  settings.client_libs[settings.num_client_libs++] = handle;
}

}  // namespace

}  // namespace agent

using namespace agent;

extern "C" {

void AG_Initialize(const char* options, QVAPI_Interface* services) {
  // Must come first, because AG_GetVM reads the VM kind through this pointer, both below and while
  // options are parsed.
  qvapi_interface = services;

  if (options != nullptr && options[0] != '\0') {
    // A non-empty option string wins outright: the environment variables are then not read.
    splitOptionString(options);
  } else {
    readEnvironmentOptions();
    from_handover = true;
  }
  readInputFile();
  settings.qelvar_args[settings.num_args] = nullptr;

  // Done before parsing so that options can override it: 0x007 loses 0x005 and gains 0x022,
  // leaving 0x022.
  if (AG_GetVM() == QVAPI_VM_JAVA2) setBits(0x022, 0x005);

  // Sized for the case that every option is the client's, plus the closing null. The entries point
  // at the strings of qelvar_args and are not copies.
  settings.passed_args = static_cast<char**>(calloc(settings.num_args + 1, sizeof(char*)));
  if (settings.passed_args == nullptr) MallocFailed(AG_MODULE, __LINE__);
  int passed = 0;
  for (int i = 0; i < settings.num_args; i++)
    if (!parseAgentOption(settings.qelvar_args[i], i)) settings.passed_args[passed++] = settings.qelvar_args[i];
  settings.passed_args[passed] = nullptr;

  // Repeated after the loop, because the vendor option may stand behind options that chose
  // bytecode events.
  if (settings.force_jvmpi) setBits(INSTR_JVMPI_METHODS, INSTR_KBIX_METHODS);

  initSuspendVars();

  switch (settings.qelvar_function) {
    case QVAPI_FUNCTION_PROFILER:
      loadClient("profiler");
      break;
    case QVAPI_FUNCTION_COVERAGE:
      loadClient("coverage");
      // Comes after parsing, so it also undoes an option that asked for native tracking.
      setBits(0, INSTR_WRAP_NATIVES);
      break;
    case QVAPI_FUNCTION_THREADS:
      loadClient("threads");
      // Keeps only INSTR_THREADS and INSTR_ENTRY_OBJECTS: 0x122 becomes 0x100, so even a forced
      // profiler-interface bit goes.
      InstrumentationState.fetch_and(0x300);
      break;
    default:
      break;
  }

  for (int i = 0; i < settings.num_client_libs; i++) {
    void* handle = settings.client_libs[i];
    auto init = handle ? reinterpret_cast<QVAPI_InitializeFunction>(UT_GetFunction(handle, "Qelvar_Initialize"))
                       : nullptr;
    // A failed load and a library without the entry end up here alike, and the libraries after it
    // are not initialised.
    if (init == nullptr) {
      AG_REPORT("Could not find Qelvar_Initialize() in client library");
      break;
    }
    init(settings.passed_args);
  }
}

void AG_SetInstrumentation(int set, int clear) {
  int state = InstrumentationState.load();
  // A failed exchange reloads state, so the new value is worked out again from the current bits
  // and no concurrent change is lost. Clearing and setting happen in one step: set 0x001, clear
  // 0x020 turns 0x022 into 0x003. A bit given in both ends up set.
  while (!InstrumentationState.compare_exchange_weak(state, (state & ~clear) | set)) {
  }
}

// The relaxed load makes the word itself atomic but orders no other data, so seeing a bit does not
// prove that related data is visible.
int AG_GetInstrumentation(void) { return InstrumentationState.load(std::memory_order_relaxed); }
int AG_GetQelvarFunction(void) { return settings.qelvar_function; }
const char* AG_GetSnapshotDir(void) { return settings.snapshot_dir; }
const char* AG_GetOutputFile(void) { return settings.output_file; }
const char* AG_GetProgramName(void) { return settings.program_name; }
const char* AG_GetSocketValue(void) { return settings.socket_value; }
// The value for "no VM yet" is 1, not 0, so compare with QVAPI_VM_NONE instead of testing for
// zero.
int AG_GetVM(void) { return qvapi_interface != nullptr ? qvapi_interface->vmKind : QVAPI_VM_NONE; }
QVAPI_Interface* AG_GetQVAPIInterface(void) { return qvapi_interface; }

}  // extern "C"
