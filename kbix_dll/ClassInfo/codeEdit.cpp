// Editing a Code: copies of caller-built templates hung on decoded instructions, generated
// static calls with constant arguments, the first code of a new method, the capacity left and
// the header values. Nothing here touches the body bytes as read.
#include <stdarg.h>
#include <string.h>

#include "kb_classinfo.h"

void kbCollectCallArgs(KB_Signature descriptor, va_list ap, KB_CallArg* out);

namespace {
// A template the code can copy: one complete instruction of normal layout, no switch.
void checkTemplate(const KB_Instruction& t) {
  KB_REQUIRE(t.getLength() > KB_Instruction::OPCODE_OFFSET);
  KB_InstructionType type = t.getType();
  KB_REQUIRE(type != IT_RESERVED && type != IT_SWITCH);
  uint32_t expected = (uint32_t(t.getInfo().operandLength) * t.getWidthFactor()) % 256 + 1;
  KB_REQUIRE(uint32_t(t.getLength()) == expected);
  KB_REQUIRE(uint32_t(t.getLength()) <= KB_Instruction::CONTENT_CHUNK_SIZE);
  // A branch copy needs the branch's target: only a branch object carries one.
  KB_REQUIRE(t.isBranch() == (t.getKind() == KB_Instruction::BRANCH));
}

// The first decoded instruction; placing code in a Code without instructions fails.
KB_Instruction* firstOf(const KB_Code& code) {
  KB_Instruction* first = code.getFirstInstruction();
  KB_REQUIRE(first != nullptr);
  return first;
}

void markClass(const KB_Code& code) {
  KB_MethodInfo* m = code.getMethod();
  KB_CHECK(m != nullptr, "clazz != NULL");
  m->getClass()->setModified();
}
}  // namespace

KB_Instruction* KB_Code::addInstruction0(const KB_Instruction& t) {
  checkTemplate(t);
  return addChecked(t);
}

KB_Instruction* KB_Code::addChecked(const KB_Instruction& t) {
  // The copy, its node in the list of copies and its bytes lie together in the Code's blocks
  // and are released with them.
  bool branch = t.isBranch();
  size_t size = branch ? sizeof(KB_InstructionBranch) : sizeof(KB_Instruction);
  size = (size + 7) & ~size_t(7);
  const size_t content = (KB_Instruction::CONTENT_CHUNK_SIZE + 7) & ~size_t(7);
  char* p = static_cast<char*>(newDecoded(size + sizeof(KB_LinkList::Node) + content));
  KB_LinkList::Node* node = new (p + size) KB_LinkList::Node;
  // The copy belongs to this code's inserted code, never to the template's owner: it has no
  // code of its own and gets its place when the change table is built.
  char* area = p + size + sizeof(KB_LinkList::Node);
  KB_Instruction* copy;
  if (branch) {
    KB_InstructionBranch* b =
        new (p) KB_InstructionBranch(area, static_cast<const KB_InstructionBranch&>(t));
    addedBranches.appendInNode(node, ObjectPool::toPool<KB_InstructionBranch>(b));
    copy = b;
  } else {
    copy = new (p) KB_Instruction(area, t);
    addedInstructions.appendInNode(node, ObjectPool::toPool<KB_Instruction>(copy));
  }
  growth += uint32_t(t.getLength());
  return copy;
}

KB_Instruction* KB_Code::addInstruction(const KB_Instruction& t) {
  KB_Instruction* copy = addInstruction0(t);
  flags |= CHANGED | CHANGED_CODE | CHANGE_TABLE_STALE;
  return copy;
}

KB_LinkList& KB_Code::addInstruction(const KB_LinkList& templates, KB_LinkList& out) {
  if (templates.isEmpty()) return out;
  // Every template is checked before any copy is made.
  templates.forEach([](void* t) { checkTemplate(*ObjectPool::fromPool<KB_Instruction>(t)); });
  flags |= CHANGED | CHANGED_CODE | CHANGE_TABLE_STALE;
  templates.forEach([&](void* t) {
    out.append(ObjectPool::toPool<KB_Instruction>(addChecked(*ObjectPool::fromPool<KB_Instruction>(t))));
  });
  return out;
}

