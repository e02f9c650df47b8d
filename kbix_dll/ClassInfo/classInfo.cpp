// The class model's construction, its memory buffer and its release.
#include <string.h>

#include "kb_classinfo.h"

ObjectPool* KB_ClassInfo::fieldInfoPool = nullptr;
ObjectPool* KB_ClassInfo::attributeInfoPool = nullptr;
ObjectPool* KB_ClassInfo::srcFilePool = nullptr;

void KB_ClassInfo::class_init() {
  if (fieldInfoPool == nullptr) fieldInfoPool = KB_FieldInfo::createObjectPool();
  if (attributeInfoPool == nullptr) attributeInfoPool = KB_ClassAttribute::createObjectPool();
  if (srcFilePool == nullptr) srcFilePool = KB_SourceFile::createObjectPool();
}

void KB_ClassInfo::class_fini() {
  kbDestroyPool(srcFilePool);
  kbDestroyPool(attributeInfoPool);
  kbDestroyPool(fieldInfoPool);
}

void KB_ClassInfo::class_zero() {
  fieldInfoPool->clearIdle();
  attributeInfoPool->clearIdle();
  srcFilePool->clearIdle();
}

KB_ClassInfo::KB_ClassInfo(int32_t length, const char* bytes, bool copy)
    : KB_ByteCodeBuffer(length, bytes, copy),
      minorVersion(0),
      majorVersion(0),
      sourceFile(nullptr),
      parsed(false),
      modified(false),
      buffer(false) {
  constantPool.reinitialize(this);
}

KB_ClassInfo::~KB_ClassInfo() {
  while (!fields.isEmpty())
    fieldInfoPool->putObject(ObjectPool::toPool(static_cast<KB_FieldInfo*>(fields.removeHead())));
  if (sourceFile != nullptr) {
    bool retval = attributes.remove(sourceFile);
    KB_CHECK(retval, "retval");
    srcFilePool->putObject(ObjectPool::toPool(sourceFile));
    sourceFile = nullptr;
  }
  if (!attributes.isEmpty()) attributeInfoPool->putObjects(attributes);
  buffer.release();
}

char* KB_ClassInfo::bufferString(uint32_t length, const char* bytes) {
  char* p = static_cast<char*>(buffer.allocate(length));
  if (length != 0) memcpy(p, bytes, length);
  return p;
}

char* KB_ClassInfo::bufferString(const char* text) {
  return bufferString(uint32_t(strlen(text)) + 1, text);
}

char* KB_ClassInfo::bufferString(uint32_t length) {
  return static_cast<char*>(buffer.allocateZeroed(length));
}
