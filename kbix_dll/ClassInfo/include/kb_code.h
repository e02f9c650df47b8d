/* The Code attribute of a method: its body kept as read, parsed lazily in three levels (tables,
 * instructions, basic blocks), edited by hanging template copies on decoded instructions, and
 * regenerated only when written: every offset of the output is mapped once per write from the
 * offsets as read, through the code change table. The body bytes as read are never written (a
 * branch retargeted by offset changes the Code's own copy of them). */
#ifndef KB_CODE_H
#define KB_CODE_H

#include <stdint.h>

#include <iosfwd>
#include <memory>
#include <vector>

#include "kb_attribute.h"
#include "kb_instruction.h"

class KB_Code;
class KB_MethodInfo;
class CodeChangeTable;
class KB_StackMapTable;

/* The exception handlers of one Code. Offsets stay those of the code as read; the writer maps
 * them into the output. */
class KB_ExceptionTable : public Finalizable {
 public:
  static const int32_t LENGTH_FIELD_OFFSET = 0;
  static const int32_t LENGTH_FIELD_SIZE = 2;
  static const int32_t ENTRY_SIZE = 8;

  class Entry {
    KB_HEAP_MEMBERS(Entry, 200, 100)
   public:
    Entry() : startPc(0), endPc(0), handlerPc(0), catchType(0) {}
    static void class_init() { createHeap(); }
    static void class_fini() { destroyHeap(); }
    static void* allocate() { return new Entry; }
    static void deallocate(void* p) { fsHeap->putElement(p); }
    static ObjectPool* createObjectPool() {
      return new ObjectPool(&Entry::allocate, &Entry::deallocate, false, false);
    }
    void write(ByteCodeOStream& out) const;

    uint16_t startPc;
    uint16_t endPc;
    uint16_t handlerPc;
    uint16_t catchType;
  };
  static ObjectPool* entryPool;
  static void class_init();
  static void class_fini();

  KB_ExceptionTable() : owner(nullptr) {}
  ~KB_ExceptionTable() override { finalize0(); }
  KB_ExceptionTable(const KB_ExceptionTable&) = delete;
  KB_ExceptionTable& operator=(const KB_ExceptionTable&) = delete;
  void finalize() override;
  void finalize0();
  void bind(KB_Code* code) { owner = code; }

  bool read(ByteCodeIStream& in);
  /* Writes the entries as they are, or mapped to the new code when table is given. */
  void write(ByteCodeOStream& out, const CodeChangeTable* table = nullptr) const;
  uint32_t getWriteLength() const { return LENGTH_FIELD_SIZE + ENTRY_SIZE * entries.getCount(); }
  /* Appends an entry (offsets of the code as read) and marks the Code changed, so it is written. */
  Entry* addEntry(uint16_t startPc, uint16_t endPc, uint16_t handlerPc, uint16_t catchType);
  /* Checks that every entry maps into the new code. */
  void adjustOffsets(const CodeChangeTable& table) const;
  KB_Enumeration* getEnumeration() const { return entries.getEnumeration(); }
  const KB_LinkList& getEntries() const { return entries; }
  uint32_t getSize() const { return entries.getCount(); }

  friend std::ostream& operator<<(std::ostream& os, const KB_ExceptionTable& t);

 private:
  KB_LinkList entries;
  KB_Code* owner;
};

std::ostream& operator<<(std::ostream& os, const KB_ExceptionTable& t);

/* A Code attribute whose contents carry code offsets: the Code writer hands it the change table
 * so that it writes itself for the new code. */
