/* The constant pool of one class: one pooled object per entry, lookups by index, tag and value,
 * appended entries for code editors, and the exact bytes for writing. */
#ifndef KB_CONSTANTPOOL_H
#define KB_CONSTANTPOOL_H

#include <stdint.h>

#include "kb_bytecodebuffer.h"
#include "kb_frame.h"
#include "kb_signature.h"

class KB_ClassInfo;
class KB_ConstantPool;

enum KB_ConstantPoolType : uint8_t {
  CONSTANT_Invalid = 0,
  CONSTANT_Utf8 = 1,
  CONSTANT_Integer = 3,
  CONSTANT_Float = 4,
  CONSTANT_Long = 5,
  CONSTANT_Double = 6,
  CONSTANT_Class = 7,
  CONSTANT_String = 8,
  CONSTANT_Fieldref = 9,
  CONSTANT_Methodref = 10,
  CONSTANT_InterfaceMethodref = 11,
  CONSTANT_NameAndType = 12,
  CONSTANT_MethodHandle = 15,
  CONSTANT_MethodType = 16,
  CONSTANT_Dynamic = 17,
  CONSTANT_InvokeDynamic = 18,
  CONSTANT_Module = 19,
  CONSTANT_Package = 20
};
/* Tags are below this; 0, 2, 13 and 14 have no entry class. */
const unsigned KB_NUM_CONSTANT_TAGS = 21;

class KB_ConstantPoolEntry : public Finalizable {
 public:
  /* Bytes an entry takes in the file, tag byte included (Utf8: the fixed part). */
  static const uint16_t EntryLength[KB_NUM_CONSTANT_TAGS];
  /* Slot 0 of every pool, the second slot of every Long and Double, and whatever an index outside
   * the pool yields. */
  static KB_ConstantPoolEntry& INVALID_ENTRY;

  constexpr explicit KB_ConstantPoolEntry(KB_ConstantPoolType t) : index(0), tag(t), pool(nullptr) {}
  ~KB_ConstantPoolEntry() override = default;
  void initialize() override {
    index = 0;
    pool = nullptr;
  }
  void finalize() override {}

  virtual bool isValid() const { return pool != nullptr && tag != CONSTANT_Invalid; }
  virtual const char* getUtf8() const;
  virtual const char* getClassName() const;
  virtual const char* getName() const;
  virtual KB_Signature getSignature() const;
  virtual uint32_t getWriteLength() const { return EntryLength[tag]; }
  virtual void read(ByteCodeIStream& in);
  virtual void write(ByteCodeOStream& out) const;

  uint16_t getIndex() const { return index; }
  KB_ConstantPoolType getTag() const { return tag; }
  KB_ConstantPool* getPool() const { return pool; }
  void setPool(KB_ConstantPool* p) {
    KB_CHECK(p != nullptr, "p != NULL");
    pool = p;
  }
  /* The entry at i of this entry's pool (INVALID_ENTRY without a pool or outside it). */
  const KB_ConstantPoolEntry& getEntry0(uint16_t i) const;
  bool refersTo(uint16_t i, KB_ConstantPoolType t) const { return getEntry0(i).tag == t; }

 protected:
  friend class KB_ConstantPool;
  /* Reads and checks the tag byte. */
  void readTag(ByteCodeIStream& in) const { KB_REQUIRE(in.getu1byte() == tag); }
  const char* utf8At(uint16_t i) const;
  /* An entry of a pool changed after it was added: the pool is no longer written as read. */
  void noteChanged();

  uint16_t index;
  KB_ConstantPoolType tag;
  KB_ConstantPool* pool;
};

/* Each leaf entry class has a heap and a pool of its own. */
#define KB_CONSTANT_MEMBERS(C, CAPACITY, INCREMENT)   \
  KB_HEAP_MEMBERS(C, CAPACITY, INCREMENT)             \
  KB_POOL_MEMBERS(C, true, false, true)               \
 public:                                              \
  static void class_init() { createHeap(); }          \
  static void class_fini() { destroyHeap(); }

