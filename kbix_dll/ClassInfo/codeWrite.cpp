// Writing a Code attribute: as read when nothing changed, otherwise regenerated with every
// offset mapped from the offsets as read through the change table. The body bytes are only read.
//
// A Code attribute whose contents carry code offsets derives from KB_CodeTableAttribute and is
// remapped here through the change table of the write: KB_Code::adjustOffsets has it check its
// offsets before anything is written, getWriteLength asks it getMappedWriteLength(table), and
// the writer calls its writeMapped(out, table). Line tables work so; further tables (stack map
// frames, local variable ranges) join by deriving from it.
#include <string.h>

#include <initializer_list>

#include "kb_classinfo.h"

namespace {
// A Code attribute whose contents carry code offsets (line tables, and what later tables add).
const KB_CodeTableAttribute* asTableAttribute(void* p) {
  return KB_CodeTableAttribute::of(p);
}

const KB_Attribute& asAttribute(void* p) {
  return *static_cast<const KB_Attribute*>(static_cast<Finalizable*>(p));
}
}  // namespace

uint32_t KB_Code::getWriteLength() const {
  if (!(flags & PARSED) || !(flags & CHANGED)) return length + HEADER_LENGTH;
  const CodeChangeTable* table = nullptr;
  uint64_t codeLength = getCodeLength0();
  if (flags & CHANGED_CODE) {
    // Copies made without looking at the code still need its instructions for the new layout.
    parseCode();
    adjustOffsets();
    table = changeTable;
    codeLength = newCodeLength();
  }
  uint64_t n = HEADER_LENGTH + 10 + codeLength + exceptionTable.getWriteLength();
  for (KB_LinkList::Node* a = attributes.firstNode(); a != nullptr; a = a->nextNode()) {
    const KB_CodeTableAttribute* t = asTableAttribute(a->element);
    n += t != nullptr ? t->getMappedWriteLength(table) : asAttribute(a->element).getWriteLength();
  }
  KB_REQUIRE(n <= 0x7FFFFFFF);
  return uint32_t(n);
}

ByteCodeOStream& operator<<(ByteCodeOStream& out, const KB_Code& code) {
  if (!(code.flags & KB_Code::PARSED) || !(code.flags & KB_Code::CHANGED)) {
    out.putu2bytes(code.nameIndex);
    out.putu4bytes(code.length);
    if (code.headerSet == 0) {
      out.putsNbytes(code.length, code.data);
    } else {
      // Header values set through the model replace those read, in the output only.
      KB_REQUIRE(code.length >= 4);
      out.putu2bytes(code.getMaxStack0());
      out.putu2bytes(code.getMaxLocals0());
      out.putsNbytes(code.length - 4, code.data + 4);
    }
    return out;
  }
  uint32_t total = code.getWriteLength();
  int32_t start = out.getPosition();
  out.putu2bytes(code.nameIndex);
  out.putu4bytes(total - KB_Attribute::HEADER_LENGTH);
  out.putu2bytes(code.getMaxStack0());
  out.putu2bytes(code.getMaxLocals0());
  const CodeChangeTable* table = nullptr;
  if (code.flags & KB_Code::CHANGED_CODE) {
    table = code.changeTable;
    out.putu4bytes(code.newCodeLength());
    code.writeCode(out);
  } else {
    uint32_t n = code.getCodeLength0();
    KB_REQUIRE(!(n & 0x80000000u));
    out.putu4bytes(n);
    out.putsNbytes(n, reinterpret_cast<const char*>(code.getCode0()));
  }
  // The exception table and the attributes that carry offsets are written for the new code;
  // every other attribute as it is.
  code.exceptionTable.write(out, table);
  uint32_t count = 0;
  for (KB_LinkList::Node* a = code.attributes.firstNode(); a != nullptr; a = a->nextNode()) {
    const KB_CodeTableAttribute* t = asTableAttribute(a->element);
    if (t == nullptr || t->isWrittenFor(table)) count++;
  }
  KB_REQUIRE(count <= 0xFFFF);
  out.putu2bytes(uint16_t(count));
  for (KB_LinkList::Node* a = code.attributes.firstNode(); a != nullptr; a = a->nextNode()) {
    const KB_CodeTableAttribute* t = asTableAttribute(a->element);
    if (t != nullptr)
      t->writeMapped(out, table);
    else
      out << asAttribute(a->element);
  }
  KB_REQUIRE(int64_t(out.getPosition()) - start == int64_t(total));
  return out;
}

