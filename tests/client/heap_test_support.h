// Helpers of the heap tests: agent class records, a writer of level-1 dumps, and an
// independent reader of heap snapshot files.
#ifndef HEAP_TEST_SUPPORT_H
#define HEAP_TEST_SUPPORT_H

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client.h"
#include "heap.h"

namespace heaptest {

// Lets heap tests run without a VM: they write a dump by hand, have the client build its tables
// from it, and read back the tables or the snapshot file. A Fixture comes first, since it
// registers the classes whose VM ids the Dump records use and resets the heap state. runPasses()
// then builds the global tables that referrers() reads, and SnapshotFile parses written files
// without the client's own code. The heap state is global, so one Fixture should live at a time,
// while class records and their ids last for the whole process.
struct ClassSpec {
  uint32_t vm;
  int id;
};

// Class records live in the agent's tables for the whole process: made once per name.
inline std::map<std::string, ClassSpec>& registry() {
  static std::map<std::string, ClassSpec> r;
  return r;
}

// Both pointers are stored as they are, so the strings must outlive the field; literals do. The
// type comes from the first signature character alone, and members not set here are zero.
inline QVAPI_Field field(const char* name, const char* sig) {
  QVAPI_Field f{};
  f.name = name;
  f.signature = sig;
  f.type = static_cast<uint8_t>(AG_SignatureToType(sig[0]));
  f.vmField = -1;
  return f;
}

// A dump written the way the VM layer writes it.
struct Dump {
  std::vector<uint8_t> bytes;
  // Holds the offsets at which the dump could be cut without splitting a record, 0 for the empty
  // dump included. After one sticky() on an empty dump it is {0, 5}: a tag byte and a four-byte
  // id.
  std::set<size_t> recordEnds{0};
  const unsigned char* begin() const { return bytes.data(); }
  const unsigned char* end() const { return bytes.data() + bytes.size(); }
  void u1(uint32_t v) { bytes.push_back(static_cast<uint8_t>(v)); }
  // Multi-byte values are copied in the machine's own byte order.
  void u2(uint16_t v) { put(&v, 2); }
  void u4(uint32_t v) { put(&v, 4); }
  void put(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n);
  }
  void done() { recordEnds.insert(bytes.size()); }
  // Neither the interfaces nor the static values are preceded by a count, so a reader must know
  // both numbers from the class record. Without either the record takes 35 bytes, and each id adds
  // 4.
  void classDump(uint32_t vm, uint32_t super, const std::vector<uint32_t>& ifaces,
                 const std::vector<uint32_t>& statics) {
    u1(0x20);
    u4(vm);
    u4(super);
    for (int i = 0; i < 5; i++) u4(0);
    u4(16);
    for (uint32_t i : ifaces) u4(i);
    u2(0);
    for (uint32_t s : statics) u4(s);
    done();
  }
  // The length field counts bytes, not references: two references give 8, and the record takes 21
  // bytes in all.
  void instance(uint32_t o, uint32_t cls, const std::vector<uint32_t>& refs) {
    u1(0x21);
    u4(o);
    u4(cls);
    u4(static_cast<uint32_t>(refs.size() * 4));
    for (uint32_t r : refs) u4(r);
    done();
  }
  // Unlike in instance(), the length here is the number of elements, and it stands before the
  // element class.
  void objArray(uint32_t o, uint32_t elem, const std::vector<uint32_t>& elems) {
    u1(0x22);
    u4(o);
    u4(static_cast<uint32_t>(elems.size()));
    u4(elem);
    for (uint32_t e : elems) u4(e);
    done();
  }
  // Only the header is written, 10 bytes whatever n is; no element data follows.
  void primArray(uint32_t o, uint32_t n, uint8_t type) {
    u1(0x23);
    u4(o);
    u4(n);
    u1(type);
    done();
  }
  void jniGlobal(uint32_t o) { u1(0x01); u4(o); u4(0); done(); }
  void jniLocal(uint32_t o, uint32_t t, uint32_t d) { u1(0x02); u4(o); u4(t); u4(d); done(); }
  void javaFrame(uint32_t o, uint32_t t, uint32_t d) { u1(0x03); u4(o); u4(t); u4(d); done(); }
  void sticky(uint32_t c) { u1(0x05); u4(c); done(); }
};

