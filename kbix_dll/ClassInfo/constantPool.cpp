// The constant pool: slots, per-tag lists, adding, finding, reading and writing.
#include <stdlib.h>
#include <string.h>

#include "kb_classinfo.h"
#include "qvutil.h"

// Keeps a class file's constants in a slot array indexed as the file indexes them. A pool is
// filled either by operator>>, which makes an object per entry, or by readInPlace, which records
// offsets and tags and leaves slots null until materialise makes the object. Look-ups read null
// slots straight from the bytes. Additions go through addEntry0, which keeps slots, tag lists,
// write length and hashes in step. The getConstant methods reuse a matching entry, while the
// addConstant methods append. Writing copies the bytes as read while they still hold, then encodes
// the later entries.
ObjectPool* KB_ConstantPool::cpObjectPools[KB_NUM_CONSTANT_TAGS] = {};

namespace {
// The class must be the one that belongs to the tag: the add methods cast what newEntry takes from
// a tag's pool to that class, and materialise pairs tags with classes in the same way.
template <class C>
void makePool(KB_ConstantPoolType t) {
  KB_ConstantPool::cpObjectPools[t] = C::createObjectPool();
}

// A Long or Double uses up two indexes although it is stored once: one placed at index 5 is
// followed by the next entry at index 7, and slot 6 holds the shared invalid entry.
bool takesTwoSlots(KB_ConstantPoolType t) { return t == CONSTANT_Long || t == CONSTANT_Double; }
}  // namespace

// Has to run before any pool is read or added to, since both index cpObjectPools by tag without a
// null test. The tags left without a class get a pool whose hasAllocFunc is expected to say no,
// which is how the readers reject them.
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

// Runs after the last constant pool is gone, because the destructor hands entries back to these
// object pools.
void KB_ConstantPool::class_fini() {
  for (unsigned t = 0; t < KB_NUM_CONSTANT_TAGS; t++) kbDestroyPool(cpObjectPools[t]);
}

KB_ConstantPool::KB_ConstantPool()
    : slots(nullptr), slotCount(1), slotCapacity(8), writeLength(LENGTH_FIELD_SIZE), clazz(nullptr) {
  slots = static_cast<KB_ConstantPoolEntry**>(malloc(slotCapacity * sizeof *slots));
  if (slots == nullptr) MallocFailed(__FILE__, __LINE__);
  // Index 0 is not a real entry. Holding the shared invalid entry there lets 0 stand for "none" in
  // the hashes, the recent look-ups and the search results below.
  slots[0] = &KB_ConstantPoolEntry::INVALID_ENTRY;
}

KB_ConstantPool::~KB_ConstantPool() {
  free(classHash);
  free(utf8Hash);
  if (rawOffsets != nullptr) {
    // The entries made from the input live in the class's memory buffer, released with it; only
    // the entries added since come from the pools.
    for (unsigned t = 0; t < KB_NUM_CONSTANT_TAGS; t++) entriesByTag[t].removeAll();
    // Walks down from the newest slot to readSlots, the first index added after the read.
    // Placeholder slots carry the invalid tag and are passed over, as they share one static object
    // that no object pool owns.
    for (uint32_t i = slotCount; i-- > readSlots;) {
      KB_ConstantPoolEntry* e = slots[i];
      if (e != nullptr && e->tag != CONSTANT_Invalid) entriesByTag[e->tag].append(e);
    }
    // Releases rawTags too, which points into the same allocation.
    free(rawOffsets);
  }
  // Entries go back to their pools as they are; they are re-initialised when taken again.
  for (unsigned t = 0; t < KB_NUM_CONSTANT_TAGS; t++) {
    if (!entriesByTag[t].isEmpty()) cpObjectPools[t]->putObjects(entriesByTag[t]);
  }
  entries.removeAll();
  free(slots);
}

// Doubles the array when it is full, so 8 slots become 16. The array may move, so a pointer into
// slots must not be held across an addition; the entries themselves stay where they are.
void KB_ConstantPool::appendSlot(KB_ConstantPoolEntry* e) {
  if (slotCount == slotCapacity) {
    uint32_t capacity = slotCapacity * 2;
    auto* grown = static_cast<KB_ConstantPoolEntry**>(realloc(slots, capacity * sizeof *slots));
    if (grown == nullptr) MallocFailed(__FILE__, __LINE__);
    slots = grown;
    slotCapacity = capacity;
  }
  slots[slotCount++] = e;
}