class KB_CodeTableAttribute : public KB_CodeAttribute {
 public:
  KB_CodeTableAttribute() { offsetTable = true; }
  /* The table behind an element of a Code's attribute list, or null (no run-time type search:
   * every element of that list is a KB_CodeAttribute). */
  static KB_CodeTableAttribute* of(void* p) {
    KB_CodeAttribute* a = static_cast<KB_CodeAttribute*>(static_cast<Finalizable*>(p));
    return a->isOffsetTable() ? static_cast<KB_CodeTableAttribute*>(a) : nullptr;
  }
  /* The pool the object came from and goes back to. */
  virtual ObjectPool* homePool() const = 0;
  /* Bytes written for the new code (header included); table is null for an unchanged code. */
  virtual uint32_t getMappedWriteLength(const CodeChangeTable* table) const {
    (void)table;
    return getWriteLength();
  }
  /* Checks that the contents map into the new code (before anything is written). */
  virtual void adjustOffsets(const CodeChangeTable& table) { (void)table; }
  /* Whether the attribute is written at all (one that cannot follow changed code is dropped). */
  virtual bool isWrittenFor(const CodeChangeTable* table) const {
    (void)table;
    return true;
  }
  virtual void writeMapped(ByteCodeOStream& out, const CodeChangeTable* table) const = 0;
};

class KB_LineNumberTable : public KB_CodeTableAttribute {
  KB_HEAP_MEMBERS(KB_LineNumberTable, 100, 50)
  KB_POOL_MEMBERS(KB_LineNumberTable, true, true, true)
 public:
  static const char* const ATTRIBUTE_NAME;
  static const int32_t TABLE_LENGTH_FIELD_SIZE = 2;
  static const int32_t TABLE_ENTRY_SIZE = 4;

  class Entry {
    KB_HEAP_MEMBERS(Entry, 1000, 500)
   public:
    Entry() : startPc(0), lineNumber(0) {}
    static void class_init() { createHeap(); }
    static void class_fini() { destroyHeap(); }
    static void* allocate() { return new Entry; }
    static void deallocate(void* p) { fsHeap->putElement(p); }
    static ObjectPool* createObjectPool() {
      return new ObjectPool(&Entry::allocate, &Entry::deallocate, false, false);
    }
    uint16_t startPc;
    uint16_t lineNumber;
  };
  static ObjectPool* entryPool;
  static void class_init();
  static void class_fini();

  KB_LineNumberTable() : flags(0) {}
  ~KB_LineNumberTable() override { finalize0(); }
  void initialize() override;
  void finalize() override;
  void initialize0() { flags = 0; }
  void finalize0();
  ObjectPool* homePool() const override;

  void reinitialize(KB_ConstantPool* pool, KB_Code* code, bool fromInput);
  void parse() const {
    if (!(flags & PARSED)) const_cast<KB_LineNumberTable*>(this)->parse0();
  }
  void parse0();
  uint32_t getSize() const {
    parse();
    return entries.getCount();
  }
  KB_Enumeration* getEnumeration() const {
    parse();
    return entries.getEnumeration();
  }
  const KB_List& getEntries() const {
    parse();
    return entries;
  }
  /* The entries as stored, without building them: their count in n and the bytes of the first;
   * null when the entries are built or the body is no well-formed table. */
  const uint8_t* storedEntries(uint32_t& n) const;
  /* getSize without building the entries when they can be read where they are stored. */
  uint32_t countEntries() const {
    uint32_t n = 0;
    return storedEntries(n) != nullptr ? n : getSize();
  }
  /* Appends an entry to a table (the table is then written from its entries). */
  Entry* addEntry(uint16_t startPc, uint16_t lineNumber);
  bool isChanged() const { return flags & CHANGED; }

  uint32_t getAttributeLength() const override;
  uint32_t getWriteLength() const override { return getAttributeLength() + HEADER_LENGTH; }
  uint32_t getMappedWriteLength(const CodeChangeTable* table) const override;
  void adjustOffsets(const CodeChangeTable& table) override;
  void writeMapped(ByteCodeOStream& out, const CodeChangeTable* table) const override;

  friend ByteCodeOStream& operator<<(ByteCodeOStream& out, const KB_LineNumberTable& t);

