// Instructions: decoding, operand access, templates and the insertion of template copies.
#include <stdarg.h>
#include <string.h>

#include <iomanip>
#include <ostream>

#include "kb_classinfo.h"

FixedSizeHeap* KB_Instruction::fsHeap = nullptr;
FixedSizeHeap* KB_Instruction::contentHeap = nullptr;
const OpcodeInfo* const KB_Instruction::opcInfo = KB_OpcodeTable;
const char KB_Instruction::DEFAULT_OPCODE[1] = {0};

FixedSizeHeap* KB_InstructionLists::fsHeap = nullptr;

namespace {
KB_NoDestroy<KB_InstructionLists> emptyLists;
}

const KB_InstructionLists& KB_Instruction::noLists() { return emptyLists.value; }

void KB_Instruction::class_init() {
  createHeap();
  KB_InstructionLists::createHeap();
  if (contentHeap == nullptr)
    contentHeap = new FixedSizeHeap(CONTENT_CHUNK_SIZE, CONTENT_HEAP_CAPACITY, CONTENT_HEAP_INCREMENT);
}

void KB_Instruction::class_fini() {
  delete contentHeap;
  contentHeap = nullptr;
  KB_InstructionLists::destroyHeap();
  destroyHeap();
}

namespace {
bool isLocalVariableOpcode(uint8_t op) {
  return (op >= OPC_iload && op <= OPC_aload) || (op >= OPC_istore && op <= OPC_astore) ||
         op == OPC_iinc || op == OPC_ret;
}

char* newChunk() {
  char* c = static_cast<char*>(KB_Instruction::contentHeap->getElement());
  memset(c, 0, KB_Instruction::CONTENT_CHUNK_SIZE);
  return c;
}
}  // namespace

// Construction and reuse

KB_Instruction::KB_Instruction() : kind(PLAIN), lists(nullptr) { initialize0(); }

KB_Instruction::KB_Instruction(OpcodeType opcode) : kind(PLAIN), lists(nullptr) {
  initialize0();
  int32_t len = 1 + opcInfo[opcode].operandLength;
  KB_REQUIRE(len > 0);
  char* c = newChunk();
  c[OPCODE_OFFSET] = char(opcode);
  setView(c, len, false);
  ownBytes = true;
}

KB_Instruction::KB_Instruction(const KB_Instruction& other)
    : KB_ByteCodeBuffer(), kind(PLAIN), lists(nullptr) {
  initialize0();
  KB_REQUIRE(other.length >= 1 && other.getType() != IT_SWITCH &&
             other.length == 1 + other.getInfo().operandLength);
  copyBytesFrom(other);
  widthFactor = 1;
}

KB_Instruction& KB_Instruction::operator=(const KB_Instruction& other) {
  if (this == &other) return *this;
  // A decoded instruction is part of its code: it never takes other bytes.
  KB_REQUIRE(code == nullptr);
  KB_REQUIRE(other.length >= 1 && other.getType() != IT_SWITCH &&
             other.length == other.opcodeLength());
  releaseChunk();
  copyBytesFrom(other);
  pc = -1;
  return *this;
}

KB_Instruction::~KB_Instruction() {
  releaseChunk();
  releaseLists();
}

void KB_Instruction::initialize0() {
  setView(const_cast<char*>(DEFAULT_OPCODE), 1, true);
  widthFactor = 1;
  ownBytes = false;
  slabBytes = false;
  pc = -1;
  lineNumber = 0;
  decorated = false;
  code = nullptr;
  pool = nullptr;
}

void KB_Instruction::finalize0() {
  if (ownBytes && !slabBytes) contentHeap->putElement(bytes);
}

void KB_Instruction::initialize() {
  releaseChunk();
  KB_ByteCodeBuffer::initialize0();
  initialize0();
}

void KB_Instruction::finalize() {
  releaseChunk();
  releaseLists();
  KB_ByteCodeBuffer::finalize();
}

void KB_Instruction::releaseChunk() {
  if (ownBytes) {
    finalize0();
    ownBytes = false;
    slabBytes = false;
    setView(const_cast<char*>(DEFAULT_OPCODE), 1, true);
  }
}