// The vector's count doubles as the next slot to add. Slot 0 and the second slots of Longs and
// Doubles are included, so a position in the vector equals the slot index.
KB_Enumeration* KB_ConstantPool::getEnumeration() const {
  // The vector holds the slots up to the last enumeration's; the rest are added now.
  for (uint32_t i = entries.getCount(); i < slotCount; i++)
    entries.append(&const_cast<KB_ConstantPoolEntry&>((*this)[uint16_t(i)]));
  return entries.getEnumeration();
}

KB_Enumeration* KB_ConstantPool::getEntryByType(KB_ConstantPoolType t) const {
  return getEntries(t).getEnumeration();
}

const KB_LinkList& KB_ConstantPool::getEntries(KB_ConstantPoolType t) const {
  KB_REQUIRE(t < KB_NUM_CONSTANT_TAGS);
  // After an in-place read no list exists yet. Each is made when its tag is first asked for, and
  // the bit in listsMade tells addEntry0 to keep it up from then on.
  if (!(listsMade & (1u << t))) makeList(t);
  return entriesByTag[t];
}

// Goes up the slots and prepends, so the list ends with the newest entry first, the same order
// addEntry0 gives by prepending. Setting the bit last also keeps a second call from listing the
// entries twice.
void KB_ConstantPool::makeList(KB_ConstantPoolType t) const {
  for (uint32_t i = 1; i < slotCount; i++)
    if (tagOf(i) == t) entriesByTag[t].prepend(&const_cast<KB_ConstantPoolEntry&>((*this)[uint16_t(i)]));
  listsMade |= 1u << t;
}

namespace {
// An entry read in place, made in the class's memory buffer on first use.
template <class C>
KB_ConstantPoolEntry* makeIn(KB_MemoryBuffer& buffer) {
  // The buffer need not return an aligned address, so align - 1 spare bytes are asked for and the
  // address is rounded up. With an alignment of 8, an address ending in 3 moves up 5 bytes to one
  // ending in 8, within the 7 spare.
  const uintptr_t align = alignof(C);
  auto p = reinterpret_cast<uintptr_t>(buffer.allocate(uint32_t(sizeof(C) + align - 1)));
  return ::new (reinterpret_cast<void*>((p + align - 1) & ~(align - 1))) C();
}
}  // namespace

// Turns a slot that is still raw into an object and stores it in slots, after which fieldOf0 and
// textOf0 use the object instead of the bytes. The object lives in the class's memory buffer, so
// it must not be handed to an object pool; the destructor keeps it out of the lists it returns.
KB_ConstantPoolEntry& KB_ConstantPool::materialise(uint16_t i) const {
  KB_ConstantPool* self = const_cast<KB_ConstantPool*>(this);
  KB_MemoryBuffer& buffer = getClass()->getMemoryBuffer();
  KB_ConstantPoolEntry* e;
  switch (rawTags[i]) {
    case CONSTANT_Utf8: e = makeIn<KB_ConstantUtf8>(buffer); break;
    case CONSTANT_Integer: e = makeIn<KB_ConstantInteger>(buffer); break;
    case CONSTANT_Float: e = makeIn<KB_ConstantFloat>(buffer); break;
    case CONSTANT_Long: e = makeIn<KB_ConstantLong>(buffer); break;
    case CONSTANT_Double: e = makeIn<KB_ConstantDouble>(buffer); break;
    case CONSTANT_Class: e = makeIn<KB_ConstantClass>(buffer); break;
    case CONSTANT_String: e = makeIn<KB_ConstantString>(buffer); break;
    case CONSTANT_Fieldref: e = makeIn<KB_ConstantFieldref>(buffer); break;
    case CONSTANT_Methodref: e = makeIn<KB_ConstantMethodref>(buffer); break;
    case CONSTANT_InterfaceMethodref: e = makeIn<KB_ConstantInterfaceMethodref>(buffer); break;
    case CONSTANT_NameAndType: e = makeIn<KB_ConstantNameAndType>(buffer); break;
    case CONSTANT_MethodHandle: e = makeIn<KB_ConstantMethodHandle>(buffer); break;
    case CONSTANT_MethodType: e = makeIn<KB_ConstantMethodType>(buffer); break;
    case CONSTANT_Dynamic: e = makeIn<KB_ConstantDynamic>(buffer); break;
    case CONSTANT_InvokeDynamic: e = makeIn<KB_ConstantInvokeDynamic>(buffer); break;
    case CONSTANT_Module: e = makeIn<KB_ConstantModule>(buffer); break;
    case CONSTANT_Package: e = makeIn<KB_ConstantPackage>(buffer); break;
    default: KB_error_detected();  // the read let no other tag through
  }
  e->setPool(self);
  ByteCodeIStream in(getBufferLength(), getBuffer());
  // Offsets count from the start of the pool's bytes, including the two-byte slot count, so the
  // first entry is at offset 2. The position is that of the tag byte, which the entry's read
  // expects to find.
  in.setPosition(int32_t(rawOffsets[i]));
  e->read(in);  // with index 0: nothing counts as changed
  e->index = i;
  slots[i] = e;
  return *e;
}