class Fixture {
 public:
  Fixture() {
    while (AG_GetClassID() < 10) AG_CreateClassID();
    addClass("java/lang/Object", 100, 0);
    addClass("java/lang/Class", 101, 100);
    // Static because the class records keep pointers to these arrays and outlive the Fixture. Node
    // has an int between two reference statics, so a list of its static values holds two entries,
    // not three.
    static QVAPI_Field nodeStatics[] = {field("r", "Ljava/lang/String;"), field("x", "I"),
                                        field("rt", "Ljava/lang/String;")};
    static QVAPI_Field nodeFields[] = {field("val", "I"), field("next", "Ljava/lang/Object;")};
    addClass("Node", 102, 100, nodeStatics, 3, nodeFields, 2);
    addClass("Holder", 103, 100);
    // An earlier test in the same process may have left objects and tables behind, so everything
    // is reset before the new test inserts its own.
    heap_ResetInstanceList();
    clearHeapHashTables();
    initHeap();
    heap_freeSnapshotTables();
    char tmpl[] = "/tmp/qv-heap-test-XXXXXX";
    dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
    // Points into dir_, so dir_ must not change and the Fixture must not be copied. The destructor
    // clears the pointer before the string goes.
    snapshot_dir = dir_.c_str();
    output_file = "heap";
  }
  // Switches a test may have turned on are put back to 0, so the next test does not inherit them.
  // The folder is removed unless mkdtemp failed and /tmp itself stands in for it.
  ~Fixture() {
    heap_freeSnapshotTables();
    setKeepDeadObjects(0);
    clearCheckPointInstanceList();
    setMemoryRecycling(0, 0);
    heap_ResetInstanceList();
    clearHeapHashTables();
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (dir_ != "/tmp" && system(cmd.c_str()) != 0) {
    }
    snapshot_dir = nullptr;
  }
  int addClass(const std::string& name, uint32_t vm, uint32_t super, QVAPI_Field* statics = nullptr,
               int nStatics = 0, QVAPI_Field* fields = nullptr, int nFields = 0) {
    auto it = registry().find(name);
    // A known name returns its first id and the other arguments are ignored, so a second Fixture
    // reuses the records, and a test cannot redefine a class under the same name.
    if (it != registry().end()) return it->second.id;
    AG_HashedClass* c = new AG_HashedClass(vm);
    c->qvapi.classId = static_cast<uint16_t>(AG_CreateClassID());
    c->qvapi.name = strdup(name.c_str());
    c->qvapi.numStaticFields = nStatics;
    c->qvapi.staticFields = statics;
    c->qvapi.numInstanceFields = nFields;
    c->qvapi.instanceFields = fields;
    AG_AddHashedClass(c);
    registry()[name] = {vm, c->qvapi.classId};
    supers()[name] = super;
    return c->qvapi.classId;
  }
  int classId(const std::string& name) { return registry().at(name).id; }
  uint32_t vm(const std::string& name) { return registry().at(name).vm; }
  // The class dumps of the base classes, with the static values given per class.
  void classDumps(Dump& d, const std::map<std::string, std::vector<uint32_t>>& statics = {}) {
    // Covers the four base classes only; a test that adds its own class has to write that class's
    // dump itself.
    for (const char* n : {"java/lang/Object", "java/lang/Class", "Node", "Holder"}) {
      QVAPI_Class* c = heap_ClassByVmId(vm(n));
      // By default there is one null per reference static. A list given by the test replaces it
      // whole and needs the same number of entries, or the reader would take the record's end to
      // be elsewhere.
      std::vector<uint32_t> s(heap_StaticRefCount(c), 0);
      auto it = statics.find(n);
      if (it != statics.end()) s = it->second;
      d.classDump(vm(n), supers()[n], {}, s);
    }
  }
  std::vector<QVAPI_CallFrame> frames(std::initializer_list<std::pair<int, int>> f) {
    std::vector<QVAPI_CallFrame> r;
    // The pair is swapped on the way in: {5, 20} becomes a frame initialised with 20, then 5.
    for (auto& p : f) r.push_back({p.second, p.first});
    return r;
  }
  std::vector<std::string> files() {
    std::vector<std::string> r;
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') r.push_back(dir_ + "/" + e->d_name);
      closedir(d);
    }
    return r;
  }
  size_t fileCount() { return files().size(); }
  // A file not seen by an earlier call, "" when none.
  std::string newestFile() {
    // Every file listed is marked as seen, but only one is returned, so call this after each
    // snapshot.
    std::string fresh;
    for (const auto& f : files())
      if (seen_.insert(f).second) fresh = f;
    return fresh;
  }

 private:
  // Kept for the whole process like the registry, because addClass() stores nothing for a name it
  // already knows.
  static std::map<std::string, uint32_t>& supers() {
    static std::map<std::string, uint32_t> s;
    return s;
  }
  std::string dir_;
  std::set<std::string> seen_;
};

