// The sequences a viewer walks the heap with: instances by class (oldest first), the references
// of every holder and the referrers of every object, each a run of cell indices.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "heap.h"

// Builds three flat tables of cell indices over the heap's cell table, each a run per cell found
// through fields of that cell. The is_ functions count instances per class, turn the counts into
// start positions, then fill and sort each run by age. The rs_ functions resolve the ids in the
// dump into each holder's references, and the rr_ functions walk those runs backwards into
// referrers, adding the roots. Within a group, sizing comes before allocating and filling, and
// rs_writeInfo must finish before rr_create, which reads its runs and reuses cursor. The it_
// functions publish two maxima gathered along the way.
int32_t* is_table;
int32_t size_is;
int32_t* rs_table;
int32_t size_rs;
int32_t* rr_table;
int32_t size_rr;
int32_t it_table[2];
int32_t maxReferrers, maxObjectSize;

namespace {

// One past the last cell that can be a class_index; the per-class counters are indexed by cell
// directly, so they need this length.
int32_t classLikeEnd() { return ot.first[OT_ARRAYCLASS] + ot.count[OT_ARRAYCLASS]; }
int32_t regionEnd(int k) { return ot.first[k] + ot.count[k]; }

// Cells of kind 0 reach f too; a caller that must not count them tests kind itself.
template <typename F>
void forObjects(F f) {
  for (int k : {OT_INSTANCE, OT_OBJARRAY, OT_PRIMARRAY})
    for (int32_t c = ot.first[k]; c < regionEnd(k); c++) f(c);
}

// The holders in reference-sequence order: classes, instances, object arrays.
template <typename F>
void forHolders(F f) {
  for (int32_t c = ot.first[OT_CLASS]; c < regionEnd(OT_CLASS); c++)
    if (ot_table[c].kind == OT_CLASS) f(c);
  for (int k : {OT_INSTANCE, OT_OBJARRAY})
    for (int32_t c = ot.first[k]; c < regionEnd(k); c++)
      if (ot_table[c].kind) f(c);
}

// Calls f(holder, referenced) once per distinct referenced object of each holder.
template <typename F>
bool holderWalk(F f) {
  int32_t firstObject = ot.first[OT_INSTANCE];
  int32_t objectsEnd = regionEnd(OT_PRIMARRAY);
  // Large holders mark what they hold with their own stamp: no clearing between holders.
  std::vector<uint32_t> stamp;
  // Stamp 0 means never seen, so the number is raised before a large holder's first use.
  uint32_t holderStamp = 0;
  bool ok = true;
  forHolders([&](int32_t h) {
    const ot_cell_t& x = ot_table[h];
    int32_t first = x.target, n = x.nrefs;
    if (n <= 0) return;
    // A run outside rs_table is skipped and reported through the result, but the remaining holders
    // are still walked.
    if (first < 0 || static_cast<int64_t>(first) + n > size_rs) {
      ok = false;
      return;
    }
    bool big = n >= 1000;
    if (big) {
      if (stamp.empty()) stamp.assign(objectsEnd, 0);
      holderStamp++;
    }
    for (int32_t i = 0; i < n; i++) {
      int32_t v = rs_table[first + i];
      // Drops the 0 of an unresolved id and whatever else is not an object cell, which also keeps
      // the index into stamp in range.
      if (v < firstObject || v >= objectsEnd) continue;
      bool repeat;
      if (big) {
        repeat = stamp[v] == holderStamp;
        stamp[v] = holderStamp;
      } else {
        repeat = false;
        // Below 1000 references, comparing with the earlier entries needs no extra memory. A run
        // 40, 41, 40 calls f for 40 and 41 only.
        for (int32_t j = 0; j < i && !repeat; j++) repeat = rs_table[first + j] == v;
      }
      if (!repeat) f(h, v);
    }
  });
  return ok;
}

// The object cell an id of the dump names, 0 for none.
int32_t cellOfId(int32_t offset, int32_t i) {
  // Computed in 64 bits so that a large index cannot wrap past the bounds test. Offset 100 and
  // index 3 read bytes 112 to 115, which must all lie inside the dump.
  int64_t at = static_cast<int64_t>(offset) + 4 * static_cast<int64_t>(i);
  if (offset <= 0 || at < 0 || at + 4 > ot_dump_end - ot_dump_begin) return 0;
  uint32_t id;
  // Copied bytewise because the offset need not be a multiple of 4.
  memcpy(&id, ot_dump_begin + at, 4);
  return ot_getObjectOrArrayIndexFromVMId(id);
}

// Both live from is_initialize to the end of is_fillInfo, which uses tab_sections as write
// positions.
std::vector<int32_t> tab_sections, tab_nbr_instances;

}  // namespace