// Entry code goes behind the entry code placed earlier and ahead of anything else placed before
// the first instruction.
void KB_Code::placeEntryCode(KB_LinkList& copies) {
  if (copies.isEmpty()) return;
  KB_Instruction* first = getEntryPoint();
  first->checkInsertion(true);
  uint32_t n = copies.getCount();
  KB_LinkList& before = first->ownLists().before;
  if (entryCount == 0) {
    before.movePrepend(copies);
  } else if (entryCount >= before.getCount()) {
    before.moveAppend(copies);
  } else {
    KB_LinkList head;
    for (uint32_t k = 0; k < entryCount; k++) head.append(before.removeHead());
    head.moveAppend(copies);
    head.moveAppend(before);
    before.moveAppend(head);
  }
  entryCount += n;
  noteDecorated(first);
}

KB_Instruction* KB_Code::getEntryPoint() const {
  return entryInstruction != nullptr ? entryInstruction : firstOf(*this);
}

void KB_Code::setEntryPoint(KB_Instruction& x) {
  KB_REQUIRE(entryCount == 0 && x.getCode() == this);
  entryInstruction = &x;
}

void KB_Code::addBefore(const KB_Instruction& t) {
  getEntryPoint()->checkInsertion(true);
  KB_LinkList copies;
  copies.append(ObjectPool::toPool<KB_Instruction>(addInstruction(t)));
  placeEntryCode(copies);
}

void KB_Code::addBefore(const KB_LinkList& templates) {
  getEntryPoint()->checkInsertion(true);
  KB_LinkList copies;
  addInstruction(templates, copies);
  placeEntryCode(copies);
}

void KB_Code::addAfter(const KB_Instruction& t) {
  firstOf(*this);
  for (KB_LinkList::Node* n = getInstructionList(IT_RETURN).firstNode(); n != nullptr; n = n->nextNode())
    ObjectPool::fromPool<KB_Instruction>(n->element)->addBefore(t);
}

void KB_Code::addAfter(const KB_LinkList& templates) {
  firstOf(*this);
  for (KB_LinkList::Node* n = getInstructionList(IT_RETURN).firstNode(); n != nullptr; n = n->nextNode())
    ObjectPool::fromPool<KB_Instruction>(n->element)->addBefore(templates);
}

void KB_Code::addBefore(const char* className, const char* methodName, KB_Signature descriptor,
                        void* args) {
  getEntryPoint()->checkInsertion(true);
  KB_LinkList copies;
  generateMethodCallingInstructions(copies, className, methodName, descriptor, args);
  placeEntryCode(copies);
}

void KB_Code::addAfter(const char* className, const char* methodName, KB_Signature descriptor,
                       void* args) {
  firstOf(*this);
  KB_LinkList call;
  generateMethodCallingInstructions(call, className, methodName, descriptor, args);
  addAfter(call);
}

void KB_Code::addBeforeCall(const char* className, const char* methodName,
                            KB_Signature descriptor, ...) {
  KB_CallArg args[256];
  va_list ap;
  va_start(ap, descriptor);
  kbCollectCallArgs(descriptor, ap, args);
  va_end(ap);
  addBefore(className, methodName, descriptor, args);
}

void KB_Code::addAfterCall(const char* className, const char* methodName,
                           KB_Signature descriptor, ...) {
  KB_CallArg args[256];
  va_list ap;
  va_start(ap, descriptor);
  kbCollectCallArgs(descriptor, ap, args);
  va_end(ap);
  addAfter(className, methodName, descriptor, args);
}

// Call generation

