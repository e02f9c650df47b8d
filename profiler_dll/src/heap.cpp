// A heap dump becomes a heap snapshot: the object table and its sequences, traces and frames,
// field tables and the checkpoint tables, written as one sectioned file.
#include <stdio.h>
#include <stdlib.h>

#include "client.h"
#include "heap.h"
#include "snapshot.h"
#include "ut_records.h"
#include "ut_snapshot.h"
#include "ut_time.h"

namespace {

int32_t* field_table = nullptr;
char* field_symbols = nullptr;
int size_field_table = 0, size_field_symbols = 0;

// The class ids whose rows the field table has: the whole class region.
int lastClassId() { return ot.first[OT_CLASS] + ot.count[OT_CLASS] - 1; }

bool buildFieldTables() {
  int first = ot.first[OT_CLASS], last = lastClassId();
  if (last >= first && sizeFieldTables(first, last, &size_field_table, &size_field_symbols)) {
    if (!createFieldTables(size_field_table, size_field_symbols, &field_table, &field_symbols))
      return false;
    if (writeFieldNames(first, last, 2, field_table, size_field_table, field_symbols)) return true;
    free(field_table);
    free(field_symbols);
    field_table = nullptr;
    field_symbols = nullptr;
  }
  // One zero byte each: the viewer reads no names.
  size_field_table = size_field_symbols = 1;
  return createFieldTables(1, 1, &field_table, &field_symbols);
}

}  // namespace

void heap_freeSnapshotTables() {
  ot_free();
  is_free();
  rs_free();
  rr_free();
  ft_free();
  st_free();
  fs_free();
  cp_free();
  it_free();
  free(field_table);
  free(field_symbols);
  field_table = nullptr;
  field_symbols = nullptr;
  size_field_table = size_field_symbols = 0;
}

bool initHeap() {
  initHeapHashTables();
  return true;
}

bool heap_buildTables(QVAPI_Heap* heap) {
  heap_freeSnapshotTables();
  bool ok = ot_readHeapDump(heap->begin, heap->end) && ot_create() &&
            ot_writeBasicInfo(heap->begin, heap->end);
  if (ok) {
    ot_resolveObjectReferredByRoots();
    ot_resolveNbrFieldsAllObjectCells();
    ok = is_initialize() && is_create();
  }
  if (ok) {
    is_fillInfo();
    ok = rs_create() && rs_writeInfo();
  }
  if (ok) {
    int64_t cp = getCheckPointTimeInstanceList();
    if (cp != 0) cp_create(static_cast<int32_t>(cp));
    ok = rr_create() && rr_writeInfo();
  }
  if (ok) {
    intern_HeapDumpTraces(heap->numTraces, heap->traces);
    ok = ft_create();
  }
  if (ok) {
    ft_writeInfo();
    ok = st_create() && fs_create();
  }
  if (ok) {
    st_writeInfo();
    ot_resolveTraceIds();
    ok = buildFieldTables();
  }
  if (!ok) {
    heap_freeSnapshotTables();
    return false;
  }
  it_writeInfo();
  return true;
}

bool processHeapDumpChecked(QVAPI_Heap* heap, const char* name);

bool processHeapDump(QVAPI_Heap* heap, const char* name) {
  if (!heap) return false;
  // Out of memory inside a table's container: the snapshot is given up, the program runs on.
  try {
    return processHeapDumpChecked(heap, name);
  } catch (...) {
    heap_freeSnapshotTables();
    return false;
  }
}

bool processHeapDumpChecked(QVAPI_Heap* heap, const char* name) {
  int64_t dumpTime = UT_GetTimeMillisec();
  if (!heap_buildTables(heap)) return false;
  int file = 0;
  char* fileName = UT_GrabFile(snapshot_dir, output_file, name, &file, UT_KIND_HEAP, 0);
  if (!fileName) {
    heap_freeSnapshotTables();
    return false;
  }
  void* symbols = nullptr;
  long symbolSize = getSymbolTable(getHeapClearTime(), dumpTime, &symbols);
  if (symbolSize < 0 || symbolSize > INT32_MAX) symbolSize = 0;
  int cpBytes = 0;
  int32_t* cpTable = cp_getTable(&cpBytes);
  UT_Header* h = UT_NewHeader(cpBytes > 0 ? 13 : 12);
  bool written = false;
  if (h) {
    int e = UT_GetEndian();
    UT_AddSectionInfo(h, e, UT_SECTION_SYMBOL_TABLE, 1, "SymbolTable", static_cast<int>(symbolSize), symbols);
    UT_AddSectionInfo(h, e, UT_SECTION_INFO_TABLE, 1, "InfoTable", 8, it_table);
    UT_AddSectionInfo(h, e, UT_SECTION_OBJECT_TABLE, 1, "ObjectTable", size_ot * 40, ot_table);
    UT_AddSectionInfo(h, e, UT_SECTION_INSTANCE_SEQ, 1, "InstanceSeq", size_is * 4, is_table);
    UT_AddSectionInfo(h, e, UT_SECTION_REFERENCE_SEQ, 1, "ReferencSeq", size_rs * 4, rs_table);
    UT_AddSectionInfo(h, e, UT_SECTION_REFERER_SEQ, 1, "RefererSeq", size_rr * 4, rr_table);
    UT_AddSectionInfo(h, e, UT_SECTION_STACK_TRACE, 1, "StackTrace", size_st * 12, st_table);
    UT_AddSectionInfo(h, e, UT_SECTION_FRAME_SEQ, 1, "FrameSeq", size_fs * 4, fs_table);
    UT_AddSectionInfo(h, e, UT_SECTION_FRAME_TABLE, 1, "FrameTable", size_ft * 8, ft_table);
    UT_AddSectionInfo(h, e, UT_SECTION_FIELD_TABLE, 1, "FieldTable", size_field_table, field_table);
    UT_AddSectionInfo(h, e, UT_SECTION_FIELD_SYMBOL, 1, "FieldSymbol", size_field_symbols, field_symbols);
    if (cpBytes > 0) UT_AddSectionInfo(h, e, UT_SECTION_HEAP_CHECKPOINT, 1, "HeapCheckPt", cpBytes, cpTable);
    UT_AddSectionInfo(h, e, UT_SECTION_VIEWER_INFO, 1, "Viewer Info", 0, nullptr);
    UT_CommitHeader(h);
    written = UT_CreateGenericSnapshot(file, h) != 0;
    UT_FreeHeader(h);
  }
  bool closed = UT_CloseFile(file) != 0;
  if (!closed) fprintf(stderr, "Error: can't close snapshot\n");
  free(symbols);
  heap_freeSnapshotTables();
  if (!h || !written || !closed) return false;
  SnapshotBroadcast(fileName, UT_KIND_HEAP);
  return true;
}
