// The code change table: where inserted code and switch re-padding move the offsets of a Code,
// and the mapping of every offset as read into the new code.
#include <algorithm>
#include <initializer_list>
#include <vector>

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

CodeChangeTable::~CodeChangeTable() = default;

uint32_t CodeChangeTable::checked(uint64_t r) {
  KB_CHECK(r <= 0xFFFF, "retval <= USHRT_MAX");
  return uint32_t(r);
}

void CodeChangeTable::compileChanges() {
  totalShift = 0;
  entryBlockLength = 0;
  entries.clear();
  code.parseCode();
  const KB_Instruction* entry = code.getEntryPoint();
  entryPc = entry != nullptr ? uint32_t(entry->getPC()) : 0;
  // Only instructions with inserted code and switches make entries: those are visited in code
  // order, without walking the others.
  static std::vector<const KB_Instruction*> marked;
  marked.clear();
  for (KB_LinkList::Node* n = code.decoratedList.firstNode(); n != nullptr; n = n->nextNode()) {
    const KB_Instruction* x = ObjectPool::fromPool<KB_Instruction>(n->element);
    if (x->getKind() != KB_Instruction::SWITCH) marked.push_back(x);
  }
  for (KB_LinkList::Node* n = code.byType[IT_SWITCH].firstNode(); n != nullptr; n = n->nextNode())
    marked.push_back(ObjectPool::fromPool<KB_Instruction>(n->element));
  std::sort(marked.begin(), marked.end(),
            [](const KB_Instruction* a, const KB_Instruction* b) { return a->getPC() < b->getPC(); });
  // At most two entries per instruction visited, and one after the last.
  entries.reserve(2 * marked.size() + 1);

  const KB_LinkList* pending = &emptyList.value;  // the after list of the instruction before
  uint32_t pendingPc = 0;                         // the pc of the instruction it goes before
  for (const KB_Instruction* x : marked) {
    uint32_t p = uint32_t(x->getPC());
    if (!pending->isEmpty() && pendingPc != p) {
      // The instruction after the one with code placed after it has nothing placed before it.
      addEntry(pendingPc, *pending, emptyList.value);
      pending = &emptyList.value;
    }
    const KB_LinkList& before = x->getBeforeList();
    if (!pending->isEmpty() || !before.isEmpty()) {
      if (x == entry) {
        // The entry code leads the block at the entry point (the method's start, or after the
        // call initialising this in a constructor); a branch there lands after it, before what
        // else was placed there (a line call). Without entry code such a branch skips
        // everything placed there, so that code placed as the method's entry never runs twice.
        uint32_t k = 0, limit = code.entryCount != 0 ? code.entryCount : before.getCount();
        for (KB_LinkList::Node* b = before.firstNode(); b != nullptr && k < limit;
             b = b->nextNode(), k++)
          entryBlockLength += uint32_t(ObjectPool::fromPool<KB_Instruction>(b->element)->getLength());
      }
      addEntry(p, *pending, before);
    }
    pending = &x->getAfterList();
    pendingPc = p + uint32_t(x->getLength());
    if (x->getKind() == KB_Instruction::SWITCH) {
      entries.emplace_back();
      Entry* e = &entries.back();
      e->oldPc = p + 1;
      e->isPadding = true;
      e->afterList = &emptyList.value;
      e->beforeList = &emptyList.value;
      int32_t oldPad = int32_t(KB_InstructionSwitch::getNumPadding(p));
      int32_t newPad = int32_t(KB_InstructionSwitch::getNumPadding(uint32_t(int64_t(p) + totalShift)));
      totalShift += newPad - oldPad;
      e->shift = totalShift;
    }
  }
  if (!pending->isEmpty()) addEntry(pendingPc, *pending, emptyList.value);
  buildShiftMap();
}

// Every offset of the code as read gets its shift, so that mapping one is a look-up.
void CodeChangeTable::buildShiftMap() {
  shiftAt.reset();
  shiftCount = 0;
  uint32_t n = code.getCodeLength0() + 1;
  for (size_t i = 0; i < entries.size(); i++)
    if (entries[i].oldPc >= n || (i > 0 && entries[i].oldPc <= entries[i - 1].oldPc)) return;
  // Every slot is written below: no need to clear them first.
  shiftAt.reset(new int32_t[n]);
  shiftCount = n;
  int32_t* at = shiftAt.get();
  uint32_t from = 0;
  int32_t shift = 0;
  for (const Entry& e : entries) {
    std::fill(at + from, at + e.oldPc, shift);
    from = e.oldPc;
    shift = e.shift;
  }
  std::fill(at + from, at + n, shift);
}

void CodeChangeTable::addEntry(uint32_t oldPc, const KB_LinkList& afterList,
                               const KB_LinkList& beforeList) {
  entries.emplace_back();
  Entry* e = &entries.back();
  e->oldPc = oldPc;
  e->isPadding = false;
  e->afterList = &afterList;
  e->beforeList = &beforeList;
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
  int32_t high = int32_t(entries.size()) - 1;
  while (low <= high) {
    int32_t mid = low + (high - low) / 2;
    uint32_t at = entries[size_t(mid)].oldPc;
    if (at == pc) return mid;
    if (at > pc)
      high = mid - 1;
    else
      low = mid + 1;
  }
  return high;
}

uint32_t CodeChangeTable::newOffset(uint32_t pc, int32_t& hint) const {
  if (pc < shiftCount) return checked(uint64_t(int64_t(pc) + shiftAt[pc]));
  int32_t count = int32_t(entries.size());
  if (hint >= count || (hint >= 0 && entries[size_t(hint)].oldPc > pc)) {
    hint = find(pc);
  } else {
    while (hint + 1 < count && entries[size_t(hint + 1)].oldPc <= pc) hint++;
  }
  int64_t shift = hint < 0 ? 0 : entries[size_t(hint)].shift;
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
  lineTables.forEach([&lines](void* t) { lines += ObjectPool::fromPool<KB_LineNumberTable>(t)->countEntries(); });
  if (table.isChecked(exceptionTable.getSize(), lines)) return;
  // The new code must fit the format before any offset in it is worth mapping.
  newCodeLength();
  // Branches in code order, from their objects where made, else from the bytes; then switches.
  {
    int32_t hint = -1;
    const uint8_t* c = getCode0();
    forEachBranch([&](uint32_t k) {
      if (KB_Instruction* o = scanObjects[k]) {
        // Decoded branches are built as exactly this class: no override to dispatch to.
        static_cast<KB_InstructionBranch*>(o)->KB_InstructionBranch::adjustOffset(table, hint);
        return;
      }
      int32_t offset = mappedBranchOffset(table, k, table.newOffset(pcOf(k), hint));
      // A short branch whose offset no longer fits is refused, never truncated.
      if (KB_Instruction::opcInfo[c[pcOf(k)]].operandLength == 2)
        KB_REQUIRE(offset >= -32768 && offset <= 32767);
    });
    for (KB_LinkList::Node* n = byType[IT_SWITCH].firstNode(); n; n = n->nextNode())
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
        KB_CodeTableAttribute::of(n->element);
    if (a != nullptr) a->adjustOffsets(table);
  }
  table.setChecked(exceptionTable.getSize(), lines);
}
