// The Code attribute model: life cycle, the three parse levels, views and basic blocks.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <iomanip>
#include <ostream>
#include <vector>

#include "kb_classinfo.h"
#include "kb_stackmap.h"
#include "ut_process.h"

FixedSizeHeap* KB_Code::fsHeap = nullptr;
FixedSizeHeap* KB_Code::slabHeap = nullptr;
FixedSizeHeap* KB_BasicBlock::fsHeap = nullptr;
ObjectPool* KB_Code::instrPool = nullptr;
ObjectPool* KB_Code::instrBranchPool = nullptr;
ObjectPool* KB_Code::instrSwitchPool = nullptr;
ObjectPool* KB_Code::codeAttrPool = nullptr;
ObjectPool* KB_Code::lineNumberTablePool = nullptr;
const char* const KB_Code::ATTRIBUTE_NAME = "Code";
const KB_InstructionType KB_Code::branchInstrType[numBranchInstrType] = {
    IT_CONDITIONAL_BRANCH, IT_JUMP, IT_SWITCH};
const KB_InstructionType KB_Code::jumpInstrType[numJumpInstrType] = {IT_RET, IT_THROW, IT_RETURN,
                                                                     IT_INVOKE};
const char KB_Code::PADDING_CHARS[3] = {0, 0, 0};

namespace {
KB_NoDestroy<KB_BitSet> leaderBits;

// Line entries of all tables of a Code, put in pc order (kept between Codes).
struct LineMark {
  uint16_t pc;
  uint16_t line;
};
std::vector<LineMark> lineMarks;

inline KB_Instruction* instructionAt(void* p) {
  return static_cast<KB_Instruction*>(static_cast<Finalizable*>(p));
}
}  // namespace

KB_BitSet& KB_Code::bits = leaderBits.value;

void KB_Code::class_init() {
  createHeap();
  kbCreateHeap(slabHeap, SLAB_BLOCK_SIZE, 16, 16);
  if (instrPool == nullptr) instrPool = KB_Instruction::createObjectPool();
  if (instrBranchPool == nullptr) instrBranchPool = KB_InstructionBranch::createObjectPool();
  if (instrSwitchPool == nullptr) instrSwitchPool = KB_InstructionSwitch::createObjectPool();
  if (codeAttrPool == nullptr) codeAttrPool = KB_CodeAttribute::createObjectPool();
  if (lineNumberTablePool == nullptr) lineNumberTablePool = KB_LineNumberTable::createObjectPool();
  fillScanRows();
}

void KB_Code::class_fini() {
  kbDestroyPool(lineNumberTablePool);
  kbDestroyPool(codeAttrPool);
  kbDestroyPool(instrSwitchPool);
  kbDestroyPool(instrBranchPool);
  kbDestroyPool(instrPool);
  bits.finalize();
  std::vector<LineMark>().swap(lineMarks);
  kbDestroyHeap(slabHeap);
  destroyHeap();
}

// Life cycle

KB_Code::KB_Code()
    : built(0), scanCount(0), scanPc(nullptr), scanLine(nullptr), scanNext(nullptr),
      scanObjects(nullptr), watchMark(0),
      slabBlocks(nullptr), largeBlocks(nullptr), slabCur(nullptr), slabEnd(nullptr) {
  exceptionTable.bind(this);
  initialize0();
}

KB_Code::~KB_Code() { finalize0(); }

void KB_Code::initialize0() {
  flags = 0;
  growth = 0;
  lineNumberTable = nullptr;
  changeTable = nullptr;
  entryCount = 0;
  entryInstruction = nullptr;
  maxStack = 0;
  maxLocals = 0;
  headerSet = 0;
  fromInput = false;
  branchSpan = -1;
}

void KB_Code::initialize() {
  KB_MemberAttribute::initialize();
  exceptionTable.bind(this);
  initialize0();
}

