// Access flags, member records and field records.
#include <string.h>

#include <ostream>

#include "kb_classinfo.h"

const char* const KB_AccessFlags::flagnames[16] = {
    "public", "private",   "protected", "static",   "final",  "synchronized",
    "volatile", "transient", "native",  "interface", "abstract", "0x0800",
    "0x1000", "0x2000",    "0x4000",    "0x8000"};

std::ostream& operator<<(std::ostream& os, const KB_AccessFlags& flags) {
  for (unsigned bit = 0; bit < 16; bit++)
    if (flags.getFlags() & (1u << bit)) os << KB_AccessFlags::flagnames[bit] << ' ';
  return os;
}

ObjectPool* KB_MemberInfo::memberAttrPool = nullptr;
ObjectPool* KB_FieldInfo::constantValuePool = nullptr;
FixedSizeHeap* KB_FieldInfo::fsHeap = nullptr;

void KB_MemberInfo::class_init() {
  if (memberAttrPool == nullptr) memberAttrPool = KB_MemberAttribute::createObjectPool();
}

void KB_MemberInfo::class_fini() { kbDestroyPool(memberAttrPool); }

void KB_FieldInfo::class_init() {
  createHeap();
  if (constantValuePool == nullptr) constantValuePool = KB_ConstantValue::createObjectPool();
}

void KB_FieldInfo::class_fini() {
  kbDestroyPool(constantValuePool);
  destroyHeap();
}

void KB_MemberInfo::finalize0() {
  if (!attributes.isEmpty()) memberAttrPool->putObjects(attributes);
}

void KB_MemberInfo::markChanged() const { getClass()->setModified(); }

uint32_t KB_MemberInfo::getWriteLength() const {
  uint32_t n = HEADER_LENGTH + 2;
  attributes.forEach([&n](void* a) { n += static_cast<const KB_Attribute*>(static_cast<Finalizable*>(a))->getWriteLength(); });
  return n;
}

const char* KB_MemberInfo::getName() const {
  const KB_ConstantPoolEntry& e = (*getConstantPool())[nameIndex];
  KB_REQUIRE(e.getTag() == CONSTANT_Utf8);
  return e.getUtf8();
}

KB_Signature KB_MemberInfo::getSignature() const {
  const KB_ConstantPoolEntry& e = (*getConstantPool())[signatureIndex];
  KB_REQUIRE(e.getTag() == CONSTANT_Utf8 && e.getUtf8() != nullptr);
  return KB_Signature(e.getUtf8());
}

void KB_MemberInfo::setNameIndex(uint16_t index) {
  KB_REQUIRE((*getConstantPool())[index].getTag() == CONSTANT_Utf8);
  markChanged();
  nameIndex = index;
}

void KB_MemberInfo::setSignatureIndex(uint16_t index) {
  KB_REQUIRE((*getConstantPool())[index].getTag() == CONSTANT_Utf8);
  markChanged();
  signatureIndex = index;
}

void KB_MemberInfo::setName(const char* name) {
  markChanged();
  nameIndex = getConstantPool()->getConstantUtf8(name);
  KB_CHECK(strcmp(name, getName()) == 0, "strcmp(n, getName()) == 0");
}

void KB_MemberInfo::setSignature(KB_Signature sig) {
  markChanged();
  KB_ConstantPool* p = getConstantPool();
  KB_REQUIRE(sig.isExactlyOne());
  signatureIndex = p->getConstantUtf8(sig.getText());
  KB_REQUIRE(strcmp(getSignature().getText(), sig.getText()) == 0);
}

KB_MemberAttribute* KB_MemberInfo::addAttribute0() {
  KB_MemberAttribute* a = memberAttrPool->get<KB_MemberAttribute>();
  a->reinitialize(getConstantPool(), this);
  attributes.append(a);
  return a;
}

KB_MemberAttribute* KB_MemberInfo::addAttribute(const char* name, uint32_t length,
                                                const void* bytes) {
  KB_ClassInfo* cls = getClass();
  KB_CHECK(length <= KB_MemoryBuffer::CHUNK_SIZE, "size <= CHUNK_SIZE");
  KB_MemberAttribute* a = addAttribute0();
  a->setName(name);
  a->setData(length, bytes);
  cls->setModified();
  return a;
}

