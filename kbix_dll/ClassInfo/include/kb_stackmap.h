/* Stack map frames of a method (the StackMapTable attribute of class files of version 50 on):
 * decoded lazily into whole frames, moved with the code they describe when the code changes, and
 * encoded again with correct deltas. Frames are moved, never recomputed: no class hierarchy is
 * needed. Also the walk that finds the call initialising this in a constructor, and the mapping
 * of local-variable ranges. */
#ifndef KB_STACKMAP_H
#define KB_STACKMAP_H

#include <stdint.h>

#include "kb_bytecodebuffer.h"
#include "kb_code.h"

class KB_ConstantPool;

/* A verification type, packed as tag << 16 | value. The value is the Class entry of an Object
 * type and the offset of the new instruction of an Uninitialized type. */
typedef uint32_t KB_VerificationType;

enum KB_VerificationTag : uint8_t {
  VT_TOP = 0,
  VT_INTEGER = 1,
  VT_FLOAT = 2,
  VT_DOUBLE = 3,
  VT_LONG = 4,
  VT_NULL = 5,
  VT_UNINITIALIZED_THIS = 6,
  VT_OBJECT = 7,
  VT_UNINITIALIZED = 8,
  /* Not in class files: a reference argument of the method's descriptor, known by its argument
   * number until it is given a Class entry (the implicit first frame names none). */
  VT_ARGUMENT = 9
};

inline KB_VerificationType kbType(uint8_t tag, uint16_t value = 0) {
  return (uint32_t(tag) << 16) | value;
}
inline uint8_t kbTypeTag(KB_VerificationType t) { return uint8_t(t >> 16); }
inline uint16_t kbTypeValue(KB_VerificationType t) { return uint16_t(t); }
/* Local-variable or stack slots the type takes. */
inline uint32_t kbTypeSlots(KB_VerificationType t) {
  uint8_t tag = kbTypeTag(t);
  return tag == VT_LONG || tag == VT_DOUBLE ? 2 : 1;
}

/* Maps offsets of the code as read to offsets of the new code. */
class KB_OffsetMap {
 public:
  virtual ~KB_OffsetMap() = default;
  /* Where a branch to pc lands (the start of the code placed before the instruction at pc). */
  virtual uint32_t mapTarget(uint32_t pc) const = 0;
  /* The new place of the instruction at pc itself. */
  virtual uint32_t mapInstruction(uint32_t pc) const = 0;
  /* A bound of a range of code (exception ranges, local-variable ranges). */
  virtual uint32_t mapRangeBound(uint32_t pc) const = 0;
  /* The new pc of an inserted instruction. */
  virtual uint32_t mapPlaced(const void* instruction) const = 0;
};

/* What the implicit first frame of a method is made of. */
struct KB_MethodFrameInfo {
  const char* descriptor = nullptr;  // the method descriptor, "(...)R"
  bool isStatic = false;
  bool isConstructor = false;        // named <init>
  bool thisInitialized = false;      // a constructor of java/lang/Object: this starts initialised
  uint16_t thisClass = 0;            // Class entry of the method's class
  uint32_t codeLength = 0;           // frames and Uninitialized offsets must lie below it
  const KB_ConstantPool* pool = nullptr;  // when set, Object types must name its Class entries
  uint32_t poolSize = 0;             // below this (the pool as read)
};

class KB_StackMapFrames {
 public:
  /* How a frame's offset follows the code. */
  enum Anchor : uint8_t {
    AT_TARGET = 0,       // at an offset as read, moving as a branch to it does (decoded frames)
    AT_INSTRUCTION = 1,  // at the instruction at an offset as read, past the code placed before it
    AT_PLACED = 2,       // at an inserted instruction
    AT_HANDLER = 3       // at an offset as read, moving as an exception handler there does
  };
  struct Frame {
    uint32_t pc;          // offset as read (not for AT_PLACED)
    const void* placed;   // the inserted instruction (AT_PLACED)
    uint32_t first;       // index of its first type: the locals, then the stack
    uint16_t numLocals;
    uint16_t numStack;
    uint8_t anchor;
  };
  static const uint32_t MAX_ARGUMENTS = 255;