void KB_Code::newSlabBlock() {
  if (slabBlocks == nullptr && largeBlocks == nullptr) watchMark = KB_LinkList::getWatchedEnumerations();
  char* block = static_cast<char*>(slabHeap->getElement());
  *reinterpret_cast<char**>(block) = slabBlocks;
  slabBlocks = block;
  slabCur = block + sizeof(char*);
  slabEnd = block + SLAB_BLOCK_SIZE;
}

void* KB_Code::newDecodedLarge(size_t size) {
  // Released with the blocks; linked through the first word like them.
  if (slabBlocks == nullptr && largeBlocks == nullptr) watchMark = KB_LinkList::getWatchedEnumerations();
  char* block = static_cast<char*>(malloc(size + 16));
  if (block == nullptr) MallocFailed(__FILE__, __LINE__);
  *reinterpret_cast<char**>(block) = largeBlocks;
  largeBlocks = block;
  return block + 16;
}

void KB_Code::releaseBuilt(KB_Instruction* i) {
  if (i->kind == KB_Instruction::SWITCH) {
    i->~KB_Instruction();
    return;
  }
  // What the destructor would give back, with the object left in place: an instruction may be
  // reached through more than one list.
  if (i->ownBytes) i->releaseChunk();
  i->releaseLists();
}

void KB_Code::noteDecorated(KB_Instruction* i) {
  if (i->decorated || i->code != this) return;
  i->decorated = true;
  auto* node = new (newDecoded(sizeof(KB_LinkList::Node))) KB_LinkList::Node;
  decoratedList.appendInNode(node, static_cast<Finalizable*>(i));
}

void KB_Code::releaseDecoded() {
  // Everything built in the blocks goes with them. Only what holds something is destroyed
  // first: switches (their targets), instructions with inserted code or bytes of their own, and
  // copies that took bytes from the content heap. Those are known without visiting every
  // instruction, unless an enumeration was taken over an instruction's lists since the blocks
  // were started; then every one is visited.
  if ((slabBlocks != nullptr || largeBlocks != nullptr) &&
      watchMark != KB_LinkList::getWatchedEnumerations()) {
    // Every object made; switches (and one whose decoding failed) through their list.
    for (uint32_t k = 0; k < scanCount; k++) {
      KB_Instruction* i = scanObjects[k];
      if (i != nullptr && i->kind != KB_Instruction::SWITCH) releaseBuilt(i);
    }
    for (KB_LinkList::Node* n = byType[IT_SWITCH].firstNode(); n != nullptr; n = n->nextNode())
      instructionAt(n->element)->~KB_Instruction();
  } else {
    // Switches last: they may stand in the other lists too.
    for (const KB_LinkList* l : {&decoratedList, &ownBytesDecoded})
      for (KB_LinkList::Node* n = l->firstNode(); n != nullptr; n = n->nextNode()) {
        KB_Instruction* i = instructionAt(n->element);
        if (i->kind != KB_Instruction::SWITCH) releaseBuilt(i);
      }
    for (KB_LinkList::Node* n = byType[IT_SWITCH].firstNode(); n != nullptr; n = n->nextNode())
      instructionAt(n->element)->~KB_Instruction();
  }
  for (const KB_LinkList* l : {&addedInstructions, &addedBranches})
    for (KB_LinkList::Node* n = l->firstNode(); n != nullptr; n = n->nextNode())
      releaseBuilt(instructionAt(n->element));
  for (unsigned t = 0; t < KB_NUM_INSTRUCTION_TYPES; t++) byType[t].forgetNodes();
  // The nodes of these lists lie in the blocks too.
  instructions.forgetNodes();
  lineStarts.forgetNodes();
  decoratedList.forgetNodes();
  addedInstructions.forgetNodes();
  addedBranches.forgetNodes();
  while (slabBlocks != nullptr) {
    char* next = *reinterpret_cast<char**>(slabBlocks);
    slabHeap->putElement(slabBlocks);
    slabBlocks = next;
  }
  while (largeBlocks != nullptr) {
    char* next = *reinterpret_cast<char**>(largeBlocks);
    free(largeBlocks);
    largeBlocks = next;
  }
  slabCur = slabEnd = nullptr;
  built = 0;
  scanCount = 0;
  scanNext = nullptr;
  scanPc = nullptr;
  scanLine = nullptr;
  scanObjects = nullptr;
}

