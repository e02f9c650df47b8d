// Constant-pool entries: reading, writing and the queries of each kind.
#include <string.h>

#include "kb_classinfo.h"

const uint16_t KB_ConstantPoolEntry::EntryLength[KB_NUM_CONSTANT_TAGS] = {
    0, 3, 0, 5, 5, 9, 9, 3, 3, 5, 5, 5, 5, 0, 0, 4, 3, 5, 5, 3, 3};

namespace {
union InvalidEntry {
  constexpr InvalidEntry() : value(CONSTANT_Invalid) {}
  ~InvalidEntry() {}
  KB_ConstantPoolEntry value;
};
InvalidEntry invalidEntry;
}  // namespace

KB_ConstantPoolEntry& KB_ConstantPoolEntry::INVALID_ENTRY = invalidEntry.value;

#define KB_DEFINE_HEAP(C) FixedSizeHeap* C::fsHeap = nullptr;
KB_DEFINE_HEAP(KB_ConstantUtf8)
KB_DEFINE_HEAP(KB_ConstantClass)
KB_DEFINE_HEAP(KB_ConstantString)
KB_DEFINE_HEAP(KB_ConstantNameAndType)
KB_DEFINE_HEAP(KB_ConstantFieldref)
KB_DEFINE_HEAP(KB_ConstantMethodref)
KB_DEFINE_HEAP(KB_ConstantInterfaceMethodref)
KB_DEFINE_HEAP(KB_ConstantInteger)
KB_DEFINE_HEAP(KB_ConstantFloat)
KB_DEFINE_HEAP(KB_ConstantLong)
KB_DEFINE_HEAP(KB_ConstantDouble)
KB_DEFINE_HEAP(KB_ConstantMethodHandle)
KB_DEFINE_HEAP(KB_ConstantMethodType)
KB_DEFINE_HEAP(KB_ConstantDynamic)
KB_DEFINE_HEAP(KB_ConstantInvokeDynamic)
KB_DEFINE_HEAP(KB_ConstantModule)
KB_DEFINE_HEAP(KB_ConstantPackage)

const KB_ConstantPoolEntry& KB_ConstantPoolEntry::getEntry0(uint16_t i) const {
  return pool ? (*static_cast<const KB_ConstantPool*>(pool))[i] : INVALID_ENTRY;
}

const char* KB_ConstantPoolEntry::utf8At(uint16_t i) const { return getEntry0(i).getUtf8(); }

const char* KB_ConstantPoolEntry::getUtf8() const { KB_error_detected(); }

const char* KB_ConstantPoolEntry::getClassName() const {
  KB_assertFailed("false", __FILE__, __LINE__);
}

const char* KB_ConstantPoolEntry::getName() const { KB_assertFailed("false", __FILE__, __LINE__); }

KB_Signature KB_ConstantPoolEntry::getSignature() const {
  KB_assertFailed("false", __FILE__, __LINE__);
}

void KB_ConstantPoolEntry::read(ByteCodeIStream&) { KB_assertFailed("false", __FILE__, __LINE__); }

void KB_ConstantPoolEntry::write(ByteCodeOStream&) const {
  KB_assertFailed("false", __FILE__, __LINE__);
}

// Utf8

bool KB_ConstantUtf8::equals(const char* text, uint32_t len) const {
  return bytes != nullptr && length == len && memcmp(bytes, text, len) == 0;
}

void KB_ConstantUtf8::setUtf80(uint16_t len, const char* text) {
  KB_CHECK(pool != nullptr, "pool != NULL");
  KB_ClassInfo* cls = pool->getClass();
  char* copy = static_cast<char*>(cls->getMemoryBuffer().allocate(uint32_t(len) + 1));
  memcpy(copy, text, len);
  copy[len] = '\0';
  bytes = copy;
  length = len;
  noteChanged();  // nothing while the entry is being read or added
}

void KB_ConstantUtf8::setUtf8(uint16_t len, const char* text) {
  int32_t old = length;
  setUtf80(len, text);
  pool->writeLength += int32_t(len) - old;
  pool->dropLookups();  // a class name may have changed
  noteChanged();
}