  KB_StackMapFrames();
  ~KB_StackMapFrames();
  KB_StackMapFrames(const KB_StackMapFrames&) = delete;
  KB_StackMapFrames& operator=(const KB_StackMapFrames&) = delete;

  /* Forgets every frame; the storage is kept for reuse. */
  void clear();
  /* Builds the implicit first frame only (a method without a table). */
  void setMethod(const KB_MethodFrameInfo& info);
  /* Decodes the body of a StackMapTable attribute (all frame forms, all verification types)
   * after the implicit first frame of the method; malformed bytes take the error exit. */
  void decode(const uint8_t* body, uint32_t length, const KB_MethodFrameInfo& info);
  bool isDecoded() const { return decoded; }

  uint32_t getCount() const { return frameCount; }
  /* Frames decoded from the table come first, in offset order; added ones follow. */
  uint32_t getDecodedCount() const { return decodedCount; }
  const Frame& getFrame(uint32_t i) const {
    KB_CHECK(i < frameCount, "i < frameCount");
    return frames[i];
  }
  const KB_VerificationType* getLocals(const Frame& f) const { return types + f.first; }
  const KB_VerificationType* getStack(const Frame& f) const { return types + f.first + f.numLocals; }
  const Frame& getInitialFrame() const { return initial; }
  /* The decoded frame at an offset as read, or -1. */
  int32_t findDecoded(uint32_t pc) const;
  /* Appends a frame; at most one frame lands on one offset of the new code, the one added first
   * (decoded frames before added ones). Reference arguments of the first frame are given Class
   * entries of the pool, so that the new table can name them. */
  uint32_t addFrame(Anchor anchor, uint32_t pc, const void* placed, const KB_VerificationType* locals,
                    uint32_t numLocals, const KB_VerificationType* stack, uint32_t numStack,
                    KB_ConstantPool& pool);
  /* Gives every reference argument a Class entry (an existing one or a new one). */
  void resolveArguments(KB_ConstantPool& pool);
  /* The Class entry of reference argument n, 0 while unresolved. */
  uint16_t getArgumentClass(uint32_t n) const { return n < argumentCount ? argumentClass[n] : 0; }

  /* Reads a table as decode does but keeps only the first frame and the last frame's locals,
   * when every frame of it is in the form the encoder would give it (its delta aside): the new
   * body is then made from the table's own bytes. Frames may be added after it; until
   * decodeInPlace the getters see those only (numbered from the table's count). Returns false,
   * the frames cleared, for any other table and for one decode refuses. */
  bool scan(const uint8_t* body, uint32_t length, const KB_MethodFrameInfo& info);
  /* Whether the frames of a scanned table are still only in its bytes. */
  bool isInPlace() const { return inPlace; }
  /* Decodes the scanned table ahead of the frames added since (argument classes kept). */
  void decodeInPlace(const KB_MethodFrameInfo& info);
  /* The body encode writes, made from the scanned table's bytes; false when the new code does
   * not keep the table's frames in their order ahead of the added ones (or the body cannot be
   * written): the decoded frames are then encoded instead. */
  bool encodeInPlace(uint8_t*& buffer, uint32_t& capacity, const KB_OffsetMap& map,
                     uint32_t& length) const;

  /* The body written for the new code: frames in the order of their new offsets, deltas and
   * Uninitialized offsets mapped, each frame in the shortest form its predecessor allows. */
  uint32_t getEncodedLength(const KB_OffsetMap& map) const;
  void encode(ByteCodeOStream& out, const KB_OffsetMap& map) const;
  /* The same body written into buffer (grown with realloc as needed); returns its length. */
  uint32_t encodeInto(uint8_t*& buffer, uint32_t& capacity, const KB_OffsetMap& map) const;

 private:
  struct Sink;
  void encodeTo(Sink& sink, const KB_OffsetMap& map) const;
  void writeType(Sink& sink, const KB_OffsetMap& map, KB_VerificationType t) const;
  void writeFrame(Sink& sink, const KB_OffsetMap& map, const KB_VerificationType* prev,
                  uint32_t prevLocals, const Frame& f, uint32_t delta) const;
  KB_VerificationType readType(ByteCodeIStream& in, const KB_MethodFrameInfo& info);
  void reserveTypes(uint64_t more);
  void reserveFrames(uint64_t more);
  uint32_t newPcOf(const Frame& f, const KB_OffsetMap& map) const;

