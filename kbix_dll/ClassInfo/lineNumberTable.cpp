// LineNumberTable attributes of a Code: entries built on demand, mapped into the new code.
#include "kb_classinfo.h"

const char* const KB_LineNumberTable::ATTRIBUTE_NAME = "LineNumberTable";
FixedSizeHeap* KB_LineNumberTable::fsHeap = nullptr;
FixedSizeHeap* KB_LineNumberTable::Entry::fsHeap = nullptr;
ObjectPool* KB_LineNumberTable::entryPool = nullptr;

void KB_LineNumberTable::class_init() {
  createHeap();
  if (entryPool == nullptr) entryPool = Entry::createObjectPool();
}

void KB_LineNumberTable::class_fini() {
  kbDestroyPool(entryPool);
  destroyHeap();
}

ObjectPool* KB_LineNumberTable::homePool() const { return KB_Code::lineNumberTablePool; }

void KB_LineNumberTable::initialize() {
  KB_CodeAttribute::initialize();
  initialize0();
}

void KB_LineNumberTable::finalize0() {
  if (!entries.isEmpty()) entryPool->putObjects(entries);
}

void KB_LineNumberTable::finalize() {
  finalize0();
  entries.finalize();
  flags = 0;
}

void KB_LineNumberTable::reinitialize(KB_ConstantPool* p, KB_Code* c, bool fromInput) {
  KB_CodeAttribute::reinitialize(p, c);
  if (fromInput) return;
  flags |= PARSED | CHANGED;
  setName(ATTRIBUTE_NAME);
}

void KB_LineNumberTable::parse0() {
  KB_CHECK(!(flags & PARSED), "!parsed");
  flags |= PARSED;
  KB_REQUIRE(length != 0);
  ByteCodeIStream in(int32_t(length), data);
  uint16_t n = in.getu2bytes();
  KB_REQUIRE(int64_t(n) * TABLE_ENTRY_SIZE == int64_t(in.remaining()));
  for (uint32_t i = 0; i < n; i++) {
    Entry* e = static_cast<Entry*>(entryPool->getObject());
    e->startPc = in.getu2bytes();
    e->lineNumber = in.getu2bytes();
    entries.append(e);
  }
  KB_REQUIRE(in.atEnd());
}

const uint8_t* KB_LineNumberTable::storedEntries(uint32_t& n) const {
  n = 0;
  if ((flags & PARSED) || length < uint32_t(TABLE_LENGTH_FIELD_SIZE) || data == nullptr) return nullptr;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(data);
  uint32_t count = uint32_t((b[0] << 8) | b[1]);
  if (uint64_t(count) * TABLE_ENTRY_SIZE + TABLE_LENGTH_FIELD_SIZE != length) return nullptr;
  n = count;
  return b + TABLE_LENGTH_FIELD_SIZE;
}

KB_LineNumberTable::Entry* KB_LineNumberTable::addEntry(uint16_t startPc, uint16_t lineNumber) {
  parse();
  KB_REQUIRE(entries.getCount() < 0xFFFF);
  Entry* e = static_cast<Entry*>(entryPool->getObject());
  e->startPc = startPc;
  e->lineNumber = lineNumber;
  entries.append(e);
  flags |= CHANGED;
  if (code != nullptr) code->markChanged(false);
  return e;
}

uint32_t KB_LineNumberTable::getAttributeLength() const {
  if (!(flags & CHANGED)) return length;
  KB_CHECK(flags & PARSED, "parsed");
  return uint32_t(TABLE_LENGTH_FIELD_SIZE + TABLE_ENTRY_SIZE * entries.getCount());
}

void KB_LineNumberTable::adjustOffsets(const CodeChangeTable& table) {
  int32_t hint = -1;
  // Entries nobody asked for are mapped where they are stored, without building them.
  uint32_t n = 0;
  if (const uint8_t* b = storedEntries(n)) {
    for (uint32_t k = 0; k < n; k++, b += TABLE_ENTRY_SIZE) table.newOffset(uint32_t((b[0] << 8) | b[1]), hint);
    return;
  }
  parse();
  entries.forEach([&](void* p) { table.newOffset(static_cast<Entry*>(p)->startPc, hint); });
}

void KB_LineNumberTable::writeMapped(ByteCodeOStream& out, const CodeChangeTable* table) const {
  if (table == nullptr) {
    out << *this;
    return;
  }
  // For the new code the table is written from its entries, each mapped once from its pc as read.
  uint32_t n = 0;
  if (const uint8_t* b = storedEntries(n)) {
    out.putu2bytes(nameIndex);
    out.putu4bytes(uint32_t(TABLE_LENGTH_FIELD_SIZE + TABLE_ENTRY_SIZE * n));
    out.putu2bytes(uint16_t(n));
    int32_t hint = -1;
    for (uint32_t k = 0; k < n; k++, b += TABLE_ENTRY_SIZE) {
      out.putu2bytes(uint16_t(table->newOffset(uint32_t((b[0] << 8) | b[1]), hint)));
      out.putu2bytes(uint16_t((b[2] << 8) | b[3]));
    }
    return;
  }
  parse();
  KB_REQUIRE(entries.getCount() <= 0xFFFF);
  out.putu2bytes(nameIndex);
  out.putu4bytes(uint32_t(TABLE_LENGTH_FIELD_SIZE + TABLE_ENTRY_SIZE * entries.getCount()));
  out.putu2bytes(uint16_t(entries.getCount()));
  int32_t hint = -1;
  entries.forEach([&](void* p) {
    const Entry* e = static_cast<const Entry*>(p);
    out.putu2bytes(uint16_t(table->newOffset(e->startPc, hint)));
    out.putu2bytes(e->lineNumber);
  });
}

uint32_t KB_LineNumberTable::getMappedWriteLength(const CodeChangeTable* table) const {
  if (table == nullptr) return getWriteLength();
  return uint32_t(HEADER_LENGTH + TABLE_LENGTH_FIELD_SIZE + TABLE_ENTRY_SIZE * countEntries());
}

ByteCodeOStream& operator<<(ByteCodeOStream& out, const KB_LineNumberTable& t) {
  out.putu2bytes(t.nameIndex);
  out.putu4bytes(t.getAttributeLength());
  if (!(t.flags & KB_LineNumberTable::CHANGED)) {
    out.putsNbytes(t.length, t.data);
    return out;
  }
  KB_CHECK(t.flags & KB_LineNumberTable::PARSED, "t.parsed");
  KB_REQUIRE(t.entries.getCount() <= 0xFFFF);
  out.putu2bytes(uint16_t(t.entries.getCount()));
  t.entries.forEach([&out](void* p) {
    const KB_LineNumberTable::Entry* e = static_cast<const KB_LineNumberTable::Entry*>(p);
    out.putu2bytes(e->startPc);
    out.putu2bytes(e->lineNumber);
  });
  return out;
}

bool nextIsLineNumberTable(const ByteCodeIStream& in, const KB_ConstantPool& pool) {
  return nextIsAttribute(in, pool, KB_LineNumberTable::ATTRIBUTE_NAME);
}
