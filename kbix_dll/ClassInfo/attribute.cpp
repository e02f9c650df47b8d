// Attributes kept as read, their owners, and the SourceFile and ConstantValue attributes.
#include <string.h>

#include "kb_classinfo.h"

const char* const KB_Attribute::NAME_INDEX_ERROR =
    "Can't set the attribute name index to a non ConstantUtf8 entry";
const char* const KB_SourceFile::ATTRIBUTE_NAME = "SourceFile";
const char* const KB_SourceFile::INDEX_ERROR =
    "Can't set the source file index to a non ConstantUtf8 entry";
const char* const KB_ConstantValue::ATTRIBUTE_NAME = "ConstantValue";

FixedSizeHeap* KB_ClassAttribute::fsHeap = nullptr;
FixedSizeHeap* KB_MemberAttribute::fsHeap = nullptr;
FixedSizeHeap* KB_CodeAttribute::fsHeap = nullptr;
FixedSizeHeap* KB_SourceFile::fsHeap = nullptr;
FixedSizeHeap* KB_ConstantValue::fsHeap = nullptr;

namespace {
bool isUtf8(const KB_ConstantPool& pool, uint16_t index) {
  return pool[index].getTag() == CONSTANT_Utf8;
}

// The index setters refuse without failing: the error entry tells the caller, who goes on.
void refuseIndex(const char* message) { SignalError(-1, message); }
}  // namespace

KB_ClassInfo* KB_Attribute::poolClass() const {
  KB_CHECK(pool != nullptr, "pool != NULL");
  return pool->getClass();
}

const char* KB_Attribute::getName() const {
  KB_CHECK(pool != nullptr, "pool != NULL");
  KB_REQUIRE(isUtf8(*pool, nameIndex));
  return (*pool)[nameIndex].getUtf8();
}

void KB_Attribute::setName(const char* name) {
  KB_CHECK(pool != nullptr, "pool != NULL");
  nameIndex = pool->getConstantUtf8(name);
  poolClass()->setModified();
  KB_REQUIRE(strcmp(getName(), name) == 0);
}

void KB_Attribute::setNameIndex(uint16_t index) {
  KB_CHECK(pool != nullptr, "pool != NULL");
  if (!isUtf8(*pool, index)) {
    refuseIndex(NAME_INDEX_ERROR);
    return;
  }
  KB_ClassInfo* cls = poolClass();
  nameIndex = index;
  cls->setModified();
}

void KB_Attribute::setData(uint32_t len, const void* bytes) {
  KB_ClassInfo* cls = poolClass();
  char* copy = static_cast<char*>(cls->getMemoryBuffer().allocateZeroed(len));
  if (len != 0 && bytes != nullptr) memcpy(copy, bytes, len);
  data = copy;
  length = len;
  lent = false;
}

void KB_Attribute::makeDataOwn() {
  if (lent) setData(length, data);
}

ByteCodeIStream& operator>>(ByteCodeIStream& in, KB_Attribute& a) {
  a.nameIndex = in.getu2bytes();
  uint32_t len = in.getu4bytes();
  KB_REQUIRE(int64_t(len) <= int64_t(in.remaining()));
  a.data = in.getsNbytes(len);
  a.length = len;
  a.lent = true;
  return in;
}

ByteCodeOStream& operator<<(ByteCodeOStream& out, const KB_Attribute& a) {
  out.putu2bytes(a.nameIndex);
  out.putu4bytes(a.length);
  out.putsNbytes(a.length, a.data);
  return out;
}

void KB_ClassAttribute::reinitialize(KB_ConstantPool* p, KB_ClassInfo* cls) {
  KB_CHECK(cls != nullptr, "cls != NULL");
  KB_CHECK(p != nullptr, "p != NULL");
  owner = cls;
  pool = p;
}

void KB_MemberAttribute::reinitialize(KB_ConstantPool* p, KB_MemberInfo* m) {
  KB_CHECK(m != nullptr, "m != NULL");
  KB_CHECK(p != nullptr, "p != NULL");
  member = m;
  pool = p;
}