 private:
  static const uint32_t PARSED = 0x80000000u;
  static const uint32_t CHANGED = 0x40000000u;
  KB_List entries;
  uint32_t flags;
};

ByteCodeOStream& operator<<(ByteCodeOStream& out, const KB_LineNumberTable& t);
bool nextIsLineNumberTable(const ByteCodeIStream& in, const KB_ConstantPool& pool);

/* Where bytes are inserted into a Code, in order of the offsets as read: blocks of inserted
 * instructions and changes of switch padding. Maps every offset as read to the new code. */
class CodeChangeTable {
 public:
  class Entry {
    KB_HEAP_MEMBERS(Entry, 5000, 2500)
   public:
    Entry() : oldPc(0), shift(0), isPadding(false), afterList(nullptr), beforeList(nullptr) {}
    static void class_init() { createHeap(); }
    static void class_fini() { destroyHeap(); }
    static void* allocate() { return new Entry; }
    static void deallocate(void* p) { fsHeap->putElement(p); }
    static ObjectPool* createObjectPool() {
      return new ObjectPool(&Entry::allocate, &Entry::deallocate, false, false);
    }
    uint32_t oldPc;
    int32_t shift;  // new minus old offset for the code after this entry
    bool isPadding;
    const KB_LinkList* afterList;
    const KB_LinkList* beforeList;
  };
  static ObjectPool* entryPool;
  static void class_init();
  static void class_fini();

  explicit CodeChangeTable(const KB_Code& code);
  ~CodeChangeTable();
  CodeChangeTable(const CodeChangeTable&) = delete;
  CodeChangeTable& operator=(const CodeChangeTable&) = delete;

  void compileChanges();
  void addEntry(uint32_t oldPc, const KB_LinkList& afterList, const KB_LinkList& beforeList);
  /* The entry at pc, else the last entry below it, else -1. */
  int32_t find(uint32_t pc) const;
  const Entry* getEntry(uint32_t i) const {
    KB_CHECK(i < entries.size(), "i < count");
    return &entries[i];
  }
  uint32_t getSize() const { return uint32_t(entries.size()); }
  int32_t getTotalShift() const { return totalShift; }
  const KB_Code& getCode() const { return code; }

  /* The new place of the instruction that was at pc, after the code placed before it. */
  uint32_t newOffset(uint32_t pc) const {
    if (pc < shiftCount) return checked(uint64_t(int64_t(pc) + shiftAt[pc]));
    int32_t i = find(pc);
    uint64_t r = uint64_t(pc) + (i < 0 ? 0 : int64_t(entries[size_t(i)].shift));
    return checked(r);
  }
  /* Where a branch of the code as read to t lands: at the start of the code inserted at t, or,
   * at the entry point (offset 0, or after the call initialising this in a constructor), after
   * the method's entry code (and before anything else placed there). */
  uint32_t newTarget(uint32_t t) const {
    uint64_t start = t == 0 ? 0 : uint64_t(newOffset(t - 1)) + 1;
    return checked(t == entryPc ? start + entryBlockLength : start);
  }
  /* newOffset with hint carrying the entry found last (start -1): quickest for pcs asked in
   * ascending order, right for any order (line entries need not be sorted). */
  uint32_t newOffset(uint32_t pc, int32_t& hint) const;
  /* An exception range bound or handler: the start of the code inserted at x; 0 stays 0. */
  uint32_t newRangeOffset(uint32_t x) const {
    return x == 0 ? 0 : checked(uint64_t(newOffset(x - 1)) + 1);
  }
  /* Bytes of entry code at the entry point (a branch there lands after them). */
  uint32_t getEntryBlockLength() const { return entryBlockLength; }
  /* The offset as read of the instruction the entry code stands before. */
  uint32_t getEntryPc() const { return entryPc; }
  /* Different for every table the process builds (what is worked out from a table may be kept
   * under it). */
  uint64_t getSerial() const { return serial; }

 private:
  static uint32_t checked(uint64_t r);