void KB_Code::writeCode(ByteCodeOStream& out) const {
  adjustOffsets();
  const CodeChangeTable& table = *changeTable;
  const char* stored = reinterpret_cast<const char*>(getCode0());
  const uint32_t storedLength = getCodeLength0();
  const int32_t base = out.getPosition();

  // The stored code in stretches, with the inserted code and the padding changes between them.
  uint32_t in = 0;
  int32_t previousShift = 0;
  for (uint32_t i = 0; i < table.getSize(); i++) {
    const CodeChangeTable::Entry* e = table.getEntry(i);
    KB_REQUIRE(e->oldPc >= in && e->oldPc <= storedLength);
    out.putsNbytes(e->oldPc - in, stored + in);
    in = e->oldPc;
    if (e->isPadding) {
      if (previousShift < e->shift) {
        KB_REQUIRE(e->shift - previousShift <= int32_t(KB_InstructionSwitch::MAX_PADDING));
        out.putsNbytes(e->shift - previousShift, PADDING_CHARS);
      } else {
        in += uint32_t(previousShift - e->shift);
        KB_REQUIRE(in <= storedLength);
      }
    } else {
      // Inserted instructions are a few bytes each: copied here rather than call by call.
      KB_REQUIRE(!out.isReadOnly());
      char* buf = out.getBuffer();
      const int64_t limit = out.getBufferLength();
      int32_t pos = out.getPosition();
      for (const KB_LinkList* l : {e->afterList, e->beforeList})
        for (KB_LinkList::Node* n = l->firstNode(); n != nullptr; n = n->nextNode()) {
          const KB_Instruction* x = ObjectPool::fromPool<KB_Instruction>(n->element);
          int32_t len = x->getLength();
          KB_REQUIRE(pos >= 0 && len >= 0 && int64_t(pos) + len <= limit);
          const char* src = reinterpret_cast<const char*>(x->getBytes());
          if (len <= 8)
            for (int32_t k = 0; k < len; k++) buf[pos + k] = src[k];
          else
            memcpy(buf + pos, src, size_t(len));
          pos += len;
        }
      out.setPosition(pos);
    }
    previousShift = e->shift;
  }
  out.putsNbytes(storedLength - in, stored + in);
  KB_REQUIRE(int64_t(out.getPosition()) - base == int64_t(newCodeLength()));

  // What the model holds in place of the stored bytes goes over the copied stretches: decoded
  // instructions given bytes of their own, then the new offsets of branches and switches.
  for (KB_LinkList::Node* n = ownBytesDecoded.firstNode(); n != nullptr; n = n->nextNode()) {
    const KB_Instruction* x = ObjectPool::fromPool<KB_Instruction>(n->element);
    out.writesNbytes(base + int32_t(table.newOffset(uint32_t(x->getPC()))), x->getLength(),
                     reinterpret_cast<const char*>(x->getBytes()));
  }
  {
    // Branches without an object are mapped here from their bytes, as adjustOffsets checked.
    int32_t hint = -1;
    const uint8_t* c = getCode0();
    forEachBranch([&](uint32_t k) {
      const KB_Instruction* o = scanObjects[k];
      uint32_t newPc = table.newOffset(pcOf(k), hint);
      int32_t offset;
      bool shortOffset;
      if (o != nullptr) {
        const KB_InstructionBranch* b = static_cast<const KB_InstructionBranch*>(o);
        offset = b->getNewOffset();
        shortOffset = b->getInfo().operandLength == 2;
      } else {
        offset = mappedBranchOffset(table, k, newPc);
        shortOffset = KB_Instruction::opcInfo[c[pcOf(k)]].operandLength == 2;
      }
      int32_t at = base + int32_t(newPc) + 1;
      if (shortOffset)
        out.writes2bytes(at, int16_t(offset));
      else
        out.writes4bytes(at, offset);
    });
  }
  for (KB_LinkList::Node* n = byType[IT_SWITCH].firstNode(); n != nullptr; n = n->nextNode()) {
    const KB_InstructionSwitch* s = ObjectPool::fromPool<KB_InstructionSwitch>(n->element);
    uint32_t newPc = table.newOffset(uint32_t(s->getPC()));
    s->writeMapped(out, base + int32_t(newPc + 1 + KB_InstructionSwitch::getNumPadding(newPc)), table);
  }
}
