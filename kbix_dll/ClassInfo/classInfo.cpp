// The class model's construction, its memory buffer and its release.
#include <stdlib.h>
#include <string.h>

#include "kb_classinfo.h"

ObjectPool* KB_ClassInfo::fieldInfoPool = nullptr;
ObjectPool* KB_ClassInfo::methodInfoPool = nullptr;
ObjectPool* KB_ClassInfo::attributeInfoPool = nullptr;
ObjectPool* KB_ClassInfo::srcFilePool = nullptr;

void KB_ClassInfo::class_init() {
  if (fieldInfoPool == nullptr) fieldInfoPool = KB_FieldInfo::createObjectPool();
  if (methodInfoPool == nullptr) methodInfoPool = KB_MethodInfo::createObjectPool();
  if (attributeInfoPool == nullptr) attributeInfoPool = KB_ClassAttribute::createObjectPool();
  if (srcFilePool == nullptr) srcFilePool = KB_SourceFile::createObjectPool();
}

void KB_ClassInfo::class_fini() {
  kbDestroyPool(srcFilePool);
  kbDestroyPool(attributeInfoPool);
  kbDestroyPool(methodInfoPool);
  kbDestroyPool(fieldInfoPool);
}

void KB_ClassInfo::class_zero() {
  fieldInfoPool->clearIdle();
  methodInfoPool->clearIdle();
  attributeInfoPool->clearIdle();
  srcFilePool->clearIdle();
}

KB_ClassInfo::KB_ClassInfo(int32_t length, const char* bytes, bool copy)
    : KB_ByteCodeBuffer(length, bytes, copy),
      minorVersion(0),
      majorVersion(0),
      access_flags(0),
      this_class(0),
      super_class(0),
      interfaces_count(0),
      interfaces(nullptr),
      sourceFile(nullptr),
      classInfoBytes(nullptr),
      parsed(false),
      modified(false),
      parseComplete(false),
      readPoolSize(0),
      validity(0),
      buffer(false) {
  constantPool.reinitialize(this);
}

KB_ClassInfo::~KB_ClassInfo() {
  while (!fields.isEmpty())
    fieldInfoPool->putObject(ObjectPool::toPool(static_cast<KB_FieldInfo*>(fields.removeHead())));
  releaseMembers();
  if (sourceFile != nullptr) {
    bool retval = attributes.remove(sourceFile);
    KB_CHECK(retval, "retval");
    srcFilePool->putObject(ObjectPool::toPool(sourceFile));
    sourceFile = nullptr;
  }
  if (!attributes.isEmpty()) attributeInfoPool->putObjects(attributes);
  free(interfaces);
  interfaces = nullptr;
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