// Gives the first (which 0) or second (which 1) index held by an entry, without making an object.
// For a raw slot the tag is not looked at, so callers check tagOf first; otherwise text or number
// bytes would pass for an index. An index past the last slot gives 0.
uint16_t KB_ConstantPool::fieldOf0(uint32_t i, unsigned which) const {
  const KB_ConstantPoolEntry* e = i < slotCount ? slots[i] : nullptr;
  if (e == nullptr) {
    if (i >= slotCount) return 0;
    // Skips the tag byte, then two bytes per field. A Methodref stored as 0A 00 05 00 0C gives 5
    // for which 0 and, from offset 3, 12 for which 1.
    const uint8_t* b = rawAt(i) + 1 + 2 * which;
    return uint16_t((b[0] << 8) | b[1]);
  }
  switch (e->tag) {
    case CONSTANT_Class: return static_cast<const KB_ConstantClass*>(e)->getNameIndex();
    case CONSTANT_String: return static_cast<const KB_ConstantString*>(e)->getStringIndex();
    case CONSTANT_NameAndType: {
      auto* nt = static_cast<const KB_ConstantNameAndType*>(e);
      return which == 0 ? nt->getNameIndex() : nt->getDescriptorIndex();
    }
    case CONSTANT_Fieldref: case CONSTANT_Methodref: case CONSTANT_InterfaceMethodref: {
      auto* r = static_cast<const KB_ConstantRef*>(e);
      return which == 0 ? r->getClassIndex() : r->getNameAndTypeIndex();
    }
    default:
      return 0;
  }
}

// Returns null, leaving length unset, when the index is out of range or names no Utf8 entry. Raw
// text is a pointer into the bytes read and has no terminating zero, so it must be used with its
// length.
const char* KB_ConstantPool::textOf0(uint32_t i, uint32_t& length) const {
  const KB_ConstantPoolEntry* e = i < slotCount ? slots[i] : nullptr;
  if (e == nullptr) {
    if (i >= slotCount) return nullptr;
    const uint8_t* b = rawAt(i);
    if (rawTags[i] != CONSTANT_Utf8) return nullptr;
    // After the tag come two length bytes, high byte first, then the text: 01 00 03 61 62 63 gives
    // length 3 and a pointer to "abc".
    length = uint32_t((b[1] << 8) | b[2]);
    return reinterpret_cast<const char*>(b + 3);
  }
  if (e->tag != CONSTANT_Utf8) return nullptr;
  auto* u = static_cast<const KB_ConstantUtf8*>(e);
  length = u->getLength();
  return u->getUtf8();
}

namespace {
// The text as a C string sees it: up to its first zero byte.
uint32_t cLength(const char* text, uint32_t length) {
  const void* z = memchr(text, 0, length);
  return z != nullptr ? uint32_t(static_cast<const char*>(z) - text) : length;
}
// A stored text of four bytes "ab", zero, "c" counts as two long and so matches "ab". The null
// test comes first because callers pass null, with a stale length, for a reference that names no
// text; comparing lengths before bytes keeps memcmp inside both.
bool sameC(const char* text, uint32_t length, const char* s, size_t sLength) {
  return text != nullptr && cLength(text, length) == sLength && memcmp(text, s, sLength) == 0;
}
}  // namespace

// A Class entry's name as getClassName gives it (null when it names no Utf8 entry).
const char* KB_ConstantPool::classNameOf(uint32_t i, uint32_t& length) const {
  // The tag is tested before fieldOf, which would read a raw entry of another kind as if it held a
  // name index.
  if (tagOf(i) != CONSTANT_Class) return nullptr;
  const char* t = textOf(fieldOf(i, 0), length);
  if (t != nullptr) length = cLength(t, length);
  return t;
}