class KB_ConstantUtf8 : public KB_ConstantPoolEntry {
  KB_CONSTANT_MEMBERS(KB_ConstantUtf8, 100, 50)
 public:
  KB_ConstantUtf8() : KB_ConstantPoolEntry(CONSTANT_Utf8), length(0), bytes(nullptr) {}
  void initialize() override {
    KB_ConstantPoolEntry::initialize();
    length = 0;
    bytes = nullptr;
  }
  const char* getUtf8() const override { return bytes; }
  uint32_t getWriteLength() const override { return EntryLength[CONSTANT_Utf8] + length; }
  void read(ByteCodeIStream& in) override;
  void write(ByteCodeOStream& out) const override;
  uint16_t getLength() const { return length; }
  bool equals(const char* text, uint32_t len) const;
  /* Replaces the text; the pool's write length follows. */
  void setUtf8(uint16_t length, const char* bytes);
  void setUtf80(uint16_t length, const char* bytes);

 private:
  uint16_t length;
  char* bytes;  // length bytes and a zero, in the class's memory buffer
};

class KB_ConstantClass : public KB_ConstantPoolEntry {
  KB_CONSTANT_MEMBERS(KB_ConstantClass, 30, 10)
 public:
  KB_ConstantClass() : KB_ConstantPoolEntry(CONSTANT_Class), nameIndex(0) {}
  bool isValid() const override { return pool && refersTo(nameIndex, CONSTANT_Utf8); }
  const char* getClassName() const override { return isValid() ? utf8At(nameIndex) : nullptr; }
  void read(ByteCodeIStream& in) override;
  void write(ByteCodeOStream& out) const override;
  uint16_t getNameIndex() const { return nameIndex; }
  void setNameIndex(uint16_t i);

 private:
  uint16_t nameIndex;
};

class KB_ConstantString : public KB_ConstantPoolEntry {
  KB_CONSTANT_MEMBERS(KB_ConstantString, 50, 25)
 public:
  KB_ConstantString() : KB_ConstantPoolEntry(CONSTANT_String), stringIndex(0) {}
  bool isValid() const override { return pool && refersTo(stringIndex, CONSTANT_Utf8); }
  const char* getUtf8() const override { return isValid() ? utf8At(stringIndex) : nullptr; }
  void read(ByteCodeIStream& in) override;
  void write(ByteCodeOStream& out) const override;
  uint16_t getStringIndex() const { return stringIndex; }
  void setStringIndex(uint16_t i);

 private:
  uint16_t stringIndex;
};

class KB_ConstantNameAndType : public KB_ConstantPoolEntry {
  KB_CONSTANT_MEMBERS(KB_ConstantNameAndType, 100, 50)
 public:
  KB_ConstantNameAndType()
      : KB_ConstantPoolEntry(CONSTANT_NameAndType), nameIndex(0), descriptorIndex(0) {}
  bool isValid() const override {
    return pool && refersTo(nameIndex, CONSTANT_Utf8) && refersTo(descriptorIndex, CONSTANT_Utf8);
  }
  const char* getName() const override;
  KB_Signature getSignature() const override;
  void read(ByteCodeIStream& in) override;
  void write(ByteCodeOStream& out) const override;
  uint16_t getNameIndex() const { return nameIndex; }
  uint16_t getDescriptorIndex() const { return descriptorIndex; }
  void setIndexes(uint16_t name, uint16_t descriptor);

 private:
  uint16_t nameIndex;
  uint16_t descriptorIndex;
};

/* Field, method and interface-method references. */
class KB_ConstantRef : public KB_ConstantPoolEntry {
 public:
  constexpr explicit KB_ConstantRef(KB_ConstantPoolType t)
      : KB_ConstantPoolEntry(t), classIndex(0), nameAndTypeIndex(0) {}
  bool isValid() const override {
    return pool && refersTo(classIndex, CONSTANT_Class) &&
           refersTo(nameAndTypeIndex, CONSTANT_NameAndType);
  }
  const char* getClassName() const override;
  const char* getName() const override;
  KB_Signature getSignature() const override;
  void read(ByteCodeIStream& in) override;
  void write(ByteCodeOStream& out) const override;
  uint16_t getClassIndex() const { return classIndex; }
  uint16_t getNameAndTypeIndex() const { return nameAndTypeIndex; }
  void setIndexes(uint16_t cls, uint16_t nameAndType);