bool is_initialize() {
  int32_t end = classLikeEnd();
  try {
    tab_nbr_instances.assign(end, 0);
    tab_sections.assign(end, 0);
  } catch (...) {
    return false;
  }
  forObjects([&](int32_t c) {
    const ot_cell_t& x = ot_table[c];
    // is_fillInfo must apply this same test, or the runs would overflow or keep gaps.
    if (x.kind && x.class_index > 0 && x.class_index < end) tab_nbr_instances[x.class_index]++;
  });
  int64_t pos = 0;
  for (int32_t c = 1; c < end; c++) {
    tab_sections[c] = static_cast<int32_t>(pos);
    // The class cell keeps the start and length of its run. Counts 2, 0, 3 give starts 0, 2, 2 and
    // a size of 5.
    ot_table[c].count = tab_nbr_instances[c];
    ot_table[c].first = static_cast<int32_t>(pos);
    pos += tab_nbr_instances[c];
  }
  size_is = static_cast<int32_t>(pos);
  return true;
}

bool is_create() {
  // At least one element is asked for, so a null result means failure and not an empty heap.
  is_table = static_cast<int32_t*>(calloc(size_is > 0 ? size_is : 1, sizeof(int32_t)));
  return is_table != nullptr;
}

void is_fillInfo() {
  int32_t end = classLikeEnd();
  forObjects([&](int32_t c) {
    const ot_cell_t& x = ot_table[c];
    // Advances the class's write position, so tab_sections no longer holds the starts afterwards;
    // the sort below takes them from the class cell.
    if (x.kind && x.class_index > 0 && x.class_index < end) is_table[tab_sections[x.class_index]++] = c;
  });
  tab_sections = std::vector<int32_t>();
  tab_nbr_instances = std::vector<int32_t>();
  // Oldest first; equal times keep the cell order.
  for (int32_t c = 1; c < end; c++) {
    int32_t n = ot_table[c].count, f = ot_table[c].first;
    auto byAge = [](int32_t a, int32_t b) { return ot_table[a].age < ot_table[b].age; };
    if (n <= 1 || std::is_sorted(is_table + f, is_table + f + n, byAge)) continue;
    // Stable: the group was filled in cell order. Ages are milliseconds of one run, so a
    // counting sort usually fits; otherwise a sort on (age, cell).
    int32_t* g = is_table + f;
    int64_t lo = ot_table[g[0]].age, hi = lo;
    for (int32_t i = 1; i < n; i++) {
      int64_t a = ot_table[g[i]].age;
      lo = a < lo ? a : lo;
      hi = a > hi ? a : hi;
    }
    // The counting sort is used only while its counter array stays in proportion to the group: at
    // most about four counters per instance.
    if (hi - lo <= 4 * static_cast<int64_t>(n)) {
      std::vector<int32_t> start(static_cast<size_t>(hi - lo) + 2, 0), out(n);
      // Counts go one slot higher, so the running sum leaves in each slot the first position for
      // that age. Ages 5, 3, 5 give 0, 1, 0, 2 and then 0, 1, 1, 3: age 3 goes to position 0, age
      // 5 to 1 and 2.
      for (int32_t i = 0; i < n; i++) start[ot_table[g[i]].age - lo + 1]++;
      for (size_t k = 1; k < start.size(); k++) start[k] += start[k - 1];
      for (int32_t i = 0; i < n; i++) out[start[ot_table[g[i]].age - lo]++] = g[i];
      std::copy(out.begin(), out.end(), g);
      continue;
    }
    std::vector<uint64_t> keys(n);
    // Flipping the top bit makes signed ages compare correctly as unsigned, and the cell in the
    // low half breaks ties in cell order.
    for (int32_t i = 0; i < n; i++)
      keys[i] = static_cast<uint64_t>(static_cast<uint32_t>(ot_table[g[i]].age) ^ 0x80000000u) << 32 |
                static_cast<uint32_t>(g[i]);
    std::sort(keys.begin(), keys.end());
    for (int32_t i = 0; i < n; i++) g[i] = static_cast<int32_t>(keys[i] & 0xffffffffu);
  }
}

void is_free() {
  free(is_table);
  is_table = nullptr;
  size_is = 0;
  tab_sections = std::vector<int32_t>();
  tab_nbr_instances = std::vector<int32_t>();
}

int64_t rs_evaluateSizeRS() {
  int64_t n = 0;
  // A negative nrefs adds nothing here, but rs_writeInfo rejects that holder.
  forHolders([&](int32_t c) { n += ot_table[c].nrefs > 0 ? ot_table[c].nrefs : 0; });
  return n;
}

