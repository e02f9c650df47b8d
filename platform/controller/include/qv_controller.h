/* The controller library the client links: the viewer connection, the measurement state word and
   the user's requests, which come back to the client as the agent's request events. */
#ifndef QV_CONTROLLER_H
#define QV_CONTROLLER_H

#include <stdint.h>

#ifdef __cplusplus
#define CO_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define CO_EXPORT extern __attribute__((visibility("default")))
#endif

/* Bits of the state word. */
enum {
  CO_STATE_RUNNING = 8,         /* the program runs and is measured */
  CO_STATE_TIMING_PAUSED = 16,
  CO_STATE_HEAP_RECORDING = 32,
  CO_STATE_COUNTING_PAUSED = 64
};

/* State. CO_CheckState(-1) gives the whole word, any other mask whether one of its bits is set. */
CO_EXPORT int CO_CheckState(int mask);
CO_EXPORT void CO_SetStatus(int bit, int unused);
CO_EXPORT void CO_SetSnapshotOnExit(int on);
CO_EXPORT void CO_SetHeapSnapshotOnExit(int on);

/* Viewer. */
CO_EXPORT void CO_ConnectToViewer(void);
CO_EXPORT void CO_SendData(const char* bytes, int length);

/* Requests; the low 8 bits of the result are the success the Java natives return. */
CO_EXPORT int CO_SnapshotReqHandler(const char* name);
CO_EXPORT int CO_HeapSnapshotReqHandler(const char* name);
CO_EXPORT int CO_ClearDataReqHandler(void);
CO_EXPORT int CO_ClearHeapDataReqHandler(void);
CO_EXPORT int CO_RecordDataReqHandler(void);
CO_EXPORT int CO_PauseDataReqHandler(void);
CO_EXPORT int CO_RecordHeapDataReqHandler(void);
CO_EXPORT int CO_PauseHeapDataReqHandler(void);
CO_EXPORT int CO_HeapSetCheckpoint(void);
CO_EXPORT int CO_HeapClearCheckpoint(void);
CO_EXPORT int CO_RecordDeadObjectsReqHandler(void);
CO_EXPORT int CO_ApplicationSuspendReqHandler(int how);

/* Program exit: takes the exit snapshots asked for, once. */
CO_EXPORT void CO_ProgramExitBreakpoint(int how);

/* Garbage hot spots of the instance list. */
CO_EXPORT int CO_MemoryRecyclingLocation(const char* bytes, int length);
CO_EXPORT int CO_MemoryRecyclingReply(const char* bytes, int length);

#endif
