// The record stream handed to the controller and kept as the symbol table; snapshot files.
#ifndef QV_SNAPSHOT_H
#define QV_SNAPSHOT_H

#include <stdint.h>

#include "qvapi.h"

enum { SNAPSHOT_PERFORMANCE = 1, SNAPSHOT_COVERAGE = 3 };

void initdump();
void DumpRun();
void DumpClass(QVAPI_Class* cls);
void DumpClassSize(QVAPI_Class* cls, int size);
void DumpMagicNode(int flags, int methodId, const char* name);
void DumpFakeClass(const char* name, unsigned long classId);
void SendSnapshot(const char* name, int kind);
void dump_preamble();
void setStartTime();
// The symbol table for a heap snapshot: its size, and a new copy (malloc) in *out.
long getSymbolTable(int64_t clearTime, int64_t currentTime, void** out);

// Stream record codes.
enum {
  REC_METHOD = 17,
  REC_SNAPSHOT_BROADCAST = 19,
  REC_CLASS = 26,
  REC_COMMENT = 28,
  REC_METHOD_LINES = 29,
  REC_LINE = 30,
  REC_RUN = 39,
  REC_END_OF_CLASSES = 44,
  REC_END_OF_LINES = 45,
  REC_METHOD_CALLS = 51,
  REC_END_OF_METHOD_DATA = 52,
  REC_TIMES = 55,
  REC_CLASS_SIZE = 60
};

// ClassInfo.flags.
enum { CLASS_RECORD_WRITTEN = 1, CLASS_COMPLETE = 2 };

// "CCT Node" section: a 16-byte head, then 36-byte records from number 0.
enum { CCT_HEAD_SIZE = 16, CCT_RECORD_SIZE = 36 };

int DumpMethod(QVAPI_Method* method);
void DumpMagicMethod(int classId, int methodId, const char* name);
void DumpLines(QVAPI_Method* method);
void dumpComment(const char* text);
void DumpLoadedClasses();
void DumpAllLines();
void dumpAllMethodData();
void DumpCCT(void* root, unsigned count);
void SnapshotBroadcast(const char* name, int kind);

// Ticks to nanoseconds at the measured clock rate.
int64_t ticksToNanos(int64_t ticks);
// The kept stream as it is now (for tests and the symbol table).
const char* keptStream(long* length);
extern int writing_snapshot;
extern unsigned num_cct_nodes;

#endif
