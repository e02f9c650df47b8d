// Editing a class (members and attributes are only ever appended), finding its members, and
// writing it back: the header and class-info block as read, everything else from the model.
#include <string.h>

#include <ostream>

#include "kb_classinfo.h"

namespace {
bool isUtf8(const KB_ConstantPool& pool, uint16_t index) {
  return pool[index].getTag() == CONSTANT_Utf8;
}

const KB_MethodInfo* methodAt(const KB_Vector& methods, uint32_t i) {
  return ObjectPool::fromPool<KB_MethodInfo>(methods.getIndex(i));
}
}  // namespace

// Adding members and attributes

KB_FieldInfo* KB_ClassInfo::addField(uint16_t nameIndex, uint16_t descriptorIndex) {
  parse();
  // Refused before anything is taken or added.
  KB_REQUIRE(isUtf8(constantPool, nameIndex) && isUtf8(constantPool, descriptorIndex));
  KB_FieldInfo* f = fieldInfoPool->get<KB_FieldInfo>();
  fields.append(ObjectPool::toPool<KB_FieldInfo>(f));
  f->reinitialize(&constantPool, this);
  f->setNameIndex(nameIndex);
  f->setSignatureIndex(descriptorIndex);
  modified = true;
  return f;
}

KB_FieldInfo* KB_ClassInfo::addField(const char* name, KB_Signature descriptor) {
  parse();
  KB_REQUIRE(name != nullptr && descriptor.isExactlyOne());
  uint16_t nameIndex = constantPool.getConstantUtf8(name);
  uint16_t descriptorIndex = constantPool.getConstantUtf8(descriptor.getText());
  return addField(nameIndex, descriptorIndex);
}

KB_MethodInfo* KB_ClassInfo::addMethod(uint16_t nameIndex, uint16_t descriptorIndex) {
  parse();
  KB_REQUIRE(isUtf8(constantPool, nameIndex) && isUtf8(constantPool, descriptorIndex));
  KB_MethodInfo* m = methodInfoPool->get<KB_MethodInfo>();
  methods.append(ObjectPool::toPool<KB_MethodInfo>(m));
  m->reinitialize(&constantPool, this);
  m->setNameIndex(nameIndex);
  m->setSignatureIndex(descriptorIndex);
  modified = true;
  return m;
}

KB_MethodInfo* KB_ClassInfo::addMethod(const char* name, KB_Signature descriptor) {
  parse();
  KB_REQUIRE(name != nullptr && descriptor.isExactlyOne());
  uint16_t nameIndex = constantPool.getConstantUtf8(name);
  uint16_t descriptorIndex = constantPool.getConstantUtf8(descriptor.getText());
  return addMethod(nameIndex, descriptorIndex);
}

KB_ClassAttribute* KB_ClassInfo::addAttribute(const char* name, uint32_t length,
                                              const char* bytes) {
  parse();
  KB_REQUIRE(name != nullptr);
  return addAttribute(constantPool.getConstantUtf8(name), length, bytes);
}

KB_ClassAttribute* KB_ClassInfo::addAttribute(uint16_t nameIndex, uint32_t length,
                                              const char* bytes) {
  parse();
  KB_CHECK(length <= KB_MemoryBuffer::CHUNK_SIZE, "size <= CHUNK_SIZE");
  KB_REQUIRE(length == 0 || bytes != nullptr);
  if (!isUtf8(constantPool, nameIndex)) {
    SignalError(-1, KB_Attribute::NAME_INDEX_ERROR);
    KB_error_detected();
  }
  // A class file carries at most one SourceFile attribute.
  if (strcmp(constantPool[nameIndex].getUtf8(), KB_SourceFile::ATTRIBUTE_NAME) == 0)
    KB_REQUIRE(sourceFile == nullptr && findAttribute(KB_SourceFile::ATTRIBUTE_NAME) == nullptr);
  KB_ClassAttribute* a = attributeInfoPool->get<KB_ClassAttribute>();
  a->reinitialize(&constantPool, this);
  attributes.append(ObjectPool::toPool<KB_ClassAttribute>(a));
  a->setNameIndex(nameIndex);
  a->setData(length, bytes);
  modified = true;
  return a;
}

// Finding

KB_MethodInfo* KB_ClassInfo::findMethod0(const char* name) const {
  for (uint32_t i = 0; i < methods.getCount(); i++) {
    const KB_MethodInfo* m = methodAt(methods, i);
    if (strcmp(m->getName(), name) == 0) return const_cast<KB_MethodInfo*>(m);
  }
  return nullptr;
}

KB_MethodInfo* KB_ClassInfo::findMethod(const char* name) {
  parse();
  return findMethod0(name);
}

const KB_MethodInfo* KB_ClassInfo::findMethod(const char* name) const {
  parse();
  return findMethod0(name);
}

KB_MethodInfo* KB_ClassInfo::findMethod0(const char* name, KB_Signature descriptor) const {
  const char* text = descriptor.getText();
  uint32_t n = descriptor.getLength();
  for (uint32_t i = 0; i < methods.getCount(); i++) {
    const KB_MethodInfo* m = methodAt(methods, i);
    if (strcmp(m->getName(), name) != 0) continue;
    KB_Signature own = m->getSignature();
    if (strncmp(text, own.getText(), n) == 0) return const_cast<KB_MethodInfo*>(m);
  }
  return nullptr;
}