void KB_Code::releaseInstructions() {
  releaseDecoded();
  instructions.removeAll();
  lineStarts.removeAll();
  ownBytesDecoded.removeAll();
  while (KB_BasicBlock* b = static_cast<KB_BasicBlock*>(basicBlocks.removeHead())) delete b;
}

void KB_Code::releaseAttributes() {
  // Each attribute goes back to the pool it came from: tables of offsets to theirs.
  while (!attributes.isEmpty()) {
    Finalizable* a = static_cast<Finalizable*>(attributes.removeHead());
    if (KB_CodeTableAttribute* t = KB_CodeTableAttribute::of(a))
      t->homePool()->putObject(a);
    else
      codeAttrPool->putObject(a);
  }
  lineTables.removeAll();
  lineNumberTable = nullptr;
}

void KB_Code::finalize0() {
  delete changeTable;
  changeTable = nullptr;
  releaseInstructions();
  releaseAttributes();
}

void KB_Code::finalize() {
  finalize0();
  exceptionTable.finalize();
  // The lists also let go of the enumerations they handed out.
  attributes.finalize();
  instructions.finalize();
  for (unsigned t = 0; t < KB_NUM_INSTRUCTION_TYPES; t++) byType[t].finalize();
  lineStarts.finalize();
  basicBlocks.finalize();
  addedInstructions.finalize();
  addedBranches.finalize();
  lineTables.finalize();
  ownBytesDecoded.finalize();
  decoratedList.finalize();
  KB_MemberAttribute::finalize();
}

void KB_Code::reinitialize(KB_ConstantPool* p, KB_MethodInfo* method, bool fromInput) {
  KB_MemberAttribute::reinitialize(p, method);
  exceptionTable.bind(this);
  if (!fromInput) setName(ATTRIBUTE_NAME);
  this->fromInput = fromInput;
}

KB_MethodInfo* KB_Code::getMethod() const { return static_cast<KB_MethodInfo*>(member); }

void KB_Code::markChanged(bool codeToo) {
  flags |= CHANGED;
  if (codeToo) flags |= CHANGED_CODE | CHANGE_TABLE_STALE;
  if (member != nullptr) getMethod()->getClass()->setModified();
}

void KB_Code::noteOwnBytes(KB_Instruction* i) {
  ownBytesDecoded.append(i);
  markChanged(true);
}

// Header fields

uint16_t KB_Code::storedU2(int32_t offset) const {
  KB_REQUIRE(length >= uint32_t(CODE_HEADER_LENGTH));
  const uint8_t* p = reinterpret_cast<const uint8_t*>(data) + offset;
  return uint16_t((p[0] << 8) | p[1]);
}

const uint8_t* KB_Code::getCode0() const {
  KB_REQUIRE(length >= uint32_t(CODE_HEADER_LENGTH));
  return reinterpret_cast<const uint8_t*>(data) + CODE_OFFSET;
}

