// The record stream and snapshot files. (Stub until the writers land.)
#include "snapshot.h"

void initdump() {}
void DumpRun() {}
void DumpClass(QVAPI_Class*) {}
void DumpClassSize(QVAPI_Class*, int) {}
void DumpMagicNode(int, int, const char*) {}
void DumpFakeClass(const char*, unsigned long) {}
void SendSnapshot(const char*, int) {}
void dump_preamble() {}
void setStartTime() {}
long getSymbolTable(int64_t, int64_t, void** out) {
  *out = nullptr;
  return 0;
}