bool rs_create() {
  int64_t n = rs_evaluateSizeRS();
  // Keeps the table's size in bytes, four per entry, within a signed 32-bit number.
  if (n > INT32_MAX / 4) return false;
  size_rs = static_cast<int32_t>(n);
  rs_table = static_cast<int32_t*>(calloc(size_rs > 0 ? size_rs : 1, sizeof(int32_t)));
  return rs_table != nullptr;
}

bool rs_writeInfo() {
  int32_t pos = 0;
  bool ok = true;
  forHolders([&](int32_t c) {
    ot_cell_t& x = ot_table[c];
    if (x.nrefs < 0 || static_cast<int64_t>(pos) + x.nrefs > size_rs) {
      ok = false;
      return;
    }
    // From here target is the start of the holder's run in rs_table, while cursor still is the
    // offset of its ids in the dump.
    x.target = pos;
    if (x.kind == OT_CLASS) {
      // Missing or shorter class records leave the rest of the run 0.
      QVAPI_Class* k = heap_ClassById(c);
      int refs = k ? heap_StaticRefCount(k) : 0;
      for (int32_t i = 0; i < x.nrefs && i < refs; i++) rs_table[pos + i] = cellOfId(x.cursor, i);
    } else {
      for (int32_t i = 0; i < x.nrefs; i++) rs_table[pos + i] = cellOfId(x.cursor, i);
      // rr_create counts referrers up from this value.
      if (x.kind == OT_INSTANCE) x.count = 0;
    }
    pos += x.nrefs;
  });
  return ok;
}

void rs_free() {
  free(rs_table);
  rs_table = nullptr;
  size_rs = 0;
}

bool rr_create() {
  int32_t firstObject = ot.first[OT_INSTANCE], objectsEnd = regionEnd(OT_PRIMARRAY);
  // Counts with the same walk that rr_writeInfo fills with, so each run gets exactly the room it
  // needs. The counts are added to, so a second call would double them.
  if (!holderWalk([](int32_t, int32_t v) { ot_table[v].count++; })) return false;
  for (int k : {OT_JNI_GLOBAL, OT_JNI_LOCAL, OT_JAVA_FRAME, OT_NATIVE_STACK, OT_THREAD_BLOCK, OT_UNKNOWN_ROOT})
    for (int32_t c = ot.first[k]; c < regionEnd(k); c++) {
      int32_t v = ot_table[c].target;
      if (ot_table[c].kind && v >= firstObject && v < objectsEnd) ot_table[v].count++;
    }
  int64_t sum = 0;
  forObjects([&](int32_t c) {
    ot_cell_t& x = ot_table[c];
    // Overwrites the dump offset in cursor with the next free position of the object's referrer
    // run.
    x.first = x.cursor = static_cast<int32_t>(sum);
    sum += x.count;
    if (x.count > maxReferrers) maxReferrers = x.count;
  });
  if (sum > INT32_MAX / 4) return false;
  size_rr = static_cast<int32_t>(sum);
  rr_table = static_cast<int32_t*>(calloc(size_rr > 0 ? size_rr : 1, sizeof(int32_t)));
  return rr_table != nullptr;
}

namespace {
void rr_resolveReferer(int32_t referrer, int32_t cell) {
  ot_cell_t& x = ot_table[cell];
  // Appends to the object's run and stops at its end, so a surplus referrer cannot spill into the
  // next object's run.
  if (x.cursor < x.first + x.count && x.cursor < size_rr) rr_table[x.cursor++] = referrer;
}
}  // namespace

bool rr_writeInfo() {
  int32_t firstObject = ot.first[OT_INSTANCE], objectsEnd = regionEnd(OT_PRIMARRAY);
  bool ok = holderWalk([](int32_t h, int32_t v) {
    rr_resolveReferer(h, v);
    cp_lookForBoundaryRef(h, v);
  });
  // Roots come after the holders in each run, one entry per root cell, under the same test as in
  // rr_create.
  for (int k : {OT_JNI_GLOBAL, OT_JNI_LOCAL, OT_JAVA_FRAME, OT_NATIVE_STACK, OT_THREAD_BLOCK, OT_UNKNOWN_ROOT})
    for (int32_t c = ot.first[k]; c < regionEnd(k); c++) {
      int32_t v = ot_table[c].target;
      if (ot_table[c].kind && v >= firstObject && v < objectsEnd) rr_resolveReferer(c, v);
    }
  return ok;
}

void rr_free() {
  free(rr_table);
  rr_table = nullptr;
  size_rr = 0;
}

void it_resolveMaxObjectSize(int size) {
  if (size > maxObjectSize) maxObjectSize = size;
}

void it_writeInfo() {
  // Has to run after rr_create, which raises maxReferrers, and before it_free, which clears both
  // maxima.
  it_table[0] = maxReferrers;
  it_table[1] = maxObjectSize;
}

void it_free() {
  maxReferrers = maxObjectSize = 0;
  it_table[0] = it_table[1] = 0;
}
