// The constant pool: slots, per-tag lists, adding, finding, reading and writing.
#include <stdlib.h>
#include <string.h>

#include "kb_classinfo.h"
#include "qvutil.h"

ObjectPool* KB_ConstantPool::cpObjectPools[KB_NUM_CONSTANT_TAGS] = {};

namespace {
template <class C>
void makePool(KB_ConstantPoolType t) {
  KB_ConstantPool::cpObjectPools[t] = C::createObjectPool();
}

bool takesTwoSlots(KB_ConstantPoolType t) { return t == CONSTANT_Long || t == CONSTANT_Double; }
}  // namespace

void KB_ConstantPool::class_init() {
  makePool<KB_ConstantUtf8>(CONSTANT_Utf8);
  makePool<KB_ConstantInteger>(CONSTANT_Integer);
  makePool<KB_ConstantFloat>(CONSTANT_Float);
  makePool<KB_ConstantLong>(CONSTANT_Long);
  makePool<KB_ConstantDouble>(CONSTANT_Double);
  makePool<KB_ConstantClass>(CONSTANT_Class);
  makePool<KB_ConstantString>(CONSTANT_String);
  makePool<KB_ConstantFieldref>(CONSTANT_Fieldref);
  makePool<KB_ConstantMethodref>(CONSTANT_Methodref);
  makePool<KB_ConstantInterfaceMethodref>(CONSTANT_InterfaceMethodref);
  makePool<KB_ConstantNameAndType>(CONSTANT_NameAndType);
  makePool<KB_ConstantMethodHandle>(CONSTANT_MethodHandle);
  makePool<KB_ConstantMethodType>(CONSTANT_MethodType);
  makePool<KB_ConstantDynamic>(CONSTANT_Dynamic);
  makePool<KB_ConstantInvokeDynamic>(CONSTANT_InvokeDynamic);
  makePool<KB_ConstantModule>(CONSTANT_Module);
  makePool<KB_ConstantPackage>(CONSTANT_Package);
  // The tags without an entry class get pools that cannot allocate.
  for (unsigned t = 0; t < KB_NUM_CONSTANT_TAGS; t++)
    if (cpObjectPools[t] == nullptr) cpObjectPools[t] = new ObjectPool(nullptr, nullptr, true, false);
}

void KB_ConstantPool::class_fini() {
  for (unsigned t = 0; t < KB_NUM_CONSTANT_TAGS; t++) kbDestroyPool(cpObjectPools[t]);
}

KB_ConstantPool::KB_ConstantPool() : writeLength(LENGTH_FIELD_SIZE), clazz(nullptr) {
  entries.append(&KB_ConstantPoolEntry::INVALID_ENTRY);
}

KB_ConstantPool::~KB_ConstantPool() {
  free(classHash);
  // Entries go back to their pools as they are; they are re-initialised when taken again.
  for (unsigned t = 0; t < KB_NUM_CONSTANT_TAGS; t++) {
    if (!entriesByTag[t].isEmpty()) cpObjectPools[t]->putObjects(entriesByTag[t]);
  }
  entries.removeAll();
}

KB_Enumeration* KB_ConstantPool::getEntryByType(KB_ConstantPoolType t) const {
  return getEntries(t).getEnumeration();
}

const KB_LinkList& KB_ConstantPool::getEntries(KB_ConstantPoolType t) const {
  KB_REQUIRE(t < KB_NUM_CONSTANT_TAGS);
  return entriesByTag[t];
}

uint16_t KB_ConstantPool::addEntry0(KB_ConstantPoolEntry* e) {
  uint32_t slots = takesTwoSlots(e->tag) ? 2 : 1;
  KB_REQUIRE(entries.getCount() + slots <= MAX_SLOTS);
  KB_CHECK(clazz != nullptr, "clazz != NULL");
  clazz->setModified();
  e->index = uint16_t(entries.getCount());
  entries.append(e);
  entriesByTag[e->tag].prepend(e);
  if (slots == 2) entries.append(&KB_ConstantPoolEntry::INVALID_ENTRY);
  writeLength += int32_t(e->getWriteLength());
  if (classHash != nullptr && e->tag == CONSTANT_Class) {
    const char* name = e->getClassName();
    if (name == nullptr)
      dropLookups();  // its name may appear later
    else
      hashClass(e->index, name);
  }
  return e->index;
}

namespace {
uint32_t textHash(const char* s) {
  uint32_t h = 2166136261u;
  for (; *s != '\0'; s++) h = (h ^ uint8_t(*s)) * 16777619u;
  return h;
}
// Class entries before a pool is worth a hash.
const uint32_t CLASS_HASH_MIN = 12;
}  // namespace

