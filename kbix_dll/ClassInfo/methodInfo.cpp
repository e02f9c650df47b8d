// Method records: reading and writing, the Code attribute, and the special-method tests.
#include <stdarg.h>
#include <string.h>

#include "kb_classinfo.h"

FixedSizeHeap* KB_MethodInfo::fsHeap = nullptr;
ObjectPool* KB_MethodInfo::codePool = nullptr;
const char* const KB_MethodInfo::CLINIT_METHOD_NAME = "<clinit>";
const char* const KB_MethodInfo::INIT_METHOD_NAME = "<init>";
const char* const KB_MethodInfo::MAIN_METHOD_NAME = "main";
const char* const KB_MethodInfo::FINALIZE_METHOD_NAME = "finalize";
const char* const KB_MethodInfo::CLINIT_METHOD_SIGNATURE = "()V";
const char* const KB_MethodInfo::MAIN_METHOD_SIGNATURE = "([Ljava/lang/String;)V";
const char* const KB_MethodInfo::FINALIZE_METHOD_SIGNATURE = "()V";

void kbCollectCallArgs(KB_Signature descriptor, va_list ap, KB_CallArg* out);

namespace {
// The descriptor matches the constant over the descriptor's own length.
bool descriptorIs(const KB_Signature& sig, const char* constant) {
  uint32_t n = sig.getLength();
  return strlen(constant) == n && strncmp(constant, sig.getText(), n) == 0;
}
}  // namespace

void KB_MethodInfo::class_init() {
  createHeap();
  if (codePool == nullptr) codePool = KB_Code::createObjectPool();
}

void KB_MethodInfo::class_fini() {
  kbDestroyPool(codePool);
  destroyHeap();
}

KB_MethodInfo::~KB_MethodInfo() { finalize0(); }

void KB_MethodInfo::finalize0() {
  if (code == nullptr) return;
  bool retval = attributes.remove(static_cast<Finalizable*>(code));
  KB_CHECK(retval != false, "retval != false");
  codePool->putObject(ObjectPool::toPool(code));
}

void KB_MethodInfo::finalize() {
  finalize0();
  code = nullptr;
  KB_MemberInfo::finalize0();
  attributes.finalize();
}

// Code

KB_Code* KB_MethodInfo::attachCode(bool fromInput) {
  KB_CHECK(!hasCode(), "!hasCode()");
  KB_ConstantPool* p = getConstantPool();
  KB_Code* c = codePool->get<KB_Code>();
  // In the list before anything can fail, so that releasing the method finds it there.
  attributes.prepend(static_cast<Finalizable*>(c));
  code = c;
  c->reinitialize(p, this, fromInput);
  return c;
}

KB_Code* KB_MethodInfo::addCode0() { return attachCode(false); }

KB_Code* KB_MethodInfo::addCode() {
  if (hasCode()) return code;
  KB_Signature sig = getSignature();
  KB_REQUIRE(sig.getDescriptor() == '(');
  KB_Signature ret = sig.getReturnType();
  OpcodeType op;
  switch (ret.getDescriptor()) {
    case 'B': case 'C': case 'I': case 'S': case 'Z':
      op = OPC_ireturn;
      break;
    case 'D':
      op = OPC_dreturn;
      break;
    case 'F':
      op = OPC_freturn;
      break;
    case 'J':
      op = OPC_lreturn;
      break;
    case 'L': case '[':
      op = OPC_areturn;
      break;
    default:
      op = OPC_return;
  }
  KB_Instruction ret0(op);
  return addCode(ret0);
}

KB_Code* KB_MethodInfo::addCode(const KB_LinkList& instructions) {
  if (hasCode()) return code;
  KB_Code* c = addCode0();
  c->setInitialInstructions(instructions);
  markChanged();
  return c;
}

KB_Code* KB_MethodInfo::addCode(const KB_Instruction& instruction) {
  if (hasCode()) return code;
  KB_Code* c = addCode0();
  c->setInitialInstructions(instruction);
  markChanged();
  return c;
}