  int32_t totalShift;
  uint32_t entryBlockLength;
  uint32_t entryPc;
  uint64_t serial;
  std::vector<Entry> entries;  // in one array: one allocation per table, not one per entry
  // The shift at every offset of the code as read (empty when the entries do not allow one).
  std::unique_ptr<int32_t[]> shiftAt;
  uint32_t shiftCount = 0;
  void buildShiftMap();
  const KB_Code& code;

  // --- Checks already made against this table (codeChangeTable.cpp) ---
 public:
  /* Whether every offset of the Code was checked against this table while the Code had the
   * given numbers of handlers and line entries; a table is rebuilt whenever code changes. */
  bool isChecked(uint32_t handlers, uint32_t lines) const {
    return checkedHandlers == handlers && checkedLines == lines;
  }
  void setChecked(uint32_t handlers, uint32_t lines) const {
    checkedHandlers = handlers;
    checkedLines = lines;
  }

 private:
  mutable uint32_t checkedHandlers = UINT32_MAX;
  mutable uint32_t checkedLines = UINT32_MAX;
};

/* The instructions of one basic block, in code order (not owned). */
class KB_BasicBlock {
  KB_HEAP_MEMBERS(KB_BasicBlock, 1000, 500)
 public:
  static void class_init() { createHeap(); }
  static void class_fini() { destroyHeap(); }
  KB_BasicBlock() = default;
  KB_LinkList instructions;
  KB_Enumeration* getInstructions() const { return instructions.getEnumeration(); }
};

std::ostream& operator<<(std::ostream& os, const KB_BasicBlock& b);

class KB_Code : public KB_MemberAttribute {
  KB_HEAP_MEMBERS(KB_Code, 500, 250)
  KB_POOL_MEMBERS(KB_Code, true, true, true)
 public:
  static const int32_t MAX_STACK_OFFSET = 0;
  static const int32_t MAX_LOCALS_OFFSET = 2;
  static const int32_t CODE_LENGTH_OFFSET = 4;
  static const int32_t CODE_OFFSET = 8;
  static const int32_t CODE_HEADER_LENGTH = 8;
  static const uint32_t MAX_CODE_LENGTH = 65535;
  static const int32_t ATTRIBUTE_COUNT_FIELD_SIZE = 2;
  static const char* const ATTRIBUTE_NAME;
  static const unsigned numBranchInstrType = 3;
  static const KB_InstructionType branchInstrType[numBranchInstrType];
  static const unsigned numJumpInstrType = 4;
  static const KB_InstructionType jumpInstrType[numJumpInstrType];
  static const char PADDING_CHARS[3];
  /* Bytes held back from the capacity for the caller's safety. */
  static const uint32_t CAPACITY_RESERVE = 1000;

  static const uint32_t PARSED = 0x80000000u;
  static const uint32_t PARSED_CODE = 0x40000000u;
  static const uint32_t PARSED_BASIC_BLOCK = 0x20000000u;
  static const uint32_t CHANGED = 0x10000000u;
  static const uint32_t CHANGED_CODE = 0x08000000u;
  static const uint32_t CHANGE_TABLE_STALE = 0x04000000u;

  /* Pools of the inserted copies (switches are never copied; their pool stays empty). */
  static ObjectPool* instrPool;
  static ObjectPool* instrBranchPool;
  static ObjectPool* instrSwitchPool;
  static ObjectPool* codeAttrPool;
  static ObjectPool* lineNumberTablePool;
  static KB_BitSet& bits;
  static void class_init();
  static void class_fini();

  KB_Code();
  ~KB_Code() override;
  void initialize() override;
  void finalize() override;
  void initialize0();
  void finalize0();
  /* Binds a Code to its method; one that is not read from class bytes is also named "Code". */
  void reinitialize(KB_ConstantPool* pool, KB_MethodInfo* method, bool fromInput = false);

