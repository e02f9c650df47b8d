// Checkpoint tables (old objects holding new ones, counts since the checkpoint) and the field
// tables that label the reference sequence.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "heap.h"

namespace {

// Collects, while a checkpoint is active, the object-table indexes of old objects that refer to
// newer ones, and packs them with the bytes and counts since the checkpoint into one block.
// cp_create starts a round, cp_lookForBoundaryRef is fed the references, cp_getTable builds the
// block and cp_free ends the round. The field tables are separate and take three steps that must
// see the same classes: sizeFieldTables measures, createFieldTables allocates and writeFieldNames
// fills.
bool active = false;
int32_t checkpoint_time = 0;
// Drops repeats that follow one another; a referrer that comes back after a different one is
// listed again.
int32_t last_referrer = 0;
std::vector<int32_t> cp_list;  // words 0 and 1 stay free for time and count
int32_t* cp_complete_table = nullptr;

// One static or instance reference field of a class record, in list order.
template <typename F>
void forRefFields(const QVAPI_Field* fields, int n, F f) {
  for (int i = 0; fields && i < n; i++)
    if (fields[i].type == 2) f(fields[i]);
}

// The 3 covers the type byte and two zero bytes: "next" with "LNode;" takes 4 + 6 + 3 = 13. This
// must agree with writeFDSInfos, which writes without a bounds check.
size_t recordLength(const QVAPI_Field& f) {
  return strlen(f.name ? f.name : "") + strlen(f.signature ? f.signature : "") + 3;
}

char* writeFDSInfos(char* out, int type, const char* name, const char* descriptor) {
  *out++ = static_cast<char>(type);
  size_t n = strlen(name ? name : "");
  memcpy(out, name ? name : "", n + 1);
  out += n + 1;
  n = strlen(descriptor ? descriptor : "");
  memcpy(out, descriptor ? descriptor : "", n + 1);
  return out + n + 1;
}

}  // namespace

bool cp_create(int32_t time) {
  cp_free();
  try {
    cp_list.assign(2, 0);
    cp_list.reserve(1000);
  } catch (...) {
    cp_list.clear();
    return false;
  }
  checkpoint_time = time;
  last_referrer = 0;
  active = true;
  return true;
}

bool cp_active() { return active; }

// The referrer must be older than the checkpoint and the target younger: at time 100, ages 50 and
// 150 give the referrer, while an age of exactly 100 on either side gives 0.
int ot_checkBoundaryRef(int referrer, int referenced, int32_t time) {
  const ot_cell_t& a = ot_table[referrer];
  const ot_cell_t& b = ot_table[referenced];
  if ((a.kind == OT_INSTANCE || a.kind == OT_OBJARRAY) &&
      (b.kind == OT_INSTANCE || b.kind == OT_OBJARRAY || b.kind == OT_PRIMARRAY) && a.age < time &&
      time < b.age)
    return referrer;
  return 0;
}

void cp_lookForBoundaryRef(int referrer, int referenced) {
  if (!active) return;
  int r = ot_checkBoundaryRef(referrer, referenced, checkpoint_time);
  if (!r || r == last_referrer) return;
  try {
    cp_list.push_back(r);
  } catch (...) {
    return;  // a block that cannot be had: the entry is dropped, nothing is written past the end
  }
  last_referrer = r;
}

// The pointer leads into cp_list, so the caller must not free it, and the next recorded reference
// or cp_free may invalidate it.
int32_t* cp_getOldBoundaryTable(int* bytes) {
  *bytes = 0;
  if (!active) return nullptr;
  cp_list[0] = checkpoint_time;
  cp_list[1] = static_cast<int32_t>(cp_list.size() - 2);
  *bytes = static_cast<int>(cp_list.size() * 4);
  return cp_list.data();
}

// Rewrites pseudo-class ids 1 to 9 in place; ids from 10 up stay. table[0] counts the pairs, so
// pair i has its id at word 1 + 2 * i.
void cp_convertPrimitiveIds(int32_t* table) {
  int32_t n = table[0];
  for (int32_t i = 0; i < n; i++) {
    int32_t& id = table[1 + 2 * i];
    if (id == 1)
      id = java_lang_object_array_id ? java_lang_object_array_id : ot_getArrayTable(1);
    else if (id >= 2 && id <= 9)
      id = ot_getArrayTable(id);
  }
}

