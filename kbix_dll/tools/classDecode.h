/* An independent reading of class files, from the class-file format alone (it shares no code
 * with libkbix): the layout of a class, the instructions of its methods, and the checks that
 * compare a written class with the class it was made from. */
#ifndef KBIX_CLASS_DECODE_H
#define KBIX_CLASS_DECODE_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace kbcheck {

struct Attr {
  std::string name;
  size_t start = 0;   // of the attribute header in the file
  size_t length = 0;  // of the info bytes
  size_t info() const { return start + 6; }
};

struct Member {
  size_t start = 0, end = 0;
  uint16_t access = 0, nameIndex = 0, descIndex = 0;
  std::vector<Attr> attrs;
};

struct Insn {
  uint32_t pc = 0;
  uint32_t length = 0;
  uint8_t op = 0;
  bool wide = false;  // follows a wide prefix (the prefix is an instruction of its own)
};

struct Handler {
  uint16_t start, end, handler, type;
};

struct LineEntry {
  uint16_t pc, line;
};

struct Code {
  size_t attrStart = 0;  // the Code attribute's header
  uint16_t maxStack = 0, maxLocals = 0;
  size_t codeStart = 0;  // first code byte in the file
  uint32_t codeLength = 0;
  std::vector<Insn> insns;
  std::vector<Handler> handlers;
  std::vector<Attr> attrs;
  std::vector<std::vector<LineEntry>> lineTables;  // every LineNumberTable, in file order
  // Index of the instruction at pc, or -1 when pc is no instruction boundary.
  int32_t at(uint32_t pc) const;
};

class ClassFile {
 public:
  bool parse(const uint8_t* data, size_t size);
  const std::string& error() const { return err; }

  const uint8_t* data = nullptr;
  size_t size = 0;
  uint16_t major = 0;
  std::vector<uint8_t> tags;      // by slot
  std::vector<size_t> offsets;    // of each entry's tag byte
  std::vector<std::string> utf8;  // by slot, empty for other kinds
  size_t poolEnd = 0;
  uint16_t accessFlags = 0;
  size_t classInfoStart = 0, classInfoEnd = 0;
  std::vector<Member> fields, methods;
  std::vector<Attr> attrs;
  size_t attrsStart = 0;

  // The Code attribute of a method, decoded; false with error() set when it is malformed.
  bool decodeCode(const Member& m, Code& out);
  const Attr* codeAttr(const Member& m) const;
  // Class, name and descriptor of a Fieldref, Methodref or InterfaceMethodref.
  bool memberRef(uint16_t index, std::string& cls, std::string& name, std::string& desc) const;
  std::string methodName(const Member& m) const;

  uint16_t u2(size_t p) const { return uint16_t((data[p] << 8) | data[p + 1]); }
  uint32_t u4(size_t p) const {
    return (uint32_t(data[p]) << 24) | (uint32_t(data[p + 1]) << 16) | (uint32_t(data[p + 2]) << 8) |
           data[p + 3];
  }

 private:
  bool fail(const std::string& e) {
    err = e;
    return false;
  }
  bool readAttrs(size_t& p, std::vector<Attr>& out);
  std::string err;
};

// Bytes of the instruction at pc of code (padding and wide forms included); 0 when malformed.
uint32_t instructionLength(const uint8_t* code, uint32_t codeLength, uint32_t pc);
bool isBranch(uint8_t op);
bool isReturn(uint8_t op);

// True when b holds a's contents with at most the order of attributes changed; otherwise why
// names the first difference.
bool sameUpToAttributeOrder(const ClassFile& a, const ClassFile& b, std::string& why);

/* Code placed into a method: instructions before and after instructions of the code as read
 * (by old pc, in emitted order), the bytes at the method's start that a branch back to pc 0
 * skips, and handlers appended with offsets of the code as read. An inserted branch names the
 * old pc of the instruction it goes to; its offset bytes are not compared, its landing is. */
struct Inserted {
  std::vector<uint8_t> bytes;
  bool branch = false;
  uint32_t target = 0;
};

struct CodeEdit {
  std::map<uint32_t, std::vector<Inserted>> before, after;
  uint32_t entryLength = 0;
  uint32_t entryPc = 0;  // the instruction the entry code stands before (a branch there skips it)
  std::vector<Handler> added;
};

/* Checks the Code co of out, written from ci of in with edit: every instruction as read in its
 * new place, the inserted code where it was asked for, every branch, switch, exception-table and
 * line entry landing on the instruction it meant, every other attribute unchanged. Empty when
 * all holds, else the first fault found. */
std::string checkCodeEdit(const ClassFile& in, const Code& ci, const ClassFile& out, const Code& co,
                          const CodeEdit& edit);

/* What an instrumenting edit asked for in one method: an entry call, a line call before each
 * listed line start, an exit call before every return and an exit handler after the last
 * instruction (store of the exception in slot, the handler call, reload, rethrow) covered by a
 * catch-all entry after the method's own handlers. Refs are constant-pool indexes of the calls. */
struct MethodPlan {
  uint32_t method = 0;  // index in the method list
  uint16_t entryRef = 0, exitRef = 0, handlerRef = 0, lineRef = 0;
  uint32_t slot = 0;
  uint32_t entryPc = 0;              // old pc the entry call stands before
  std::vector<LineEntry> lineCalls;  // old pc and line, in code order
};

struct ClassPlan {
  std::vector<MethodPlan> methods;
  uint32_t poolSize = 0;  // slots of the pool the refs were added to
};

// Checks out, written from in with the edits of plan: every other part unchanged, the inserted
// code where it was asked for, and every branch, switch, exception-table and line entry landing
// on the instruction it meant. Empty when all holds, else the first fault found.
std::string checkInstrumented(const ClassFile& in, const ClassFile& out, const ClassPlan& plan);

}  // namespace kbcheck

#endif