  // Levels
  void parse() const {
    if (!(flags & PARSED)) self()->parse0();
  }
  void parseCode() const {
    if (!(flags & PARSED_CODE)) self()->parseCode0();
  }
  void parseBasicBlocks() const {
    if (!(flags & PARSED_BASIC_BLOCK)) self()->parseBasicBlocks0();
  }
  void parse0();
  void parseCode0();
  void parseBasicBlocks0();
  KB_Instruction* parseInstruction(ByteCodeIStream& in, const KB_Instruction* previous);
  uint32_t getFlags() const { return flags; }
  bool isParsed() const { return flags & PARSED; }
  bool isParsedCode() const { return flags & PARSED_CODE; }
  bool isChanged() const { return flags & CHANGED; }
  bool isChangedCode() const { return flags & CHANGED_CODE; }

  // Views
  KB_Enumeration* getInstructions() const;
  KB_Enumeration* getInstructionsByType(KB_InstructionType type) const;
  KB_Enumeration* getInstructionsByLine() const;
  KB_Enumeration* getBasicBlocks() const;
  /* The lists themselves (level 2 built first). */
  const KB_LinkList& getInstructionList() const {
    parseCode();
    if (!(built & BUILT_ALL)) self()->buildAll();
    return instructions;
  }
  const KB_LinkList& getInstructionList(KB_InstructionType type) const {
    parseCode();
    if (!(built & (1u << type))) self()->buildType(type);
    return byType[type];
  }
  const KB_LinkList& getLineStarts() const {
    parseCode();
    if (!(built & BUILT_LINES)) self()->buildLineStarts();
    return lineStarts;
  }
  KB_Instruction* getFirstInstruction() const;
  KB_Instruction* getLastInstruction() const;
  /* The instruction that starts at pc, or null when none does. */
  KB_Instruction* getInstructionAt(uint32_t pc) const;
  /* The number of instructions (level 2 parsed first). */
  uint32_t getInstructionCount() const {
    parseCode();
    return scanCount;
  }

  // Tables
  KB_LineNumberTable* getLineNumberTable() {
    parse();
    return lineNumberTable;
  }
  const KB_LineNumberTable* getLineNumberTable() const {
    parse();
    return lineNumberTable;
  }
  bool hasLineNumberTable() const { return getLineNumberTable() != nullptr; }
  /* Every LineNumberTable of the Code, in the order read. */
  const KB_LinkList& getLineNumberTables() const {
    parse();
    return lineTables;
  }
  KB_ExceptionTable* getExceptionTable() {
    parse();
    return &exceptionTable;
  }
  const KB_ExceptionTable* getExceptionTable() const {
    parse();
    return &exceptionTable;
  }
  bool hasExceptionTable() const { return getExceptionTable()->getSize() != 0; }
  const KB_LinkList& getAttributes() const {
    parse();
    return attributes;
  }
  KB_MethodInfo* getMethod() const;

  // Header fields: as read, or as set through the model (the body is never written)
  const uint8_t* getCode0() const;
  uint32_t getCodeLength0() const;
  uint16_t getMaxStack0() const { return headerSet & 1 ? maxStack : storedU2(MAX_STACK_OFFSET); }
  uint16_t getMaxLocals0() const { return headerSet & 2 ? maxLocals : storedU2(MAX_LOCALS_OFFSET); }
  uint32_t getCodeLength() const { return getCodeLength0(); }
  uint16_t getMaxStack() const { return getMaxStack0(); }
  uint16_t getMaxLocals() const { return getMaxLocals0(); }
  void setMaxStack(uint16_t v);
  void setMaxLocals(uint16_t v);
  /* Kept in the model; the attribute is then regenerated when written (CHANGED). */
  void setMaxStack0(uint16_t v) {
    maxStack = v;
    headerSet |= 1;
    flags |= CHANGED;
  }
  void setMaxLocals0(uint16_t v) {
    maxLocals = v;
    headerSet |= 2;
    flags |= CHANGED;
  }