void KB_ConstantPool::readInPlace(ByteCodeIStream& in) {
  // Reading in place needs an empty pool, since the recorded offsets refer to a single stretch of
  // input. A pool that already has entries or was read before takes the object reader instead.
  if (slotCount != 1 || rawOffsets != nullptr) {
    in >> *this;
    return;
  }
  mark(in);
  int32_t start = in.getPosition();
  uint16_t declared = in.getu2bytes();
  KB_REQUIRE(declared != 0);  // the count includes slot 0: 0 is no class file's
  if (declared > 1) KB_CHECK(clazz != nullptr, "clazz != NULL");
  // One block holds both arrays: four bytes of offset per slot, then one byte of tag per slot. For
  // 100 slots the tags begin at byte 400. The offsets come first so that they are aligned.
  rawOffsets = static_cast<uint32_t*>(malloc(declared * (sizeof(uint32_t) + 1)));
  if (rawOffsets == nullptr) MallocFailed(__FILE__, __LINE__);
  rawTags = reinterpret_cast<uint8_t*>(rawOffsets + declared);
  rawOffsets[0] = 0;
  rawTags[0] = CONSTANT_Invalid;
  // Room for all declared slots is made at once, because the loop below stores into the array
  // directly and does not go through appendSlot.
  if (slotCapacity < declared) {
    auto* grown = static_cast<KB_ConstantPoolEntry**>(realloc(slots, declared * sizeof *slots));
    if (grown == nullptr) MallocFailed(__FILE__, __LINE__);
    slots = grown;
    slotCapacity = declared;
  }
  listsMade = 0;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(in.getBuffer());
  int32_t pos = in.getPosition();
  int32_t end = in.getBufferLength();
  uint32_t length = uint32_t(writeLength);
  uint32_t readable = 0;  // the tags whose pools can make an entry, as the read into objects asks
  for (unsigned t = 0; t < KB_NUM_CONSTANT_TAGS; t++)
    if (cpObjectPools[t]->hasAllocFunc()) readable |= 1u << t;
  // Locals: the stores into the arrays cannot change them.
  uint32_t n = slotCount;
  KB_ConstantPoolEntry** sl = slots;
  uint32_t* offsets = rawOffsets;
  uint8_t* tags = rawTags;
  while (n < declared) {
    KB_REQUIRE(pos < end);
    uint8_t tag = bytes[pos];
    // The range test must come first: it bounds the shift here and the EntryLength index below.
    KB_REQUIRE(tag < KB_NUM_CONSTANT_TAGS && (readable & (1u << tag)));
    KB_ConstantPoolType t = KB_ConstantPoolType(tag);
    bool two = takesTwoSlots(t);
    // With 10 slots declared, a Long at index 8 fits, filling 8 and 9, while one at index 9 would
    // need a slot 10 and is refused.
    KB_REQUIRE(!two || n + 2 <= declared);
    int32_t size = KB_ConstantPoolEntry::EntryLength[t];
    // A Utf8 entry adds the length of its text to the fixed part. The length bytes are read only
    // if they are inside the input; the test below then decides whether the whole entry is.
    if (t == CONSTANT_Utf8 && end - pos >= 3) size += (bytes[pos + 1] << 8) | bytes[pos + 2];
    if (end - pos < size) {
      // Cut short: the entry's own read fails as it does when the pool is read into objects.
      slotCount = n;
      in.setPosition(pos);
      newEntry(t)->read(in);
      KB_error_detected();
    }
    offsets[n] = uint32_t(pos - start);
    tags[n] = tag;
    // Null marks a slot whose entry is still only bytes. The second slot of a Long or Double must
    // not be left null, as it has no bytes to make an object from, so it gets the invalid entry.
    sl[n++] = nullptr;
    if (two) {
      offsets[n] = 0;
      tags[n] = CONSTANT_Invalid;
      sl[n++] = &KB_ConstantPoolEntry::INVALID_ENTRY;
    }
    length += uint32_t(size);
    pos += size;
  }
  slotCount = n;
  in.setPosition(pos);
  // An empty pool, with 1 declared, may have no class: the check above asks for one only when
  // there are entries, so the pointer is used under the same condition.
  if (slotCount > 1) clazz->setModified();
  writeLength = int32_t(length);
  unmark(in);
  // Slots below readSlots are covered by the bytes read. The destructor, to tell who owns an
  // entry, and the writer, to know where encoding starts, both rely on this boundary.
  readSlots = slotCount;
  rawSlots = slotCount;
  readChanged = false;
}

