// The per-class line record: for every method its line span, first line and executable-line map,
// from every line-number table of its code.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "client.h"
#include "instrument.h"
#include "kbix.h"
#include "ut_process.h"

namespace {
// Turns a parsed class into one heap record that holds its name, flags and, for each method, the
// name, descriptor and line data. storeLineInfo allocates the record and has setLineInfoFromKBIX
// fill each method entry, walking the line-number tables once for the range and, if a map is
// wanted, again to mark it. The caller owns the result and gives it back to freePerClassData.
const uint32_t MAX_SPAN = 10000;

// Calls f(line) for every entry of every line-number table of the code.
template <class F>
void forEachLine(const KB_Code& code, F&& f) {
  code.getLineNumberTables().forEach([&](void* p) {
    const KB_LineNumberTable* table = ObjectPool::fromPool<KB_LineNumberTable>(p);
    table->parse();
    table->getEntries().forEach(
        [&](void* e) { f(static_cast<const KB_LineNumberTable::Entry*>(e)->lineNumber); });
  });
}

void* zeroed(size_t n) {
  void* p = calloc(1, n);
  if (p == nullptr) MallocFailed(__FILE__, __LINE__);
  return p;
}
}  // namespace

void setLineInfoFromKBIX(QVAPI_PerMethodData* entry, KB_MethodInfo& method) {
  // Set before the early returns, so a method without code or line numbers still has a name, a
  // descriptor and an empty line range.
  entry->lineTable = nullptr;
  entry->lineSpan = 0;
  entry->firstLine = 0;
  entry->name = UT_strAlloc(method.getName(), __FILE__, __LINE__);
  entry->signature = UT_strAlloc(method.getSignature().getText(), __FILE__, __LINE__);
  if (!method.hasCode()) return;
  const KB_Code& code = *method.getCode();
  // The start values are reversed so that the first entry sets both ends; entries tells an empty
  // table apart from a real range.
  uint32_t low = 0xFFFF, high = 0, entries = 0;
  forEachLine(code, [&](uint16_t line) {
    if (line < low) low = line;
    if (line > high) high = line;
    entries++;
  });
  if (entries == 0) return;
  uint32_t span = high - low + 1;
  if (span > MAX_SPAN) {
    fprintf(stderr, "Warning: method %s.%s spans too many lines,  unable to get line information\n",
            method.getClass()->getName(), method.getName());
    return;
  }
  entry->lineSpan = int32_t(span);
  entry->firstLine = int32_t(low);
  if (howInstrumenting & INSTR_LINE_TABLES) {
    unsigned char* table = static_cast<unsigned char*>(zeroed(span));
    forEachLine(code, [&](uint16_t line) { table[line - low] = 1; });
    entry->lineTable = table;
  }
}

QVAPI_PerClassData* storeLineInfo(KB_ClassInfo* classInfo) {
  classInfo->parse();
  const KB_Vector& methods = classInfo->getMethodList();
  uint32_t n = methods.getCount();
  // A class without methods gets a record only if its fields take up space; otherwise the result
  // is null, which callers must expect.
  if (n == 0) {
    int32_t size = 0;
    const KB_Vector& fields = classInfo->getFieldList();
    for (uint32_t i = 0; i < fields.getCount(); i++)
      size += ObjectPool::fromPool<KB_FieldInfo>(fields.getIndex(i))->sizeOf();
    if (size == 0) return nullptr;
  }
  // The method entries follow the header in the same block. Zeroing it leaves null pointers in
  // entries not yet filled, so a half-built record can be released.
  QVAPI_PerClassData* record = static_cast<QVAPI_PerClassData*>(
      zeroed(sizeof(QVAPI_PerClassData) + size_t(n) * sizeof(QVAPI_PerMethodData)));
  record->className = UT_strAlloc(classInfo->getName(), __FILE__, __LINE__);
  record->numFields = 0;
  record->fieldAccess = nullptr;
  record->numMethods = int32_t(n);
  record->access = classInfo->getAccessFlags().getFlags();
  // A failed check below leaves through the guard: the record must not be lost then.
  struct Keep {
    QVAPI_PerClassData* r;
    ~Keep() {
      if (r != nullptr) freePerClassData(r);
    }
  } keep{record};
  for (uint32_t i = 0; i < n; i++) {
    KB_MethodInfo* m = ObjectPool::fromPool<KB_MethodInfo>(methods.getIndex(i));
    record->methods[i].access = m->getAccessFlags().getFlags();
    setLineInfoFromKBIX(&record->methods[i], *m);
  }
  // Disarms the guard: from here the caller owns the record.
  keep.r = nullptr;
  return record;
}

void freePerClassData(QVAPI_PerClassData* record) {
  if (record == nullptr) return;
  // The strings and line maps are separate allocations; the method entries themselves go with the
  // record.
  for (int32_t i = 0; i < record->numMethods; i++) {
    free(record->methods[i].name);
    free(record->methods[i].signature);
    free(record->methods[i].lineTable);
  }
  free(record->fieldAccess);
  free(record->className);
  free(record);
}