  // ---- Edits by offset, without decoding the code (codePatch.cpp) ----
  /* For an edit that knows where its instructions stand: read from and written to the stored
   * code. The length of the instruction at pc, 0 when pc is outside the code or the instruction
   * there is malformed or runs past the end. */
  uint32_t instructionLengthAt(uint32_t pc) const;
  /* The opcode byte at pc, -1 when pc is outside the code. */
  int32_t opcodeAt(uint32_t pc) const;
  /* In a constructor: the pc of the call initialising this, by the walk findThisInitializer
   * makes; -1 when the code calls none, -2 when the walk cannot tell. */
  int32_t findThisInitializerPc() const;
  /* Points the branch at pc, whose opcode must be op, a branch with a 16-bit offset, at target,
   * a pc inside the code within that offset's reach; anything else is refused through the error
   * exit with the Code unchanged. The stored code takes the new offset (in a copy of the body
   * the Code then keeps), so that it is copied as it stands when written and a later decode
   * reads the new target; a branch decoded already gets it through setTarget. */
  void retargetBranchAt(uint32_t pc, uint8_t op, uint32_t target);
  // ---- end of the edits by offset ----

  // Editing
  KB_Instruction* addInstruction0(const KB_Instruction& t);
  KB_Instruction* addInstruction(const KB_Instruction& t);
  KB_LinkList& addInstruction(const KB_LinkList& templates, KB_LinkList& out);
  /* Entry code: before the first instruction, behind entry code placed earlier and ahead of
   * anything else placed there (a branch back to pc 0 lands after the entry code). */
  void addBefore(const KB_Instruction& t);
  void addBefore(const KB_LinkList& templates);
  /* Before every return instruction. */
  void addAfter(const KB_Instruction& t);
  void addAfter(const KB_LinkList& templates);
  void addBefore(const char* className, const char* methodName, KB_Signature descriptor, void* args);
  void addAfter(const char* className, const char* methodName, KB_Signature descriptor, void* args);
  void addBeforeCall(const char* className, const char* methodName, KB_Signature descriptor, ...);
  void addAfterCall(const char* className, const char* methodName, KB_Signature descriptor, ...);
  void generateMethodCallingInstructions(KB_LinkList& out, uint16_t methodrefIndex, void* args);
  /* The same for a method named by class, name and descriptor (its Methodref found or added). */
  void generateMethodCallingInstructions(KB_LinkList& out, const char* className, const char* methodName,
                                         KB_Signature descriptor, void* args);
  void generateParameterPassingInstructions(KB_LinkList& out, KB_Signature descriptor, void* args);
  void setInitialInstructions(const KB_LinkList& templates);
  void setInitialInstructions(const KB_Instruction& t);
  uint32_t getRemainingCapacity() const;
  uint32_t getGrowth() const { return growth; }
  /* Instructions of the entry code at the method's start. */
  uint32_t getEntryCount() const { return entryCount; }
  /* Entry code goes before x instead of the first instruction (in a constructor, after the call
   * initialising this); only before any entry code is placed. */
  void setEntryPoint(KB_Instruction& x);
  /* The instruction the entry code stands before. */
  KB_Instruction* getEntryPoint() const;

  // Stack map frames (stackMapTable.cpp)
  /* Whether the class file's version has the verifier check frames (50 on). */
  bool needsFrames() const;
  /* The Code's StackMapTable, or null. */
  KB_StackMapTable* getStackMapTable() const;
  /* The StackMapTable, made (with its name constant) when the Code has none. */
  KB_StackMapTable* requireStackMapTable();
  /* In a constructor: the invokespecial <init> that initialises this. Null with known true when
   * the code calls none, null with known false when the walk cannot tell. */
  KB_Instruction* findThisInitializer(bool& known) const;
  /* Called by the exception table for an added handler: in a class with frames, the handler gets
   * a frame with no locals and the caught class (Throwable for all) on the stack. */
  void noteHandlerAdded(uint16_t handlerPc, uint16_t catchType);
  /* For a branch inserted to the instruction at pc (as a guard of inserted calls is): whether
   * the library knows the state there (the method's start, or a frame of the table), and adding
   * that frame. The code placed before that instruction must leave stack and locals as they
   * were. A caller that is refused leaves the method unedited; classes before version 50 need no
   * frames. */
  bool canFrameInsertedBranch(uint32_t pc) const;
  void addFrameForInsertedBranch(uint32_t pc);

