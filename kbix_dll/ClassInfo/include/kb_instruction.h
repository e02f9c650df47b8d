/* Instructions of a method's code: decoded ones (windows onto the code bytes, never written),
 * free-standing templates, and the copies a Code makes of templates when code is inserted.
 * Branches and switches keep their targets as absolute pcs of the code as read; the code writer
 * maps them through the change table into the output. */
#ifndef KB_INSTRUCTION_H
#define KB_INSTRUCTION_H

#include <stdint.h>

#include <iosfwd>

#include "kb_bytecodebuffer.h"
#include "kb_constantpool.h"
#include "kb_frame.h"
#include "kb_opcode.h"
#include "kb_signature.h"

class KB_Code;
class KB_ConstantPool;
class CodeChangeTable;

/* One argument of a generated static call: the value of a B, S or I argument, or the text of a
 * java/lang/String argument. An argument block is an array of these in descriptor order. */
union KB_CallArg {
  int32_t value;
  const char* text;
};

/* The code placed before and after a decoded instruction: made at the first insertion, so that
 * an instruction without any (nearly all of them) carries one pointer instead of two lists. */
struct KB_InstructionLists {
  KB_HEAP_MEMBERS(KB_InstructionLists, 2000, 2000)
 public:
  KB_InstructionLists() {
    before.watchEnumerations();
    after.watchEnumerations();
  }
  KB_LinkList before;
  KB_LinkList after;
};

class KB_Instruction : public KB_ByteCodeBuffer {
  KB_HEAP_MEMBERS(KB_Instruction, 10000, 2500)
  KB_POOL_MEMBERS(KB_Instruction, true, true, true)
 public:
  static const int32_t OPCODE_OFFSET = 0;
  static const uint32_t CONTENT_CHUNK_SIZE = 5;
  static const uint32_t CONTENT_HEAP_CAPACITY = 1000;
  static const uint32_t CONTENT_HEAP_INCREMENT = 1000;
  static FixedSizeHeap* contentHeap;
  static const OpcodeInfo* const opcInfo;
  static const char DEFAULT_OPCODE[1];
  static void class_init();
  static void class_fini();

  KB_Instruction();
  /* A template of the opcode; the operand bytes are zero until the caller sets them. */
  explicit KB_Instruction(OpcodeType opcode);
  /* A free copy of a normal-width instruction that is no switch. */
  KB_Instruction(const KB_Instruction& other);
  /* Takes the source's bytes and width; the target stays free (no code, pc -1). */
  KB_Instruction& operator=(const KB_Instruction& other);
  ~KB_Instruction() override;
  void initialize() override;
  void finalize() override;
  void initialize0();
  void finalize0();

  /* Steps the stream over the operands of any opcode but the switches. */
  virtual void readOperand(ByteCodeIStream& in, uint8_t opcode, const KB_Instruction* previous);
  /* Decodes the instruction at the stream position into this object, bound to code. */
  bool read(ByteCodeIStream& in, KB_Code* code, const KB_Instruction* previous);
  void write(ByteCodeOStream& out) const;
  static bool nextIsSwitch(const ByteCodeIStream& in);
  static bool nextIsBranch(const ByteCodeIStream& in);

  uint8_t getOpcode() const { return uint8_t(bytes[OPCODE_OFFSET]); }
  const OpcodeInfo& getInfo() const { return opcInfo[getOpcode()]; }
  KB_InstructionType getType() const { return getInfo().type; }
  const char* getOpcodeName() const { return getInfo().name; }
  bool isBranch() const { return getInfo().isBranch(); }
  bool isSwitch() const { return getType() == IT_SWITCH; }
  bool isWide() const { return widthFactor > 1; }
  uint8_t getWidthFactor() const { return widthFactor; }
  uint8_t getNumOperand() const { return getInfo().numOperand; }
  uint8_t getTotalOperandLength() const { return uint8_t(widthFactor * getInfo().operandLength); }
  bool isSignedOperand(uint8_t n) const;
  int32_t getSignedOperand(uint8_t n) const;
  uint32_t getUnsignedOperand(uint8_t n) const;
  /* Setters refuse a value that does not fit the operand's bytes. On a decoded instruction they
   * work on a copy of its bytes that the code writer emits in place of the original. */
  void setSignedOperand(uint8_t n, int32_t value);
  void setUnsignedOperand(uint8_t n, uint32_t value);
  /* Changes the opcode, keeping the operand bytes; a decoded instruction keeps its length. */
  void setOpcode(OpcodeType opcode);
  /* Widens or narrows a free-standing local-variable template. */
  void setWide(bool wide);

