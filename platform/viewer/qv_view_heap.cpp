// The heap part of qv_view: classes with their live instances and bytes, the largest holders and
// the allocation traces of a heap snapshot, read through the utility library's reader.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qv_view.h"
#include "qvutil.h"
#include "snaprecords.h"

namespace {

// ok tells an empty section, which is valid, from one that is absent, unreadable or not made of
// whole words.
struct Words {
  std::vector<int32_t> w;
  bool ok = false;
};

Words words(int id, int type) {
  Words r;
  int size = UT_FileSize(id, type);
  // Ten bytes, for example, are not a whole number of 32-bit words and are refused rather than cut
  // off.
  if (size < 0 || size % 4) return r;
  const char* data = size > 0 ? static_cast<const char*>(UT_Read(id, type)) : nullptr;
  if (size > 0 && !data) return r;
  r.w.resize(size / 4);
  if (size > 0) memcpy(r.w.data(), data, size);
  // Words written on a machine of the other byte order.
  UT_FileSection* s = UT_FileSectionInfo(id, type);
  // The swap is done on the copy, after which callers can use the words as native integers:
  // 0x01000000 becomes 1.
  if (s && UT_CheckSectionEndian(s))
    for (int32_t& v : r.w) v = static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(v)));
  r.ok = true;
  return r;
}

// methods is filled after the whole symbol table has been read, when the class names are known.
struct Names {
  std::map<int, std::string> classes;
  std::map<int, std::string> methods;  // "class.method"
};

int jint(char** p) {
  int len = 0;
  int v = UT_ConvertJInt(*p, 1, &len);
  *p += len;
  return v;
}

// Class and method names from the symbol table; records it does not need are stepped over.
bool readNames(int id, Names& n, const char* file) {
  int size = UT_FileSize(id, UT_SECTION_SYMBOL_TABLE);
  if (size < 0) return false;
  // The zeroed room behind the data lets a record that is cut short be read without leaving the
  // buffer; the check against end then reports it.
  std::vector<char> bytes(static_cast<size_t>(size) + 70000, 0);
  if (size > 0) {
    const char* data = static_cast<const char*>(UT_Read(id, UT_SECTION_SYMBOL_TABLE));
    if (!data) return false;
    memcpy(bytes.data(), data, size);
  }
  // Names and class ids of methods are held apart until the end, so that a method may come before
  // its class in the table.
  std::map<int, int> methodClass;
  std::map<int, std::string> methodName;
  char* p = bytes.data();
  char* end = p + size;
  while (p < end) {
    int code = static_cast<unsigned char>(*p++);
    switch (code) {
      // The temporary is built just for its effect of moving the cursor past the record.
      case 39: Snap_RunInfo(&p, 1); break;
      case 26: {
        Snap_Class c(&p, 1);
        n.classes[c.id & 0xFFFF] = c.name ? c.name : "";
        break;
      }
      case 17: {
        Snap_Method m(&p, 1);
        methodClass[m.id] = m.classId;
        methodName[m.id] = m.name ? m.name : "";
        break;
      }
      // A line record is a number, a short and another number; all three are passed over, since
      // names do not need them.
      case 29: {
        jint(&p);
        int len = 0;
        UT_ConvertJShort(p, &len);
        p += len;
        jint(&p);
        break;
      }
      case 55: Snap_SnapshotTimes(&p, 1); break;
      case 60: p += 2; jint(&p); break;
      case 51: jint(&p); jint(&p); break;
      case 28: {
        int len = 0;
        free(UT_ConvertString(p, 1, &len));
        p += len;
        break;
      }
      case 44: case 45: case 52: break;
      // Without a known length the record cannot be stepped over, so reading stops here.
      default:
        fprintf(stderr, "qv_view: %s: unknown record %d in the symbol table\n", file, code);
        return false;
    }
    if (p > end) {
      fprintf(stderr, "qv_view: %s: the symbol table ends inside a record\n", file);
      return false;
    }
  }
  // Joins class and method into "class.method"; a method whose class is not found becomes, for
  // example, "?.run".
  for (auto& m : methodName) {
    auto c = n.classes.find(methodClass[m.first]);
    n.methods[m.first] = (c == n.classes.end() ? std::string("?") : c->second) + "." + m.second;
  }
  return true;
}

}  // namespace