KB_MethodInfo* KB_ClassInfo::findMethod(const char* name, KB_Signature descriptor) {
  parse();
  return findMethod0(name, descriptor);
}

const KB_MethodInfo* KB_ClassInfo::findMethod(const char* name, KB_Signature descriptor) const {
  parse();
  return findMethod0(name, descriptor);
}

KB_ClassAttribute* KB_ClassInfo::findAttribute(const char* name) const {
  parse();
  for (KB_LinkList::Node* n = attributes.firstNode(); n != nullptr; n = n->nextNode()) {
    KB_ClassAttribute* a = ObjectPool::fromPool<KB_ClassAttribute>(n->element);
    if (strcmp(a->getName(), name) == 0) return a;
  }
  return nullptr;
}

bool KB_ClassInfo::hasFinalizeMethod() const {
  parse();
  for (uint32_t i = 0; i < methods.getCount(); i++)
    if (methodAt(methods, i)->isFinalizeMethod()) return true;
  return false;
}

int32_t KB_ClassInfo::sizeOf() const {
  parse();
  int32_t n = 0;
  fields.forEach([&n](void* f) { n += ObjectPool::fromPool<KB_FieldInfo>(f)->sizeOf(); });
  return n;
}

// Writing

uint32_t KB_ClassInfo::getWriteLength() const {
  if (!parsed) return uint32_t(length);
  // A parse that failed half way leaves a model that would write a class cut short.
  KB_REQUIRE(parseComplete);
  uint64_t n = uint64_t(constantPool.getWriteLength()) + 2u * interfaces_count + 18;
  fields.forEach([&n](void* f) { n += ObjectPool::fromPool<KB_FieldInfo>(f)->getWriteLength(); });
  n += 2;
  methods.forEach([&n](void* m) { n += ObjectPool::fromPool<KB_MethodInfo>(m)->getWriteLength(); });
  n += 2;
  attributes.forEach([&n](void* a) { n += ObjectPool::fromPool<KB_Attribute>(a)->getWriteLength(); });
  // The output is addressed by signed 32-bit positions.
  KB_REQUIRE(n <= 0x7FFFFFFF);
  return uint32_t(n);
}

void KB_ClassInfo::write(uint32_t len, char* buf) {
  KB_CHECK(buf != nullptr, "buf != NULL");
  KB_REQUIRE(len != 0 && len <= 0x7FFFFFFF);
  // Every Code is checked against its new layout before a byte is written.
  uint32_t expected = getWriteLength();
  ByteCodeOStream out(int32_t(len), buf);
  write(out);
  KB_REQUIRE(uint32_t(out.getPosition()) == expected && len == expected);
}

void KB_ClassInfo::write(ByteCodeOStream& out) {
  if (!parsed) {
    out.putsNbytes(length, bytes);
    return;
  }
  KB_REQUIRE(parseComplete);
  writeClassHeader(out);
  writeConstantPool(out);
  writeClassInfo(out);
  writeFields(out);
  writeMethods(out);
  writeAttributes(out);
}

void KB_ClassInfo::writeClassHeader(ByteCodeOStream& out) const {
  out.putsNbytes(CLASS_HEADER_SIZE, bytes);
}

void KB_ClassInfo::writeConstantPool(ByteCodeOStream& out) const { out << constantPool; }

void KB_ClassInfo::writeClassInfo(ByteCodeOStream& out) const {
  KB_REQUIRE(classInfoBytes != nullptr);
  out.putsNbytes(CLASS_INFO_SIZE + INTERFACES_COUNT_FIELD_SIZE + INTERFACE_ENTRY_SIZE * interfaces_count,
                 classInfoBytes);
}

void KB_ClassInfo::writeFields(ByteCodeOStream& out) const {
  KB_REQUIRE(fields.getCount() <= 0xFFFF);
  out.putu2bytes(uint16_t(fields.getCount()));
  fields.forEach([&out](void* f) { out << *ObjectPool::fromPool<KB_FieldInfo>(f); });
}

void KB_ClassInfo::writeMethods(ByteCodeOStream& out) const {
  KB_REQUIRE(methods.getCount() <= 0xFFFF);
  out.putu2bytes(uint16_t(methods.getCount()));
  methods.forEach([&out](void* m) { out << *ObjectPool::fromPool<KB_MethodInfo>(m); });
}

void KB_ClassInfo::writeAttributes(ByteCodeOStream& out) const {
  KB_REQUIRE(attributes.getCount() <= 0xFFFF);
  out.putu2bytes(uint16_t(attributes.getCount()));
  attributes.forEach([&out](void* a) { out << *ObjectPool::fromPool<KB_Attribute>(a); });
}

std::ostream& operator<<(std::ostream& os, const KB_ClassInfo& c) {
  os << c.getAccessFlags() << c.getName() << " extends " << c.getSuperClassName();
  KB_Enumeration* e = c.getInterfaceNames();
  for (bool first = true; e->hasMoreElements(); first = false)
    os << (first ? " implements " : ", ") << static_cast<const char*>(e->nextElement());
  os << " {\n";
  c.fields.forEach([&os](void* f) { os << '\t' << *ObjectPool::fromPool<KB_FieldInfo>(f) << '\n'; });
  c.methods.forEach([&os](void* m) { os << '\t' << *ObjectPool::fromPool<KB_MethodInfo>(m) << '\n'; });
  return os << "}";
}
