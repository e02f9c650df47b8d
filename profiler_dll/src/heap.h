// Heap work: instance list, heap hash tables, heap dump to heap snapshot.
#ifndef QV_HEAP_H
#define QV_HEAP_H

#include <stddef.h>
#include <stdint.h>

#include "qvapi.h"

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

// ---- interned frames and traces ----

struct heap_frame_t {
  int32_t methodId;
  int32_t line;
  int32_t ftIndex;  // row in the frame table, valid while a snapshot is written
};

struct heap_trace_t {
  int32_t serial;
  uint32_t thread;   // the thread's 32-bit key (its thread object's id)
  int32_t stIndex;   // row in the stack-trace table, valid while a snapshot is written
  int32_t depth;
  heap_frame_t* frames[];  // innermost first
};

struct heap_cell_t {
  heap_cell_t* next;
  void* record;
  int32_t count;
};

struct heap_hash_t {
  int32_t entries;
  int32_t buckets;
  int64_t total;  // traces: the sum of their depths
  heap_cell_t** table;
  uint32_t (*hash)(const void*);
  size_t (*size)(const void*);
  int (*compare)(const void*, const void*);
};

extern heap_hash_t frame_hash_table;
extern heap_hash_t trace_hash_table;

// Traces are capped at this many frames.
enum { HEAP_MAX_TRACE_DEPTH = 1 << 20 };

size_t heap_TraceSize(int64_t depth);
bool heap_HashInit(heap_hash_t* t, int buckets, uint32_t (*hash)(const void*),
                   size_t (*size)(const void*), int (*compare)(const void*, const void*));
void* heap_HashIntern(heap_hash_t* t, const void* record);
void* heap_HashPut(heap_hash_t* t, const void* record);
void* heap_HashLookup(heap_hash_t* t, const void* record);
bool heap_HashRemove(heap_hash_t* t, const void* copy);
void heap_HashRemoveAll(heap_hash_t* t);
void* heap_HashIterate(heap_hash_t* t, void* (*fn)(void* record, void* acc), void* acc);
void initHeapHashTables();
heap_frame_t* heap_InternQVAPIFrame(int methodId, int line);
heap_trace_t* heap_AllocTmpTrace(int depth, uint32_t thread);
heap_trace_t* heap_InternTmpTrace(heap_trace_t* trace);
// Interns `depth` frames (agent method ids) of a thread; null when out of memory.
heap_trace_t* heap_InternQVAPITrace(const QVAPI_CallFrame* frames, int depth, uint32_t thread);
// Captures and interns the calling thread's trace: depth 0 none, -1 all frames.
heap_trace_t* heap_GetTrace(JNIEnv* env, int depth);
heap_trace_t* heap_GetTrace2(JNIEnv* env, int depth);
void intern_HeapDumpTraces(int count, const void* traces);
void heap_RemoveQVAPI_Trace(heap_trace_t* trace);
int heap_GetTraceIndex(const heap_trace_t* trace);
int heap_NbrTraces();
int heap_NbrFrames();
int64_t heap_SumRealDepthInTraces();
// The 32-bit key of a thread: its thread object's id, else the low bits of its environment.
uint32_t heap_ThreadKey(JNIEnv* env);
// The call-trace service used for captures (the agent's by default; tests replace it).
extern void (*heap_callTrace)(QVAPI_CallTrace* trace, int depth);

// Frame table, frame sequence, stack-trace table.
extern int32_t* ft_table;
extern int32_t size_ft;
extern int32_t* fs_table;
extern int32_t size_fs;
extern int32_t* st_table;
extern int32_t size_st;
bool ft_create();
void ft_writeInfo();
void ft_free();
bool st_create();
bool fs_create();
void st_writeInfo();
void st_free();
void fs_free();

// ---- the instance list ----

struct object_t {
  object_t* next;
  uint32_t id;
  uint32_t classWord;  // array type << 24 | class id
  int32_t size;
  heap_trace_t* trace;
  int32_t time;
  int32_t cell;
};

inline int objectClassId(const object_t* o) { return static_cast<int>(o->classWord & 0xffffff); }
inline int objectArrayType(const object_t* o) { return static_cast<int>(o->classWord >> 24); }

// Pseudo-class id (1-9) of a JVMPI array type code, 0 for none.
int heap_PseudoClassOfType(int type);
// Element size in bytes of a pseudo-class.
int heap_PseudoElementSize(int pseudo);

// Used by the heap dump.
object_t* getObject(QVAPI_ObjectId id);
int getCumulCountInstanceList(int id);
int getArrayCumulTypeSize(int id);
int64_t getCheckPointTimeInstanceList();
int getNbrDeadObjectData(int* instances, int* objArrays, int* primArrays);
// Dead objects one by one; false at the end. cursor starts null.
bool extractNextDeadObjectData(void** cursor, int* kind, int* id, int* zero, int* time,
                               heap_trace_t** trace);