void KB_Instruction::copyBytesFrom(const KB_Instruction& t) {
  KB_REQUIRE(t.length >= 1 && uint32_t(t.length) <= CONTENT_CHUNK_SIZE);
  char* c = newChunk();
  memcpy(c, t.bytes, size_t(t.length));
  setView(c, t.length, false);
  ownBytes = true;
  widthFactor = t.widthFactor;
}

void KB_Instruction::ownCopy() {
  if (ownBytes) return;
  KB_REQUIRE(length >= 1 && uint32_t(length) <= CONTENT_CHUNK_SIZE);
  char* c = newChunk();
  memcpy(c, bytes, size_t(length));
  setView(c, length, false);
  ownBytes = true;
  if (code != nullptr) code->noteOwnBytes(this);
}

// Reading and writing

void KB_Instruction::readOperand(ByteCodeIStream& in, uint8_t opcode, const KB_Instruction*) {
  const OpcodeInfo& row = opcInfo[opcode];
  KB_CHECK(row.type != IT_SWITCH, "type != IT_SWITCH");
  in.skip(uint16_t(widthFactor * row.operandLength));
}

bool KB_Instruction::read(ByteCodeIStream& in, KB_Code* c, const KB_Instruction* previous) {
  releaseChunk();
  int32_t start = in.getPosition();
  KB_CHECK(c != nullptr, "attrCode != NULL");
  KB_CHECK(code == nullptr, "attr == NULL");
  KB_CHECK(c->getConstantPool() != nullptr, "pool != NULL");
  pc = start;
  uint8_t opcode = in.getu1byte();
  KB_REQUIRE(opcInfo[opcode].type != IT_RESERVED);
  widthFactor = 1;
  if (previous != nullptr && previous->getOpcode() == OPC_wide) {
    KB_REQUIRE(isLocalVariableOpcode(opcode));
    widthFactor = 2;
  }
  readOperand(in, opcode, previous);
  int32_t n = in.getPosition() - start;
  KB_REQUIRE(n > 0);
  // A window onto the code bytes: read, never written.
  setView(in.getBuffer() + start, n, true);
  code = c;
  pool = c->getConstantPool();
  return true;
}

void KB_Instruction::write(ByteCodeOStream& out) const { out.putsNbytes(length, bytes); }

bool KB_Instruction::nextIsSwitch(const ByteCodeIStream& in) {
  return opcInfo[in.u1byte(in.getPosition())].type == IT_SWITCH;
}

bool KB_Instruction::nextIsBranch(const ByteCodeIStream& in) {
  return opcInfo[in.u1byte(in.getPosition())].isBranch();
}

uint32_t KB_Instruction::getWriteLength() const {
  const OpcodeInfo& row = getInfo();
  KB_REQUIRE(row.type != IT_RESERVED);
  if (row.type == IT_SWITCH) return uint32_t(length);
  KB_REQUIRE(length == opcodeLength());
  return uint32_t(length);
}

// Operands

bool KB_Instruction::isSignedOperand(uint8_t n) const {
  KB_CHECK(n < OpcodeInfo::MAX_NUM_OPERAND, "operandNum < MAX_NUM_OPERAND");
  return getInfo().operandSize[n] < 0;
}

void KB_Instruction::locateOperand(uint8_t n, bool wantSigned, uint32_t& position,
                                   uint32_t& size) const {
  const OpcodeInfo& row = getInfo();
  KB_REQUIRE(int(n) <= int(int8_t(row.numOperand)));
  KB_CHECK(n < OpcodeInfo::MAX_NUM_OPERAND, "operandNum < MAX_NUM_OPERAND");
  int s = row.operandSize[n];
  size = uint32_t(s < 0 ? -s : s) * widthFactor;
  position = uint16_t(1 + widthFactor * (row.getOperandOffset(n) - 1));
  KB_REQUIRE(wantSigned ? s < 0 : s >= 0);
  KB_REQUIRE(size == 1 || size == 2 || size == 4);
  if (size == 4 && !fits(position, 4))
    KB_assertFailed("offset >= 0 && offset + 4 <= buflen", __FILE__, __LINE__);
  KB_REQUIRE(fits(position, size));
}