void KB_ConstantPoolEntry::noteChanged() {
  if (pool != nullptr && index != 0) pool->readChanged = true;
}

void KB_ConstantClass::setNameIndex(uint16_t i) {
  nameIndex = i;
  if (pool != nullptr && index != 0) pool->dropLookups();
  noteChanged();
}

void KB_ConstantString::setStringIndex(uint16_t i) {
  stringIndex = i;
  noteChanged();
}

void KB_ConstantNameAndType::setIndexes(uint16_t name, uint16_t descriptor) {
  nameIndex = name;
  descriptorIndex = descriptor;
  noteChanged();
}

void KB_ConstantRef::setIndexes(uint16_t cls, uint16_t nameAndType) {
  classIndex = cls;
  nameAndTypeIndex = nameAndType;
  noteChanged();
}

void KB_ConstantNumber::setValue(uint32_t v) {
  value = v;
  noteChanged();
}

void KB_ConstantUtf8::read(ByteCodeIStream& in) {
  readTag(in);
  uint16_t len = in.getu2bytes();
  setUtf80(len, in.getsNbytes(len));
}

void KB_ConstantUtf8::write(ByteCodeOStream& out) const {
  out.putu1byte(CONSTANT_Utf8);
  out.putu2bytes(length);
  out.putsNbytes(length, bytes);
}

// Class, String, NameAndType, MethodType, Module, Package: u2 fields after the tag.

void KB_ConstantClass::read(ByteCodeIStream& in) {
  readTag(in);
  nameIndex = in.getu2bytes();
}

void KB_ConstantClass::write(ByteCodeOStream& out) const {
  KB_REQUIRE(tag == CONSTANT_Class);
  out.putu1byte(tag);
  out.putu2bytes(nameIndex);
}

void KB_ConstantString::read(ByteCodeIStream& in) {
  readTag(in);
  stringIndex = in.getu2bytes();
}

void KB_ConstantString::write(ByteCodeOStream& out) const {
  KB_REQUIRE(tag == CONSTANT_String);
  out.putu1byte(tag);
  out.putu2bytes(stringIndex);
}

const char* KB_ConstantNameAndType::getName() const {
  return refersTo(nameIndex, CONSTANT_Utf8) ? utf8At(nameIndex) : nullptr;
}

KB_Signature KB_ConstantNameAndType::getSignature() const {
  KB_REQUIRE(refersTo(descriptorIndex, CONSTANT_Utf8));
  return KB_Signature(utf8At(descriptorIndex));
}

void KB_ConstantNameAndType::read(ByteCodeIStream& in) {
  readTag(in);
  nameIndex = in.getu2bytes();
  descriptorIndex = in.getu2bytes();
}

void KB_ConstantNameAndType::write(ByteCodeOStream& out) const {
  KB_REQUIRE(tag == CONSTANT_NameAndType);
  out.putu1byte(tag);
  out.putu2bytes(nameIndex);
  out.putu2bytes(descriptorIndex);
}

KB_Signature KB_ConstantMethodType::getSignature() const {
  KB_REQUIRE(refersTo(descriptorIndex, CONSTANT_Utf8));
  return KB_Signature(utf8At(descriptorIndex));
}

void KB_ConstantMethodType::read(ByteCodeIStream& in) {
  readTag(in);
  descriptorIndex = in.getu2bytes();
}

void KB_ConstantMethodType::write(ByteCodeOStream& out) const {
  KB_REQUIRE(tag == CONSTANT_MethodType);
  out.putu1byte(tag);
  out.putu2bytes(descriptorIndex);
}

void KB_ConstantNameRef::read(ByteCodeIStream& in) {
  readTag(in);
  nameIndex = in.getu2bytes();
}

void KB_ConstantNameRef::write(ByteCodeOStream& out) const {
  KB_REQUIRE(tag == CONSTANT_Module || tag == CONSTANT_Package);
  out.putu1byte(tag);
  out.putu2bytes(nameIndex);
}

// Member references

const char* KB_ConstantRef::getClassName() const {
  const KB_ConstantPoolEntry& c = getEntry0(classIndex);
  return c.getTag() == CONSTANT_Class ? c.getClassName() : nullptr;
}