int32_t* getCheckpointCount(int* bytes);
int32_t* getCheckpointArrayMemory(int* bytes);
void clearDeadObjects();
void insertObjectTraced(QVAPI_ObjectId id, int classId, int arrayKind, int64_t size,
                        int64_t time, heap_trace_t* trace);
// Counters, for tests and reports: live count and live bytes of a class or pseudo-class.
int heap_LiveCount(int id);
int64_t heap_LiveBytes(int pseudo);
int heap_ObjectCount();
void heap_ResetInstanceList();
// Forgets the object-table cells of the last dump.
void heap_ResetCells();
// The hot-spot list of the last report: (method id, class id, freed, alive) per entry.
int heap_HotspotCount();
void heap_Hotspot(int i, int* method, int* classId, int* freed, int* alive);

// ---- object table ----

struct ot_cell_t {
  int32_t kind, class_index, vm_id, trace, age, count, first, nrefs, target, cursor;
};

enum {
  OT_INSTANCE = 1, OT_OBJARRAY = 2, OT_PRIMARRAY = 3, OT_CLASS = 4, OT_ARRAYCLASS = 5,
  OT_ROOTCLASS = 6, OT_JNI_GLOBAL = 7, OT_JNI_LOCAL = 8, OT_JAVA_FRAME = 9,
  OT_NATIVE_STACK = 10, OT_STICKY_CLASS = 11, OT_THREAD_BLOCK = 12, OT_UNKNOWN_ROOT = 13,
  OT_KINDS = 14
};

struct ot_header_t {
  int32_t first[OT_KINDS];  // by kind; 0 unused
  int32_t count[OT_KINDS];
};

extern ot_cell_t* ot_table;
extern int32_t size_ot;
extern ot_header_t ot;
extern int32_t max_nbr_classes;
extern int32_t java_lang_class_id, java_lang_object_id, java_lang_object_array_id;
extern int32_t* array_class_table;
extern int32_t ot_skipped;  // records of classes the agent does not know, left out
extern const unsigned char* ot_dump_begin;
extern const unsigned char* ot_dump_end;

bool ot_readHeapDump(const unsigned char* begin, const unsigned char* end);
bool ot_create();
bool ot_writeBasicInfo(const unsigned char* begin, const unsigned char* end);
void ot_resolveObjectReferredByRoots();
void ot_resolveNbrFieldsAllObjectCells();
void ot_resolveTemporaryTraceIDRoot(uint32_t thread, heap_trace_t* trace);
void ot_resolveTraceIds();
void ot_free();
int ot_getSuperClassID(int classId);
int ot_getArrayTable(int id);
bool ot_isObjectKnown(uint32_t vmId);
int ot_getObjectOrArrayIndexFromVMId(uint32_t vmId);
int ot_getNbrInstancesJavaLangClass();
bool ot_addInstanceJavaLangClass(int classId);
// The class record of a class id / of a class VM id, null when the agent has none.
QVAPI_Class* heap_ClassById(int classId);
QVAPI_Class* heap_ClassByVmId(uint32_t vmId);
int heap_StaticRefCount(const QVAPI_Class* c);
int heap_InstanceRefCount(const QVAPI_Class* c);

// ---- sequences ----

extern int32_t* is_table;
extern int32_t size_is;
extern int32_t* rs_table;
extern int32_t size_rs;
extern int32_t* rr_table;
extern int32_t size_rr;
extern int32_t it_table[2];
extern int32_t maxReferrers, maxObjectSize;
bool is_initialize();
bool is_create();
void is_fillInfo();
void is_free();
int64_t rs_evaluateSizeRS();
bool rs_create();
bool rs_writeInfo();
void rs_free();
bool rr_create();
bool rr_writeInfo();
void rr_free();
void it_writeInfo();
void it_free();
void it_resolveMaxObjectSize(int size);

// ---- checkpoint and field tables ----

bool cp_create(int32_t time);
bool cp_active();
void cp_lookForBoundaryRef(int referrer, int referenced);
int ot_checkBoundaryRef(int referrer, int referenced, int32_t time);
int32_t* cp_getOldBoundaryTable(int* bytes);
int32_t* cp_getTable(int* bytes);
void cp_convertPrimitiveIds(int32_t* table);
void cp_free();
bool sizeFieldTables(int first, int last, int* tableBytes, int* symbolBytes);
bool createFieldTables(int tableBytes, int symbolBytes, int32_t** table, char** symbols);
bool writeFieldNames(int first, int last, int type, int32_t* table, int tableBytes, char* symbols);

// Steps of a heap snapshot before the file: every table from the dump; false (and nothing
// kept) when the dump is refused or memory runs out.
bool heap_buildTables(QVAPI_Heap* heap);
// Everything a snapshot builds, released (also after a failed step).
void heap_freeSnapshotTables();

#endif
