// Stand-in controller: state word and request handlers. Being completed with the client.
#include "qv_controller.h"

#include <atomic>

#include "qvapi.h"

namespace {
// Holds the CO_STATE_ bits. Changes are single atomic operations, so callers on different threads
// do not lose each other's bits.
std::atomic<int> g_state{0};
}

int CO_CheckState(int mask) {
  int word = g_state.load(std::memory_order_relaxed);
  // A mask other than -1 is reduced to 0 or 1: with the word at 24, mask 16 gives 1, not 16.
  return mask == -1 ? word : (word & mask) != 0;
}
// Adds bits and clears none.
void CO_SetStatus(int bit, int) { g_state.fetch_or(bit); }
void CO_SetSnapshotOnExit(int) {}
void CO_SetHeapSnapshotOnExit(int) {}
void CO_ConnectToViewer(void) { g_state.fetch_or(CO_STATE_RUNNING); }
void CO_SendData(const char*, int) {}
int CO_SnapshotReqHandler(const char* name) { return AG_Snapshot(name); }
int CO_HeapSnapshotReqHandler(const char* name) { return AG_HeapSnapshot(name); }
int CO_ClearDataReqHandler(void) { AG_ClearData(); return 1; }
int CO_ClearHeapDataReqHandler(void) { return 1; }
// Clears both pause bits in one step, so a reader cannot see counting resumed with timing still
// paused. CO_STATE_RUNNING is untouched.
int CO_RecordDataReqHandler(void) { g_state.fetch_and(~(CO_STATE_COUNTING_PAUSED | CO_STATE_TIMING_PAUSED)); return 1; }
int CO_PauseDataReqHandler(void) { g_state.fetch_or(CO_STATE_COUNTING_PAUSED | CO_STATE_TIMING_PAUSED); return 1; }
// Here a set bit means recording is on, the reverse of the pause bits above.
int CO_RecordHeapDataReqHandler(void) { g_state.fetch_or(CO_STATE_HEAP_RECORDING); return 1; }
int CO_PauseHeapDataReqHandler(void) { g_state.fetch_and(~CO_STATE_HEAP_RECORDING); return 1; }
int CO_HeapSetCheckpoint(void) { return 1; }
int CO_HeapClearCheckpoint(void) { return 1; }
int CO_RecordDeadObjectsReqHandler(void) { return 1; }
int CO_ApplicationSuspendReqHandler(int) { return 1; }
void CO_ProgramExitBreakpoint(int) { g_state.fetch_and(~CO_STATE_RUNNING); }
int CO_MemoryRecyclingLocation(const char*, int) { return 1; }
int CO_MemoryRecyclingReply(const char*, int) { return 1; }