namespace {
const char STRING_CLASS[] = "Ljava/lang/String;";

void pushConstant(KB_Code& code, KB_LinkList& out, KB_ConstantPool* pool, uint16_t index) {
  if (index <= 255) {
    KB_Instruction t(OPC_ldc);
    t.setUnsignedOperand(1, index);
    out.append(ObjectPool::toPool<KB_Instruction>(code.addInstruction(t)));
  } else {
    KB_Instruction t(OPC_ldc_w);
    t.setUnsignedOperand(1, index);
    out.append(ObjectPool::toPool<KB_Instruction>(code.addInstruction(t)));
  }
  (void)pool;
}

void pushInteger(KB_Code& code, KB_LinkList& out, KB_ConstantPool* pool, int32_t v) {
  if (v >= -128 && v <= 127) {
    KB_Instruction t(OPC_bipush);
    t.setSignedOperand(1, v);
    out.append(ObjectPool::toPool<KB_Instruction>(code.addInstruction(t)));
  } else if (v >= -32768 && v <= 32767) {
    KB_Instruction t(OPC_sipush);
    t.setSignedOperand(1, v);
    out.append(ObjectPool::toPool<KB_Instruction>(code.addInstruction(t)));
  } else {
    KB_CHECK(pool != nullptr, "pool != NULL");
    pushConstant(code, out, pool, pool->getConstantInteger(v));
  }
}
}  // namespace

void KB_Code::generateParameterPassingInstructions(KB_LinkList& out, KB_Signature descriptor,
                                                   void* args) {
  KB_REQUIRE(descriptor.getDescriptor() == '(');
  uint32_t n = descriptor.getNumArguments();
  const KB_CallArg* a = static_cast<const KB_CallArg*>(args);
  KB_REQUIRE(n == 0 || a != nullptr);
  // Every argument is checked before any instruction is made: a call is generated whole or not
  // at all.
  for (uint32_t i = 1; i <= n; i++) {
    KB_Signature arg = descriptor.getArgument(i);
    char c = arg.getDescriptor();
    if (c == 'B' || c == 'S' || c == 'I') continue;
    if (c == 'L') {
      const char* text = arg.getText();
      const char* ptr = strchr(text, ';');
      KB_CHECK(ptr != nullptr, "ptr != NULL");
      // Only a text can be passed as a constant reference.
      KB_REQUIRE(size_t(ptr - text) + 1 == sizeof(STRING_CLASS) - 1 &&
                 strncmp(text, STRING_CLASS, sizeof(STRING_CLASS) - 1) == 0);
      KB_REQUIRE(a[i - 1].text != nullptr);
      continue;
    }
    KB_CHECK(false, "false");
  }
  for (uint32_t i = 1; i <= n; i++) {
    char c = descriptor.getArgument(i).getDescriptor();
    if (c == 'B')
      pushInteger(*this, out, pool, int8_t(a[i - 1].value));
    else if (c == 'S')
      pushInteger(*this, out, pool, int16_t(a[i - 1].value));
    else if (c == 'I')
      pushInteger(*this, out, pool, a[i - 1].value);
    else {
      KB_CHECK(pool != nullptr, "pool != NULL");
      pushConstant(*this, out, pool, pool->getConstantString(a[i - 1].text));
    }
  }
}

void KB_Code::generateMethodCallingInstructions(KB_LinkList& out, const char* className,
                                                const char* methodName, KB_Signature descriptor,
                                                void* args) {
  KB_CHECK(pool != nullptr, "pool != NULL");
  generateMethodCallingInstructions(out, pool->getConstantMethodref(className, methodName, descriptor),
                                    args);
}

void KB_Code::generateMethodCallingInstructions(KB_LinkList& out, uint16_t methodrefIndex,
                                                void* args) {
  KB_CHECK(pool != nullptr, "pool != NULL");
  const KB_ConstantPoolEntry& e = (*pool)[methodrefIndex];
  KB_REQUIRE(e.isValid() &&
             (e.getTag() == CONSTANT_Methodref || e.getTag() == CONSTANT_InterfaceMethodref));
  KB_Signature descriptor = e.getSignature();
  generateParameterPassingInstructions(out, descriptor, args);
  KB_Instruction call(OPC_invokestatic);
  call.setUnsignedOperand(1, methodrefIndex);
  out.append(ObjectPool::toPool<KB_Instruction>(addInstruction(call)));
}

