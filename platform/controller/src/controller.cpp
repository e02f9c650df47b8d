// Stand-in controller: the state word, the exit snapshots and the requests, which it turns into
// the agent's request events on the caller's thread. No viewer: the record stream goes to the file
// named by QV_VIEWER_STREAM, when set, for tests.
#include "qv_controller.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "qvapi.h"

namespace {

std::atomic<int> g_state{0};
std::atomic<int> g_snapshot_on_exit{0};
std::atomic<int> g_heap_snapshot_on_exit{0};
std::atomic<int> g_exit_done{0};
std::atomic<long> g_requests{0};

// Guards the two output files; never held while the agent is called.
std::mutex g_files_lock;
FILE* g_stream = nullptr;
bool g_stream_tried = false;

void note(const char* what, const char* name) {
  g_requests.fetch_add(1);
  const char* path = getenv("QV_CONTROLLER_LOG");
  if (path == nullptr || *path == '\0') return;
  std::lock_guard<std::mutex> hold(g_files_lock);
  FILE* f = fopen(path, "a");
  if (f == nullptr) return;
  if (name != nullptr)
    fprintf(f, "%s %s\n", what, name);
  else
    fprintf(f, "%s\n", what);
  fclose(f);
}

QVAPI_Event request(int type) {
  QVAPI_Event e;
  memset(&e, 0, sizeof e);
  e.type = type;
  return e;
}

int raise(int type) {
  QVAPI_Event e = request(type);
  AG_DispatchEvent(&e);
  return 1;
}

}  // namespace

int CO_CheckState(int mask) {
  int word = g_state.load(std::memory_order_acquire);
  return mask == -1 ? word : (word & mask) != 0;
}

void CO_SetStatus(int bit, int) { g_state.fetch_or(bit); }
void CO_SetSnapshotOnExit(int on) { g_snapshot_on_exit.store(on != 0); }
void CO_SetHeapSnapshotOnExit(int on) { g_heap_snapshot_on_exit.store(on != 0); }

void CO_ConnectToViewer(void) { g_state.fetch_or(CO_STATE_RUNNING); }

void CO_SendData(const char* bytes, int length) {
  if (bytes == nullptr || length < 0) return;
  std::lock_guard<std::mutex> hold(g_files_lock);
  if (!g_stream_tried) {
    g_stream_tried = true;
    const char* path = getenv("QV_VIEWER_STREAM");
    if (path != nullptr && *path != '\0') g_stream = fopen(path, "ab");
  }
  if (g_stream == nullptr) return;
  uint32_t n = static_cast<uint32_t>(length);
  fwrite(&n, sizeof n, 1, g_stream);
  if (length > 0) fwrite(bytes, 1, static_cast<size_t>(length), g_stream);
  fflush(g_stream);
}

int CO_SnapshotReqHandler(const char* name) {
  note("snapshot", name != nullptr ? name : "(default)");
  return AG_Snapshot(name);
}

int CO_HeapSnapshotReqHandler(const char* name) {
  note("heap-snapshot", name != nullptr ? name : "(default)");
  return AG_HeapSnapshot(name);
}

int CO_ClearDataReqHandler(void) {
  note("clear", nullptr);
  AG_ClearData();
  return 1;
}

int CO_ClearHeapDataReqHandler(void) {
  note("clear-heap", nullptr);
  return raise(QVAPI_EVENT_CLEARHEAPDATA);
}

int CO_RecordDataReqHandler(void) {
  note("record", nullptr);
  // Coverage never times: its timing stays paused.
  int clear = CO_STATE_COUNTING_PAUSED;
  if (AG_GetQelvarFunction() != QVAPI_FUNCTION_COVERAGE) clear |= CO_STATE_TIMING_PAUSED;
  g_state.fetch_and(~clear);
  return 1;
}

int CO_PauseDataReqHandler(void) {
  note("pause", nullptr);
  g_state.fetch_or(CO_STATE_TIMING_PAUSED | CO_STATE_COUNTING_PAUSED);
  return 1;
}

int CO_RecordHeapDataReqHandler(void) {
  note("record-heap", nullptr);
  g_state.fetch_or(CO_STATE_HEAP_RECORDING);
  return 1;
}

int CO_PauseHeapDataReqHandler(void) {
  note("pause-heap", nullptr);
  g_state.fetch_and(~CO_STATE_HEAP_RECORDING);
  return 1;
}

int CO_HeapSetCheckpoint(void) {
  note("set-checkpoint", nullptr);
  return raise(QVAPI_EVENT_SETHEAPCHECKPOINT);
}

int CO_HeapClearCheckpoint(void) {
  note("clear-checkpoint", nullptr);
  return raise(QVAPI_EVENT_CLEARHEAPCHECKPOINT);
}

int CO_RecordDeadObjectsReqHandler(void) {
  note("keep-dead", nullptr);
  return raise(QVAPI_EVENT_KEEP_DEAD_ON);
}

// Suspending the whole program from inside one of its threads would leave it stopped for good:
// the stand-in only takes note.
int CO_ApplicationSuspendReqHandler(int) {
  note("suspend", nullptr);
  return 1;
}

void CO_ProgramExitBreakpoint(int) {
  if (g_exit_done.exchange(1) != 0) return;
  note("exit", nullptr);
  if (g_snapshot_on_exit.load()) {
    note("exit-snapshot", nullptr);
    AG_Snapshot(nullptr);
  }
  if (g_heap_snapshot_on_exit.load()) {
    note("exit-heap-snapshot", nullptr);
    AG_HeapSnapshot(nullptr);
  }
  g_state.fetch_and(~CO_STATE_RUNNING);
}

int CO_MemoryRecyclingLocation(const char*, int) { return 1; }
int CO_MemoryRecyclingReply(const char*, int) { return 1; }

long CO_RequestCount(void) { return g_requests.load(); }