  Frame* frames;
  uint32_t frameCount;
  uint32_t frameCapacity;
  uint32_t decodedCount;
  KB_VerificationType* types;
  uint32_t typeCount;
  uint32_t typeCapacity;
  Frame initial;  // the implicit first frame; its types are stored with the others
  bool decoded;
  const char* descriptor;
  uint16_t argumentClass[MAX_ARGUMENTS];
  uint32_t argumentCount;
  mutable uint32_t* order;  // scratch for the encoder: frame indexes and their new pcs
  mutable uint32_t orderCapacity;
  // A scanned table: its bytes, its frame count, the types decode would hold for it (past the
  // first frame's), and its last frame's locals (kept after the first frame's types).
  bool inPlace;
  const uint8_t* body;
  uint32_t bodyLength;
  uint32_t bodyCount;
  uint64_t bodyTypes;
  uint32_t lastFirst;
  uint32_t lastLocals;
};

/* The length of the instruction at pc of code, 0 when it is malformed or runs past the end. */
uint32_t KB_instructionLength(const uint8_t* code, uint32_t codeLength, uint32_t pc);

/* In a constructor: the offset of the invokespecial <init> that initialises this, found by a walk
 * of the stack over the code before it (frames reset the walk where they stand). Returns -1 when
 * the code calls none (java/lang/Object) and -2 when the walk cannot tell (code it does not
 * follow, such as a subroutine, or a handler range before the call). Handler ranges are given as
 * start, end pairs. */
int32_t KB_findThisInitializer(const uint8_t* code, uint32_t codeLength, const KB_ConstantPool& pool,
                               uint16_t maxStack, uint16_t maxLocals, const KB_StackMapFrames* frames,
                               const uint16_t* handlerRanges, uint32_t handlerCount);

/* LocalVariableTable and LocalVariableTypeTable bodies (u2 count, then start_pc, length,
 * name_index, descriptor or signature index, index): whether the body has that shape, and the
 * body with every range mapped to the new code (the same length). */
bool KB_isLocalVariableTable(const uint8_t* body, uint32_t length);
void KB_mapLocalVariableTable(const uint8_t* body, uint32_t length, const KB_OffsetMap& map,
                              ByteCodeOStream& out);

/* The offsets of a Code's change table (identity for a Code whose code did not change), as
 * the table maps them; offsets asked in ascending order are found without a search. */
class KB_ChangeTableMap : public KB_OffsetMap {
 public:
  explicit KB_ChangeTableMap(const CodeChangeTable* table) : table(table), hint(-1) {}
  uint32_t mapTarget(uint32_t pc) const override {
    if (table == nullptr) return pc;
    uint32_t start = pc == 0 ? 0 : table->newOffset(pc - 1, hint) + 1;
    return pc == table->getEntryPc() ? bounded(uint64_t(start) + table->getEntryBlockLength())
                                     : bounded(start);
  }
  uint32_t mapInstruction(uint32_t pc) const override {
    return table ? table->newOffset(pc, hint) : pc;
  }
  uint32_t mapRangeBound(uint32_t pc) const override {
    return table == nullptr || pc == 0 ? pc : bounded(uint64_t(table->newOffset(pc - 1, hint)) + 1);
  }
  /* An inserted instruction has its new pc once the table is built. */
  uint32_t mapPlaced(const void* instruction) const override;

 private:
  static uint32_t bounded(uint64_t v) {
    KB_CHECK(v <= 0xFFFF, "retval <= USHRT_MAX");
    return uint32_t(v);
  }
  const CodeChangeTable* table;
  mutable int32_t hint;
};

/* The StackMapTable of a Code (class files of version 50 on): written as read while the Code is
 * unchanged; written for the new code, with the frames added by edits, when the Code changed:
 * from its own bytes where its frames' forms allow (only scanned), else from its frames, which
 * are decoded when first asked for. A table made for a Code that had none has its name
 * constant. */
class KB_StackMapTable : public KB_CodeTableAttribute {
  KB_HEAP_MEMBERS(KB_StackMapTable, 100, 50)
  KB_POOL_MEMBERS(KB_StackMapTable, true, true, true)
 public:
  static const char* const ATTRIBUTE_NAME;
  static ObjectPool* tablePool;
  static void class_init();
  static void class_fini();