// New code

void KB_Code::setInitialInstructions(const KB_LinkList& templates) {
  // Only a Code whose instructions nobody has asked for.
  KB_REQUIRE(!(flags & PARSED_CODE) || scanCount == 0);
  uint64_t n = 0;
  templates.forEach([&n](void* p) {
    const KB_Instruction& t = *ObjectPool::fromPool<KB_Instruction>(p);
    checkTemplate(t);
    n += uint32_t(t.getLength());
  });
  // A code of no bytes or of more than the format allows is refused.
  KB_REQUIRE(n > 0 && n <= MAX_CODE_LENGTH);
  KB_MethodInfo* m = getMethod();
  KB_CHECK(m != nullptr, "clazz != NULL");
  char* body = m->getClass()->bufferString(uint32_t(n + 12));
  ByteCodeOStream out(int32_t(n + 12), body);
  out.putu2bytes(0);
  out.putu2bytes(0);
  out.putu4bytes(uint32_t(n));
  templates.forEach([&out](void* p) { ObjectPool::fromPool<KB_Instruction>(p)->write(out); });
  out.putu2bytes(0);
  out.putu2bytes(0);
  data = body;
  length = uint32_t(n + 12);
  lent = false;
  flags |= PARSED;
  fromInput = false;  // the new code may name constants appended since the class was read
  flags &= ~(PARSED_CODE | CHANGED | CHANGED_CODE);
}

void KB_Code::setInitialInstructions(const KB_Instruction& t) {
  KB_LinkList one;
  one.append(ObjectPool::toPool<KB_Instruction>(const_cast<KB_Instruction*>(&t)));
  setInitialInstructions(one);
}

// Capacity and header

namespace {
const uint64_t MAX_SHORT_OFFSET = 32767;
}

uint32_t KB_Code::getRemainingCapacity() const {
  parseCode();
  uint64_t total = uint64_t(getCodeLength0()) + growth;
  for (KB_LinkList::Node* n = getInstructionList(IT_SWITCH).firstNode(); n != nullptr; n = n->nextNode()) {
    const KB_Instruction* s = ObjectPool::fromPool<KB_Instruction>(n->element);
    total += KB_InstructionSwitch::MAX_PADDING - KB_InstructionSwitch::getNumPadding(uint32_t(s->getPC()));
  }
  uint64_t padding = total - getCodeLength0() - growth;
  total += CAPACITY_RESERVE;
  if (total > MAX_CODE_LENGTH) total = MAX_CODE_LENGTH;
  uint64_t capacity = MAX_CODE_LENGTH - total;
  // A branch with a 16-bit offset must still reach its target when every byte still allowed
  // lands between the two: the widest one bounds what may be added.
  if (branchSpan == -1) {
    int32_t span = -2;
    // Straight from the bytes: no object is made for a branch nobody asked for.
    const uint8_t* c = getCode0();
    forEachBranch([&](uint32_t k) {
      const KB_Instruction* o = scanObjects[k];
      const uint8_t* b = o != nullptr ? o->getBytes() : c + pcOf(k);
      if (b[0] == OPC_goto_w || b[0] == OPC_jsr_w) return;
      int64_t d = int64_t(branchTarget(k, b)) - int64_t(pcOf(k));
      int32_t reach = int32_t(d < 0 ? -d : d);
      if (reach > span) span = reach;
    });
    branchSpan = span;
  }
  if (branchSpan < 0) return uint32_t(capacity);
  uint64_t used = uint64_t(branchSpan) + growth + padding + CAPACITY_RESERVE;
  uint64_t branchRoom = used >= MAX_SHORT_OFFSET ? 0 : MAX_SHORT_OFFSET - used;
  return uint32_t(capacity < branchRoom ? capacity : branchRoom);
}

void KB_Code::setMaxStack(uint16_t v) {
  markClass(*this);
  setMaxStack0(v);
}

void KB_Code::setMaxLocals(uint16_t v) {
  markClass(*this);
  setMaxLocals0(v);
}
