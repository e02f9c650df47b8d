// qv_view FILE...: prints snapshot files as text, read through the utility library's reader and
// record classes, as a viewer reads them.
#include "qv_view.h"

#include <inttypes.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qvutil.h"
#include "snaprecords.h"

namespace {

// Record sections are copied with room after them, so that a record cut short by a damaged file
// is read into zeros and caught by the length check, never past the buffer.
constexpr size_t kSlack = 70000;

// present tells an empty section from an absent one, both of which have size 0. The size member
// counts the section's real bytes, so parsers must stop there and not at bytes.size(), which also
// counts the slack.
struct Section {
  std::vector<char> bytes;
  size_t size = 0;
  bool present = false;
};

Section read_section(int id, int type) {
  Section s;
  int size = UT_FileSize(id, type);
  // A negative size means that the section is absent; the default Section returned has present
  // false and no buffer. A failed read below ends the same way.
  if (size < 0) return s;
  char* data = size > 0 ? static_cast<char*>(UT_Read(id, type)) : nullptr;
  if (size > 0 && !data) return s;
  s.present = true;
  s.size = static_cast<size_t>(size);
  // An empty section gets the slack too, so that data() points at readable zeros.
  s.bytes.assign(s.size + kSlack, 0);
  if (size > 0) memcpy(s.bytes.data(), data, s.size);
  return s;
}

// index counts from the method's first source line, and an index equal to the method's line count
// stands for the method as a whole. hasHits stays false when the record carried no hit count.
struct Line {
  int index;
  bool hasHits = false;
  int hits = 0;
  int64_t own = 0, callee = 0;
  int objects = 0, calleeObjects = 0;
};

// Entries also come into being through operator[] when a count or line record names an id, so rec
// can be null and must be checked before use. calls stays -1 until a call-count record is read.
struct Method {
  std::unique_ptr<Snap_Method> rec;
  int calls = -1;
  std::vector<Line> lines;
};

// One model collects the records of several sections: the symbol table gives names and line
// ranges, the later sections add counts and times under the same method ids. The order vectors
// keep the sequence of the file, which the maps, sorted by id, would lose.
struct Model {
  std::unique_ptr<Snap_RunInfo> run;
  std::vector<Snap_SnapshotTimes> times;
  std::map<int, std::unique_ptr<Snap_Class>> classes;  // by class id; the latest record wins
  std::vector<int> classOrder;
  std::map<int, Method> methods;                       // by method id
  std::vector<int> methodOrder;
};

// Reads one number at the cursor and moves the cursor on by the length the library reports. Each
// read must go through such a step, or the next record code is taken from the wrong byte.
int jint(char** p) {
  int len = 0;
  int v = UT_ConvertJInt(*p, 1, &len);
  *p += len;
  return v;
}
int jshort(char** p) {
  int len = 0;
  int v = UT_ConvertJShort(*p, &len);
  *p += len;
  return v;
}
int64_t jtime(char** p) {
  int len = 0;
  int64_t v = UT_ConvertJTime(*p, 1, &len);
  *p += len;
  return v;
}

// Parses the stream records of a section into the model; false with a message on a bad record.
bool parse(Section& s, bool performance, Model& m, const char* file, const char* what) {
  char* p = s.bytes.data();
  // The end leaves out the slack: a record that starts before it may run over into the zeros, and
  // the check at the bottom of the loop then sees it.
  char* end = p + s.size;
  while (p < end) {
    char* start = p;
    // The cast keeps codes above 127 positive, so that a byte 0xC8 is reported as 200 and not as
    // -56.
    int code = static_cast<unsigned char>(*p++);
    switch (code) {
      case 39:
        // The record constructors take the cursor's address and move it past what they read.
        m.run.reset(new Snap_RunInfo(&p, 1));
        break;
      case 26: {
        auto c = std::make_unique<Snap_Class>(&p, 1);
        // Classes are keyed by the low 16 bits of their id, 0x10005 becoming 5. Lookups by a
        // method's classId use the same mask and must keep doing so.
        int id = c->id & 0xFFFF;
        // A repeated class id keeps its first place in the order while its record is replaced.
        if (!m.classes.count(id)) m.classOrder.push_back(id);
        m.classes[id] = std::move(c);
        break;
      }
      case 17: {
        auto rec = std::make_unique<Snap_Method>(&p, 1);
        int id = rec->id;
        if (!m.methods.count(id)) m.methodOrder.push_back(id);
        m.methods[id].rec = std::move(rec);
        break;
      }
      case 29: {
        int id = jint(&p);
        Method& me = m.methods[id];
        if (me.rec) {
          me.rec->addLine(&p, 1);
        } else {
          // Without a method record the line's two numbers are still read and dropped, so that the
          // cursor reaches the next record.
          jshort(&p);
          jint(&p);
        }
        break;
      }
      case 55:
        m.times.emplace_back(&p, 1);
        break;
      case 60:
        // Nothing of this record is kept; two bytes and a number are stepped over.
        p += 2;
        jint(&p);
        break;
      case 51: {
        int id = jint(&p);
        m.methods[id].calls = jint(&p);
        break;
      }
      case 30: {
        int id = jint(&p);
        Line l;
        l.index = jshort(&p);
        // Only performance files have a flags byte here. For the others 0x1 is assumed, so a hit
        // count follows directly and no times or object counts are read.
        int flags = performance ? static_cast<unsigned char>(*p++) : 0x1;
        // The optional parts follow in the order of these tests. Flags 0x83, for example, mean
        // hits, own time and the two object counts, with no callee time between them; the tests
        // must not be reordered.
        if (flags & 0x1) {
          l.hasHits = true;
          l.hits = jint(&p);
        }
        if (flags & 0x2) l.own = jtime(&p);
        if (flags & 0x4) l.callee = jtime(&p);
        if (flags & 0x80) {
          l.objects = jint(&p);
          l.calleeObjects = jint(&p);
        }
        m.methods[id].lines.push_back(l);
        break;
      }
      case 28: {
        int len = 0;
        // The string is converted just to learn its length on disk; the allocated result is
        // released at once.
        free(UT_ConvertString(p, 1, &len));
        p += len;
        break;
      }
      // These codes stand alone, with no data to step over.
      case 44:
      case 45:
      case 52:
        break;
      default:
        // The length of an unknown record cannot be told, so there is no way to find the next one
        // and parsing stops.
        fprintf(stderr, "qv_view: %s: unknown record %d at byte %zu of the %s section\n", file, code,
                static_cast<size_t>(start - s.bytes.data()), what);
        return false;
    }
    // A cursor exactly at the end is a complete section; past it, the last record took bytes from
    // the slack.
    if (p > end) {
      fprintf(stderr, "qv_view: %s: the %s section ends inside a record\n", file, what);
      return false;
    }
  }
  return true;
}

// Builds "Class.name" plus the signature, which is left out when it is just "()": class A with
// method run gives "A.run", or "A.run(int)" for the signature "(int)". An id without a record
// gives, for example, "method 12".
std::string method_name(const Model& m, int id) {
  auto it = m.methods.find(id);
  if (it == m.methods.end() || !it->second.rec) return "method " + std::to_string(id);
  const Snap_Method* rec = it->second.rec.get();
  auto c = m.classes.find(rec->classId & 0xFFFF);
  std::string name;
  if (c != m.classes.end() && c->second->name && (rec->classId & 0xFFFF) != 0) name = std::string(c->second->name) + ".";
  name += rec->name ? rec->name : "?";
  if (rec->signature && strcmp(rec->signature, "()") != 0) name += rec->signature;
  return name;
}

void print_header(const Model& m) {
  if (m.run) {
    // The clock rate is an unsigned 32-bit word on disk.
    const Snap_RunInfo& r = *m.run;
    // Strings missing from the record are null, which %s must not be given.
    auto str = [](const char* s) { return s ? s : ""; };
    printf("Run: version=%s locale=%s name=%s speed=%u Hz os=%s os_version=%d machine=%s date=%" PRId64
           " application=%s\n",
           str(r.version), str(r.locale), str(r.name), static_cast<unsigned>(r.speed), str(r.os), r.os_version,
           str(r.machine), r.date, str(r.application));
  }
  for (const Snap_SnapshotTimes& t : m.times) {
    printf("Times: ");
    // The flushes before and after keep the label, the record's own output and the following text
    // in order, even if print() does not write through this buffer.
    fflush(stdout);
    t.print();
    fflush(stdout);
  }
}

void print_classes(const Model& m) {
  printf("Classes:\n");
  for (int id : m.classOrder) {
    const Snap_Class* c = m.classes.at(id).get();
    if (id == 0) continue;  // the roots' pseudo-class
    printf("  class %d %s (%s), %d methods\n", id, c->name ? c->name : "?",
           c->source && *c->source ? c->source : "no source", c->methodCount);
    // Methods are matched to the class by scanning the whole list, so they come out in file order
    // under each class.
    for (int mid : m.methodOrder) {
      const Method& me = m.methods.at(mid);
      if (!me.rec || (me.rec->classId & 0xFFFF) != id) continue;
      printf("    method %d %s%s", mid, me.rec->name ? me.rec->name : "?", me.rec->signature ? me.rec->signature : "");
      if (me.rec->lineCount > 0)
        printf(" lines %d-%d", me.rec->firstLine, me.rec->firstLine + me.rec->lineCount - 1);
      printf("\n");
    }
  }
}

double ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

void print_coverage(const Model& m) {
  printf("Coverage:\n");
  for (int mid : m.methodOrder) {
    const Method& me = m.methods.at(mid);
    if (!me.rec || (me.rec->classId & 0xFFFF) == 0) continue;
    printf("  %s calls %d\n", method_name(m, mid).c_str(), me.calls < 0 ? 0 : me.calls);
    // Collects lines that have a record but no positive hit count; a line without a record is not
    // listed at all.
    std::vector<int> never;
    for (const Line& l : me.lines) {
      int line = me.rec->firstLine + l.index;
      if (l.hasHits && l.hits > 0)
        printf("    line %d: %d hits\n", line, l.hits);
      else
        never.push_back(line);
    }
    if (!never.empty()) {
      printf("    never ran:");
      for (int l : never) printf(" %d", l);
      printf("\n");
    }
  }
}

// parent, first and sibling are node numbers, with 0 for none. In a recursion node, first names
// the node recursed into instead of a child.
struct Node {
  int64_t own, total;
  int method, parent, first, sibling, calls, recursion;
};

// Assembles big-endian numbers byte by byte, so neither the machine's byte order nor alignment
// matters: 0x12 0x34 gives 0x1234.
uint32_t be16(const unsigned char* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be32(const unsigned char* p) { return be16(p) << 16 | be16(p + 2); }
// The top bit of the high half is a scale flag, the other 47 bits the value. High 1 and low 0 give
// 4294967296; high 0x8000 and low 5 give 5 * 1000 = 5000.
int64_t time48(uint32_t low, uint32_t high) {
  int64_t v = (int64_t(high & 0x7FFF) << 32) | low;
  return (high & 0x8000) ? v * 1000 : v;
}

bool print_tree(const Section& s, const Model& m, const char* file) {
  const unsigned char* d = reinterpret_cast<const unsigned char*>(s.bytes.data());
  // An absent section has size 0 and ends here too, before the count is read from its empty
  // buffer.
  if (s.size < 16) {
    fprintf(stderr, "qv_view: %s: the CCT Node section is too short\n", file);
    return false;
  }
  uint32_t count = be32(d + 4);
  // Node n starts at 16 + 36 * n, so the last one ends at 52 + 36 * count: two nodes need 124
  // bytes. The 64-bit product keeps a huge count from wrapping round and passing.
  if (uint64_t(count) * 36 + 52 > s.size) {
    fprintf(stderr, "qv_view: %s: the CCT Node section holds fewer than its %u nodes\n", file, count);
    return false;
  }
  // Slot 0 stays unused, so that node numbers index the vector directly and 0 can mean no node.
  std::vector<Node> nodes(count + 1);
  std::vector<int> roots;
  for (uint32_t n = 1; n <= count; n++) {
    const unsigned char* r = d + 16 + 36 * n;
    Node& x = nodes[n];
    x.own = time48(be32(r), be16(r + 4));
    x.total = time48(be32(r + 8), be16(r + 6));
    // The 24-bit numbers come in two layouts: here the low 16 bits precede the high byte, while
    // parent and sibling have the high byte first. Bytes 00 05 01 read here as 0x010005.
    uint32_t id = be16(r + 18) | uint32_t(r[20]) << 16;
    x.method = id == 0xFFFFFF ? -1 : static_cast<int>(id);
    x.parent = static_cast<int>(uint32_t(r[21]) << 16 | be16(r + 22));
    x.first = static_cast<int>(be16(r + 24) | uint32_t(r[26]) << 16);
    x.sibling = static_cast<int>(uint32_t(r[27]) << 16 | be16(r + 28));
    x.calls = static_cast<int>(be16(r + 30) | uint32_t(r[32]) << 16);
    x.recursion = r[34];
    if (x.parent == 0) roots.push_back(static_cast<int>(n));
  }
  auto valid = [&](int k) { return k > 0 && k <= static_cast<int>(count); };
  printf("Calling-context tree (%u nodes; times in ms, inclusive / own):\n", count);
  std::vector<std::pair<int, int>> stack;
  // Pushed in reverse, so that the first root is popped first; the children below are pushed the
  // same way, which prints each node before its subtree.
  for (auto it = roots.rbegin(); it != roots.rend(); ++it) stack.push_back({*it, 0});
  size_t printed = 0;
  // The limit on printed nodes ends the walk when damaged links form a cycle.
  while (!stack.empty() && printed <= count) {
    auto [n, depth] = stack.back();
    stack.pop_back();
    printed++;
    const Node& x = nodes[n];
    // The walk does not follow first here, since it leads to a node elsewhere in the tree and not
    // to a child.
    if (x.recursion) {
      printf("%*s%s calls %d recursion into node %d, %.3f\n", 2 * depth + 2, "", method_name(m, x.method).c_str(),
             x.calls, x.first, ms(x.total));
      continue;
    }
    printf("%*s%s calls %d, %.3f / %.3f\n", 2 * depth + 2, "", method_name(m, x.method).c_str(), x.calls,
           ms(x.total), ms(x.own));
    std::vector<int> kids;
    // A link outside 1 to count ends the chain, and the limit on kids ends a sibling chain that
    // loops.
    for (int k = x.first; valid(k) && kids.size() <= count; k = nodes[k].sibling) kids.push_back(k);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({*it, depth + 1});
  }
  return true;
}

void print_lines(const Model& m) {
  printf("Lines (hits, own ms, callee ms):\n");
  for (int mid : m.methodOrder) {
    const Method& me = m.methods.at(mid);
    if (!me.rec || me.lines.empty()) continue;
    printf("  %s\n", method_name(m, mid).c_str());
    for (const Line& l : me.lines) {
      // With a line count of 3, indexes 0 to 2 are source lines and 3 is the method's own entry.
      if (l.index == me.rec->lineCount)
        printf("    method:");
      else
        printf("    line %d:", me.rec->firstLine + l.index);
      printf(" %d hits, %.3f, %.3f\n", l.hits, ms(l.own), ms(l.callee));
    }
  }
}

int view(const char* file) {
  int id = UT_OpenFile(file, 0, UT_SNAPSHOT_IDENTIFIER);
  if (!id) {
    fprintf(stderr, "qv_view: %s is not a snapshot file: %s\n", file, UT_ErrorMessage());
    return 1;
  }
  // A size of 0 still counts as present; the sections that exist decide the kind of file.
  bool performance = UT_FileSize(id, UT_SECTION_CCT_NODE) >= 0;
  bool coverage = UT_FileSize(id, UT_SECTION_METHOD_DATA) >= 0;
  bool heap = UT_FileSize(id, UT_SECTION_OBJECT_TABLE) >= 0;
  Section symbols = read_section(id, UT_SECTION_SYMBOL_TABLE);
  if (!symbols.present || (!performance && !coverage && !heap)) {
    fprintf(stderr, "qv_view: %s is not a snapshot file: it has no snapshot sections\n", file);
    UT_CloseFile(id);
    return 1;
  }
  printf("== %s: %s snapshot\n", file, performance ? "performance" : coverage ? "coverage" : "heap");
  Model m;
  bool ok = parse(symbols, performance, m, file, "SymbolTable");
  // A heap file needs nothing from the method and line sections and leaves here. If its symbol
  // table was bad, control falls through with ok false, prints no more and returns 1.
  if (ok && heap) {
    print_header(m);
    ok = qv_view_heap(id, file);
    UT_CloseFile(id);
    return ok ? 0 : 1;
  }
  Section methods = read_section(id, UT_SECTION_METHOD_DATA);
  Section lines = read_section(id, UT_SECTION_LINE_INFO);
  // Both sections use the symbol table's record format and add to the same model, so they are
  // parsed after it, when the method records are there.
  if (ok && methods.present) ok = parse(methods, performance, m, file, "Method Data");
  if (ok && lines.present) ok = parse(lines, performance, m, file, "Line Info");
  if (ok) {
    print_header(m);
    print_classes(m);
    if (performance) {
      Section cct = read_section(id, UT_SECTION_CCT_NODE);
      ok = print_tree(cct, m, file);
      if (ok) print_lines(m);
    } else {
      print_coverage(m);
    }
  }
  UT_CloseFile(id);
  return ok ? 0 : 1;
}

}  // namespace

// Heap files are printed by the heap part of the viewer; without it only their symbol table is.
__attribute__((weak)) bool qv_view_heap(int, const char*) {
  // Being weak, this definition gives way to the heap part's when both are linked.
  printf("(heap sections not shown)\n");
  return true;
}

int main(int argc, char** argv) {
  // Printed into a pipe that stops reading early (| head): the rest is dropped, not an error.
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    fprintf(stderr, "usage: qv_view FILE...\n");
    return 1;
  }
  int status = 0;
  for (int i = 1; i < argc; i++) {
    // A file that fails makes the exit status 1, but the remaining files are still printed.
    if (view(argv[i]) != 0) status = 1;
    fflush(stdout);
  }
  return status;
}
