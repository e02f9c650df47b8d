/* The model of one class file: its bytes, its constant pool, its members and attributes, and the
 * memory buffer its texts and new attribute bytes come from. */
#ifndef KB_CLASSINFO_H
#define KB_CLASSINFO_H

#include <stdint.h>

#include <iosfwd>

#include "kb_attribute.h"
#include "kb_constantpool.h"
#include "kb_member.h"
#include "kb_methodinfo.h"

class KB_ClassInfo : public KB_ByteCodeBuffer {
 public:
  static const uint32_t JAVA_MAGIC = 0xCAFEBABE;
  static const uint16_t REQUIRE_VERSION = 45;
  /* The newest class-file version the library knows; later ones are refused. */
  static const uint16_t MAX_VERSION = 69;
  static const int32_t CLASS_HEADER_SIZE = 8;
  static const int32_t CLASS_INFO_SIZE = 6;
  static const int32_t INTERFACES_COUNT_FIELD_SIZE = 2;
  static const int32_t INTERFACE_ENTRY_SIZE = 2;
  static const int32_t FIELDS_COUNT_FIELD_SIZE = 2;
  static const int32_t METHODS_COUNT_FIELD_SIZE = 2;
  static const int32_t ATTRIBUTES_COUNT_FIELD_SIZE = 2;

  static ObjectPool* fieldInfoPool;
  static ObjectPool* methodInfoPool;
  static ObjectPool* attributeInfoPool;
  static ObjectPool* srcFilePool;
  static void class_init();
  static void class_fini();
  static void class_zero();

  /* Over the bytes of a class file, parsing nothing yet. Without a copy the model refers to the
   * caller's bytes, which must stay valid and unchanged until it is destroyed; it never writes
   * into them. */
  KB_ClassInfo(int32_t length, const char* bytes, bool copy);
  ~KB_ClassInfo() override;

  KB_ConstantPool& getConstantPool() { return constantPool; }
  const KB_ConstantPool& getConstantPool() const { return constantPool; }
  uint16_t getMajorVersion() const {
    parse();
    return majorVersion;
  }
  uint16_t getMinorVersion() const {
    parse();
    return minorVersion;
  }
  bool isModified() const { return modified; }
  void setModified() { modified = true; }

  // Parsing and validation (classParse.cpp)
  /* Parses the whole class once; every failure takes the error exit. */
  void parse0();
  void parse() const {
    if (!parsed) const_cast<KB_ClassInfo*>(this)->parse0();
  }
  bool isParsed() const { return parsed; }
  /* Parses the class under a guard of its own and tells whether every check passed. The answer
   * is kept; the caller's guard is in force again afterwards. */
  bool isValid();
  uint16_t getNameIndex() const;
  uint16_t getSuperClassNameIndex() const;
  KB_AccessFlags getAccessFlags() const;
  /* Kept in the model only: the class-info block is written as read. */
  void setAccessFlags(KB_AccessFlags flags);
  KB_SourceFile* getSourceFile() const;
  bool hasSourceFile() const { return getSourceFile() != nullptr; }
  const char* getName() const;
  const char* getSuperClassName() const;
  bool isSystemClass() const;
  const char* getSourceFileName() const;
  KB_Enumeration* getFields() const;
  KB_Enumeration* getMethods() const;
  KB_Enumeration* getAttributes() const;
  KB_Enumeration* getInterfaceNames() const;
  const KB_Vector& getFieldList() const;
  const KB_Vector& getMethodList() const;
  const KB_LinkList& getAttributeList() const;
  uint16_t getInterfacesCount() const;
  uint16_t getInterface(uint16_t i) const;
  /* Slots of the constant pool as read (0 before the parse): references read from the class
   * bytes name entries below it, never one an edit appended. */
  uint32_t getReadPoolSize() const { return readPoolSize; }

  // Editing and writing (classWrite.cpp)
  KB_FieldInfo* addField(uint16_t nameIndex, uint16_t descriptorIndex);
  KB_FieldInfo* addField(const char* name, KB_Signature descriptor);
  KB_MethodInfo* addMethod(uint16_t nameIndex, uint16_t descriptorIndex);
  KB_MethodInfo* addMethod(const char* name, KB_Signature descriptor);
  KB_ClassAttribute* addAttribute(const char* name, uint32_t length, const char* bytes);
  KB_ClassAttribute* addAttribute(uint16_t nameIndex, uint32_t length, const char* bytes);
  KB_MethodInfo* findMethod(const char* name);
  const KB_MethodInfo* findMethod(const char* name) const;
  KB_MethodInfo* findMethod0(const char* name) const;
  KB_MethodInfo* findMethod(const char* name, KB_Signature descriptor);
  const KB_MethodInfo* findMethod(const char* name, KB_Signature descriptor) const;
  KB_MethodInfo* findMethod0(const char* name, KB_Signature descriptor) const;
  KB_ClassAttribute* findAttribute(const char* name) const;
  bool hasFinalizeMethod() const;
  int32_t sizeOf() const;

  /* The exact number of bytes write produces. */
  uint32_t getWriteLength() const;
  /* Writes the class into buf, whose length must be getWriteLength(). */
  void write(uint32_t length, char* buf);
  void write(ByteCodeOStream& out);
  void writeClassHeader(ByteCodeOStream& out) const;
  void writeConstantPool(ByteCodeOStream& out) const;
  void writeClassInfo(ByteCodeOStream& out) const;
  void writeFields(ByteCodeOStream& out) const;
  void writeMethods(ByteCodeOStream& out) const;
  void writeAttributes(ByteCodeOStream& out) const;

  KB_MemoryBuffer& getMemoryBuffer() { return buffer; }
  /* Copies into the class's memory buffer, released with the class (each at most 64 KiB). */
  char* bufferString(uint32_t length, const char* bytes);
  char* bufferString(const char* text);
  char* bufferString(uint32_t length);

  friend std::ostream& operator<<(std::ostream& os, const KB_ClassInfo& c);

 protected:
  uint16_t minorVersion;
  uint16_t majorVersion;
  KB_ConstantPool constantPool;
  uint16_t access_flags;
  uint16_t this_class;
  uint16_t super_class;
  uint16_t interfaces_count;
  uint16_t* interfaces;
  KB_Vector fields;
  KB_Vector methods;
  KB_LinkList attributes;
  KB_SourceFile* sourceFile;
  const char* classInfoBytes;
  mutable KB_Vector interfaceNames;
  bool parsed;
  bool modified;
  bool parseComplete;  // parse0 ran to its end
  uint32_t readPoolSize;  // slots of the pool as read: what references in the input may name
  int8_t validity;     // isValid's answer: 0 not asked yet, 1 valid, -1 invalid
  KB_MemoryBuffer buffer;

 private:
  void validateCode(KB_MethodInfo* m, uint32_t slots);
  void checkReferences() const;
  void releaseMembers();
};

std::ostream& operator<<(std::ostream& os, const KB_ClassInfo& c);

#endif