KB_MemberAttribute* KB_MemberInfo::addAttribute(uint16_t index, uint32_t length,
                                                const void* bytes) {
  KB_ClassInfo* cls = getClass();
  KB_CHECK(length <= KB_MemoryBuffer::CHUNK_SIZE, "size <= CHUNK_SIZE");
  // Refuse a name that is no Utf8 entry before anything is added: never name index 0.
  if ((*getConstantPool())[index].getTag() != CONSTANT_Utf8) {
    SignalError(-1, KB_Attribute::NAME_INDEX_ERROR);
    KB_error_detected();
  }
  KB_MemberAttribute* a = addAttribute0();
  a->setNameIndex(index);
  a->setData(length, bytes);
  cls->setModified();
  return a;
}

KB_MemberAttribute* KB_MemberInfo::findAttribute(const char* name) const {
  for (KB_LinkList::Node* n = attributes.firstNode(); n; n = n->nextNode()) {
    KB_MemberAttribute* a = static_cast<KB_MemberAttribute*>(static_cast<Finalizable*>(n->element));
    if (strcmp(a->getName(), name) == 0) return a;
  }
  return nullptr;
}

uint16_t KB_MemberInfo::readHeader(ByteCodeIStream& in) {
  accessFlags = KB_AccessFlags(in.getu2bytes());
  setNameIndex(in.getu2bytes());
  setSignatureIndex(in.getu2bytes());
  return in.getu2bytes();
}

void KB_MemberInfo::writeHeader(ByteCodeOStream& out) const {
  out.putu2bytes(accessFlags.getFlags());
  out.putu2bytes(nameIndex);
  out.putu2bytes(signatureIndex);
}

void kbWriteAttributes(ByteCodeOStream& out, const KB_LinkList& attributes) {
  KB_REQUIRE(attributes.getCount() <= 0xFFFF);
  out.putu2bytes(uint16_t(attributes.getCount()));
  attributes.forEach([&out](void* a) { out << *static_cast<const KB_Attribute*>(static_cast<Finalizable*>(a)); });
}

std::ostream& operator<<(std::ostream& os, const KB_MemberInfo& m) {
  KB_Signature sig = m.getSignature();
  KB_REQUIRE(sig.isExactlyOne());
  return os << m.getAccessFlags() << m.getName() << " [" << sig.getText() << "]";
}

// Fields

void KB_FieldInfo::finalize0() {
  if (constantValue == nullptr) return;
  bool retval = attributes.remove(constantValue);
  KB_CHECK(retval != false, "retval != false");
  constantValuePool->putObject(ObjectPool::toPool<KB_ConstantValue>(constantValue));
  constantValue = nullptr;
}

KB_ConstantValue* KB_FieldInfo::addConstantValue0(bool fromFile) {
  KB_CHECK(constantValue == nullptr, "constant_value == NULL");
  KB_ConstantValue* cv = constantValuePool->get<KB_ConstantValue>();
  // In the list before anything can fail, so that releasing the field finds it there.
  attributes.prepend(static_cast<KB_Attribute*>(cv));
  constantValue = cv;
  cv->reinitialize(getConstantPool(), this, fromFile);
  return cv;
}

KB_ConstantValue* KB_FieldInfo::addConstantValue(uint16_t index) {
  if (constantValue == nullptr) addConstantValue0(false);
  constantValue->setConstantValueIndex(index);
  markChanged();
  return constantValue;
}

ByteCodeIStream& operator>>(ByteCodeIStream& in, KB_FieldInfo& f) {
  f.userCreated = false;
  uint16_t count = f.readHeader(in);
  for (uint32_t i = 0; i < count; i++) {
    const KB_ConstantPool& pool = *f.getConstantPool();
    KB_Attribute* a;
    if (nextIsConstantValue(in, pool))
      a = f.addConstantValue0(true);
    else
      a = f.addAttribute0();
    in >> *a;
  }
  return in;
}

ByteCodeOStream& operator<<(ByteCodeOStream& out, const KB_FieldInfo& f) {
  f.writeHeader(out);
  kbWriteAttributes(out, f.attributes);
  return out;
}
