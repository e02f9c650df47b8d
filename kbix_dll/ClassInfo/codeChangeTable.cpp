// The code change table: where inserted code and switch re-padding move the offsets of a Code,
// and the mapping of every offset as read into the new code.
#include <initializer_list>

#include "kb_classinfo.h"

FixedSizeHeap* CodeChangeTable::Entry::fsHeap = nullptr;
ObjectPool* CodeChangeTable::entryPool = nullptr;

namespace {
// Stands for "nothing inserted here"; never changed, never destroyed.
KB_NoDestroy<KB_LinkList> emptyList;
uint64_t lastSerial = 0;
}  // namespace

void CodeChangeTable::class_init() {
  if (entryPool == nullptr) entryPool = Entry::createObjectPool();
}

void CodeChangeTable::class_fini() { kbDestroyPool(entryPool); }

CodeChangeTable::CodeChangeTable(const KB_Code& c)
    : totalShift(0), entryBlockLength(0), entryPc(0), serial(++lastSerial), code(c) {
  compileChanges();
}

CodeChangeTable::~CodeChangeTable() {
  if (!entries.isEmpty()) entryPool->putObjects(entries);
}

uint32_t CodeChangeTable::checked(uint64_t r) {
  KB_CHECK(r <= 0xFFFF, "retval <= USHRT_MAX");
  return uint32_t(r);
}

void CodeChangeTable::compileChanges() {
  totalShift = 0;
  entryBlockLength = 0;
  const KB_Instruction* entry = code.getEntryPoint();
  entryPc = entry != nullptr ? uint32_t(entry->getPC()) : 0;
  const KB_LinkList& list = code.getInstructionList();
  const KB_LinkList* pending = &emptyList.value;
  for (KB_LinkList::Node* n = list.firstNode(); n != nullptr; n = n->nextNode()) {
    // The walk touches every instruction once: fetch the next ones ahead.
    if (KB_LinkList::Node* ahead = n->nextNode()) {
      __builtin_prefetch(ahead->element);
      if (ahead->nextNode() != nullptr) __builtin_prefetch(ahead->nextNode());
    }
    const KB_Instruction* x = ObjectPool::fromPool<KB_Instruction>(n->element);
    uint32_t p = uint32_t(x->getPC());
    if (!pending->isEmpty() || !x->before.isEmpty()) {
      if (x == entry) {
        // The entry code leads the block at the entry point (the method's start, or after the
        // call initialising this in a constructor); a branch there lands after it, before what
        // else was placed there (a line call). Without entry code such a branch skips
        // everything placed there, so that code placed as the method's entry never runs twice.
        uint32_t k = 0, limit = code.entryCount != 0 ? code.entryCount : x->before.getCount();
        for (KB_LinkList::Node* b = x->before.firstNode(); b != nullptr && k < limit;
             b = b->nextNode(), k++)
          entryBlockLength += uint32_t(ObjectPool::fromPool<KB_Instruction>(b->element)->getLength());
      }
      addEntry(p, *pending, x->before);
    }
    pending = &x->after;
    if (x->getKind() == KB_Instruction::SWITCH) {
      Entry* e = ObjectPool::fromPool<Entry>(entryPool->getObject());
      e->oldPc = p + 1;
      e->isPadding = true;
      e->afterList = &emptyList.value;
      e->beforeList = &emptyList.value;
      int32_t oldPad = int32_t(KB_InstructionSwitch::getNumPadding(p));
      int32_t newPad = int32_t(KB_InstructionSwitch::getNumPadding(uint32_t(int64_t(p) + totalShift)));
      totalShift += newPad - oldPad;
      e->shift = totalShift;
      entries.append(e);
    }
  }
  if (!pending->isEmpty()) addEntry(code.getCodeLength0(), *pending, emptyList.value);
}