void KB_MethodInfo::addBefore(const char* className, const char* methodName,
                              KB_Signature descriptor, ...) {
  KB_CHECK(hasCode(), "hasCode()");
  KB_CallArg args[256];
  va_list ap;
  va_start(ap, descriptor);
  kbCollectCallArgs(descriptor, ap, args);
  va_end(ap);
  code->addBefore(className, methodName, descriptor, args);
}

void KB_MethodInfo::addAfter(const char* className, const char* methodName,
                             KB_Signature descriptor, ...) {
  KB_CHECK(hasCode(), "hasCode()");
  KB_CallArg args[256];
  va_list ap;
  va_start(ap, descriptor);
  kbCollectCallArgs(descriptor, ap, args);
  va_end(ap);
  code->addAfter(className, methodName, descriptor, args);
}

const KB_Code& KB_MethodInfo::requireCode() const {
  KB_CHECK(hasCode(), "hasCode()");
  return *code;
}

void KB_MethodInfo::setMaxLocals(uint16_t v) {
  KB_CHECK(hasCode(), "hasCode()");
  markChanged();
  code->setMaxLocals0(v);
}

void KB_MethodInfo::setMaxStack(uint16_t v) {
  KB_CHECK(hasCode(), "hasCode()");
  markChanged();
  code->setMaxStack0(v);
}

uint16_t KB_MethodInfo::getMaxLocals() const { return requireCode().getMaxLocals0(); }

uint16_t KB_MethodInfo::getMaxStack() const { return requireCode().getMaxStack0(); }

KB_Enumeration* KB_MethodInfo::getInstructions() const { return requireCode().getInstructions(); }

KB_Enumeration* KB_MethodInfo::getInstructionsByLine() const {
  return requireCode().getInstructionsByLine();
}

KB_Enumeration* KB_MethodInfo::getInstructionsByType(KB_InstructionType type) const {
  return requireCode().getInstructionsByType(type);
}

KB_Enumeration* KB_MethodInfo::getBasicBlocks() const { return requireCode().getBasicBlocks(); }

// Special methods

bool KB_MethodInfo::isClassInitMethod() const {
  return strcmp(getName(), CLINIT_METHOD_NAME) == 0 &&
         descriptorIs(getSignature(), CLINIT_METHOD_SIGNATURE);
}

bool KB_MethodInfo::isConstructor() const {
  const uint16_t excluded = KB_AccessFlags::ACC_FINAL | KB_AccessFlags::ACC_STATIC |
                            KB_AccessFlags::ACC_SYNCHRONIZED | KB_AccessFlags::ACC_NATIVE |
                            KB_AccessFlags::ACC_ABSTRACT;
  return strcmp(getName(), INIT_METHOD_NAME) == 0 && (accessFlags.getFlags() & excluded) == 0;
}

bool KB_MethodInfo::isMainMethod() const {
  return strcmp(getName(), MAIN_METHOD_NAME) == 0 && accessFlags.isStatic() &&
         descriptorIs(getSignature(), MAIN_METHOD_SIGNATURE);
}

bool KB_MethodInfo::isFinalizeMethod() const {
  return strcmp(getName(), FINALIZE_METHOD_NAME) == 0 && accessFlags.isProtected() &&
         descriptorIs(getSignature(), FINALIZE_METHOD_SIGNATURE);
}

// Reading and writing

ByteCodeIStream& operator>>(ByteCodeIStream& in, KB_MethodInfo& m) {
  m.flags &= ~KB_MethodInfo::USER_CREATED;
  uint16_t count = m.readHeader(in);
  for (uint32_t i = 0; i < count; i++) {
    const KB_ConstantPool& pool = *m.getConstantPool();
    KB_Attribute* a;
    if (nextIsCode(in, pool))
      a = m.attachCode(true);
    else
      a = m.addAttribute0();
    in >> *a;
  }
  return in;
}

ByteCodeOStream& operator<<(ByteCodeOStream& out, const KB_MethodInfo& m) {
  m.writeHeader(out);
  KB_REQUIRE(m.attributes.getCount() <= 0xFFFF);
  out.putu2bytes(uint16_t(m.attributes.getCount()));
  m.attributes.forEach([&](void* p) {
    const KB_Attribute* a = static_cast<const KB_Attribute*>(static_cast<Finalizable*>(p));
    if (a == m.code)
      out << *m.code;
    else
      out << *a;
  });
  return out;
}