  int32_t getLength() const { return length; }
  const uint8_t* getBytes() const { return reinterpret_cast<const uint8_t*>(bytes); }
  uint32_t getWriteLength() const;
  int32_t getPC() const { return pc; }
  void setPC(uint32_t p) { pc = int32_t(p); }
  uint32_t getNextPC() const { return uint32_t(pc) + getWriteLength(); }
  uint16_t getLineNumber() const { return lineNumber; }
  void setLineNumber(uint16_t line) { lineNumber = line; }
  KB_Code* getCode() const { return code; }
  KB_ConstantPool* getConstantPool() const { return pool; }
  /* True for an instruction decoded from code bytes (bound to its code and placed). */
  bool isDecoded() const { return code != nullptr; }
  bool hasOwnBytes() const { return ownBytes; }
  /* The class of the object: a plain instruction, a branch or a switch. */
  enum Kind : uint8_t { PLAIN = 0, BRANCH = 1, SWITCH = 2 };
  Kind getKind() const { return kind; }

  void setCode(KB_Code* c);
  void setModified0() const;
  void setModified() const;

  const KB_LinkList& getBeforeList() const { return lists != nullptr ? lists->before : noLists().before; }
  const KB_LinkList& getAfterList() const { return lists != nullptr ? lists->after : noLists().after; }
  KB_Instruction* addBefore(const KB_Instruction& t);
  KB_Instruction* addAfter(const KB_Instruction& t);
  KB_LinkList& addBefore(const KB_LinkList& templates);
  KB_LinkList& addAfter(const KB_LinkList& templates);
  KB_LinkList& addBefore(const char* className, const char* methodName, KB_Signature descriptor,
                         void* args);
  KB_LinkList& addAfter(const char* className, const char* methodName, KB_Signature descriptor,
                        void* args);
  /* The arguments follow the descriptor: int for B, S and I, const char* for String. */
  void addBeforeCall(const char* className, const char* methodName, KB_Signature descriptor, ...);
  void addAfterCall(const char* className, const char* methodName, KB_Signature descriptor, ...);

  friend std::ostream& operator<<(std::ostream& os, const KB_Instruction& i);

 protected:
  friend class ObjectPool;
  friend class KB_Code;
  friend class CodeChangeTable;

  /* A decoded instruction of len bytes at pc, a window onto its code's bytes (the caller has
   * checked the bytes). */
  KB_Instruction(KB_Code* c, KB_ConstantPool* p, char* at, int32_t len, int32_t atPc)
      : widthFactor(1), ownBytes(false), kind(PLAIN), slabBytes(false), pc(atPc), lineNumber(0),
        decorated(false), code(c), pool(p), lists(nullptr) {
    setView(at, len, true);
  }
  /* A copy of template t (checked by the caller) in area, CONTENT_CHUNK_SIZE bytes or more
   * rounded up to 8, that the owning Code keeps; free (no code, pc -1). */
  KB_Instruction(char* area, const KB_Instruction& t)
      : widthFactor(t.widthFactor), ownBytes(true), kind(PLAIN), slabBytes(true), pc(-1),
        lineNumber(0), decorated(false), code(nullptr), pool(nullptr), lists(nullptr) {
    static_assert(CONTENT_CHUNK_SIZE <= 8, "a copy's bytes fit one word");
    char word[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int32_t k = 0; k < t.length; k++) word[k] = t.bytes[k];
    __builtin_memcpy(area, word, 8);
    setView(area, t.length, false);
  }
  /* The opcode's length at the current width; -1 for the switches. */
  int32_t opcodeLength() const {
    int32_t n = getInfo().operandLength;
    return n < 0 ? -1 : 1 + widthFactor * n;
  }
  /* Gives the instruction a content chunk of its own holding its current bytes. */
  void ownCopy();
  void releaseChunk();
  /* Where operand n lies and how wide it is; fails as the accessors specify. */
  void locateOperand(uint8_t n, bool wantSigned, uint32_t& position, uint32_t& size) const;
  void checkInsertion(bool before) const;
  /* Copies the bytes and width of a template that has been checked. */
  void copyBytesFrom(const KB_Instruction& t);

  uint8_t widthFactor;
  bool ownBytes;
  Kind kind;
  bool slabBytes;   // own bytes that lie in the Code's blocks (never given to the content heap)
  int32_t pc;
  uint16_t lineNumber;
  bool decorated;   // recorded in its Code's list of instructions that carry inserted code
  KB_Code* code;
  KB_ConstantPool* pool;
  KB_InstructionLists* lists;  // null until code is placed at the instruction

  /* The instruction's lists, made when first needed. */
  KB_InstructionLists& ownLists() {
    if (lists == nullptr) lists = new KB_InstructionLists;
    return *lists;
  }
  void releaseLists() {
    if (lists != nullptr) {
      delete lists;
      lists = nullptr;
    }
  }
  /* Stands for the lists of an instruction that has none; never changed. */
  static const KB_InstructionLists& noLists();
};

std::ostream& operator<<(std::ostream& os, const KB_Instruction& i);