uint32_t KB_Code::getCodeLength0() const {
  KB_REQUIRE(length >= uint32_t(CODE_HEADER_LENGTH));
  const uint8_t* p = reinterpret_cast<const uint8_t*>(data) + CODE_LENGTH_OFFSET;
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Level 1: exception table and attributes

void KB_Code::parse0() {
  KB_CHECK(!(flags & PARSED), "!parsed");
  lineNumberTable = nullptr;
  flags |= PARSED;
  uint32_t codeLength = getCodeLength0();
  // The class-file format allows 1 to 65535 bytes of code.
  KB_REQUIRE(codeLength >= 1 && codeLength <= MAX_CODE_LENGTH);
  KB_REQUIRE(uint64_t(codeLength) + CODE_HEADER_LENGTH <= length);
  uint32_t rest = length - CODE_HEADER_LENGTH - codeLength;
  ByteCodeIStream in(int32_t(rest), data + CODE_OFFSET + codeLength);
  exceptionTable.read(in);
  uint16_t count = in.getu2bytes();
  for (uint32_t i = 0; i < count; i++) {
    KB_CHECK(pool != nullptr, "pool != NULL");
    if (nextIsLineNumberTable(in, *pool)) {
      // Every table is kept; the last one read is the one in use and stands first.
      KB_LineNumberTable* t = lineNumberTablePool->get<KB_LineNumberTable>();
      attributes.prepend(static_cast<Finalizable*>(t));
      lineTables.append(t);
      lineNumberTable = t;
      t->reinitialize(pool, this, true);
      in >> *t;
    } else if (KB_CodeTableAttribute* t = kbNewCodeTableAttribute(in, *pool)) {
      // Frames, local-variable ranges and type annotations follow the code when it changes.
      attributes.append(static_cast<Finalizable*>(t));
      t->reinitialize(pool, this);
      in >> *t;
    } else {
      KB_CodeAttribute* a = codeAttrPool->get<KB_CodeAttribute>();
      attributes.append(static_cast<Finalizable*>(a));
      a->reinitialize(pool, this);
      in >> *a;
    }
  }
  KB_REQUIRE(in.atEnd());
}

// Level 2: instructions and lines

KB_Instruction* KB_Code::parseInstruction(ByteCodeIStream& in, const KB_Instruction* previous) {
  // The instructions the scan does not take in one step: switches, what follows a wide prefix,
  // operands past the end, a code without a pool. The instruction's own decoding checks them.
  int32_t at = in.getPosition();
  KB_InstructionType type = KB_Instruction::opcInfo[in.u1byte(at)].type;
  size_t size = type == IT_SWITCH ? sizeof(KB_InstructionSwitch)
                : (type == IT_CONDITIONAL_BRANCH || type == IT_JUMP) ? sizeof(KB_InstructionBranch)
                                                                     : sizeof(KB_Instruction);
  size = (size + 7) & ~size_t(7);
  // A switch gets the node of its list beside it.
  char* p = static_cast<char*>(newDecoded(type == IT_SWITCH ? size + sizeof(KB_LinkList::Node) : size));
  KB_Instruction* i;
  if (type == IT_SWITCH)
    i = new (p) KB_InstructionSwitch;
  else if (type == IT_CONDITIONAL_BRANCH || type == IT_JUMP)
    i = new (p) KB_InstructionBranch;
  else
    i = new (p) KB_Instruction;
  // A switch holds its targets: in its list before it reads, so a failed read still releases
  // it. Every switch is decoded so, which keeps that list whole.
  if (type == IT_SWITCH) {
    KB_LinkList::Node* node = reinterpret_cast<KB_LinkList::Node*>(p + size);
    byType[type].appendInNode(new (node) KB_LinkList::Node, static_cast<Finalizable*>(i));
  }
  i->read(in, this, previous);
  return i;
}

KB_Instruction* KB_Code::makeObject(uint32_t k) {
  // Only instructions the scan took in one step come here (the others were made by it).
  uint32_t at = pcOf(k);
  char* bytes = data + CODE_OFFSET + at;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes);
  const OpcodeInfo& row = KB_Instruction::opcInfo[b[0]];
  int32_t len = 1 + row.operandLength;
  bool branch = row.type == IT_CONDITIONAL_BRANCH || row.type == IT_JUMP;
  size_t size = ((branch ? sizeof(KB_InstructionBranch) : sizeof(KB_Instruction)) + 7) & ~size_t(7);
  char* p = static_cast<char*>(newDecoded(size));
  KB_Instruction* i;
  if (branch)
    i = new (p) KB_InstructionBranch(this, pool, bytes, len, int32_t(at), branchTarget(k, b));
  else
    i = new (p) KB_Instruction(this, pool, bytes, len, int32_t(at));
  i->setLineNumber(scanLine[k]);
  scanObjects[k] = i;
  return i;
}