// Every entry that becomes an object on reading or is added later gets its index here. The limit
// is tested for both slots of a Long or Double before anything changes.
uint16_t KB_ConstantPool::addEntry0(KB_ConstantPoolEntry* e) {
  uint32_t n = takesTwoSlots(e->tag) ? 2 : 1;
  KB_REQUIRE(slotCount + n <= MAX_SLOTS);
  KB_CHECK(clazz != nullptr, "clazz != NULL");
  clazz->setModified();
  e->index = uint16_t(slotCount);
  appendSlot(e);
  // A list not made yet needs nothing: makeList will find the entry in its slot.
  if (listsMade & (1u << e->tag)) entriesByTag[e->tag].prepend(e);
  if (n == 2) appendSlot(&KB_ConstantPoolEntry::INVALID_ENTRY);
  writeLength += int32_t(e->getWriteLength());
  // The hashes are updated after appendSlot because hashing reads the text back through the
  // entry's index and may rebuild the table from all slots.
  if (utf8Hash != nullptr && e->tag == CONSTANT_Utf8) hashUtf8(e->index);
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
// Names share long prefixes and differ near the end: a few words from both ends and the middle.
uint32_t textHash(const char* s, uint32_t length) {
  uint64_t h = (uint64_t(length) + 1) * 0x9E3779B97F4A7C15ull;
  if (length >= 8) {
    uint64_t a, b, c;
    memcpy(&a, s, 8);
    memcpy(&b, s + length - 8, 8);
    // The middle word stays in bounds from length 8 on. For length 20 the words start at 0, 12 and
    // 6; for length 8 all three start at 0.
    memcpy(&c, s + length / 2 - 4, 8);
    h ^= a * 0xFF51AFD7ED558CCDull;
    h = ((h << 29) | (h >> 35)) ^ (b * 0xC4CEB9FE1A85EC53ull);
    h = ((h << 23) | (h >> 41)) ^ (c * 0x94D049BB133111EBull);
  } else {
    for (uint32_t i = 0; i < length; i++) h = (h ^ uint8_t(s[i])) * 0x100000001B3ull;
  }
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  return uint32_t(h ^ (h >> 29));
}
// Class entries before a pool is worth a hash.
const uint32_t CLASS_HASH_MIN = 12;
// Look-ups that miss the recent ones before a hash is made.
const uint32_t LINEAR_MISSES = 8;
}  // namespace

// The recent look-ups can stay, since each is compared with the entry's present text before it is
// returned. The count of Utf8 misses stays as well, so once it has passed its limit the next miss
// builds the hash at once.
void KB_ConstantPool::dropLookups() {
  free(classHash);
  classHash = nullptr;
  classHashMask = 0;
  classHashCount = 0;
  free(utf8Hash);
  utf8Hash = nullptr;
  utf8HashMask = 0;
  utf8HashCount = 0;
}

void KB_ConstantPool::hashClass(uint16_t index, const char*) {
  uint32_t length = 0;
  const char* name = classNameOf(index, length);
  if (name == nullptr) return;
  // The table is kept at most half full, so a probe always meets an empty cell and ends. With 64
  // cells, the 33rd name gives 2 * 33 = 66 > 64 and the table grows to 128.
  if (2 * (classHashCount + 1) > classHashMask + 1) {
    // Full enough: made again, twice the size, from the entries.
    uint32_t size = (classHashMask + 1) * 2;
    free(classHash);
    classHash = static_cast<uint16_t*>(calloc(size, sizeof(uint16_t)));
    if (classHash == nullptr) MallocFailed(__FILE__, __LINE__);
    classHashMask = size - 1;
    classHashCount = 0;
    // The entry being added is left out here and goes in through the loop below, so it is not
    // entered twice.
    for (uint32_t i = 1; i < slotCount; i++)
      if (i != index && tagOf(i) == CONSTANT_Class) hashClass(uint16_t(i), nullptr);
  }
  // Linear probing: a taken cell sends the search to the next, wrapping at the end through the
  // mask. A cell of 0 is empty, as no entry has index 0.
  for (uint32_t h = textHash(name, length) & classHashMask;; h = (h + 1) & classHashMask) {
    uint16_t at = classHash[h];
    if (at == 0) {
      classHash[h] = index;
      classHashCount++;
      return;
    }
    uint32_t l = 0;
    const char* n = classNameOf(at, l);
    if (n != nullptr && l == length && memcmp(n, name, length) == 0) {
      if (index > at) classHash[h] = index;  // the newest of a name is the one found
      return;
    }
  }
}

