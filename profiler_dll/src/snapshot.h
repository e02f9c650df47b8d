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

#endif
