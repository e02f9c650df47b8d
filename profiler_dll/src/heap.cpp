// Heap work. (Stub until the heap lands.)
#include "heap.h"

// Answers the heap calls without doing any work: object events, collection events and settings are
// dropped, initHeap reports success, getInstanceList yields null and processHeapDump yields false.
void initInstanceList() {}
bool initHeap() { return true; }
void insertObject(QVAPI_ObjectId, int, int, int64_t, int64_t, QVAPI_CallTrace*) {}
void removeObject(QVAPI_ObjectId) {}
void moveObjectHashTable(QVAPI_ObjectId, QVAPI_ObjectId) {}
void gcStart() {}
void gcOver() {}
void cleanInstanceListForViewer() {}
void clearHeapHashTables() {}
void* getInstanceList(int) { return nullptr; }
void setCheckPointInstanceList(int64_t) {}
void clearCheckPointInstanceList() {}
void setMemoryRecycling(int, int) {}
void setKeepDeadObjects(int) {}
void setMemoryFilters(const char*, const char*) {}
void setMemoryDefaults(bool, int, int, int) {}
bool processHeapDump(QVAPI_Heap*, const char*) { return false; }