 private:
  uint16_t classIndex;
  uint16_t nameAndTypeIndex;
};

class KB_ConstantFieldref : public KB_ConstantRef {
  KB_CONSTANT_MEMBERS(KB_ConstantFieldref, 30, 10)
 public:
  KB_ConstantFieldref() : KB_ConstantRef(CONSTANT_Fieldref) {}
};

class KB_ConstantMethodref : public KB_ConstantRef {
  KB_CONSTANT_MEMBERS(KB_ConstantMethodref, 100, 50)
 public:
  KB_ConstantMethodref() : KB_ConstantRef(CONSTANT_Methodref) {}
};

class KB_ConstantInterfaceMethodref : public KB_ConstantRef {
  KB_CONSTANT_MEMBERS(KB_ConstantInterfaceMethodref, 20, 10)
 public:
  KB_ConstantInterfaceMethodref() : KB_ConstantRef(CONSTANT_InterfaceMethodref) {}
};

/* Integer and Float: one 32-bit word. */
class KB_ConstantNumber : public KB_ConstantPoolEntry {
 public:
  constexpr explicit KB_ConstantNumber(KB_ConstantPoolType t) : KB_ConstantPoolEntry(t), value(0) {}
  void read(ByteCodeIStream& in) override;
  void write(ByteCodeOStream& out) const override;
  uint32_t getValue() const { return value; }
  void setValue(uint32_t v);

 private:
  uint32_t value;
};

class KB_ConstantInteger : public KB_ConstantNumber {
  KB_CONSTANT_MEMBERS(KB_ConstantInteger, 30, 10)
 public:
  KB_ConstantInteger() : KB_ConstantNumber(CONSTANT_Integer) {}
};

class KB_ConstantFloat : public KB_ConstantNumber {
  KB_CONSTANT_MEMBERS(KB_ConstantFloat, 20, 10)
 public:
  KB_ConstantFloat() : KB_ConstantNumber(CONSTANT_Float) {}
};

/* Long and Double: two 32-bit words, high first; they take two slots. */
class KB_ConstantDNumber : public KB_ConstantPoolEntry {
 public:
  constexpr explicit KB_ConstantDNumber(KB_ConstantPoolType t)
      : KB_ConstantPoolEntry(t), highBytes(0), lowBytes(0) {}
  void read(ByteCodeIStream& in) override;
  void write(ByteCodeOStream& out) const override;
  uint32_t getHighBytes() const { return highBytes; }
  uint32_t getLowBytes() const { return lowBytes; }

 private:
  uint32_t highBytes;
  uint32_t lowBytes;
};

class KB_ConstantLong : public KB_ConstantDNumber {
  KB_CONSTANT_MEMBERS(KB_ConstantLong, 20, 10)
 public:
  KB_ConstantLong() : KB_ConstantDNumber(CONSTANT_Long) {}
};

class KB_ConstantDouble : public KB_ConstantDNumber {
  KB_CONSTANT_MEMBERS(KB_ConstantDouble, 20, 10)
 public:
  KB_ConstantDouble() : KB_ConstantDNumber(CONSTANT_Double) {}
};

/* A method handle: a reference kind (1 to 9) and a field or method reference. */
class KB_ConstantMethodHandle : public KB_ConstantPoolEntry {
  KB_CONSTANT_MEMBERS(KB_ConstantMethodHandle, 20, 10)
 public:
  KB_ConstantMethodHandle()
      : KB_ConstantPoolEntry(CONSTANT_MethodHandle), referenceKind(0), referenceIndex(0) {}
  bool isValid() const override;
  void read(ByteCodeIStream& in) override;
  void write(ByteCodeOStream& out) const override;
  uint8_t getReferenceKind() const { return referenceKind; }
  uint16_t getReferenceIndex() const { return referenceIndex; }