class KB_InstructionBranch : public KB_Instruction {
  KB_HEAP_MEMBERS(KB_InstructionBranch, 1000, 1000)
  KB_POOL_MEMBERS(KB_InstructionBranch, true, true, true)
 public:
  static void class_init() { createHeap(); }
  static void class_fini() { destroyHeap(); }

  KB_InstructionBranch() : target(0), newOffset(0) { kind = BRANCH; }
  /* A branch template; its target is set by the caller before it is inserted. */
  explicit KB_InstructionBranch(OpcodeType opcode);
  KB_InstructionBranch(const KB_InstructionBranch& other);
  ~KB_InstructionBranch() override = default;
  void initialize() override;

  void readOperand(ByteCodeIStream& in, uint8_t opcode, const KB_Instruction* previous) override;
  /* Maps the target through the table and checks that the new offset fits its field; a copy
   * that the code owns also takes the new offset into its bytes. */
  virtual void adjustOffset(const CodeChangeTable& table);
  /* The same, with hint carrying the change-table entry found for the pc of the branch before
   * (start -1): quickest for branches visited in code order. */
  void adjustOffset(const CodeChangeTable& table, int32_t& hint);

  uint32_t getTarget() const { return target; }
  /* On a decoded branch the code is regenerated at write. */
  void setTarget(uint32_t t);
  /* The offset the last adjustment computed. */
  int32_t getNewOffset() const { return newOffset; }

 protected:
  friend class KB_Code;
  /* A decoded branch (see the decoded instruction's constructor) to the absolute target t. */
  KB_InstructionBranch(KB_Code* c, KB_ConstantPool* p, char* at, int32_t len, int32_t atPc, uint32_t t)
      : KB_Instruction(c, p, at, len, atPc), target(t), newOffset(0) {
    kind = BRANCH;
  }
  /* A copy of branch template t (see the copy of a template). */
  KB_InstructionBranch(char* area, const KB_InstructionBranch& t)
      : KB_Instruction(area, t), target(t.target), newOffset(0) {
    kind = BRANCH;
  }
  uint32_t target;
  int32_t newOffset;
};

class KB_InstructionSwitch : public KB_InstructionBranch {
  KB_HEAP_MEMBERS(KB_InstructionSwitch, 100, 100)
  KB_POOL_MEMBERS(KB_InstructionSwitch, true, true, true)
 public:
  static const uint32_t MAX_PADDING = 3;
  static const uint32_t DEFAULT_FIELD_OFFSET = 0;
  static const uint32_t DEFAULT_FIELD_SIZE = 4;
  static const uint32_t LOW_FIELD_OFFSET = 4;
  static const uint32_t LOW_FIELD_SIZE = 4;
  static const uint32_t HIGH_FIELD_OFFSET = 8;
  static const uint32_t HIGH_FIELD_SIZE = 4;
  static const uint32_t TABLE_SWITCH_ENTRY_OFFSET = 12;
  static const uint32_t TABLE_SWITCH_FIELD_SIZE = 4;
  static const uint32_t NPAIRS_FIELD_OFFSET = 4;
  static const uint32_t NPAIRS_FIELD_SIZE = 4;
  static const uint32_t LOOKUP_SWITCH_ENTRY_OFFSET = 8;
  static const uint32_t LOOKUP_SWITCH_FIELD_SIZE = 8;
  static const uint32_t SWITCH_FIRST_TARGET_OFFSET = 12;
  static void class_init() { createHeap(); }
  static void class_fini() { destroyHeap(); }

  KB_InstructionSwitch() : caseCount(0), entrySize(0) { kind = SWITCH; }
  ~KB_InstructionSwitch() override;
  void finalize() override;
  virtual void intialize();

  void readOperand(ByteCodeIStream& in, uint8_t opcode, const KB_Instruction* previous) override;
  void adjustOffset(const CodeChangeTable& table) override;

  KB_Enumeration* getTargets() const { return targets.getEnumeration(); }
  const KB_Vector& getTargetList() const { return targets; }
  int32_t getCaseCount() const { return caseCount; }
  uint8_t getEntrySize() const { return entrySize; }
  uint32_t getNumPadding() const { return getNumPadding(uint32_t(pc)); }
  static uint32_t getNumPadding(uint32_t atPc) { return 3u - (atPc & 3u); }
  /* The case value of case k (tableswitch: low + k; lookupswitch: its match). */
  int32_t getCaseValue(uint32_t k) const;
  /* Writes the switch's fields after the padding, with offsets for its new place, at out's
   * position pos (the first byte after the new padding). */
  void writeMapped(ByteCodeOStream& out, int32_t pos, const CodeChangeTable& table) const;

 private:
  KB_Vector targets;  // absolute case targets as uintptr_t, in case order
  int32_t caseCount;
  uint8_t entrySize;
};

std::ostream& operator<<(std::ostream& os, const KB_InstructionSwitch& s);

#endif
