// Helpers of the editing and writing tests: one-method classes written by hand, models over
// lent bytes, writing under a guard and the independent decoding of the output.
#ifndef KBIX_EDIT_TEST_UTIL_H
#define KBIX_EDIT_TEST_UTIL_H

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "classDecode.h"
#include "kbixInstrument.h"
#include "kbix_test_util.h"

namespace kbedit {

using kbtest::Bytes;
using kbtest::runs;

// A class T with one static method m of the given code; its pool holds, in this order:
// 1 "T", 2 Class T, 3 "java/lang/Object", 4 Class Object, 5 "m", 6 descriptor, 7 "Code",
// 8 "LineNumberTable", 9 "Extra", then the extra Utf8 entries given.
struct OneMethod {
  std::vector<uint8_t> code = {0xb1};
  std::vector<kbcheck::Handler> handlers;
  std::vector<kbcheck::LineEntry> lines;  // one LineNumberTable when not empty
  std::vector<kbcheck::LineEntry> lines2; // a second one when not empty
  bool extraFirst = false;                // an opaque Code attribute "Extra" before the lines
  uint16_t maxStack = 2, maxLocals = 2;
  std::string desc = "()V";
  std::vector<std::string> utf8;
  uint16_t major = 49;

  std::vector<uint8_t> bytes() const {
    Bytes b;
    b.u4(0xCAFEBABE).u2(0).u2(major);
    b.u2(uint16_t(10 + utf8.size()));
    b.utf8("T").u1(7).u2(1).utf8("java/lang/Object").u1(7).u2(3).utf8("m").utf8(desc);
    b.utf8("Code").utf8("LineNumberTable").utf8("Extra");
    for (const std::string& s : utf8) b.utf8(s);
    b.u2(0x21).u2(2).u2(4).u2(0).u2(0);  // class info, no interfaces, no fields
    Bytes body;
    body.u2(maxStack).u2(maxLocals).u4(uint32_t(code.size()));
    for (uint8_t c : code) body.u1(c);
    body.u2(uint16_t(handlers.size()));
    for (const kbcheck::Handler& h : handlers) body.u2(h.start).u2(h.end).u2(h.handler).u2(h.type);
    Bytes lt, lt2, extra;
    lt.u2(8).u4(uint32_t(2 + 4 * lines.size())).u2(uint16_t(lines.size()));
    for (const kbcheck::LineEntry& e : lines) lt.u2(e.pc).u2(e.line);
    lt2.u2(8).u4(uint32_t(2 + 4 * lines2.size())).u2(uint16_t(lines2.size()));
    for (const kbcheck::LineEntry& e : lines2) lt2.u2(e.pc).u2(e.line);
    extra.u2(9).u4(3).u1(1).u1(2).u1(3);
    body.u2(uint16_t((lines.empty() ? 0 : 1) + (lines2.empty() ? 0 : 1) + (extraFirst ? 1 : 0)));
    if (extraFirst) body.append(extra);
    if (!lines.empty()) body.append(lt);
    if (!lines2.empty()) body.append(lt2);
    b.u2(1).u2(0x09).u2(5).u2(6).u2(1).u2(7).u4(uint32_t(body.b.size())).append(body);
    b.u2(0);  // no class attributes
    return b.b;
  }
};

// Bytes that cannot be written to: any write into them ends the test with a fault.
class ReadOnlyBytes {
 public:
  explicit ReadOnlyBytes(const std::vector<uint8_t>& b) : size(b.size()) {
    long page = sysconf(_SC_PAGESIZE);
    mapped = (b.size() + size_t(page) - 1) / size_t(page) * size_t(page);
    if (mapped == 0) mapped = size_t(page);
    void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base = static_cast<uint8_t*>(p);
    memcpy(base, b.data(), b.size());
    mprotect(base, mapped, PROT_READ);
  }
  ~ReadOnlyBytes() { munmap(base, mapped); }
  ReadOnlyBytes(const ReadOnlyBytes&) = delete;
  ReadOnlyBytes& operator=(const ReadOnlyBytes&) = delete;
  const char* data() const { return reinterpret_cast<const char*>(base); }
  int32_t length() const { return int32_t(size); }

 private:
  uint8_t* base;
  size_t size, mapped;
};

// A model over bytes it does not copy.
struct Model {
  std::vector<uint8_t> bytes;
  std::unique_ptr<KB_ClassInfo> cls;
  explicit Model(std::vector<uint8_t> b) : bytes(std::move(b)) {
    cls.reset(new KB_ClassInfo(int32_t(bytes.size()), reinterpret_cast<const char*>(bytes.data()), false));
  }
  KB_MethodInfo* method(uint32_t i) const {
    return ObjectPool::fromPool<KB_MethodInfo>(cls->getMethodList().getIndex(i));
  }
  KB_MethodInfo* method(const char* name) const {
    const KB_Vector& v = cls->getMethodList();
    for (uint32_t i = 0; i < v.getCount(); i++)
      if (strcmp(method(i)->getName(), name) == 0) return method(i);
    return nullptr;
  }
  KB_Code& code(uint32_t i = 0) const { return *method(i)->getCode(); }
  std::vector<uint8_t> write() const {
    std::vector<uint8_t> out;
    kbcheck::writeClass(*cls, out);
    return out;
  }
};

inline KB_Instruction* insn(void* p) { return ObjectPool::fromPool<KB_Instruction>(p); }

inline std::vector<KB_Instruction*> instructions(const KB_Code& code) {
  std::vector<KB_Instruction*> v;
  code.getInstructionList().forEach([&](void* p) { v.push_back(insn(p)); });
  return v;
}

inline KB_Instruction* instructionAt(const KB_Code& code, int32_t pc) {
  for (KB_Instruction* i : instructions(code))
    if (i->getPC() == pc) return i;
  return nullptr;
}

// The decoded Code of method i of class bytes, through the independent reader.
struct Decoded {
  std::vector<uint8_t> bytes;
  kbcheck::ClassFile file;
  kbcheck::Code code;
  bool ok = false;
  Decoded(const std::vector<uint8_t>& b, uint32_t method = 0) : bytes(b) {
    ok = file.parse(bytes.data(), bytes.size()) && method < file.methods.size() &&
         file.decodeCode(file.methods[method], code);
  }
  const uint8_t* codeBytes() const { return file.data + code.codeStart; }
  std::vector<uint8_t> codeVector() const {
    return std::vector<uint8_t>(codeBytes(), codeBytes() + code.codeLength);
  }
};

inline kbcheck::Inserted plain(std::vector<uint8_t> b) {
  kbcheck::Inserted i;
  i.bytes = std::move(b);
  return i;
}

}  // namespace kbedit

#endif