 private:
  uint8_t referenceKind;
  uint16_t referenceIndex;
};

/* A method type: its descriptor. */
class KB_ConstantMethodType : public KB_ConstantPoolEntry {
  KB_CONSTANT_MEMBERS(KB_ConstantMethodType, 20, 10)
 public:
  KB_ConstantMethodType() : KB_ConstantPoolEntry(CONSTANT_MethodType), descriptorIndex(0) {}
  bool isValid() const override { return pool && refersTo(descriptorIndex, CONSTANT_Utf8); }
  KB_Signature getSignature() const override;
  void read(ByteCodeIStream& in) override;
  void write(ByteCodeOStream& out) const override;
  uint16_t getDescriptorIndex() const { return descriptorIndex; }

 private:
  uint16_t descriptorIndex;
};

/* Dynamic and InvokeDynamic: a bootstrap method number and a name-and-type. */
class KB_ConstantDynamicRef : public KB_ConstantPoolEntry {
 public:
  constexpr explicit KB_ConstantDynamicRef(KB_ConstantPoolType t)
      : KB_ConstantPoolEntry(t), bootstrapMethodAttrIndex(0), nameAndTypeIndex(0) {}
  bool isValid() const override { return pool && refersTo(nameAndTypeIndex, CONSTANT_NameAndType); }
  const char* getName() const override;
  KB_Signature getSignature() const override;
  void read(ByteCodeIStream& in) override;
  void write(ByteCodeOStream& out) const override;
  uint16_t getBootstrapMethodAttrIndex() const { return bootstrapMethodAttrIndex; }
  uint16_t getNameAndTypeIndex() const { return nameAndTypeIndex; }

 private:
  uint16_t bootstrapMethodAttrIndex;
  uint16_t nameAndTypeIndex;
};

class KB_ConstantDynamic : public KB_ConstantDynamicRef {
  KB_CONSTANT_MEMBERS(KB_ConstantDynamic, 20, 10)
 public:
  KB_ConstantDynamic() : KB_ConstantDynamicRef(CONSTANT_Dynamic) {}
};

class KB_ConstantInvokeDynamic : public KB_ConstantDynamicRef {
  KB_CONSTANT_MEMBERS(KB_ConstantInvokeDynamic, 20, 10)
 public:
  KB_ConstantInvokeDynamic() : KB_ConstantDynamicRef(CONSTANT_InvokeDynamic) {}
};

/* Module and Package: a name. */
class KB_ConstantNameRef : public KB_ConstantPoolEntry {
 public:
  constexpr explicit KB_ConstantNameRef(KB_ConstantPoolType t) : KB_ConstantPoolEntry(t), nameIndex(0) {}
  bool isValid() const override { return pool && refersTo(nameIndex, CONSTANT_Utf8); }
  const char* getName() const override { return isValid() ? utf8At(nameIndex) : nullptr; }
  void read(ByteCodeIStream& in) override;
  void write(ByteCodeOStream& out) const override;
  uint16_t getNameIndex() const { return nameIndex; }

 private:
  uint16_t nameIndex;
};

class KB_ConstantModule : public KB_ConstantNameRef {
  KB_CONSTANT_MEMBERS(KB_ConstantModule, 10, 10)
 public:
  KB_ConstantModule() : KB_ConstantNameRef(CONSTANT_Module) {}
};

class KB_ConstantPackage : public KB_ConstantNameRef {
  KB_CONSTANT_MEMBERS(KB_ConstantPackage, 10, 10)
 public:
  KB_ConstantPackage() : KB_ConstantNameRef(CONSTANT_Package) {}
};

