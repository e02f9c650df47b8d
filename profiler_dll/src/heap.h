// Heap work: instance list, heap hash tables, heap dump to heap snapshot.
#ifndef QV_HEAP_H
#define QV_HEAP_H

#include <stdint.h>

#include "qvapi.h"

// Declares the calls through which object events, collection start and end, checkpoints, hot spot
// settings and heap dumps reach the heap code. An object is known by its id, so
// moveObjectHashTable has to be told when that changes. cleanInstanceListForViewer goes before
// clearHeapHashTables, whose traces the list's nodes point to.
void initInstanceList();
bool initHeap();
void insertObject(QVAPI_ObjectId id, int classId, int arrayKind, int64_t size, int64_t time,
                  QVAPI_CallTrace* trace);
void removeObject(QVAPI_ObjectId id);
void moveObjectHashTable(QVAPI_ObjectId oldId, QVAPI_ObjectId newId);
void gcStart();
void gcOver();
void cleanInstanceListForViewer();
void clearHeapHashTables();
void* getInstanceList(int mode);
void setCheckPointInstanceList(int64_t time);
void clearCheckPointInstanceList();
void setMemoryRecycling(int mode, int flag);
void setKeepDeadObjects(int on);
void setMemoryFilters(const char* text, const char* kind);
void setMemoryDefaults(bool print, int locations, int candidates, int merged);
bool processHeapDump(QVAPI_Heap* heap, const char* name);

#endif
