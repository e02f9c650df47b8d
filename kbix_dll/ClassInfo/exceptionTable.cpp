// The exception table of a Code: read, added to, mapped into the new code and written.
#include <ostream>

#include "kb_classinfo.h"

FixedSizeHeap* KB_ExceptionTable::Entry::fsHeap = nullptr;
ObjectPool* KB_ExceptionTable::entryPool = nullptr;

void KB_ExceptionTable::class_init() {
  if (entryPool == nullptr) entryPool = Entry::createObjectPool();
}

void KB_ExceptionTable::class_fini() { kbDestroyPool(entryPool); }

void KB_ExceptionTable::finalize0() {
  if (!entries.isEmpty()) entryPool->putObjects(entries);
}

void KB_ExceptionTable::finalize() {
  finalize0();
  entries.finalize();
}

bool KB_ExceptionTable::read(ByteCodeIStream& in) {
  uint16_t n = in.getu2bytes();
  // All entries must be there before any is taken.
  KB_REQUIRE(int64_t(n) * ENTRY_SIZE <= int64_t(in.remaining()));
  for (uint32_t i = 0; i < n; i++) {
    Entry* e = static_cast<Entry*>(entryPool->getObject());
    e->startPc = in.getu2bytes();
    e->endPc = in.getu2bytes();
    e->handlerPc = in.getu2bytes();
    e->catchType = in.getu2bytes();
    entries.append(e);
  }
  return true;
}

void KB_ExceptionTable::Entry::write(ByteCodeOStream& out) const {
  out.putu2bytes(startPc);
  out.putu2bytes(endPc);
  out.putu2bytes(handlerPc);
  out.putu2bytes(catchType);
}

void KB_ExceptionTable::write(ByteCodeOStream& out, const CodeChangeTable* table) const {
  KB_REQUIRE(entries.getCount() <= 0xFFFF);
  out.putu2bytes(uint16_t(entries.getCount()));
  for (KB_LinkList::Node* n = entries.firstNode(); n != nullptr; n = n->nextNode()) {
    const Entry* e = static_cast<const Entry*>(n->element);
    if (table == nullptr) {
      e->write(out);
      continue;
    }
    out.putu2bytes(uint16_t(table->newRangeOffset(e->startPc)));
    out.putu2bytes(uint16_t(table->newRangeOffset(e->endPc)));
    out.putu2bytes(uint16_t(table->newRangeOffset(e->handlerPc)));
    out.putu2bytes(e->catchType);
  }
}

KB_ExceptionTable::Entry* KB_ExceptionTable::addEntry(uint16_t startPc, uint16_t endPc,
                                                     uint16_t handlerPc, uint16_t catchType) {
  Entry* e = static_cast<Entry*>(entryPool->getObject());
  e->startPc = startPc;
  e->endPc = endPc;
  e->handlerPc = handlerPc;
  e->catchType = catchType;
  entries.append(e);
  if (owner != nullptr) {
    owner->markChanged(false);
    owner->noteHandlerAdded(handlerPc, catchType);
  }
  return e;
}

void KB_ExceptionTable::adjustOffsets(const CodeChangeTable& table) const {
  entries.forEach([&table](void* p) {
    const Entry* e = static_cast<const Entry*>(p);
    table.newRangeOffset(e->startPc);
    table.newRangeOffset(e->endPc);
    table.newRangeOffset(e->handlerPc);
  });
}

std::ostream& operator<<(std::ostream& os, const KB_ExceptionTable& t) {
  if (t.entries.isEmpty()) return os;
  os << "Exception Table : \n";
  os << "    StartPC\tEndPC\t    HandlerPC\tCatchType\n";
  t.entries.forEach([&os](void* p) {
    const KB_ExceptionTable::Entry* e = static_cast<const KB_ExceptionTable::Entry*>(p);
    os << "    " << e->startPc << "\t\t" << e->endPc << "\t    " << e->handlerPc << "\t\t"
       << e->catchType << '\n';
  });
  return os;
}