class KB_ConstantPool : public KB_ByteCodeBuffer {
 public:
  static const int32_t LENGTH_FIELD_SIZE = 2;
  /* The largest slot count a class file can carry (its count field is 16 bits). */
  static const uint32_t MAX_SLOTS = 65535;
  /* Object pools of the entry classes by tag; the tags without a class have pools that cannot
   * allocate. */
  static ObjectPool* cpObjectPools[KB_NUM_CONSTANT_TAGS];
  static void class_init();
  static void class_fini();

  KB_ConstantPool();
  ~KB_ConstantPool() override;

  const KB_ConstantPoolEntry& operator[](uint16_t i) const {
    if (i >= slotCount) return KB_ConstantPoolEntry::INVALID_ENTRY;
    KB_ConstantPoolEntry* e = slots[i];
    return e != nullptr ? *e : materialise(i);
  }
  KB_ConstantPoolEntry& operator[](uint16_t i) {
    if (i >= slotCount) return KB_ConstantPoolEntry::INVALID_ENTRY;
    KB_ConstantPoolEntry* e = slots[i];
    return e != nullptr ? *e : materialise(i);
  }
  /* The slot count: the class file's count field. */
  uint32_t getSize() const { return slotCount; }
  int32_t getWriteLength() const { return writeLength; }
  KB_ClassInfo* getClass() const {
    KB_CHECK(clazz != nullptr, "clazz != NULL");
    return clazz;
  }
  void reinitialize(KB_ClassInfo* cls) {
    KB_CHECK(cls != nullptr, "cls != NULL");
    clazz = cls;
  }
  /* Every slot in index order (slot 0 and second slots included). */
  KB_Enumeration* getEnumeration() const;
  /* The entries of one tag, newest first. */
  KB_Enumeration* getEntryByType(KB_ConstantPoolType t) const;
  const KB_LinkList& getEntries(KB_ConstantPoolType t) const;

  uint16_t addConstantUtf8(const char* text);
  uint16_t addConstantUtf8(const char* bytes, uint32_t length);
  uint16_t addConstantString(uint16_t utf8Index);
  uint16_t addConstantString(const char* text);
  uint16_t addConstantClass(uint16_t nameIndex);
  uint16_t addConstantClass(const char* name);
  uint16_t addConstantInteger(int32_t value);
  uint16_t addConstantNameAndType(uint16_t nameIndex, uint16_t descriptorIndex);
  uint16_t addConstantFieldref(uint16_t classIndex, uint16_t nameAndTypeIndex);
  uint16_t addConstantMethodref(uint16_t classIndex, uint16_t nameAndTypeIndex);
  uint16_t addConstantInterfaceMethodref(uint16_t classIndex, uint16_t nameAndTypeIndex);
  uint16_t addConstantRef0(KB_ConstantPoolType tag, uint16_t classIndex, uint16_t nameAndTypeIndex);
  uint16_t addEntry0(KB_ConstantPoolEntry* entry);

  uint16_t getConstantUtf8(const char* text);
  uint16_t getConstantString(const char* text);
  uint16_t getConstantClass(const char* name);
  /* The same for a name of length bytes that need not end in a zero. */
  uint16_t getConstantClass(const char* name, uint32_t length);
  uint16_t getConstantInteger(int32_t value);
  uint16_t getConstantMethodref(const char* className, const char* methodName,
                                KB_Signature descriptor);

  /* Reads the pool as operator>> does, but keeps the entries in the input's bytes: each becomes
   * an object (in the class's memory buffer) when it is first asked for. */
  void readInPlace(ByteCodeIStream& in);