// Returns false when there are too few Class entries, and the caller then scans the slots. The
// test is repeated on later misses, so the hash appears once the pool has grown enough.
bool KB_ConstantPool::buildClassHash() {
  uint32_t count = 0;
  for (uint32_t i = 1; i < slotCount; i++) count += tagOf(i) == CONSTANT_Class;
  if (count < CLASS_HASH_MIN) return false;
  // At least four cells per entry, in a power of two as the mask requires: 12 entries need 48 and
  // get 64, 20 need 80 and get 128. The calls to hashClass below therefore never have to grow it.
  uint32_t size = 64;
  while (size < 4 * count) size *= 2;
  classHash = static_cast<uint16_t*>(calloc(size, sizeof(uint16_t)));
  if (classHash == nullptr) MallocFailed(__FILE__, __LINE__);
  classHashMask = size - 1;
  classHashCount = 0;
  for (uint32_t i = 1; i < slotCount; i++)
    if (tagOf(i) == CONSTANT_Class) hashClass(uint16_t(i), nullptr);
  return true;
}

void KB_ConstantPool::hashUtf8(uint16_t index) {
  uint32_t length = 0;
  const char* text = textOf(index, length);
  if (text == nullptr) return;
  if (2 * (utf8HashCount + 1) > utf8HashMask + 1) {
    // The entry already has its slot, so the rebuild enters it with the others and nothing is left
    // to insert. The rebuild calls back into this method, but its table is at most a quarter full,
    // so the recursion goes no deeper.
    buildUtf8Hash();  // twice the entries' room, this one included
    return;
  }
  for (uint32_t h = textHash(text, length) & utf8HashMask;; h = (h + 1) & utf8HashMask) {
    uint16_t at = utf8Hash[h];
    if (at == 0) {
      utf8Hash[h] = index;
      utf8HashCount++;
      return;
    }
    uint32_t l = 0;
    const char* t = textOf(at, l);
    if (l == length && memcmp(t, text, length) == 0) {
      if (index > at) utf8Hash[h] = index;  // the newest of a text is the one found
      return;
    }
  }
}

void KB_ConstantPool::buildUtf8Hash() {
  uint32_t count = 0;
  for (uint32_t i = 1; i < slotCount; i++) count += tagOf(i) == CONSTANT_Utf8;
  uint32_t size = 64;
  while (size < 4 * count) size *= 2;
  free(utf8Hash);
  utf8Hash = static_cast<uint16_t*>(calloc(size, sizeof(uint16_t)));
  if (utf8Hash == nullptr) MallocFailed(__FILE__, __LINE__);
  utf8HashMask = size - 1;
  utf8HashCount = 0;
  for (uint32_t i = 1; i < slotCount; i++)
    if (tagOf(i) == CONSTANT_Utf8) hashUtf8(uint16_t(i));
}

// The entry has no index and is in no slot until addEntry0 takes it; the callers fill in its
// fields between the two steps.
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
  // Tested here as well as in addEntry0, so that a full pool is refused before an entry is taken
  // from the object pool.
  KB_REQUIRE(slotCount + 1 <= MAX_SLOTS);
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
  // Works as a range test because the three tags are consecutive in the class file format: 9, 10
  // and 11.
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