void CodeChangeTable::addEntry(uint32_t oldPc, const KB_LinkList& afterList,
                               const KB_LinkList& beforeList) {
  Entry* e = ObjectPool::fromPool<Entry>(entryPool->getObject());
  e->oldPc = oldPc;
  e->isPadding = false;
  e->afterList = &afterList;
  e->beforeList = &beforeList;
  entries.append(e);
  for (const KB_LinkList* l : {&afterList, &beforeList}) {
    for (KB_LinkList::Node* n = l->firstNode(); n != nullptr; n = n->nextNode()) {
      KB_Instruction* i = ObjectPool::fromPool<KB_Instruction>(n->element);
      i->setPC(uint32_t(int64_t(oldPc) + totalShift));
      KB_REQUIRE(i->getType() != IT_RESERVED && i->getType() != IT_SWITCH &&
                 i->getLength() == i->opcodeLength());
      totalShift += i->getLength();
    }
  }
  e->shift = totalShift;
}

int32_t CodeChangeTable::find(uint32_t pc) const {
  int32_t low = 0;
  int32_t high = int32_t(entries.getCount()) - 1;
  while (low <= high) {
    int32_t mid = low + (high - low) / 2;
    uint32_t at = getEntry(uint32_t(mid))->oldPc;
    if (at == pc) return mid;
    if (at > pc)
      high = mid - 1;
    else
      low = mid + 1;
  }
  return high;
}

uint32_t CodeChangeTable::newOffset(uint32_t pc, int32_t& hint) const {
  int32_t count = int32_t(entries.getCount());
  if (hint >= count || (hint >= 0 && getEntry(uint32_t(hint))->oldPc > pc)) {
    hint = find(pc);
  } else {
    while (hint + 1 < count && getEntry(uint32_t(hint + 1))->oldPc <= pc) hint++;
  }
  int64_t shift = hint < 0 ? 0 : getEntry(uint32_t(hint))->shift;
  return checked(uint64_t(int64_t(pc) + shift));
}

// The Code's side: the table is built when needed, and every offset is checked against it.

void KB_Code::updateCodeChangeTable() const {
  KB_CHECK(flags & CHANGED_CODE, "changedCode");
  if ((flags & CHANGE_TABLE_STALE) || changeTable == nullptr) {
    delete changeTable;
    changeTable = nullptr;
    changeTable = new CodeChangeTable(*this);
    self()->flags &= ~CHANGE_TABLE_STALE;
  }
}

uint32_t KB_Code::newCodeLength() const {
  int64_t n = int64_t(getCodeLength0()) + (changeTable ? changeTable->getTotalShift() : 0);
  KB_REQUIRE(n > 0);
  KB_CHECK(n <= int64_t(MAX_CODE_LENGTH), "retval <= USHRT_MAX");
  return uint32_t(n);
}

void KB_Code::adjustOffsets() const {
  KB_CHECK(flags & PARSED_CODE, "parsedCode");
  KB_CHECK(flags & CHANGED_CODE, "changedCode");
  updateCodeChangeTable();
  const CodeChangeTable& table = *changeTable;
  // Branches only change through changes that make the table stale; handlers and line entries
  // may be added to a Code whose table stands.
  uint32_t lines = 0;
  lineTables.forEach([&lines](void* t) { lines += ObjectPool::fromPool<KB_LineNumberTable>(t)->getSize(); });
  if (table.isChecked(exceptionTable.getSize(), lines)) return;
  // The new code must fit the format before any offset in it is worth mapping.
  newCodeLength();
  for (unsigned t = 0; t < numBranchInstrType; t++) {
    for (KB_LinkList::Node* n = byType[branchInstrType[t]].firstNode(); n; n = n->nextNode())
      ObjectPool::fromPool<KB_InstructionBranch>(n->element)->adjustOffset(table);
  }
  for (KB_LinkList::Node* n = addedBranches.firstNode(); n; n = n->nextNode()) {
    KB_InstructionBranch* b = ObjectPool::fromPool<KB_InstructionBranch>(n->element);
    // A copy that was never placed has no place in the new code.
    if (b->getPC() >= 0) b->adjustOffset(table);
  }
  exceptionTable.adjustOffsets(table);
  for (KB_LinkList::Node* n = attributes.firstNode(); n; n = n->nextNode()) {
    KB_CodeTableAttribute* a =
        dynamic_cast<KB_CodeTableAttribute*>(static_cast<Finalizable*>(n->element));
    if (a != nullptr) a->adjustOffsets(table);
  }
  table.setChecked(exceptionTable.getSize(), lines);
}
