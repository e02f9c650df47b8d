// Edits by offset: an edit that knows where its instructions stand (a pass over code it wrote
// itself) reads and changes the stored code in place of decoding every instruction.
#include <stdlib.h>

#include "kb_classinfo.h"
#include "kb_opcode.h"
#include "kb_stackmap.h"
#include "ut_process.h"

uint32_t KB_Code::instructionLengthAt(uint32_t pc) const {
  return KB_instructionLength(getCode0(), getCodeLength0(), pc);
}

int32_t KB_Code::opcodeAt(uint32_t pc) const {
  return pc < getCodeLength0() ? int32_t(getCode0()[pc]) : -1;
}

int32_t KB_Code::findThisInitializerPc() const {
  // The walk findThisInitializer makes, given what it is given there.
  const KB_StackMapFrames* frames = nullptr;
  if (needsFrames()) {
    const KB_StackMapTable* t = getStackMapTable();
    if (t != nullptr) frames = &t->getFrames();
  }
  const KB_ExceptionTable& table = *getExceptionTable();
  uint32_t n = table.getSize();
  uint16_t small[32];
  uint16_t* ranges = n <= 16 ? small : static_cast<uint16_t*>(malloc(4 * size_t(n)));
  if (ranges == nullptr) MallocFailed(__FILE__, __LINE__);
  struct Free {
    uint16_t* p;
    uint16_t* small;
    ~Free() {
      if (p != small) free(p);
    }
  } release{ranges, small};
  uint32_t k = 0;
  table.getEntries().forEach([&](void* p) {
    const KB_ExceptionTable::Entry* e = static_cast<const KB_ExceptionTable::Entry*>(p);
    ranges[k++] = e->startPc;
    ranges[k++] = e->endPc;
  });
  return KB_findThisInitializer(getCode0(), getCodeLength0(), *pool, getMaxStack0(),
                                getMaxLocals0(), frames, ranges, n);
}

namespace {
[[noreturn]] void refuse(const char* message) {
  SignalError(-1, message);
  KB_error_detected();
}
}  // namespace

void KB_Code::retargetBranchAt(uint32_t pc, uint8_t op, uint32_t target) {
  const uint32_t codeLength = getCodeLength0();
  const OpcodeInfo& info = KB_OpcodeTable[op];
  bool shortBranch = (info.type == IT_CONDITIONAL_BRANCH || info.type == IT_JUMP) &&
                     info.operandLength == 2;
  if (!shortBranch) refuse("only a branch with a 16-bit offset is retargeted in place");
  if (opcodeAt(pc) != int32_t(op) || instructionLengthAt(pc) != 3)
    refuse("the instruction at the retargeted pc is not the branch expected");
  if (target >= codeLength) refuse("a branch target lies outside the code");
  int64_t offset = int64_t(target) - int64_t(pc);
  if (offset < -32768 || offset > 32767) refuse("a branch target lies beyond a 16-bit offset");

  // A decoded code has the branch as an instruction of its own (pc is no operand byte).
  KB_InstructionBranch* decoded = nullptr;
  if (flags & PARSED_CODE) {
    for (KB_InstructionType type : {IT_CONDITIONAL_BRANCH, IT_JUMP})
      for (KB_LinkList::Node* n = getInstructionList(type).firstNode();
           n != nullptr && decoded == nullptr; n = n->nextNode()) {
        KB_Instruction* x = ObjectPool::fromPool<KB_Instruction>(n->element);
        if (uint32_t(x->getPC()) == pc) decoded = static_cast<KB_InstructionBranch*>(x);
      }
    if (decoded == nullptr) refuse("the instruction at the retargeted pc is not the branch expected");
  }

  // The stored code is written from here on: the Code takes a copy of a body it was lent.
  makeDataOwn();
  uint8_t* at = reinterpret_cast<uint8_t*>(data) + CODE_OFFSET + pc;
  at[1] = uint8_t(uint16_t(offset) >> 8);
  at[2] = uint8_t(offset);
  // Written again with the stored code copied; a decoded branch regenerates the code.
  if (decoded != nullptr)
    decoded->setTarget(target);
  else
    markChanged(false);
}