// Looks in three places: the last few results, then the slots, then a hash. The slot scan serves
// the first LINEAR_MISSES misses; the ninth builds the hash, and from then on addEntry0 keeps it
// current.
uint16_t KB_ConstantPool::getConstantUtf8(const char* text) {
  uint32_t len = uint32_t(strlen(text));
  for (uint16_t i : recentUtf8) {
    uint32_t l = 0;
    const char* t = i != 0 && tagOf(i) == CONSTANT_Utf8 ? textOf(i, l) : nullptr;
    if (t != nullptr && l == len && memcmp(t, text, len) == 0) return i;
  }
  uint16_t found = 0;
  if (utf8Hash == nullptr && ++utf8Misses <= LINEAR_MISSES) {
    // The first few misses scan the slots, newest first, by length before bytes: cheaper than
    // hashing every text of the pool for a class that asks for a few names only.
    for (uint32_t i = slotCount; i-- > 1;) {
      uint32_t l = 0;
      const char* t = textOf(i, l);
      if (t != nullptr && l == len && memcmp(t, text, len) == 0) {
        found = uint16_t(i);
        break;
      }
    }
    if (found == 0) found = addConstantUtf8(text, len);
    // The oldest of the RECENT results is overwritten in turn.
    recentUtf8[nextUtf8++ % RECENT] = found;
    return found;
  }
  if (utf8Hash == nullptr) buildUtf8Hash();
  for (uint32_t h = textHash(text, len) & utf8HashMask;; h = (h + 1) & utf8HashMask) {
    uint16_t at = utf8Hash[h];
    if (at == 0) break;
    uint32_t l = 0;
    const char* t = textOf(at, l);
    if (l == len && memcmp(t, text, len) == 0) {
      found = at;
      break;
    }
  }
  // When the hash exists, the addition enters the new text itself, and may replace the table in
  // doing so; the probe position found above must not be reused.
  if (found == 0) found = addConstantUtf8(text, len);
  recentUtf8[nextUtf8++ % RECENT] = found;
  return found;
}

uint16_t KB_ConstantPool::getConstantString(const char* text) {
  // Newest first, as the tag's list has them.
  size_t len = strlen(text);
  for (uint32_t i = slotCount; i-- > 1;) {
    if (tagOf(i) != CONSTANT_String) continue;
    uint16_t s = fieldOf(i, 0);
    uint32_t l = 0;
    // A String whose index names something other than a Utf8 entry yields null here and matches
    // nothing.
    const char* t = tagOf(s) == CONSTANT_Utf8 ? textOf(s, l) : nullptr;
    if (sameC(t, l, text, len)) return uint16_t(i);
  }
  return addConstantString(text);
}

uint16_t KB_ConstantPool::getConstantClass(const char* name) {
  return getConstantClass(name, uint32_t(strlen(name)));
}

uint16_t KB_ConstantPool::getConstantClass(const char* name, uint32_t len) {
  for (uint16_t r : recentClass) {
    uint32_t l = 0;
    const char* t = r != 0 ? classNameOf(r, l) : nullptr;
    if (t != nullptr && l == len && memcmp(t, name, len) == 0) return r;
  }
  int32_t i = -1;
  // A miss among the recent results uses the hash if there is one or if enough Class entries exist
  // to build it; otherwise the slots are scanned from the newest. Both ways find the newest entry
  // of a name.
  if (classHash != nullptr || buildClassHash()) {
    for (uint32_t h = textHash(name, uint32_t(len)) & classHashMask;; h = (h + 1) & classHashMask) {
      uint16_t at = classHash[h];
      if (at == 0) break;
      uint32_t l = 0;
      const char* n = classNameOf(at, l);
      if (n != nullptr && l == len && memcmp(n, name, len) == 0) {
        i = at;
        break;
      }
    }
  } else {
    for (uint32_t k = slotCount; k-- > 1;) {
      uint32_t l = 0;
      const char* n = classNameOf(k, l);
      if (n != nullptr && l == len && memcmp(n, name, len) == 0) {
        i = int32_t(k);
        break;
      }
    }
  }
  uint16_t found = i >= 0 ? uint16_t(i) : addConstantClass(addConstantUtf8(name, len));
  recentClass[nextClass++ % RECENT] = found;
  return found;
}

uint16_t KB_ConstantPool::getConstantInteger(int32_t value) {
  for (uint32_t i = slotCount; i-- > 1;) {
    if (tagOf(i) != CONSTANT_Integer) continue;
    const KB_ConstantPoolEntry* e = slots[i];
    uint32_t v;
    if (e != nullptr) {
      v = static_cast<const KB_ConstantInteger*>(e)->getValue();
    } else {
      const uint8_t* b = rawAt(i) + 1;
      // Compares bit patterns, most significant byte first, so -1 matches the bytes FF FF FF FF.
      v = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    }
    if (v == uint32_t(value)) return uint16_t(i);
  }
  return addConstantInteger(value);
}