int32_t KB_Instruction::getSignedOperand(uint8_t n) const {
  uint32_t p, b;
  locateOperand(n, true, p, b);
  if (b == 1) return s1byte(int32_t(p));
  if (b == 2) return s2bytes(int32_t(p));
  return s4bytes(int32_t(p));
}

uint32_t KB_Instruction::getUnsignedOperand(uint8_t n) const {
  uint32_t p, b;
  locateOperand(n, false, p, b);
  if (b == 1) return u1byte(int32_t(p));
  if (b == 2) return u2bytes(int32_t(p));
  return u4bytes(int32_t(p));
}

void KB_Instruction::setSignedOperand(uint8_t n, int32_t value) {
  uint32_t p, b;
  locateOperand(n, true, p, b);
  // A value the operand cannot carry is refused, never cut to its low bytes.
  if (b == 1) KB_REQUIRE(value >= -128 && value <= 127);
  if (b == 2) KB_REQUIRE(value >= -32768 && value <= 32767);
  if (code != nullptr) setModified0();
  ownCopy();
  if (b == 1) writes1byte(int32_t(p), int8_t(value));
  else if (b == 2) writes2bytes(int32_t(p), int16_t(value));
  else writes4bytes(int32_t(p), value);
}

void KB_Instruction::setUnsignedOperand(uint8_t n, uint32_t value) {
  uint32_t p, b;
  locateOperand(n, false, p, b);
  if (b == 1) KB_REQUIRE(value <= 0xFF);
  if (b == 2) KB_REQUIRE(value <= 0xFFFF);
  if (code != nullptr) setModified0();
  ownCopy();
  if (b == 1) writeu1byte(int32_t(p), uint8_t(value));
  else if (b == 2) writeu2bytes(int32_t(p), uint16_t(value));
  else writeu4bytes(int32_t(p), value);
}

void KB_Instruction::setOpcode(OpcodeType opcode) {
  if (code != nullptr) setModified0();
  const OpcodeInfo& row = opcInfo[opcode];
  int32_t len = 1 + widthFactor * row.operandLength;
  KB_REQUIRE(row.operandLength >= 0 && len > 0);
  // The object's class must fit the new opcode: branches are mapped, plain instructions not.
  KB_REQUIRE((kind == BRANCH) == row.isBranch() && kind != SWITCH);
  if (bytes == DEFAULT_OPCODE) {
    setView(newChunk(), 1, false);
    ownBytes = true;
  }
  if (code != nullptr)
    KB_REQUIRE(len == length);  // decoded code keeps its layout
  else
    KB_REQUIRE(uint32_t(len) <= (ownBytes ? CONTENT_CHUNK_SIZE : uint32_t(length)));
  ownCopy();
  length = len;
  writeu1byte(OPCODE_OFFSET, opcode);
}

void KB_Instruction::setWide(bool wide) {
  if ((wide && widthFactor == 2) || (!wide && widthFactor == 1)) return;
  KB_REQUIRE(ownBytes && pc == -1 && code == nullptr);
  uint8_t op = getOpcode();
  KB_REQUIRE(isLocalVariableOpcode(op));
  uint8_t count = getInfo().numOperand;
  KB_REQUIRE(count == (op == OPC_iinc ? 2 : 1));
  uint32_t index = getUnsignedOperand(1);
  int32_t constant = op == OPC_iinc ? getSignedOperand(2) : 0;
  if (!wide) {
    // Narrowing keeps the values or refuses; it never drops high bytes.
    KB_REQUIRE(index <= 0xFF);
    KB_REQUIRE(constant >= -128 && constant <= 127);
  }
  widthFactor = wide ? 2 : 1;
  length = opcodeLength();
  setUnsignedOperand(1, index);
  if (op == OPC_iinc) setSignedOperand(2, constant);
}