// Loads the names and all sections first, checks their shapes, then prints four tables from them.
// Ranges are checked as each table is built, so a false return can follow output already printed.
bool qv_view_heap(int id, const char* file) {
  Names names;
  if (!readNames(id, names, file)) return false;
  Words ot = words(id, UT_SECTION_OBJECT_TABLE), is = words(id, UT_SECTION_INSTANCE_SEQ),
        rs = words(id, UT_SECTION_REFERENCE_SEQ), rr = words(id, UT_SECTION_REFERER_SEQ),
        st = words(id, UT_SECTION_STACK_TRACE), fs = words(id, UT_SECTION_FRAME_SEQ),
        ft = words(id, UT_SECTION_FRAME_TABLE);
  // An object table cell takes ten words, a stack trace three and a frame two. A section that is
  // absent fails this check as well as one with a partial record.
  if (!ot.ok || !is.ok || !rs.ok || !rr.ok || !st.ok || !fs.ok || !ft.ok || ot.w.size() % 10 ||
      st.w.size() % 3 || ft.w.size() % 2) {
    fprintf(stderr, "qv_view: %s: the heap sections cannot be read\n", file);
    return false;
  }
  int cells = static_cast<int>(ot.w.size() / 10);
  auto cell = [&](int c) { return &ot.w[static_cast<size_t>(c) * 10]; };
  // Takes the cell number of a class. A kind 4 cell is named by its own number, a kind 5 cell by
  // its element in word 1: elements 1 to 9 use their name as it stands, others add "[ ]", so that
  // element class Foo gives "Foo[ ]".
  auto className = [&](int c) -> std::string {
    // Callers pass class numbers straight from the file, so the range is checked before the cell
    // is touched.
    if (c <= 0 || c >= cells) return "?";
    const int32_t* x = cell(c);
    if (x[0] == 4) {
      auto it = names.classes.find(c);
      return it == names.classes.end() ? "class " + std::to_string(c) : it->second;
    }
    if (x[0] == 5) {
      int e = x[1];
      if (e >= 1 && e <= 9) {
        auto it = names.classes.find(e);
        return it == names.classes.end() ? "array " + std::to_string(e) : it->second;
      }
      auto it = names.classes.find(e);
      return (it == names.classes.end() ? "class " + std::to_string(e) : it->second) + "[ ]";
    }
    return "?";
  };
  int counts[14] = {};
  for (int c = 1; c < cells; c++) {
    int k = cell(c)[0];
    // The kind comes from the file and is checked before it serves as an index.
    if (k >= 0 && k < 14) counts[k]++;
  }
  int roots = 0;
  // Kinds 7 to 13 are the various roots, printed as one sum.
  for (int k = 7; k <= 13; k++) roots += counts[k];
  printf("Heap: %d cells: %d instances, %d object arrays, %d primitive arrays, %d roots\n", cells,
         counts[1], counts[2], counts[3], roots);

  // Classes and array classes with their live objects; instances of a class have its size.
  struct Row {
    std::string name;
    int count;
    int64_t bytes;
  };
  std::vector<Row> rows;
  for (int c = 1; c < cells; c++) {
    const int32_t* x = cell(c);
    // In class cells word 5 is the number of live objects; classes without them get no row.
    if ((x[0] != 4 && x[0] != 5) || x[5] <= 0) continue;
    // Widened to 64 bits, since the sum of two large 32-bit words could overflow.
    if (static_cast<int64_t>(x[6]) + x[5] > static_cast<int64_t>(is.w.size())) {
      fprintf(stderr, "qv_view: %s: cell %d names instances past the instance sequence\n", file, c);
      return false;
    }
    // For a class, word 3 is the size of one instance: 24 bytes and 1000 objects make 24000. For
    // an array class it is already the total, as arrays differ in length.
    int64_t bytes = x[0] == 4 ? static_cast<int64_t>(x[3]) * x[5] : x[3];
    rows.push_back({className(c), x[5], bytes});
  }
  // The stable sort leaves classes with equal counts in cell order, so the output is the same on
  // each run.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.count > b.count; });
  printf("Classes (live objects, bytes):\n");
  for (const Row& r : rows) printf("  %-40s %8d %12lld\n", r.name.c_str(), r.count, static_cast<long long>(r.bytes));

  // Holders with the most distinct referenced objects.
  struct Holder {
    int cell, refs;
  };
  std::vector<Holder> holders;
  for (int c = 1; c < cells; c++) {
    const int32_t* x = cell(c);
    if ((x[0] != 1 && x[0] != 2) || x[7] <= 0) continue;
    // The start and length must lie inside the reference sequence before the loop below indexes
    // it.
    if (x[8] < 0 || static_cast<int64_t>(x[8]) + x[7] > static_cast<int64_t>(rs.w.size())) {
      fprintf(stderr, "qv_view: %s: cell %d names references past the reference sequence\n", file, c);
      return false;
    }
    int live = 0;
    // Zero entries are not counted: 5, 0, 9 makes two references. A holder with nothing but zeros
    // is left out.
    for (int i = 0; i < x[7]; i++) live += rs.w[x[8] + i] != 0;
    if (live) holders.push_back({c, live});
  }
  std::stable_sort(holders.begin(), holders.end(), [](const Holder& a, const Holder& b) { return a.refs > b.refs; });
  printf("Largest holders (cell, class, references to tracked objects, referrers):\n");
  for (size_t i = 0; i < holders.size() && i < 5; i++) {
    const int32_t* x = cell(holders[i].cell);
    // The meaning of a word depends on the kind of cell: here word 5 is the number of referrers
    // and word 1 the class cell.
    printf("  %8d %-40s %8d %8d\n", holders[i].cell, className(x[1]).c_str(), holders[i].refs, x[5]);
  }

  // Allocation traces by the number of objects allocated there.
  std::map<int, int> perTrace;
  int traces = static_cast<int>(st.w.size() / 3);
  for (int c = 1; c < cells; c++) {
    const int32_t* x = cell(c);
    // In the three object kinds word 3 is the trace number. Zero and numbers past the trace table
    // are passed over without an error.
    if (x[0] >= 1 && x[0] <= 3 && x[3] > 0 && x[3] < traces) perTrace[x[3]]++;
  }
  // The map is ordered by trace number, so it is copied out to be sorted by count; equal counts
  // stay in trace order.
  std::vector<std::pair<int, int>> order(perTrace.begin(), perTrace.end());
  std::stable_sort(order.begin(), order.end(), [](const std::pair<int, int>& a, const std::pair<int, int>& b) {
    return a.second > b.second;
  });
  printf("Allocation traces (objects, frames innermost first):\n");
  for (size_t i = 0; i < order.size() && i < 5; i++) {
    const int32_t* t = &st.w[static_cast<size_t>(order[i].first) * 3];
    printf("  %8d", order[i].second);
    // Word 1 is the number of frames and word 2 the place of the first one in the frame sequence.
    int depth = t[1], first = t[2];
    if (depth < 0 || first < 0 || static_cast<int64_t>(first) + depth > static_cast<int64_t>(fs.w.size())) {
      fprintf(stderr, "\nqv_view: %s: trace %d lies past the frame sequence\n", file, order[i].first);
      return false;
    }
    // At most four frames are printed, though the check above covers the full depth.
    for (int j = 0; j < depth && j < 4; j++) {
      int f = fs.w[first + j];
      // Both words of the frame must exist: a table of six words holds frames 0 to 2, and frame 3
      // would need word 7.
      if (f < 0 || static_cast<size_t>(f) * 2 + 1 >= ft.w.size()) {
        fprintf(stderr, "\nqv_view: %s: frame %d lies past the frame table\n", file, f);
        return false;
      }
      int method = ft.w[f * 2], line = ft.w[f * 2 + 1];
      auto it = names.methods.find(method);
      // The temporary string made for an unknown method lives until the end of the printf call, so
      // its c_str() is valid there.
      printf(" %s:%d", it == names.methods.end() ? ("method " + std::to_string(method)).c_str() : it->second.c_str(), line);
    }
    printf("\n");
  }
  return true;
}