uint32_t KB_Code::branchTarget(uint32_t k, const uint8_t* b) const {
  if (const KB_Instruction* i = scanObjects[k])
    return static_cast<const KB_InstructionBranch*>(i)->getTarget();
  int32_t offset = KB_Instruction::opcInfo[b[0]].operandLength == 2
                       ? int32_t(int16_t((b[1] << 8) | b[2]))
                       : int32_t((uint32_t(b[1]) << 24) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 8) | b[4]);
  return pcOf(k) + uint32_t(offset);
}

int32_t KB_Code::mappedBranchOffset(const CodeChangeTable& table, uint32_t k, uint32_t newPc) const {
  return int32_t(table.newTarget(branchTarget(k, getCode0() + pcOf(k)))) - int32_t(newPc);
}

int32_t KB_Code::indexOf(uint32_t pc) const {
  int32_t low = 0, high = int32_t(scanCount) - 1;
  while (low <= high) {
    int32_t mid = low + (high - low) / 2;
    uint32_t at = pcOf(uint32_t(mid));
    if (at == pc) return mid;
    if (at > pc)
      high = mid - 1;
    else
      low = mid + 1;
  }
  return -1;
}

void KB_Code::buildType(KB_InstructionType type) {
  KB_REQUIRE(type < KB_NUM_INSTRUCTION_TYPES);
  if (built & (1u << type)) return;
  auto add = [this, type](uint32_t k) {
    KB_Instruction* i = objectAt(k);
    byType[type].appendInNode(new (newDecoded(sizeof(KB_LinkList::Node))) KB_LinkList::Node,
                              static_cast<Finalizable*>(i));
  };
  if (CHAINED_TYPES & (1u << type)) {
    for (uint32_t k = typeFirst[type]; k != NO_INDEX; k = scanNext[k]) add(k);
  } else {
    const uint8_t* c = getCode0();
    for (uint32_t k = 0; k < scanCount; k++)
      if (KB_Instruction::opcInfo[c[pcOf(k)]].type == type) add(k);
  }
  built |= 1u << type;
}

void KB_Code::buildAll() {
  if (built & BUILT_ALL) return;
  for (uint32_t k = 0; k < scanCount; k++) {
    KB_Instruction* i = objectAt(k);
    instructions.appendInNode(new (newDecoded(sizeof(KB_LinkList::Node))) KB_LinkList::Node,
                              static_cast<Finalizable*>(i));
  }
  built |= BUILT_ALL;
}

void KB_Code::buildLineStarts() {
  if (built & BUILT_LINES) return;
  for (uint32_t k = 0; k < scanCount; k++) {
    if (!(scanPc[k] & LINE_START)) continue;
    KB_Instruction* i = objectAt(k);
    lineStarts.appendInNode(new (newDecoded(sizeof(KB_LinkList::Node))) KB_LinkList::Node,
                            static_cast<Finalizable*>(i));
  }
  built |= BUILT_LINES;
}

void KB_Code::buildEverything() const {
  parseCode();
  KB_Code* c = self();
  c->buildAll();
  for (unsigned t = 0; t < KB_NUM_INSTRUCTION_TYPES; t++) c->buildType(KB_InstructionType(t));
  c->buildLineStarts();
}

KB_Instruction* KB_Code::getInstructionAt(uint32_t pc) const {
  parseCode();
  int32_t k = indexOf(pc);
  return k < 0 ? nullptr : self()->objectAt(uint32_t(k));
}

// Code read from the class bytes may name only the constants read with it; code given later may
// name appended ones too.
uint32_t KB_Code::referablePoolSize() const {
  const KB_MethodInfo* m = getMethod();
  const KB_ClassInfo* cls = m != nullptr ? m->getClass() : nullptr;
  if (fromInput && cls != nullptr && cls->getReadPoolSize() != 0) return cls->getReadPoolSize();
  return pool != nullptr ? pool->getSize() : 0;
}

