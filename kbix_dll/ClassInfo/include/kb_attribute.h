/* Attributes of classes, members and Code: kept as read (name index, length, bytes) unless the
 * library interprets them; SourceFile and ConstantValue are interpreted here. */
#ifndef KB_ATTRIBUTE_H
#define KB_ATTRIBUTE_H

#include <stdint.h>

#include "kb_bytecodebuffer.h"
#include "kb_frame.h"

class KB_ConstantPool;
class KB_ClassInfo;
class KB_MemberInfo;
class KB_FieldInfo;
class KB_Code;

class KB_Attribute : public Finalizable {
 public:
  static const uint32_t HEADER_LENGTH = 6;
  static const int32_t NAME_INDEX_FIELD_OFFSET = 0;
  static const char* const NAME_INDEX_ERROR;

  KB_Attribute() { initialize0(); }
  void initialize0() {
    nameIndex = 0;
    length = 0;
    data = nullptr;
    lent = false;
    pool = nullptr;
  }
  void initialize() override { initialize0(); }
  void finalize() override {}

  virtual uint32_t getAttributeLength() const { return length; }
  virtual const char* getAttribute() const { return data; }
  virtual char* getAttribute() { return data; }
  virtual uint32_t getWriteLength() const { return length + HEADER_LENGTH; }

  uint16_t getNameIndex() const { return nameIndex; }
  KB_ConstantPool* getConstantPool() const { return pool; }
  /* The text of the name entry; the entry must be a Utf8 entry. */
  const char* getName() const;
  /* Finds or adds the name's Utf8 entry and marks the class changed. */
  void setName(const char* name);
  /* Takes a Utf8 entry's index; any other index is refused (error -1 and the error exit). */
  void setNameIndex(uint16_t index);
  /* Makes the info bytes a zeroed copy of length bytes in the class's memory buffer. */
  void setData(uint32_t length, const void* bytes);

  friend ByteCodeIStream& operator>>(ByteCodeIStream& in, KB_Attribute& a);
  friend ByteCodeOStream& operator<<(ByteCodeOStream& out, const KB_Attribute& a);

 protected:
  KB_ClassInfo* poolClass() const;
  /* Info bytes that point into the input are copied before they are changed. */
  void makeDataOwn();

  uint16_t nameIndex;
  uint32_t length;
  char* data;  // into the class bytes (lent) or the class's memory buffer; never owned
  bool lent;
  KB_ConstantPool* pool;
};

ByteCodeIStream& operator>>(ByteCodeIStream& in, KB_Attribute& a);
ByteCodeOStream& operator<<(ByteCodeOStream& out, const KB_Attribute& a);

/* The attribute classes with a heap and pool of their own; reused objects are re-initialised,
 * released ones only give their memory back. */
#define KB_ATTRIBUTE_MEMBERS(C, CAPACITY, INCREMENT) \
  KB_HEAP_MEMBERS(C, CAPACITY, INCREMENT)            \
  KB_POOL_MEMBERS(C, true, false, false)             \
 public:                                             \
  static void class_init() { createHeap(); }         \
  static void class_fini() { destroyHeap(); }

class KB_ClassAttribute : public KB_Attribute {
  KB_ATTRIBUTE_MEMBERS(KB_ClassAttribute, 100, 50)
 public:
  KB_ClassAttribute() : owner(nullptr) {}
  void initialize() override {
    KB_Attribute::initialize0();
    owner = nullptr;
  }
  void reinitialize(KB_ConstantPool* p, KB_ClassInfo* cls);
  KB_ClassInfo* getOwner() const { return owner; }

 protected:
  KB_ClassInfo* owner;
};

class KB_MemberAttribute : public KB_Attribute {
  KB_ATTRIBUTE_MEMBERS(KB_MemberAttribute, 100, 50)
 public:
  KB_MemberAttribute() : member(nullptr) {}
  void initialize() override {
    KB_Attribute::initialize0();
    member = nullptr;
  }
  void reinitialize(KB_ConstantPool* p, KB_MemberInfo* m);
  KB_MemberInfo* getMember() const {
    KB_CHECK(member != nullptr, "member != NULL");
    return member;
  }

 protected:
  KB_MemberInfo* member;
};

class KB_CodeAttribute : public KB_Attribute {
  KB_ATTRIBUTE_MEMBERS(KB_CodeAttribute, 100, 50)
 public:
  KB_CodeAttribute() : code(nullptr) {}
  void initialize() override {
    KB_Attribute::initialize0();
    code = nullptr;
  }
  void reinitialize(KB_ConstantPool* p, KB_Code* c);
  KB_Code* getCode() const { return code; }

 protected:
  KB_Code* code;
};

class KB_SourceFile : public KB_ClassAttribute {
  KB_ATTRIBUTE_MEMBERS(KB_SourceFile, 50, 10)
 public:
  static const char* const ATTRIBUTE_NAME;
  static const uint32_t ATTRIBUTE_LENGTH = 2;
  static const char* const INDEX_ERROR;

  KB_SourceFile() = default;
  void reinitialize(KB_ConstantPool* p, KB_ClassInfo* cls, bool fromFile);
  uint16_t getSourceFileIndex() const;
  const char* getSourceFileName() const;
  void setSourceFileIndex(uint16_t index);
  void setSourceFileName(const char* name);
};

class KB_ConstantValue : public KB_MemberAttribute {
  KB_ATTRIBUTE_MEMBERS(KB_ConstantValue, 10, 10)
 public:
  static const char* const ATTRIBUTE_NAME;
  static const uint32_t ATTRIBUTE_LENGTH = 2;

  KB_ConstantValue() = default;
  void reinitialize(KB_ConstantPool* p, KB_FieldInfo* field, bool fromFile);
  uint16_t getConstantValueIndex() const;
  void setConstantValueIndex(uint16_t index);
};

/* Whether the attribute at the stream's position is named so; the stream does not move. */
bool nextIsAttribute(const ByteCodeIStream& in, const KB_ConstantPool& pool, const char* name);
bool nextIsSourceFile(const ByteCodeIStream& in, const KB_ConstantPool& pool);
bool nextIsConstantValue(const ByteCodeIStream& in, const KB_ConstantPool& pool);

#endif
