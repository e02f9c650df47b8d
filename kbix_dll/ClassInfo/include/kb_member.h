/* Access flags, the common part of field and method records, and field records. */
#ifndef KB_MEMBER_H
#define KB_MEMBER_H

#include <stdint.h>

#include <iosfwd>

#include "kb_attribute.h"
#include "kb_signature.h"

class KB_ConstantPool;
class KB_ClassInfo;

class KB_AccessFlags {
 public:
  static const uint16_t ACC_PUBLIC = 0x0001;
  static const uint16_t ACC_PRIVATE = 0x0002;
  static const uint16_t ACC_PROTECTED = 0x0004;
  static const uint16_t ACC_STATIC = 0x0008;
  static const uint16_t ACC_FINAL = 0x0010;
  static const uint16_t ACC_SYNCHRONIZED = 0x0020;
  static const uint16_t ACC_VOLATILE = 0x0040;
  static const uint16_t ACC_TRANSIENT = 0x0080;
  static const uint16_t ACC_NATIVE = 0x0100;
  static const uint16_t ACC_INTERFACE = 0x0200;
  static const uint16_t ACC_ABSTRACT = 0x0400;
  /* Printed names by bit number. */
  static const char* const flagnames[16];

  constexpr KB_AccessFlags() : flags(0) {}
  constexpr explicit KB_AccessFlags(uint16_t f) : flags(f) {}
  uint16_t getFlags() const { return flags; }
  bool isPublic() const { return flags & ACC_PUBLIC; }
  bool isPrivate() const { return flags & ACC_PRIVATE; }
  bool isProtected() const { return flags & ACC_PROTECTED; }
  bool isStatic() const { return flags & ACC_STATIC; }
  bool isFinal() const { return flags & ACC_FINAL; }
  bool isSynchronized() const { return flags & ACC_SYNCHRONIZED; }
  bool isVolatile() const { return flags & ACC_VOLATILE; }
  bool isTransient() const { return flags & ACC_TRANSIENT; }
  bool isNative() const { return flags & ACC_NATIVE; }
  bool isInterface() const { return flags & ACC_INTERFACE; }
  bool isAbstract() const { return flags & ACC_ABSTRACT; }

 private:
  uint16_t flags;
};

std::ostream& operator<<(std::ostream& os, const KB_AccessFlags& flags);

class KB_MemberInfo : public Finalizable {
 public:
  static const uint32_t HEADER_LENGTH = 6;
  static ObjectPool* memberAttrPool;
  static void class_init();
  static void class_fini();

  KB_MemberInfo() { initialize0(); }
  ~KB_MemberInfo() override { finalize0(); }
  void initialize0() {
    accessFlags = KB_AccessFlags();
    nameIndex = signatureIndex = 0;
    pool = nullptr;
    clazz = nullptr;
  }
  void initialize() override { initialize0(); }
  void finalize() override {
    finalize0();
    attributes.finalize();
  }
  void finalize0();
  virtual uint32_t getWriteLength() const;

  void reinitialize(KB_ConstantPool* p, KB_ClassInfo* cls) {
    KB_CHECK(p != nullptr && cls != nullptr, "p != NULL && cls != NULL");
    pool = p;
    clazz = cls;
  }
  KB_ConstantPool* getConstantPool() const {
    KB_CHECK(pool != nullptr, "pool != NULL");
    return pool;
  }
  KB_ClassInfo* getClass() const {
    KB_CHECK(clazz != nullptr, "clazz != NULL");
    return clazz;
  }

  KB_AccessFlags getAccessFlags() const { return accessFlags; }
  void setAccessFlags(KB_AccessFlags f) { accessFlags = f; }
  void setAccessFlags0(KB_AccessFlags f) { accessFlags = f; }
  void setNameIndex0(uint16_t i) { nameIndex = i; }
  void setSignatureIndex0(uint16_t i) { signatureIndex = i; }
  uint16_t getNameIndex() const { return nameIndex; }
  uint16_t getSignatureIndex() const { return signatureIndex; }

  const char* getName() const;
  KB_Signature getSignature() const;
  /* Both take a Utf8 entry's index only; anything else takes the error exit, record unchanged. */
  void setNameIndex(uint16_t index);
  void setSignatureIndex(uint16_t index);
  void setName(const char* name);
  void setSignature(KB_Signature sig);

  KB_MemberAttribute* addAttribute0();
  KB_MemberAttribute* addAttribute(const char* name, uint32_t length, const void* bytes);
  KB_MemberAttribute* addAttribute(uint16_t nameIndex, uint32_t length, const void* bytes);
  KB_MemberAttribute* findAttribute(const char* name) const;
  KB_Enumeration* getAttributes() const { return attributes.getEnumeration(); }
  const KB_LinkList& getAttributeList() const { return attributes; }

 protected:
  void markChanged() const;
  /* Reads the three header fields and the attribute count. */
  uint16_t readHeader(ByteCodeIStream& in);
  void writeHeader(ByteCodeOStream& out) const;

  KB_AccessFlags accessFlags;
  uint16_t nameIndex;
  uint16_t signatureIndex;
  KB_LinkList attributes;
  KB_ConstantPool* pool;
  KB_ClassInfo* clazz;
};

std::ostream& operator<<(std::ostream& os, const KB_MemberInfo& m);

class KB_FieldInfo : public KB_MemberInfo {
  KB_HEAP_MEMBERS(KB_FieldInfo, 100, 100)
  KB_POOL_MEMBERS(KB_FieldInfo, true, true, true)
 public:
  static ObjectPool* constantValuePool;
  static void class_init();
  static void class_fini();

  KB_FieldInfo() { initialize0(); }
  ~KB_FieldInfo() override { finalize0(); }
  void initialize0() {
    constantValue = nullptr;
    userCreated = false;
  }
  void initialize() override {
    KB_MemberInfo::initialize0();
    initialize0();
  }
  void finalize() override {
    finalize0();
    constantValue = nullptr;
    KB_MemberInfo::finalize0();
    attributes.finalize();
  }
  void finalize0();

  KB_ConstantValue* getConstantValue() { return constantValue; }
  const KB_ConstantValue* getConstantValue() const { return constantValue; }
  bool hasConstantValue() const { return constantValue != nullptr; }
  bool isUserCreated() const { return userCreated; }
  KB_ConstantValue* addConstantValue0(bool fromFile);
  KB_ConstantValue* addConstantValue(uint16_t index);
  int32_t sizeOf() const { return getSignature().sizeOf(); }

  friend ByteCodeIStream& operator>>(ByteCodeIStream& in, KB_FieldInfo& f);
  friend ByteCodeOStream& operator<<(ByteCodeOStream& out, const KB_FieldInfo& f);

 private:
  KB_ConstantValue* constantValue;
  bool userCreated;
};

ByteCodeIStream& operator>>(ByteCodeIStream& in, KB_FieldInfo& f);
ByteCodeOStream& operator<<(ByteCodeOStream& out, const KB_FieldInfo& f);

/* Writes the attribute count and every attribute of a list, in order. */
void kbWriteAttributes(ByteCodeOStream& out, const KB_LinkList& attributes);

#endif
