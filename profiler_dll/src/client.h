// The client's start-up settings and event dispatch.
#ifndef QV_CLIENT_H
#define QV_CLIENT_H

#include <stdint.h>

#include "qvapi.h"
#include "ut_process.h"

#define QV_CLIENT_EXPORT extern "C" __attribute__((visibility("default")))

// Functions served (functionality).
enum { CLIENT_PROFILER = 1, CLIENT_COVERAGE = 2 };

// Clock bits shared by method flag words, tree nodes, line entries and timers.
enum { CLOCK_CPU = 0x20, CLOCK_TICKS = 0x40, CLOCK_ELAPSED = 0x8000, CLOCK_BITS = 0x8060 };

// startup_recording bits.
enum { STARTUP_PAUSE_DATA = 1, STARTUP_PAUSE_HEAP = 2, STARTUP_KEEP_DEAD = 4 };

struct thread_local_t;

// Process-wide settings, fixed at start-up except through events.
extern int functionality;
extern const char* client_name;
extern int howInstrumenting;
extern int howTime;
extern int quiet;
extern int done_banner;
extern int set_filters;
extern int jitting;
extern int debug;
extern int alloc_stack_depth;
extern unsigned char startup_recording;
extern UT_ComputerInfo thisrun;
extern const char* output_file;
extern const char* snapshot_dir;
extern const char* program_name;
extern int64_t starting_time;
extern int client_id;

QV_CLIENT_EXPORT int Qelvar_Initialize(char** options);
int parseArg(const char* option);
[[noreturn]] void usage(const char* option);
void InitializeEvents();
int getArrayToClassId(int typeCode);
int64_t getPerformanceClearTime();
int64_t getHeapClearTime();
void setPerformanceClearTime();
void setHeapClearTime();
// Milliseconds of the wall clock, the unit of the clear and start times.
int64_t client_now_ms();

int EventDispatcher(QVAPI_Event* event);
void classLoaded(QVAPI_Class* cls);
void programStopped(int flags, int64_t time);
void programStarted(int flags, int64_t time);

#endif