// Searches the Methodrefs for a full match and on the way notes the parts that match, so a miss
// adds only what was not seen. If A.foo with ()V exists and A.bar with ()V is asked for, the class
// and descriptor are reused, and the name "bar", a NameAndType and the Methodref are added. An
// index of 0 means not seen.
uint16_t KB_ConstantPool::getConstantMethodref(const char* className, const char* methodName,
                                               KB_Signature descriptor) {
  const char* text = descriptor.getText();
  uint32_t length = descriptor.getLength();
  KB_REQUIRE(text[length] == '\0');
  size_t classLength = strlen(className), nameLength = strlen(methodName);
  uint16_t classIndex = 0, descriptorIndex = 0, nameIndex = 0, nameAndTypeIndex = 0;
  // Newest first, as the tag's list has them; read where the entries are.
  for (uint32_t i = slotCount; i-- > 1;) {
    if (tagOf(i) != CONSTANT_Methodref) continue;
    uint16_t nt = fieldOf(i, 1);
    if (tagOf(nt) != CONSTANT_NameAndType) continue;  // a broken reference matches nothing
    uint16_t ci = fieldOf(i, 0);
    uint32_t l = 0;
    const char* cls = classNameOf(ci, l);
    bool classMatches = cls != nullptr && l == classLength && memcmp(cls, className, l) == 0;
    if (classMatches) classIndex = ci;
    uint16_t di = fieldOf(nt, 1);
    bool descriptorMatches = false;
    if (tagOf(di) == CONSTANT_Utf8) {
      const char* d = textOf(di, l);
      descriptorMatches = sameC(d, l, text, length);
    }
    if (descriptorMatches) descriptorIndex = di;
    uint16_t ni = fieldOf(nt, 0);
    const char* name = tagOf(ni) == CONSTANT_Utf8 ? textOf(ni, l) : nullptr;
    bool nameMatches = sameC(name, l, methodName, nameLength);
    if (classMatches && descriptorMatches && nameMatches) return uint16_t(i);
    // The NameAndType can be reused only when both halves match in the same entry; a name from one
    // and a descriptor from another still need a new NameAndType joining them.
    if (nameMatches) {
      nameIndex = ni;
      if (descriptorMatches) nameAndTypeIndex = nt;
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
  while (pool.slotCount < declared) {
    // Looks at the tag without moving on, because the entry's own read starts at the tag byte.
    uint8_t tag = in.u1byte(in.getPosition());
    KB_REQUIRE(tag < KB_NUM_CONSTANT_TAGS && KB_ConstantPool::cpObjectPools[tag]->hasAllocFunc());
    KB_ConstantPoolType t = KB_ConstantPoolType(tag);
    // A Long or Double must leave room for its second slot inside the declared count.
    KB_REQUIRE(!takesTwoSlots(t) || pool.slotCount + 2 <= declared);
    KB_ConstantPoolEntry* e = pool.newEntry(t);
    e->read(in);
    pool.addEntry0(e);
  }
  pool.unmark(in);
  pool.readSlots = pool.slotCount;
  pool.readChanged = false;
  return in;
}

ByteCodeOStream& operator<<(ByteCodeOStream& out, const KB_ConstantPool& pool) {
  uint32_t slots = pool.slotCount;
  KB_REQUIRE(slots <= KB_ConstantPool::MAX_SLOTS);
  out.putu2bytes(uint16_t(slots));
  uint32_t from = 1;
  // The slot count is written anew above, so the copy skips the two count bytes of the input. If
  // 50 slots were read and 3 added, the count is 53, the copied bytes cover slots 1 to 49 and the
  // loop encodes 50 to 52. Once a read entry has changed, the loop starts at 1 and encodes them
  // all.
  if (pool.readSlots != 0 && !pool.readChanged && pool.getBuffer() != nullptr &&
      pool.getBufferLength() >= 2) {
    // The entries read are the bytes they were read from; only those added since are encoded.
    out.putsNbytes(pool.getBufferLength() - 2, pool.getBuffer() + 2);
    from = pool.readSlots;
  }
  for (uint32_t i = from; i < slots; i++) {
    const KB_ConstantPoolEntry& e = pool[uint16_t(i)];
    // The second slot of a Long or Double counts as a slot but has no bytes in the file.
    if (e.getTag() != CONSTANT_Invalid) e.write(out);
  }
  return out;
}