// The heap points straight into the dump's bytes. Tables built here stay until
// heap_freeSnapshotTables(), which the Fixture also calls.
inline bool runPasses(const Dump& d) {
  QVAPI_Heap h{d.begin(), d.end(), 0, nullptr};
  return heap_buildTables(&h);
}

// A cell with first 4 and count 2 gives rr_table[4] and rr_table[5]. The cell index is not
// checked, and the tables must have been built.
inline std::vector<int> referrers(int cell) {
  const ot_cell_t& x = ot_table[cell];
  return std::vector<int>(rr_table + x.first, rr_table + x.first + x.count);
}

// Reads a snapshot file by its bytes: header, section table, sections.
class SnapshotFile {
 public:
  explicit SnapshotFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    bytes_ = ss.str();
    if (bytes_.size() < 24) return;
    uint32_t n = word(16);
    // Entries of 36 bytes follow a 24-byte header, so the second starts at 60 and needs a file of
    // at least 96 bytes. A table cut short yields just its complete entries.
    for (uint32_t i = 0; i < n && 24 + 36 * (i + 1) <= bytes_.size(); i++) {
      size_t e = 24 + 36 * i;
      Section s;
      s.endian = word(e);
      s.type = word(e + 4);
      s.offset = word(e + 12);
      s.size = word(e + 16);
      // A name may fill all 12 bytes without a closing zero, hence the bounded length.
      s.name = std::string(bytes_.data() + e + 20, strnlen(bytes_.data() + e + 20, 12));
      sections_.push_back(s);
    }
  }
  std::vector<std::string> names() const {
    std::vector<std::string> r;
    for (const auto& s : sections_) r.push_back(s.name);
    return r;
  }
  uint32_t size(const std::string& name) const { return find(name).size; }
  // 99 stands for a file without sections; otherwise the first section speaks for the file.
  uint32_t endian() const { return sections_.empty() ? 99 : sections_[0].endian; }
  std::vector<int32_t> words(const std::string& name) const {
    const Section& s = find(name);
    std::vector<int32_t> r(s.size / 4);
    // A section reaching past the end of the file gives zeros of the stated length here, whereas
    // raw() gives an empty string.
    if (s.offset + s.size <= bytes_.size()) memcpy(r.data(), bytes_.data() + s.offset, r.size() * 4);
    return r;
  }
  std::string raw(const std::string& name) const {
    const Section& s = find(name);
    return s.offset + s.size <= bytes_.size() ? bytes_.substr(s.offset, s.size) : std::string();
  }

 private:
  struct Section {
    uint32_t endian = 0, type = 0, offset = 0, size = 0;
    std::string name;
  };
  uint32_t word(size_t at) const {
    uint32_t v = 0;
    if (at + 4 <= bytes_.size()) memcpy(&v, bytes_.data() + at, 4);
    return v;
  }
  const Section& find(const std::string& name) const {
    // A missing section reads as one of size 0, so callers get empty results and no error.
    static Section none;
    for (const auto& s : sections_)
      if (s.name == name) return s;
    return none;
  }
  std::string bytes_;
  std::vector<Section> sections_;
};

}  // namespace heaptest

#endif