  // Offsets and writing
  void updateCodeChangeTable() const;
  const CodeChangeTable* getChangeTable() const { return changeTable; }
  /* Builds the change table when needed and checks that every offset maps into the new code;
   * fails (leaving the model as it was) when the new code would not fit the class-file format. */
  void adjustOffsets() const;
  uint32_t getWriteLength() const override;
  void writeCode(ByteCodeOStream& out) const;
  friend ByteCodeOStream& operator<<(ByteCodeOStream& out, const KB_Code& code);
  friend std::ostream& operator<<(std::ostream& os, const KB_Code& code);

  /* Called when a decoded instruction, branch target or table entry changed: the attribute
   * (CHANGED: header from the model, exception table from its entries, attributes), and with
   * code true the code bytes (CHANGED_CODE, through the change table), are regenerated when
   * written. CHANGED may be set without CHANGED_CODE; the stored code is then copied. */
  void markChanged(bool codeToo);

 private:
  friend class KB_Instruction;
  friend class KB_InstructionBranch;
  friend class CodeChangeTable;
  KB_Code* self() const { return const_cast<KB_Code*>(this); }
  uint16_t storedU2(int32_t offset) const;
  void releaseInstructions();
  void releaseAttributes();
  void collectLines();
  void placeEntryCode(KB_LinkList& copies);
  /* addInstruction0 for a template already checked. */
  KB_Instruction* addChecked(const KB_Instruction& t);
  void noteOwnBytes(KB_Instruction* i);
  /* Records a decoded instruction that has been given inserted code (once). */
  void noteDecorated(KB_Instruction* i);
  /* Destroys an instruction built in the blocks when it holds anything. */
  static void releaseBuilt(KB_Instruction* i);
  bool isTableAttribute(const void* a) const;
  uint32_t newCodeLength() const;
  uint32_t referablePoolSize() const;
  void checkReference(const KB_Instruction& i, uint32_t slots) const;
  void checkReference(const uint8_t* bytes, uint32_t slots) const;

  // Level 2 scans the code once; the object of an instruction is made the first time someone
  // asks for it (alone or through a list), and every list is built whole when first asked for.
  static const uint32_t BUILT_ALL = 1u << 30;
  static const uint32_t BUILT_LINES = 1u << 31;
  static const uint32_t LINE_START = 1u << 16;  // in scanPc: a line entry takes effect here
  KB_Instruction* objectAt(uint32_t k) {
    KB_Instruction* i = scanObjects[k];
    return i != nullptr ? i : makeObject(k);
  }
  KB_Instruction* makeObject(uint32_t k);
  uint32_t pcOf(uint32_t k) const { return scanPc[k] & 0xFFFFu; }
  /* The index of the instruction at pc, or -1. */
  int32_t indexOf(uint32_t pc) const;
  void buildType(KB_InstructionType type);
  void buildAll();
  void buildLineStarts();
  /* Every list, as the views that walk the whole model need them. */
  void buildEverything() const;
  // What the scan needs of each opcode, in one row.
  struct ScanRow {
    uint8_t length;     // taken in one step: its length; else 0
    uint8_t poolBytes;  // bytes of the constant index it names (0: none)
    uint8_t type;
    uint8_t chained;    // its type's instructions are linked by the scan
  };
  static ScanRow scanRows[256];
  static void fillScanRows();
  static const uint32_t CHAINED_TYPES =
      (1u << IT_CONDITIONAL_BRANCH) | (1u << IT_JUMP) | (1u << IT_RETURN);
  /* Calls f(k) for every instruction whose opcode as read is a branch's, in no set order. */
  template <typename F>
  void forEachBranch(F f) const {
    for (KB_InstructionType t : {IT_CONDITIONAL_BRANCH, IT_JUMP})
      for (uint32_t k = typeFirst[t]; k != NO_INDEX; k = scanNext[k]) f(k);
  }
  /* The target of the branch at index k (an object's own, else from the bytes). */
  uint32_t branchTarget(uint32_t k, const uint8_t* b) const;
  /* The offset the branch at index k takes in the new code, standing at newPc there. */
  int32_t mappedBranchOffset(const CodeChangeTable& table, uint32_t k, uint32_t newPc) const;
  void* newDecodedLarge(size_t size);