// Binding and change marking

void KB_Instruction::setCode(KB_Code* c) {
  KB_CHECK(code == nullptr, "attr == NULL");
  KB_REQUIRE(c != nullptr);
  KB_CHECK(c->getConstantPool() != nullptr, "pool != NULL");
  code = c;
  pool = c->getConstantPool();
}

void KB_Instruction::setModified0() const {
  KB_REQUIRE(code != nullptr);
  KB_MethodInfo* m = code->getMethod();
  KB_REQUIRE(m != nullptr);
  m->getClass()->setModified();
}

void KB_Instruction::setModified() const {
  if (code != nullptr) setModified0();
}

// Insertion

void KB_Instruction::checkInsertion(bool placeBefore) const {
  KB_CHECK(code != nullptr, "attr != NULL");
  // Nothing may come between a wide prefix and the instruction it widens.
  if (placeBefore)
    KB_REQUIRE(widthFactor == 1);
  else
    KB_REQUIRE(getOpcode() != OPC_wide);
  setModified0();
}

KB_Instruction* KB_Instruction::addBefore(const KB_Instruction& t) {
  checkInsertion(true);
  ownLists().before.append(code->addInstruction(t));
  code->noteDecorated(this);
  return this;
}

KB_Instruction* KB_Instruction::addAfter(const KB_Instruction& t) {
  checkInsertion(false);
  ownLists().after.prepend(code->addInstruction(t));
  code->noteDecorated(this);
  return this;
}

KB_LinkList& KB_Instruction::addBefore(const KB_LinkList& templates) {
  checkInsertion(true);
  KB_LinkList copies;
  code->addInstruction(templates, copies);
  KB_LinkList& before = ownLists().before;
  before.moveAppend(copies);
  code->noteDecorated(this);
  return before;
}

KB_LinkList& KB_Instruction::addAfter(const KB_LinkList& templates) {
  checkInsertion(false);
  KB_LinkList copies;
  code->addInstruction(templates, copies);
  KB_LinkList& after = ownLists().after;
  after.movePrepend(copies);
  code->noteDecorated(this);
  return after;
}

KB_LinkList& KB_Instruction::addBefore(const char* className, const char* methodName,
                                       KB_Signature descriptor, void* args) {
  checkInsertion(true);
  KB_LinkList copies;
  code->generateMethodCallingInstructions(copies, className, methodName, descriptor, args);
  KB_LinkList& before = ownLists().before;
  before.moveAppend(copies);
  code->noteDecorated(this);
  return before;
}

KB_LinkList& KB_Instruction::addAfter(const char* className, const char* methodName,
                                      KB_Signature descriptor, void* args) {
  checkInsertion(false);
  KB_LinkList copies;
  code->generateMethodCallingInstructions(copies, className, methodName, descriptor, args);
  KB_LinkList& after = ownLists().after;
  after.movePrepend(copies);
  code->noteDecorated(this);
  return after;
}

void kbCollectCallArgs(KB_Signature descriptor, va_list ap, KB_CallArg* out);

void KB_Instruction::addBeforeCall(const char* className, const char* methodName,
                                   KB_Signature descriptor, ...) {
  KB_CallArg args[256];
  va_list ap;
  va_start(ap, descriptor);
  kbCollectCallArgs(descriptor, ap, args);
  va_end(ap);
  addBefore(className, methodName, descriptor, args);
}

void KB_Instruction::addAfterCall(const char* className, const char* methodName,
                                  KB_Signature descriptor, ...) {
  KB_CallArg args[256];
  va_list ap;
  va_start(ap, descriptor);
  kbCollectCallArgs(descriptor, ap, args);
  va_end(ap);
  addAfter(className, methodName, descriptor, args);
}

