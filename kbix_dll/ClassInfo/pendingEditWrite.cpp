// Weak stand-ins for the code editing, change-table and code-writing units while they are built
// on their own branch: their definitions replace these at link time, and this file goes then.
// Until then a Code is written as read and every edit fails.
#include "kb_classinfo.h"

#define KB_PENDING __attribute__((weak))

KB_PENDING FixedSizeHeap* CodeChangeTable::Entry::fsHeap = nullptr;
KB_PENDING ObjectPool* CodeChangeTable::entryPool = nullptr;
KB_PENDING void CodeChangeTable::class_init() {}
KB_PENDING void CodeChangeTable::class_fini() {}
KB_PENDING CodeChangeTable::~CodeChangeTable() {}
KB_PENDING uint32_t CodeChangeTable::checked(uint64_t r) {
  KB_CHECK(r <= 0xFFFF, "retval <= USHRT_MAX");
  return uint32_t(r);
}
KB_PENDING int32_t CodeChangeTable::find(uint32_t) const { KB_error_detected(); }
KB_PENDING uint32_t CodeChangeTable::newOffset(uint32_t, int32_t&) const { KB_error_detected(); }

KB_PENDING KB_Instruction* KB_Code::addInstruction(const KB_Instruction&) { KB_error_detected(); }
KB_PENDING KB_LinkList& KB_Code::addInstruction(const KB_LinkList&, KB_LinkList&) {
  KB_error_detected();
}
KB_PENDING void KB_Code::setInitialInstructions(const KB_LinkList&) { KB_error_detected(); }
KB_PENDING void KB_Code::setInitialInstructions(const KB_Instruction&) { KB_error_detected(); }
KB_PENDING void KB_Code::generateMethodCallingInstructions(KB_LinkList&, uint16_t, void*) {
  KB_error_detected();
}
KB_PENDING void KB_Code::addBefore(const char*, const char*, KB_Signature, void*) {
  KB_error_detected();
}
KB_PENDING void KB_Code::addAfter(const char*, const char*, KB_Signature, void*) {
  KB_error_detected();
}
KB_PENDING uint32_t KB_Code::getWriteLength() const {
  KB_REQUIRE(!(flags & CHANGED));
  return length + HEADER_LENGTH;
}
KB_PENDING ByteCodeOStream& operator<<(ByteCodeOStream& out, const KB_Code& code) {
  KB_REQUIRE(!code.isChanged());
  return out << static_cast<const KB_Attribute&>(code);
}