  KB_ExceptionTable exceptionTable;
  KB_LinkList attributes;
  uint32_t flags;
  uint32_t built;                 // lists built (a bit per type, BUILT_ALL, BUILT_LINES)
  uint32_t scanCount;             // instructions
  uint32_t* scanPc;               // per instruction: pc, LINE_START
  uint16_t* scanLine;             // per instruction: its line
  uint16_t* scanNext;             // per instruction: the next one of its type (NO_INDEX: none)
  static const uint16_t NO_INDEX = 0xFFFF;  // code of 65535 bytes holds fewer instructions
  uint16_t typeFirst[KB_NUM_INSTRUCTION_TYPES];  // the first instruction of each type
  KB_Instruction** scanObjects;   // per instruction: its object once made
  KB_LinkList instructions;
  KB_LinkList byType[KB_NUM_INSTRUCTION_TYPES];
  KB_LinkList lineStarts;
  KB_LinkList basicBlocks;
  KB_LinkList addedInstructions;
  KB_LinkList addedBranches;
  uint32_t growth;
  KB_LineNumberTable* lineNumberTable;
  mutable CodeChangeTable* changeTable;
  KB_LinkList lineTables;         // every LineNumberTable, in the order read
  KB_LinkList ownBytesDecoded;    // decoded instructions whose bytes were changed (copies)
  KB_LinkList decoratedList;      // decoded instructions given inserted code (nodes in the blocks)
  uint32_t watchMark;             // watched enumerations counted when the blocks were started
  uint32_t entryCount;
  KB_Instruction* entryInstruction;  // null: the first instruction
  uint16_t maxStack;
  uint16_t maxLocals;
  uint8_t headerSet;              // 1: max_stack set, 2: max_locals set
  bool fromInput;                 // the body is the class bytes' (its references name the pool as read)
  mutable int32_t branchSpan;     // widest reach of a decoded 16-bit branch (-1: not yet known,
                                  // -2: none); decoded branches never change

  // Decoded instructions and the copies of templates are built one after another in blocks of
  // the Code's own and released with it in bulk (code.cpp): no pool traffic per instruction, and
  // a Code's instructions lie together.
  static const uint32_t SLAB_BLOCK_SIZE = 16384;
  static FixedSizeHeap* slabHeap;
  void* newDecoded(size_t size) {
    size = (size + 7) & ~size_t(7);
    if (__builtin_expect(slabCur == nullptr || size > size_t(slabEnd - slabCur), 0)) newSlabBlock();
    void* p = slabCur;
    slabCur += size;
    return p;
  }
  void newSlabBlock();
  void releaseDecoded();
  char* slabBlocks;               // chain of blocks, linked through their first word
  char* largeBlocks;              // the same for what does not fit a block (malloc)
  char* slabCur;
  char* slabEnd;
};

ByteCodeOStream& operator<<(ByteCodeOStream& out, const KB_Code& code);
std::ostream& operator<<(std::ostream& os, const KB_Code& code);
bool nextIsCode(const ByteCodeIStream& in, const KB_ConstantPool& pool);

#endif