// Collects one argument per descriptor argument: int for B, S and I, a text for a reference.
// Collecting stops at any other type: the call generation refuses it.
void kbCollectCallArgs(KB_Signature descriptor, va_list ap, KB_CallArg* out) {
  KB_REQUIRE(descriptor.getDescriptor() == '(');
  uint32_t n = descriptor.getNumArguments();
  KB_REQUIRE(n <= 255);
  for (uint32_t i = 1; i <= n; i++) {
    char c = descriptor.getArgument(i).getDescriptor();
    out[i - 1].text = nullptr;
    if (c == 'B' || c == 'S' || c == 'I')
      out[i - 1].value = va_arg(ap, int);
    else if (c == 'L')
      out[i - 1].text = va_arg(ap, const char*);
    else
      break;
  }
}

// Printing

std::ostream& operator<<(std::ostream& os, const KB_Instruction& i) {
  if (i.getKind() == KB_Instruction::SWITCH && i.isSwitch())
    return os << static_cast<const KB_InstructionSwitch&>(i);
  os << std::setw(6) << i.getPC() << ' ' << i.getOpcodeName();
  const OpcodeInfo& row = i.getInfo();
  int count = int8_t(row.numOperand);
  for (uint8_t n = 1; n <= 2 && int(n) <= count; n++) {
    KB_JumpEnv env;
    int64_t v = 0;
    bool ok = KB_guard(env, [&] {
      v = row.operandSize[n] < 0 ? int64_t(i.getSignedOperand(n)) : int64_t(i.getUnsignedOperand(n));
    });
    if (ok) os << ' ' << v;
  }
  return os;
}

// Branches

FixedSizeHeap* KB_InstructionBranch::fsHeap = nullptr;

KB_InstructionBranch::KB_InstructionBranch(OpcodeType opcode)
    : KB_Instruction(opcode), target(0), newOffset(0) {
  kind = BRANCH;
  KB_REQUIRE(opcInfo[opcode].isBranch());
}

KB_InstructionBranch::KB_InstructionBranch(const KB_InstructionBranch& other)
    : KB_Instruction(other), target(other.target), newOffset(0) {
  kind = BRANCH;
}

void KB_InstructionBranch::initialize() {
  KB_Instruction::initialize();
  target = 0;
  newOffset = 0;
}

void KB_InstructionBranch::readOperand(ByteCodeIStream& in, uint8_t opcode,
                                       const KB_Instruction* previous) {
  const OpcodeInfo& row = opcInfo[opcode];
  KB_REQUIRE(row.isBranch());
  int8_t len = row.operandLength;
  KB_CHECK(len == 2 || len == 4, "length == 2 || length == 4");
  int32_t pos = in.getPosition();
  int32_t offset = len == 2 ? int32_t(in.s2bytes(pos)) : in.s4bytes(pos);
  target = uint32_t(pc) + uint32_t(offset);
  KB_Instruction::readOperand(in, opcode, previous);
}

void KB_InstructionBranch::adjustOffset(const CodeChangeTable& table) {
  int32_t hint = -1;
  adjustOffset(table, hint);
}

void KB_InstructionBranch::adjustOffset(const CodeChangeTable& table, int32_t& hint) {
  KB_REQUIRE(isBranch());
  uint32_t newTarget, newPc;
  if (code != nullptr) {
    newTarget = table.newTarget(target);
    newPc = table.newOffset(uint32_t(pc), hint);
  } else {
    newTarget = table.newOffset(target);
    newPc = uint32_t(pc);
  }
  int32_t offset = int32_t(newTarget) - int32_t(newPc);
  // A short branch whose offset no longer fits is refused, never truncated.
  if (getInfo().operandLength == 2) KB_REQUIRE(offset >= -32768 && offset <= 32767);
  newOffset = offset;
  if (code == nullptr) {
    KB_REQUIRE(ownBytes);
    if (getInfo().operandLength == 2)
      writes2bytes(1, int16_t(offset));
    else
      writes4bytes(1, offset);
  }
}

void KB_InstructionBranch::setTarget(uint32_t t) {
  target = t;
  if (code != nullptr) code->markChanged(true);
}

// Switches

FixedSizeHeap* KB_InstructionSwitch::fsHeap = nullptr;

KB_InstructionSwitch::~KB_InstructionSwitch() = default;