int32_t* cp_getTable(int* bytes) {
  *bytes = 0;
  if (!active) return nullptr;
  int b1 = 0, b2 = 0, b3 = 0;
  int32_t* boundary = cp_getOldBoundaryTable(&b1);
  int32_t* memory = getCheckpointArrayMemory(&b2);
  int32_t* count = getCheckpointCount(&b3);
  if (!boundary || !memory || !count) {
    free(memory);
    free(count);
    return nullptr;
  }
  cp_convertPrimitiveIds(memory);
  cp_convertPrimitiveIds(count);
  free(cp_complete_table);
  // Three referrers (5 words), one memory pair (3) and two count pairs (5) make 20 + 12 + 20 = 52
  // bytes. The block stays owned here until the next call or cp_free.
  cp_complete_table = static_cast<int32_t*>(malloc(static_cast<size_t>(b1) + b2 + b3));
  if (cp_complete_table) {
    char* p = reinterpret_cast<char*>(cp_complete_table);
    memcpy(p, boundary, b1);
    memcpy(p + b1, memory, b2);
    memcpy(p + b1 + b2, count, b3);
    *bytes = b1 + b2 + b3;
  }
  free(memory);
  free(count);
  return cp_complete_table;
}

void cp_free() {
  cp_list = std::vector<int32_t>();
  free(cp_complete_table);
  cp_complete_table = nullptr;
  active = false;
  last_referrer = 0;
}

bool sizeFieldTables(int first, int last, int* tableBytes, int* symbolBytes) {
  *tableBytes = *symbolBytes = 0;
  if (last < first) return false;
  int64_t symbols = 0;
  for (int id = first; id <= last; id++) {
    if (ot_table[id].kind != OT_CLASS) continue;  // no dump for this id: an empty row
    QVAPI_Class* c = heap_ClassById(id);
    if (!c) return false;
    forRefFields(c->staticFields, c->numStaticFields, [&](const QVAPI_Field& f) { symbols += recordLength(f); });
    forRefFields(c->instanceFields, c->numInstanceFields, [&](const QVAPI_Field& f) { symbols += recordLength(f); });
  }
  int64_t table = static_cast<int64_t>(last - first + 1) * 20;
  if (symbols > INT32_MAX || table > INT32_MAX) return false;
  *tableBytes = static_cast<int>(table);
  *symbolBytes = static_cast<int>(symbols);
  return true;
}

// A size of 0 still asks for one byte, so a null pointer means failure. Zeroed memory leaves the
// rows that writeFieldNames skips empty.
bool createFieldTables(int tableBytes, int symbolBytes, int32_t** table, char** symbols) {
  *table = static_cast<int32_t*>(calloc(tableBytes > 0 ? tableBytes : 1, 1));
  *symbols = static_cast<char*>(calloc(symbolBytes > 0 ? symbolBytes : 1, 1));
  if (*table && *symbols) return true;
  free(*table);
  free(*symbols);
  *table = nullptr;
  *symbols = nullptr;
  return false;
}

// A row holds symbol offset and count of the static fields, the same two for the instance fields,
// then the super class.
bool writeFieldNames(int first, int last, int type, int32_t* table, int tableBytes, char* symbols) {
  char* out = symbols;
  for (int id = first; id <= last; id++) {
    int32_t* row = table + 5 * (id - first);
    if ((id - first + 1) * 20 > tableBytes) return false;
    if (ot_table[id].kind != OT_CLASS) continue;
    QVAPI_Class* c = heap_ClassById(id);
    if (!c) {
      printf(">> writeFieldNames: class_id %d not found\n", id);
      return false;
    }
    row[0] = static_cast<int32_t>(out - symbols);
    row[1] = 0;
    forRefFields(c->staticFields, c->numStaticFields, [&](const QVAPI_Field& f) {
      out = writeFDSInfos(out, type, f.name, f.signature);
      row[1]++;
    });
    row[2] = static_cast<int32_t>(out - symbols);
    row[3] = 0;
    forRefFields(c->instanceFields, c->numInstanceFields, [&](const QVAPI_Field& f) {
      out = writeFDSInfos(out, type, f.name, f.signature);
      row[3]++;
    });
    // The super class's row, only when it lies in the table.
    int s = ot_getSuperClassID(id);
    // 0 means no super class in the table, so one in row 0 is written as -1. With first 10 and
    // last 20, ids 10, 13 and 25 give -1, 3 and 0.
    row[4] = s < first || s > last ? 0 : s == first ? -1 : s - first;
  }
  return true;
}