  KB_StackMapTable() : made(false), added(false), cache(nullptr), cacheLength(0), cacheCapacity(0),
                       cacheKey(0) {}
  ~KB_StackMapTable() override;
  void initialize() override;
  void finalize() override;
  ObjectPool* homePool() const override { return tablePool; }
  /* Binds the table to its Code; one not read from class bytes starts with no frames. */
  void reinitialize(KB_ConstantPool* pool, KB_Code* code, bool fromInput);

  /* The frames, decoded on first use. */
  const KB_StackMapFrames& getFrames() const;
  /* Adds a frame (see KB_StackMapFrames::addFrame); the Code is then written again. */
  uint32_t addFrame(KB_StackMapFrames::Anchor anchor, uint32_t pc, const void* placed,
                    const KB_VerificationType* locals, uint32_t numLocals,
                    const KB_VerificationType* stack, uint32_t numStack);
  /* Whether the frames are still only in the table's bytes (written from them for new code). */
  bool isInPlace() const { return frames.isInPlace(); }
  /* Whether the table is written from its frames rather than as read. */
  bool isChanged() const { return made || added; }

  uint32_t getMappedWriteLength(const CodeChangeTable* table) const override;
  void adjustOffsets(const CodeChangeTable& table) override;
  void writeMapped(ByteCodeOStream& out, const CodeChangeTable* table) const override;

 private:
  bool encoded(const CodeChangeTable* table) const { return table != nullptr || made || added; }
  /* Scans the table as read (decodes it when it cannot be written from its bytes). */
  void scanOrDecode() const;
  /* The body for the new code, encoded once per change table and set of frames. */
  const uint8_t* encodedBody(const CodeChangeTable* table, uint32_t& length) const;
  mutable KB_StackMapFrames frames;
  bool made;
  bool added;
  mutable uint8_t* cache;
  mutable uint32_t cacheLength;
  mutable uint32_t cacheCapacity;
  mutable uint64_t cacheKey;  // serial of the table encoded for plus one (0: nothing kept)
};

/* LocalVariableTable and LocalVariableTypeTable: their ranges follow the new code. */
class KB_LocalVariableTable : public KB_CodeTableAttribute {
  KB_HEAP_MEMBERS(KB_LocalVariableTable, 100, 50)
  KB_POOL_MEMBERS(KB_LocalVariableTable, true, true, true)
 public:
  static ObjectPool* tablePool;
  static void class_init();
  static void class_fini();
  KB_LocalVariableTable() = default;
  ObjectPool* homePool() const override { return tablePool; }
  void adjustOffsets(const CodeChangeTable& table) override;
  void writeMapped(ByteCodeOStream& out, const CodeChangeTable* table) const override;
};

/* RuntimeVisibleTypeAnnotations and RuntimeInvisibleTypeAnnotations of a Code: they name code
 * offsets in forms of their own, so a Code whose code changed goes without them rather than
 * with wrong ones. */
class KB_CodeTypeAnnotations : public KB_CodeTableAttribute {
  KB_HEAP_MEMBERS(KB_CodeTypeAnnotations, 20, 20)
  KB_POOL_MEMBERS(KB_CodeTypeAnnotations, true, true, true)
 public:
  static ObjectPool* tablePool;
  static void class_init();
  static void class_fini();
  KB_CodeTypeAnnotations() = default;
  ObjectPool* homePool() const override { return tablePool; }
  bool isWrittenFor(const CodeChangeTable* table) const override { return table == nullptr; }
  uint32_t getMappedWriteLength(const CodeChangeTable* table) const override {
    return table == nullptr ? getWriteLength() : 0;
  }
  void writeMapped(ByteCodeOStream& out, const CodeChangeTable* table) const override;
};

/* The attribute object for the Code attribute at the stream's position when the library maps
 * its contents (the stream does not move), else null. */
KB_CodeTableAttribute* kbNewCodeTableAttribute(const ByteCodeIStream& in, const KB_ConstantPool& pool);

/* What the implicit first frame of a Code's method is made of. */
void kbMethodFrameInfo(const KB_Code& code, KB_MethodFrameInfo& info);

#endif
