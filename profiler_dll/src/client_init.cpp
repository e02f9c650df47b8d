// Client start-up and options. (Frame in progress.)
#include "client.h"

// Holds the defaults of the process-wide settings and the start-up that chooses between profiler
// and coverage. That choice is made before the dispatcher is registered, because the dispatcher
// reads it.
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
// Index into a thread's clientSlots; -1 until registration, when slotOf finds no slot.
int client_id = -1;

int Qelvar_Initialize(char** options) {
  (void)options;
  functionality = AG_GetQelvarFunction() == QVAPI_FUNCTION_COVERAGE ? CLIENT_COVERAGE : CLIENT_PROFILER;
  client_name = functionality == CLIENT_COVERAGE ? "Coverage" : "Profiler";
  howInstrumenting = AG_GetInstrumentation();
  InitializeEvents();
  return 1;
}

void InitializeEvents() { client_id = AG_RegisterDll("Stub 2.8", EventDispatcher); }
