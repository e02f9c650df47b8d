// Plays the VM binding at start-up: hands AG_Initialize a start string and a service table of the
// chosen VM kind, then prints the settings the agent ended with and sends one request.
//   agent_start_driver [--vm=2|3|none] [--options=TEXT]
// Without --options the agent gets no start string and reads QELVAR_ARGS_<n>.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "qvapi.h"

namespace {
const char* str(const char* p) { return p ? p : "<null>"; }
}  // namespace

int main(int argc, char** argv) {
  const char* options = nullptr;
  const char* vm = "3";
  for (int i = 1; i < argc; i++) {
    if (strncmp(argv[i], "--options=", 10) == 0) options = argv[i] + 10;
    if (strncmp(argv[i], "--vm=", 5) == 0) vm = argv[i] + 5;
  }
  static QVAPI_Interface services = {};
  services.version = 1;
  services.vmKind = strcmp(vm, "2") == 0 ? QVAPI_VM_JAVA11 : QVAPI_VM_JAVA2;
  // Still buffered when the options run: -qv_stdout sends it to its file.
  printf("driver: start\n");
  AG_Initialize(options, strcmp(vm, "none") == 0 ? nullptr : &services);
  char cwd[4096];
  printf("function=%d\n", AG_GetQelvarFunction());
  printf("bits=0x%03x\n", AG_GetInstrumentation());
  printf("vm=%d\n", AG_GetVM());
  printf("snapshot_dir=%s\n", str(AG_GetSnapshotDir()));
  printf("output_file=%s\n", str(AG_GetOutputFile()));
  printf("program_name=%s\n", str(AG_GetProgramName()));
  printf("socket=%s\n", str(AG_GetSocketValue()));
  printf("cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
  AG_Snapshot("from-driver");
  fprintf(stderr, "driver: done\n");
  return 0;
}