void KB_ConstantPool::dropLookups() {
  free(classHash);
  classHash = nullptr;
  classHashMask = 0;
  classHashCount = 0;
}

void KB_ConstantPool::hashClass(uint16_t index, const char* name) {
  if (2 * (classHashCount + 1) > classHashMask + 1) {
    // Full enough: made again, twice the size, from the entries.
    uint32_t size = (classHashMask + 1) * 2;
    dropLookups();
    classHash = static_cast<uint16_t*>(calloc(size, sizeof(uint16_t)));
    if (classHash == nullptr) MallocFailed(__FILE__, __LINE__);
    classHashMask = size - 1;
    uint32_t slots = entries.getCount();
    for (uint32_t i = 1; i < slots; i++) {
      const KB_ConstantPoolEntry& e = (*this)[uint16_t(i)];
      if (e.getTag() != CONSTANT_Class || i == index) continue;
      const char* n = e.getClassName();
      if (n != nullptr) hashClass(uint16_t(i), n);
    }
  }
  for (uint32_t h = textHash(name) & classHashMask;; h = (h + 1) & classHashMask) {
    uint16_t at = classHash[h];
    if (at == 0) {
      classHash[h] = index;
      classHashCount++;
      return;
    }
    const char* n = (*this)[at].getClassName();
    if (n != nullptr && strcmp(n, name) == 0) {
      if (index > at) classHash[h] = index;  // the newest of a name is the one found
      return;
    }
  }
}

bool KB_ConstantPool::buildClassHash() {
  uint32_t count = entriesByTag[CONSTANT_Class].getCount();
  if (count < CLASS_HASH_MIN) return false;
  uint32_t size = 64;
  while (size < 4 * count) size *= 2;
  classHash = static_cast<uint16_t*>(calloc(size, sizeof(uint16_t)));
  if (classHash == nullptr) MallocFailed(__FILE__, __LINE__);
  classHashMask = size - 1;
  classHashCount = 0;
  uint32_t slots = entries.getCount();
  for (uint32_t i = 1; i < slots; i++) {
    const KB_ConstantPoolEntry& e = (*this)[uint16_t(i)];
    if (e.getTag() != CONSTANT_Class) continue;
    const char* n = e.getClassName();
    if (n != nullptr) hashClass(uint16_t(i), n);
  }
  return true;
}

KB_ConstantPoolEntry* KB_ConstantPool::newEntry(KB_ConstantPoolType tag) {
  KB_ConstantPoolEntry* e = cpObjectPools[tag]->get<KB_ConstantPoolEntry>();
  e->setPool(this);
  return e;
}

uint16_t KB_ConstantPool::addConstantUtf8(const char* text) {
  return addConstantUtf8(text, uint32_t(strlen(text)));
}

uint16_t KB_ConstantPool::addConstantUtf8(const char* text, uint32_t length) {
  KB_REQUIRE(length <= 0xFFFF);  // the length field is 16 bits: never truncate
  KB_REQUIRE(entries.getCount() + 1 <= MAX_SLOTS);
  KB_ConstantUtf8* e = static_cast<KB_ConstantUtf8*>(newEntry(CONSTANT_Utf8));
  e->setUtf80(uint16_t(length), text);
  return addEntry0(e);
}

uint16_t KB_ConstantPool::addConstantString(uint16_t utf8Index) {
  KB_ConstantString* e = static_cast<KB_ConstantString*>(newEntry(CONSTANT_String));
  e->setStringIndex(utf8Index);
  return addEntry0(e);
}

uint16_t KB_ConstantPool::addConstantString(const char* text) {
  return addConstantString(addConstantUtf8(text));
}

uint16_t KB_ConstantPool::addConstantClass(uint16_t nameIndex) {
  KB_ConstantClass* e = static_cast<KB_ConstantClass*>(newEntry(CONSTANT_Class));
  e->setNameIndex(nameIndex);
  return addEntry0(e);
}

uint16_t KB_ConstantPool::addConstantClass(const char* name) {
  return addConstantClass(addConstantUtf8(name));
}

uint16_t KB_ConstantPool::addConstantInteger(int32_t value) {
  KB_ConstantInteger* e = static_cast<KB_ConstantInteger*>(newEntry(CONSTANT_Integer));
  e->setValue(uint32_t(value));
  return addEntry0(e);
}

