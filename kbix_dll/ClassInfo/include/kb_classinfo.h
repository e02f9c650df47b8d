/* The model of one class file: its bytes, its constant pool, its members and attributes, and the
 * memory buffer its texts and new attribute bytes come from. */
#ifndef KB_CLASSINFO_H
#define KB_CLASSINFO_H

#include <stdint.h>

#include "kb_attribute.h"
#include "kb_constantpool.h"
#include "kb_member.h"

class KB_ClassInfo : public KB_ByteCodeBuffer {
 public:
  static const uint32_t JAVA_MAGIC = 0xCAFEBABE;
  static const uint16_t REQUIRE_VERSION = 45;
  static const int32_t CLASS_HEADER_SIZE = 8;
  static const int32_t CLASS_INFO_SIZE = 6;
  static const int32_t INTERFACES_COUNT_FIELD_SIZE = 2;
  static const int32_t INTERFACE_ENTRY_SIZE = 2;
  static const int32_t FIELDS_COUNT_FIELD_SIZE = 2;
  static const int32_t METHODS_COUNT_FIELD_SIZE = 2;
  static const int32_t ATTRIBUTES_COUNT_FIELD_SIZE = 2;

  static ObjectPool* fieldInfoPool;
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
  uint16_t getMajorVersion() const { return majorVersion; }
  uint16_t getMinorVersion() const { return minorVersion; }
  bool isModified() const { return modified; }
  void setModified() { modified = true; }

  KB_MemoryBuffer& getMemoryBuffer() { return buffer; }
  /* Copies into the class's memory buffer, released with the class (each at most 64 KiB). */
  char* bufferString(uint32_t length, const char* bytes);
  char* bufferString(const char* text);
  char* bufferString(uint32_t length);

 protected:
  uint16_t minorVersion;
  uint16_t majorVersion;
  KB_ConstantPool constantPool;
  KB_Vector fields;
  KB_LinkList attributes;
  KB_SourceFile* sourceFile;
  bool parsed;
  bool modified;
  KB_MemoryBuffer buffer;
};

#endif