void KB_CodeAttribute::reinitialize(KB_ConstantPool* p, KB_Code* c) {
  KB_CHECK(c != nullptr, "c != NULL");
  KB_CHECK(p != nullptr, "p != NULL");
  code = c;
  pool = p;
}

// SourceFile

void KB_SourceFile::reinitialize(KB_ConstantPool* p, KB_ClassInfo* cls, bool fromFile) {
  KB_ClassAttribute::reinitialize(p, cls);
  if (fromFile) return;
  setName(ATTRIBUTE_NAME);
  KB_CHECK(owner != nullptr, "clazz != NULL");
  setData(ATTRIBUTE_LENGTH, nullptr);
}

uint16_t KB_SourceFile::getSourceFileIndex() const {
  KB_REQUIRE(length == ATTRIBUTE_LENGTH);
  return uint16_t((uint8_t(data[0]) << 8) | uint8_t(data[1]));
}

const char* KB_SourceFile::getSourceFileName() const {
  KB_CHECK(pool != nullptr, "pool != NULL");
  uint16_t index = getSourceFileIndex();
  KB_REQUIRE(isUtf8(*pool, index));
  return (*pool)[index].getUtf8();
}

void KB_SourceFile::setSourceFileIndex(uint16_t index) {
  KB_REQUIRE(length == ATTRIBUTE_LENGTH);
  KB_CHECK(pool != nullptr, "pool != NULL");
  if (!isUtf8(*pool, index)) {
    refuseIndex(INDEX_ERROR);
    return;
  }
  KB_CHECK(owner != nullptr, "clazz != NULL");
  makeDataOwn();
  data[0] = char(index >> 8);
  data[1] = char(index);
  owner->setModified();
}

void KB_SourceFile::setSourceFileName(const char* name) {
  KB_REQUIRE(length == ATTRIBUTE_LENGTH);
  KB_CHECK(pool != nullptr, "pool != NULL");
  uint16_t index = pool->getConstantUtf8(name);
  setSourceFileIndex(index);
}

// ConstantValue

void KB_ConstantValue::reinitialize(KB_ConstantPool* p, KB_FieldInfo* field, bool fromFile) {
  KB_MemberAttribute::reinitialize(p, field);
  if (fromFile) return;
  KB_CHECK(pool != nullptr, "pool != NULL");
  nameIndex = pool->getConstantUtf8(ATTRIBUTE_NAME);
  KB_ClassInfo* cls = field->getClass();
  length = ATTRIBUTE_LENGTH;
  data = static_cast<char*>(cls->getMemoryBuffer().allocateZeroed(ATTRIBUTE_LENGTH));
  lent = false;
}

uint16_t KB_ConstantValue::getConstantValueIndex() const {
  KB_REQUIRE(length == ATTRIBUTE_LENGTH);
  return uint16_t((uint8_t(data[0]) << 8) | uint8_t(data[1]));
}

void KB_ConstantValue::setConstantValueIndex(uint16_t index) {
  KB_REQUIRE(length == ATTRIBUTE_LENGTH);
  getMember()->getClass()->setModified();
  makeDataOwn();
  data[0] = char(index >> 8);
  data[1] = char(index);
}

bool nextIsAttribute(const ByteCodeIStream& in, const KB_ConstantPool& pool, const char* name) {
  uint16_t index = in.u2bytes(in.getPosition() + KB_Attribute::NAME_INDEX_FIELD_OFFSET);
  KB_REQUIRE(pool.tagOf(index) == CONSTANT_Utf8);
  // The text where it is, compared as the C string the entry would give.
  uint32_t length = 0;
  const char* text = pool.textOf(index, length);
  size_t n = strlen(name);
  return length >= n && memcmp(text, name, n) == 0 && (length == n || text[n] == '\0');
}

bool nextIsSourceFile(const ByteCodeIStream& in, const KB_ConstantPool& pool) {
  return nextIsAttribute(in, pool, KB_SourceFile::ATTRIBUTE_NAME);
}

bool nextIsConstantValue(const ByteCodeIStream& in, const KB_ConstantPool& pool) {
  return nextIsAttribute(in, pool, KB_ConstantValue::ATTRIBUTE_NAME);
}