uint16_t KB_ConstantPool::addConstantNameAndType(uint16_t nameIndex, uint16_t descriptorIndex) {
  KB_ConstantNameAndType* e = static_cast<KB_ConstantNameAndType*>(newEntry(CONSTANT_NameAndType));
  e->setIndexes(nameIndex, descriptorIndex);
  return addEntry0(e);
}

uint16_t KB_ConstantPool::addConstantRef0(KB_ConstantPoolType tag, uint16_t classIndex,
                                          uint16_t nameAndTypeIndex) {
  KB_REQUIRE(tag >= CONSTANT_Fieldref && tag <= CONSTANT_InterfaceMethodref);
  KB_ConstantRef* e = static_cast<KB_ConstantRef*>(newEntry(tag));
  e->setIndexes(classIndex, nameAndTypeIndex);
  return addEntry0(e);
}

uint16_t KB_ConstantPool::addConstantFieldref(uint16_t classIndex, uint16_t nameAndTypeIndex) {
  return addConstantRef0(CONSTANT_Fieldref, classIndex, nameAndTypeIndex);
}

uint16_t KB_ConstantPool::addConstantMethodref(uint16_t classIndex, uint16_t nameAndTypeIndex) {
  return addConstantRef0(CONSTANT_Methodref, classIndex, nameAndTypeIndex);
}

uint16_t KB_ConstantPool::addConstantInterfaceMethodref(uint16_t classIndex,
                                                        uint16_t nameAndTypeIndex) {
  return addConstantRef0(CONSTANT_InterfaceMethodref, classIndex, nameAndTypeIndex);
}

uint16_t KB_ConstantPool::getConstantUtf8(const char* text) {
  uint32_t len = uint32_t(strlen(text));
  for (uint16_t i : recentUtf8) {
    const KB_ConstantPoolEntry& e = (*this)[i];
    if (i != 0 && e.getTag() == CONSTANT_Utf8 && static_cast<const KB_ConstantUtf8&>(e).equals(text, len))
      return i;
  }
  uint16_t found = 0;
  for (KB_LinkList::Node* n = entriesByTag[CONSTANT_Utf8].firstNode(); n; n = n->nextNode()) {
    const KB_ConstantUtf8* e = static_cast<const KB_ConstantUtf8*>(static_cast<Finalizable*>(n->element));
    if (e->equals(text, len)) {
      found = e->getIndex();
      break;
    }
  }
  if (found == 0) found = addConstantUtf8(text, len);
  recentUtf8[nextUtf8++ % RECENT] = found;
  return found;
}

namespace {
// The first entry of a tag's list, newest first, whose text (through get) equals text.
template <class Get>
int32_t findByText(const KB_LinkList& list, const char* text, Get get) {
  for (KB_LinkList::Node* n = list.firstNode(); n; n = n->nextNode()) {
    const KB_ConstantPoolEntry* e =
        static_cast<const KB_ConstantPoolEntry*>(static_cast<Finalizable*>(n->element));
    const char* t = get(e);
    if (t != nullptr && strcmp(t, text) == 0) return e->getIndex();
  }
  return -1;
}
}  // namespace

uint16_t KB_ConstantPool::getConstantString(const char* text) {
  int32_t i = findByText(entriesByTag[CONSTANT_String], text,
                         [](const KB_ConstantPoolEntry* e) { return e->getUtf8(); });
  return i >= 0 ? uint16_t(i) : addConstantString(text);
}

uint16_t KB_ConstantPool::getConstantClass(const char* name) {
  for (uint16_t r : recentClass) {
    const KB_ConstantPoolEntry& e = (*this)[r];
    if (r == 0 || e.getTag() != CONSTANT_Class) continue;
    const char* t = e.getClassName();
    if (t != nullptr && strcmp(t, name) == 0) return r;
  }
  int32_t i = -1;
  if (classHash != nullptr || buildClassHash()) {
    for (uint32_t h = textHash(name) & classHashMask;; h = (h + 1) & classHashMask) {
      uint16_t at = classHash[h];
      if (at == 0) break;
      const char* n = (*this)[at].getClassName();
      if (n != nullptr && strcmp(n, name) == 0) {
        i = at;
        break;
      }
    }
  } else {
    i = findByText(entriesByTag[CONSTANT_Class], name,
                   [](const KB_ConstantPoolEntry* e) { return e->getClassName(); });
  }
  uint16_t found = i >= 0 ? uint16_t(i) : addConstantClass(name);
  recentClass[nextClass++ % RECENT] = found;
  return found;
}