namespace {
// Bytes of the constant-pool index an opcode carries after it (0: none).
struct PoolOperands {
  uint8_t size[256];
  constexpr PoolOperands() : size() {
    for (unsigned op : {OPC_ldc_w, OPC_ldc2_w, OPC_getstatic, OPC_putstatic, OPC_getfield,
                        OPC_putfield, OPC_invokevirtual, OPC_invokespecial, OPC_invokestatic,
                        OPC_invokeinterface, OPC_invokedynamic, OPC_new, OPC_anewarray,
                        OPC_checkcast, OPC_instanceof, OPC_multianewarray})
      size[op] = 2;
    size[OPC_ldc] = 1;
  }
};
constexpr PoolOperands POOL_OPERANDS;
}  // namespace

KB_Code::ScanRow KB_Code::scanRows[256];

void KB_Code::fillScanRows() {
  for (unsigned op = 0; op < 256; op++) {
    const OpcodeInfo& row = KB_Instruction::opcInfo[op];
    KB_InstructionType type = row.type;
    bool branch = row.isBranch();
    ScanRow& r = scanRows[op];
    // Taken in one step: a fixed length, no switch, a branch offset of 2 or 4 bytes.
    bool step = type != IT_SWITCH && type != IT_RESERVED && row.operandLength >= 0 &&
                (!branch || row.operandLength == 2 || row.operandLength == 4);
    r.length = step ? uint8_t(1 + row.operandLength) : 0;
    r.poolBytes = POOL_OPERANDS.size[op];
    r.type = uint8_t(type);
    r.chained = (CHAINED_TYPES >> type) & 1u;
  }
}

// An instruction's constant lies inside the pool it may name: an index past it would name
// whatever an edit appends there.
void KB_Code::checkReference(const KB_Instruction& i, uint32_t slots) const {
  checkReference(i.getBytes(), slots);
}

void KB_Code::checkReference(const uint8_t* b, uint32_t slots) const {
  uint8_t size = POOL_OPERANDS.size[b[0]];
  if (size == 0) return;
  uint16_t index = size == 1 ? b[1] : uint16_t((b[1] << 8) | b[2]);
  if (index == 0 || index >= slots) {
    SignalError(-1, "An instruction refers to an index outside the constant pool");
    KB_error_detected();
  }
}