  /* What a slot holds, without making an object of it: its tag, its first and second u2 field
   * (Class, String, NameAndType, member references), its text (Utf8). */
  KB_ConstantPoolType tagOf(uint32_t i) const {
    if (i < rawSlots) return KB_ConstantPoolType(rawTags[i]);  // a slot's tag never changes
    return i < slotCount ? slots[i]->getTag() : CONSTANT_Invalid;
  }
  uint16_t fieldOf(uint32_t i, unsigned which) const {
    if (i < rawSlots && slots[i] == nullptr) {
      const uint8_t* b = rawAt(i) + 1 + 2 * which;
      return uint16_t((b[0] << 8) | b[1]);
    }
    return fieldOf0(i, which);
  }
  const char* textOf(uint32_t i, uint32_t& length) const {
    if (i < rawSlots && slots[i] == nullptr) {
      if (rawTags[i] != CONSTANT_Utf8) return nullptr;
      const uint8_t* b = rawAt(i);
      length = uint32_t((b[1] << 8) | b[2]);
      return reinterpret_cast<const char*>(b + 3);
    }
    return textOf0(i, length);
  }
  const char* textOf0(uint32_t i, uint32_t& length) const;
  uint16_t fieldOf0(uint32_t i, unsigned which) const;

  friend ByteCodeIStream& operator>>(ByteCodeIStream& in, KB_ConstantPool& pool);
  friend ByteCodeOStream& operator<<(ByteCodeOStream& out, const KB_ConstantPool& pool);

 private:
  friend class KB_ConstantUtf8;
  KB_ConstantPoolEntry* newEntry(KB_ConstantPoolType tag);

  // One pointer per slot; null for a slot read in place and not yet asked for.
  KB_ConstantPoolEntry** slots;
  uint32_t slotCount;
  uint32_t slotCapacity;
  // Where each slot read in place starts in the pool's bytes (0: not read in place).
  uint32_t* rawOffsets = nullptr;
  uint8_t* rawTags = nullptr;  // the tag of each slot read in place (0: slot 0, second slots)
  uint32_t rawSlots = 0;       // slots read in place, once the read is complete
  const uint8_t* rawAt(uint32_t i) const {
    return reinterpret_cast<const uint8_t*>(getBuffer()) + rawOffsets[i];
  }
  KB_ConstantPoolEntry& materialise(uint16_t i) const;
  void appendSlot(KB_ConstantPoolEntry* e);
  // Every slot for the enumeration, filled when one is asked for.
  mutable KB_Vector entries;
  // The per-tag lists, made when first asked for (bit per tag); a pool read by operator>> has
  // them all from the start.
  mutable KB_LinkList entriesByTag[KB_NUM_CONSTANT_TAGS];
  mutable uint32_t listsMade = ~0u;
  void makeList(KB_ConstantPoolType t) const;
  // Utf8 entries by text, the newest of each text, made on the first look-up that misses.
  uint16_t* utf8Hash = nullptr;
  uint32_t utf8HashMask = 0;
  uint32_t utf8HashCount = 0;
  uint32_t utf8Misses = 0;
  void hashUtf8(uint16_t index);
  void buildUtf8Hash();
  const char* classNameOf(uint32_t i, uint32_t& length) const;
  int32_t writeLength;
  KB_ClassInfo* clazz;
  // The same few texts (attribute names, argument classes) are asked for method after method;
  // each remembered index is checked against its entry before it is used.
  static const unsigned RECENT = 4;
  uint16_t recentUtf8[RECENT] = {};
  uint16_t recentClass[RECENT] = {};
  uint8_t nextUtf8 = 0;
  uint8_t nextClass = 0;
  // Class entries by name, the newest of each name (as the newest-first search finds it), made
  // on the first look-up that misses the recent ones in a pool of many classes. Dropped when a
  // name can have changed under it.
  uint16_t* classHash = nullptr;
  uint32_t classHashMask = 0;
  uint32_t classHashCount = 0;
  void dropLookups();
  bool buildClassHash();
  // The slots read from the class bytes, written again as those bytes while none has changed.
  uint32_t readSlots = 0;
  bool readChanged = false;
  friend class KB_ConstantPoolEntry;
  void hashClass(uint16_t index, const char* name);
  friend class KB_ConstantClass;
};

ByteCodeIStream& operator>>(ByteCodeIStream& in, KB_ConstantPool& pool);
ByteCodeOStream& operator<<(ByteCodeOStream& out, const KB_ConstantPool& pool);

#endif