uint16_t KB_ConstantPool::getConstantInteger(int32_t value) {
  for (KB_LinkList::Node* n = entriesByTag[CONSTANT_Integer].firstNode(); n; n = n->nextNode()) {
    const KB_ConstantInteger* e =
        static_cast<const KB_ConstantInteger*>(static_cast<Finalizable*>(n->element));
    if (e->getValue() == uint32_t(value)) return e->getIndex();
  }
  return addConstantInteger(value);
}

uint16_t KB_ConstantPool::getConstantMethodref(const char* className, const char* methodName,
                                               KB_Signature descriptor) {
  const char* text = descriptor.getText();
  uint32_t length = descriptor.getLength();
  KB_REQUIRE(text[length] == '\0');
  uint16_t classIndex = 0, descriptorIndex = 0, nameIndex = 0, nameAndTypeIndex = 0;
  for (KB_LinkList::Node* n = entriesByTag[CONSTANT_Methodref].firstNode(); n; n = n->nextNode()) {
    const KB_ConstantRef* ref =
        static_cast<const KB_ConstantRef*>(static_cast<Finalizable*>(n->element));
    const KB_ConstantPoolEntry& nt = (*this)[ref->getNameAndTypeIndex()];
    if (nt.getTag() != CONSTANT_NameAndType) continue;  // a broken reference matches nothing
    const KB_ConstantNameAndType& nat = static_cast<const KB_ConstantNameAndType&>(nt);
    const char* cls = ref->getClassName();
    bool classMatches = cls != nullptr && strcmp(cls, className) == 0;
    if (classMatches) classIndex = ref->getClassIndex();
    bool descriptorMatches = false;
    if ((*this)[nat.getDescriptorIndex()].getTag() == CONSTANT_Utf8) {
      KB_Signature sig = nat.getSignature();
      descriptorMatches = strncmp(sig.getText(), text, length) == 0 && sig.getText()[length] == '\0';
    }
    if (descriptorMatches) descriptorIndex = nat.getDescriptorIndex();
    const char* name = nat.getName();
    bool nameMatches = name != nullptr && strcmp(name, methodName) == 0;
    if (classMatches && descriptorMatches && nameMatches) return ref->getIndex();
    if (nameMatches) {
      nameIndex = nat.getNameIndex();
      if (descriptorMatches) nameAndTypeIndex = ref->getNameAndTypeIndex();
    }
  }
  if (classIndex == 0) classIndex = addConstantClass(className);
  if (nameAndTypeIndex == 0) {
    if (descriptorIndex == 0) descriptorIndex = addConstantUtf8(text, length);
    if (nameIndex == 0) nameIndex = addConstantUtf8(methodName);
    nameAndTypeIndex = addConstantNameAndType(nameIndex, descriptorIndex);
  }
  return addConstantMethodref(classIndex, nameAndTypeIndex);
}

ByteCodeIStream& operator>>(ByteCodeIStream& in, KB_ConstantPool& pool) {
  pool.mark(in);
  uint16_t declared = in.getu2bytes();
  KB_REQUIRE(declared != 0);  // the count includes slot 0: 0 is no class file's
  while (pool.entries.getCount() < declared) {
    uint8_t tag = in.u1byte(in.getPosition());
    KB_REQUIRE(tag < KB_NUM_CONSTANT_TAGS && KB_ConstantPool::cpObjectPools[tag]->hasAllocFunc());
    KB_ConstantPoolType t = KB_ConstantPoolType(tag);
    // A Long or Double must leave room for its second slot inside the declared count.
    KB_REQUIRE(!takesTwoSlots(t) || pool.entries.getCount() + 2 <= declared);
    KB_ConstantPoolEntry* e = pool.newEntry(t);
    e->read(in);
    pool.addEntry0(e);
  }
  pool.unmark(in);
  pool.readSlots = pool.entries.getCount();
  pool.readChanged = false;
  return in;
}

ByteCodeOStream& operator<<(ByteCodeOStream& out, const KB_ConstantPool& pool) {
  uint32_t slots = pool.entries.getCount();
  KB_REQUIRE(slots <= KB_ConstantPool::MAX_SLOTS);
  out.putu2bytes(uint16_t(slots));
  uint32_t from = 1;
  if (pool.readSlots != 0 && !pool.readChanged && pool.getBuffer() != nullptr &&
      pool.getBufferLength() >= 2) {
    // The entries read are the bytes they were read from; only those added since are encoded.
    out.putsNbytes(pool.getBufferLength() - 2, pool.getBuffer() + 2);
    from = pool.readSlots;
  }
  for (uint32_t i = from; i < slots; i++) {
    const KB_ConstantPoolEntry& e = pool[uint16_t(i)];
    if (e.getTag() != CONSTANT_Invalid) e.write(out);
  }
  return out;
}