void KB_InstructionSwitch::finalize() {
  targets.removeAll();
  KB_Instruction::finalize();
}

void KB_InstructionSwitch::intialize() {
  KB_ByteCodeBuffer::initialize0();
  KB_Instruction::initialize0();
  caseCount = 0;
  entrySize = 0;
}

void KB_InstructionSwitch::readOperand(ByteCodeIStream& in, uint8_t opcode,
                                       const KB_Instruction* previous) {
  KB_REQUIRE(previous == nullptr || previous->getOpcode() != OPC_wide);
  targets.removeAll();
  in.skip(getNumPadding());
  target = uint32_t(pc) + uint32_t(in.gets4bytes());
  int64_t count;
  if (opcode == OPC_tableswitch) {
    entrySize = 4;
    int32_t low = in.gets4bytes();
    int32_t high = in.gets4bytes();
    count = int64_t(high) - int64_t(low) + 1;
    KB_REQUIRE(count >= 1);
  } else {
    KB_REQUIRE(opcode == OPC_lookupswitch);
    entrySize = 8;
    count = in.gets4bytes();
    KB_REQUIRE(count >= 0);
  }
  // The cases must be there before any is read.
  KB_REQUIRE(count * entrySize <= int64_t(in.remaining()));
  caseCount = int32_t(count);
  for (int64_t k = 0; k < count; k++) {
    if (entrySize == 8) in.skip(4);
    int32_t offset = in.gets4bytes();
    targets.append(reinterpret_cast<void*>(uintptr_t(uint32_t(uint32_t(pc) + uint32_t(offset)))));
  }
}

void KB_InstructionSwitch::adjustOffset(const CodeChangeTable& table) {
  KB_REQUIRE(getType() == IT_SWITCH && code != nullptr);
  KB_REQUIRE(getOpcode() == OPC_tableswitch || getOpcode() == OPC_lookupswitch);
  table.newOffset(uint32_t(pc));
  table.newTarget(target);
  targets.forEach([&table](void* t) { table.newTarget(uint32_t(uintptr_t(t))); });
}

void KB_InstructionSwitch::writeMapped(ByteCodeOStream& out, int32_t pos,
                                       const CodeChangeTable& table) const {
  int32_t newPc = int32_t(table.newOffset(uint32_t(pc)));
  out.writes4bytes(pos + int32_t(DEFAULT_FIELD_OFFSET), int32_t(table.newTarget(target)) - newPc);
  int32_t at = pos + int32_t(SWITCH_FIRST_TARGET_OFFSET);
  targets.forEach([&](void* t) {
    out.writes4bytes(at, int32_t(table.newTarget(uint32_t(uintptr_t(t)))) - newPc);
    at += entrySize;
  });
}

int32_t KB_InstructionSwitch::getCaseValue(uint32_t k) const {
  int32_t base = 1 + int32_t(getNumPadding());
  if (getOpcode() == OPC_tableswitch) return s4bytes(base + int32_t(LOW_FIELD_OFFSET)) + int32_t(k);
  return s4bytes(base + int32_t(LOOKUP_SWITCH_ENTRY_OFFSET) + int32_t(k) * 8);
}

std::ostream& operator<<(std::ostream& os, const KB_InstructionSwitch& s) {
  os << std::setw(6) << s.getPC() << ' ' << s.getOpcodeName() << ' ' << s.getCaseCount() << '\n';
  int32_t base = 1 + int32_t(s.getNumPadding());
  int32_t pc = s.getPC();
  os << std::setw(15) << "" << std::setw(10) << "default" << " :" << std::setw(4)
     << s.s4bytes(base) << " (Target : " << s.getTarget() << ")\n";
  const KB_Vector& t = s.getTargetList();
  for (uint32_t k = 0; k < t.getCount(); k++) {
    uint32_t target = uint32_t(uintptr_t(t.getIndex(k)));
    os << std::setw(15) << "" << std::setw(10) << s.getCaseValue(k) << " :" << std::setw(4)
       << int32_t(target - uint32_t(pc)) << " (Target : " << target << ")\n";
  }
  return os;
}