const char* KB_ConstantRef::getName() const {
  const KB_ConstantPoolEntry& nt = getEntry0(nameAndTypeIndex);
  return nt.getTag() == CONSTANT_NameAndType ? nt.getName() : nullptr;
}

KB_Signature KB_ConstantRef::getSignature() const {
  const KB_ConstantPoolEntry& nt = getEntry0(nameAndTypeIndex);
  KB_REQUIRE(nt.getTag() == CONSTANT_NameAndType);
  return nt.getSignature();
}

void KB_ConstantRef::read(ByteCodeIStream& in) {
  readTag(in);
  classIndex = in.getu2bytes();
  nameAndTypeIndex = in.getu2bytes();
}

void KB_ConstantRef::write(ByteCodeOStream& out) const {
  KB_REQUIRE(tag >= CONSTANT_Fieldref && tag <= CONSTANT_InterfaceMethodref);
  out.putu1byte(tag);
  out.putu2bytes(classIndex);
  out.putu2bytes(nameAndTypeIndex);
}

const char* KB_ConstantDynamicRef::getName() const {
  const KB_ConstantPoolEntry& nt = getEntry0(nameAndTypeIndex);
  return nt.getTag() == CONSTANT_NameAndType ? nt.getName() : nullptr;
}

KB_Signature KB_ConstantDynamicRef::getSignature() const {
  const KB_ConstantPoolEntry& nt = getEntry0(nameAndTypeIndex);
  KB_REQUIRE(nt.getTag() == CONSTANT_NameAndType);
  return nt.getSignature();
}

void KB_ConstantDynamicRef::read(ByteCodeIStream& in) {
  readTag(in);
  bootstrapMethodAttrIndex = in.getu2bytes();
  nameAndTypeIndex = in.getu2bytes();
}

void KB_ConstantDynamicRef::write(ByteCodeOStream& out) const {
  KB_REQUIRE(tag == CONSTANT_Dynamic || tag == CONSTANT_InvokeDynamic);
  out.putu1byte(tag);
  out.putu2bytes(bootstrapMethodAttrIndex);
  out.putu2bytes(nameAndTypeIndex);
}

bool KB_ConstantMethodHandle::isValid() const {
  if (pool == nullptr) return false;
  KB_ConstantPoolType t = getEntry0(referenceIndex).getTag();
  switch (referenceKind) {
    case 1: case 2: case 3: case 4:  // get/put field and static
      return t == CONSTANT_Fieldref;
    case 5: case 8:  // invokeVirtual, newInvokeSpecial
      return t == CONSTANT_Methodref;
    case 6: case 7:  // invokeStatic, invokeSpecial
      return t == CONSTANT_Methodref || t == CONSTANT_InterfaceMethodref;
    case 9:  // invokeInterface
      return t == CONSTANT_InterfaceMethodref;
    default:
      return false;
  }
}

void KB_ConstantMethodHandle::read(ByteCodeIStream& in) {
  readTag(in);
  referenceKind = in.getu1byte();
  referenceIndex = in.getu2bytes();
}

void KB_ConstantMethodHandle::write(ByteCodeOStream& out) const {
  KB_REQUIRE(tag == CONSTANT_MethodHandle);
  out.putu1byte(tag);
  out.putu1byte(referenceKind);
  out.putu2bytes(referenceIndex);
}

// Numbers

void KB_ConstantNumber::read(ByteCodeIStream& in) {
  readTag(in);
  value = in.getu4bytes();
}

void KB_ConstantNumber::write(ByteCodeOStream& out) const {
  KB_REQUIRE(tag == CONSTANT_Integer || tag == CONSTANT_Float);
  out.putu1byte(tag);
  out.putu4bytes(value);
}

void KB_ConstantDNumber::read(ByteCodeIStream& in) {
  readTag(in);
  highBytes = in.getu4bytes();
  lowBytes = in.getu4bytes();
}

void KB_ConstantDNumber::write(ByteCodeOStream& out) const {
  KB_REQUIRE(tag == CONSTANT_Long || tag == CONSTANT_Double);
  out.putu1byte(tag);
  out.putu4bytes(highBytes);
  out.putu4bytes(lowBytes);
}