void KB_Code::parseCode0() {
  KB_CHECK(!(flags & PARSED_CODE), "!parsedCode");
  parse();
  flags |= PARSED_CODE;
  branchSpan = -1;
  uint32_t codeLength = getCodeLength0();
  collectLines();
  // One scan: each instruction's pc and line, checked as its decoding would check it; objects
  // only for what cannot be taken in one step. At most one instruction per byte.
  size_t room = size_t(codeLength) * (sizeof(KB_Instruction*) + sizeof(uint32_t) + 2 * sizeof(uint16_t));
  char* area = static_cast<char*>(room + 8 <= SLAB_BLOCK_SIZE - sizeof(char*) - 8
                                      ? newDecoded(room)
                                      : newDecodedLarge(room));
  scanObjects = reinterpret_cast<KB_Instruction**>(area);
  scanPc = reinterpret_cast<uint32_t*>(area + sizeof(KB_Instruction*) * codeLength);
  scanLine = reinterpret_cast<uint16_t*>(area + (sizeof(KB_Instruction*) + sizeof(uint32_t)) * codeLength);
  scanNext = scanLine + codeLength;
  scanCount = 0;
  uint16_t typeLast[KB_NUM_INSTRUCTION_TYPES];
  for (unsigned t = 0; t < KB_NUM_INSTRUCTION_TYPES; t++) typeFirst[t] = typeLast[t] = NO_INDEX;
  KB_Instruction** objects = scanObjects;
  uint32_t* pcs = scanPc;
  uint16_t* lines = scanLine;
  uint16_t* nexts = scanNext;
  const bool inOneStep = pool != nullptr;
  // Lines are given while scanning: the pending entry takes effect at the first instruction at
  // or after its pc; when several take effect at one instruction the last gives the line.
  size_t next = 0;
  size_t n = lineMarks.size();
  const LineMark* marks = lineMarks.data();
  uint16_t line = 0;
  const uint8_t* c = getCode0();
  const KB_Instruction* previous = nullptr;  // an object made for the instruction before
  bool afterWide = false;
  uint32_t slots = referablePoolSize();
  uint32_t pc = 0;
  uint32_t k = 0;
  while (pc < codeLength) {
    uint8_t opcode = c[pc];
    const ScanRow r = scanRows[opcode];
    uint32_t len = r.length;
    KB_Instruction* made = nullptr;
    if (r.length != 0 && inOneStep && len <= codeLength - pc && !afterWide) {
      if (r.poolBytes != 0) {
        const uint8_t* b = c + pc;
        uint32_t index = r.poolBytes == 1 ? b[1] : uint32_t((b[1] << 8) | b[2]);
        if (index == 0 || index >= slots) checkReference(b, slots);
      }
    } else {
      // The wide prefix the decoding looks back at is made first.
      if (afterWide && previous == nullptr) previous = makeObject(k - 1);
      ByteCodeIStream in(int32_t(codeLength), data + CODE_OFFSET);
      in.setPosition(int32_t(pc));
      made = parseInstruction(in, previous);
      checkReference(*made, slots);
      len = uint32_t(in.getPosition()) - pc;
    }
    uint32_t start = 0;
    if (next < n && marks[next].pc <= pc) {
      start = LINE_START;
      while (next < n && marks[next].pc <= pc) line = marks[next++].line;
    }
    pcs[k] = pc | start;
    lines[k] = line;
    objects[k] = made;
    if (r.chained) {
      unsigned type = r.type;
      nexts[k] = NO_INDEX;
      if (typeLast[type] == NO_INDEX)
        typeFirst[type] = uint16_t(k);
      else
        nexts[typeLast[type]] = uint16_t(k);
      typeLast[type] = uint16_t(k);
    }
    if (made != nullptr) {
      made->setLineNumber(line);
      // Counted at once: a later refusal still finds it to release.
      scanCount = k + 1;
    }
    k++;
    previous = made;
    afterWide = opcode == OPC_wide;
    pc += len;
  }
  scanCount = k;
  built = 1u << IT_SWITCH;
  // A wide prefix needs the instruction it widens.
  KB_REQUIRE(!afterWide);
}

void KB_Code::collectLines() {
  // The entries of every table, in pc order (a table need not be sorted); entries at the same
  // pc keep their table order.
  lineMarks.clear();
  bool sorted = true;
  lineTables.forEach([&](void* p) {
    const KB_LineNumberTable* t = static_cast<const KB_LineNumberTable*>(p);
    // A table nobody has asked for yet is read from its bytes; its entries are built only when
    // someone does.
    uint32_t stored = 0;
    if (const uint8_t* b = t->storedEntries(stored)) {
      for (uint32_t k = 0; k < stored; k++, b += KB_LineNumberTable::TABLE_ENTRY_SIZE) {
        uint16_t pc = uint16_t((b[0] << 8) | b[1]);
        if (!lineMarks.empty() && pc < lineMarks.back().pc) sorted = false;
        lineMarks.push_back(LineMark{pc, uint16_t((b[2] << 8) | b[3])});
      }
      return;
    }
    t->getEntries().forEach([&](void* e) {
      const KB_LineNumberTable::Entry* entry = static_cast<const KB_LineNumberTable::Entry*>(e);
      if (!lineMarks.empty() && entry->startPc < lineMarks.back().pc) sorted = false;
      lineMarks.push_back(LineMark{entry->startPc, entry->lineNumber});
    });
  });
  if (!sorted)
    std::stable_sort(lineMarks.begin(), lineMarks.end(),
                     [](const LineMark& a, const LineMark& b) { return a.pc < b.pc; });
}

// Level 3: basic blocks

void KB_Code::parseBasicBlocks0() {
  KB_CHECK(!(flags & PARSED_BASIC_BLOCK), "!parsedBasicBlock");
  buildEverything();
  flags |= PARSED_BASIC_BLOCK;
  uint32_t codeLength = getCodeLength0();
  bits.resize((codeLength + 8u) & ~7u);
  auto mark = [](uint32_t offset) { bits.set(offset); };
  mark(0);
  for (unsigned k = 0; k < 2; k++) {
    byType[branchInstrType[k]].forEach([&](void* p) {
      const KB_InstructionBranch* b = static_cast<const KB_InstructionBranch*>(instructionAt(p));
      mark(b->getNextPC());
      mark(b->getTarget());
    });
  }
  byType[IT_SWITCH].forEach([&](void* p) {
    const KB_InstructionSwitch* s = static_cast<const KB_InstructionSwitch*>(instructionAt(p));
    mark(s->getNextPC());
    mark(s->getTarget());
    s->getTargetList().forEach([&](void* t) { mark(uint32_t(uintptr_t(t))); });
  });
  exceptionTable.getEntries().forEach(
      [&](void* p) { mark(static_cast<const KB_ExceptionTable::Entry*>(p)->handlerPc); });
  for (unsigned k = 0; k < numJumpInstrType; k++)
    byType[jumpInstrType[k]].forEach([&](void* p) { mark(instructionAt(p)->getNextPC()); });

  KB_BasicBlock* block = nullptr;
  instructions.forEach([&](void* p) {
    KB_Instruction* i = instructionAt(p);
    if (block == nullptr || bits.get(uint32_t(i->getPC()))) {
      block = new KB_BasicBlock;
      basicBlocks.append(block);
    }
    block->instructions.append(p);
  });
}

// Views

KB_Enumeration* KB_Code::getInstructions() const {
  return getInstructionList().getEnumeration();
}

KB_Enumeration* KB_Code::getInstructionsByType(KB_InstructionType type) const {
  KB_REQUIRE(type < KB_NUM_INSTRUCTION_TYPES);
  return getInstructionList(type).getEnumeration();
}

KB_Enumeration* KB_Code::getInstructionsByLine() const {
  return getLineStarts().getEnumeration();
}

KB_Enumeration* KB_Code::getBasicBlocks() const {
  parseBasicBlocks();
  return basicBlocks.getEnumeration();
}

KB_Instruction* KB_Code::getFirstInstruction() const {
  parseCode();
  return scanCount == 0 ? nullptr : self()->objectAt(0);
}

KB_Instruction* KB_Code::getLastInstruction() const {
  parseCode();
  return scanCount == 0 ? nullptr : self()->objectAt(scanCount - 1);
}

bool KB_Code::isTableAttribute(const void* a) const {
  return KB_CodeTableAttribute::of(const_cast<void*>(a)) != nullptr;
}

bool nextIsCode(const ByteCodeIStream& in, const KB_ConstantPool& pool) {
  return nextIsAttribute(in, pool, KB_Code::ATTRIBUTE_NAME);
}

// Debug text

std::ostream& operator<<(std::ostream& os, const KB_BasicBlock& b) {
  os << "================ BasicBlock Start ========================\n";
  uint32_t last = 65535;
  b.instructions.forEach([&](void* p) {
    const KB_Instruction* i = instructionAt(p);
    os << '\t';
    if (i->getLineNumber() != last)
      os << std::setw(6) << i->getLineNumber();
    else
      os << ' ';
    last = i->getLineNumber();
    os << *i << '\n';
  });
  os << "================= BasicBlock End =========================\n";
  return os;
}

std::ostream& operator<<(std::ostream& os, const KB_Code& code) {
  KB_CHECK(code.member != nullptr, "member != NULL");
  os << "Method " << *code.member << '\n';
  bool lines = code.hasLineNumberTable();
  uint32_t last = 0;
  code.getInstructionList().forEach([&](void* p) {
    const KB_Instruction* i = instructionAt(p);
    os << '\t';
    if (lines && i->getLineNumber() != last)
      os << std::setw(6) << i->getLineNumber();
    else
      os << ' ';
    last = i->getLineNumber();
    os << *i << '\n';
  });
  os << *code.getExceptionTable() << '\n';
  return os;
}
