// First instrumentation pass: calls of the agent's natives at entry, exit and line starts, the
// exit handler block, native wrappers, and the members of the instrumentation class.
#include <stdio.h>
#include <string.h>

#include <string>

#include "client.h"
#include "filters.h"
#include "instr_internal.h"
#include "instrument.h"

int profile_value_set = 0;

const KBIX_InterfaceName KBIX_InterfaceNames[9] = {
    {"methodEntry", "()V"},         {"methodExit", "()V"},
    {"methodEntryNative", "()V"},   {"methodExitNative", "()V"},
    {"methodEntryFiltered", "()V"}, {"methodExitFiltered", "()V"},
    {"methodEntryNativeFiltered", "()V"}, {"methodExitNativeFiltered", "()V"},
    {"lineExecute", "(I)V"}};

const char* instrumentationClassName() {
  QVAPI_Interface* services = AG_GetQVAPIInterface();
  if (services != nullptr && services->instrumentationClassName != nullptr) {
    const char* name = services->instrumentationClassName();
    if (name != nullptr) return name;
  }
  return "java/lang/Object";
}

namespace {

const uint16_t NATIVE_ACCESS = KB_AccessFlags::ACC_PUBLIC | KB_AccessFlags::ACC_STATIC |
                               KB_AccessFlags::ACC_NATIVE;
const uint16_t PROFILE_ACCESS = KB_AccessFlags::ACC_PUBLIC | KB_AccessFlags::ACC_STATIC;
const uint32_t LINE_BYTES = 6;  // sipush, invokestatic

KB_Instruction* asInstruction(void* p) { return ObjectPool::fromPool<KB_Instruction>(p); }
void* asElement(KB_Instruction& i) { return ObjectPool::toPool<KB_Instruction>(&i); }

// What one class edit needs beyond the templates.
struct ClassEdit {
  KB_ClassInfo* cls;
  std::string name;
  bool entryExit;
  bool wrap;
  bool lines;
  bool guarded;    // profile guards before every call
  bool frames;     // the verifier checks frames in this class
  uint32_t entryBytes, exitBytes, handlerBytes;
};

// The guard before a call: skip it, landing on target, while `profile` is false.
void addGuardBefore(KB_Instruction& x, uint32_t target) {
  InstrTemplates& t = instrTemplates();
  t.ifInstr.setTarget(target);
  x.addBefore(t.getFieldValueInstr);
  x.addBefore(t.ifInstr);
}

// Whether a branch or switch of the code goes back to its first instruction.
bool branchesToStart(const KB_Code& code) {
  for (KB_InstructionType type : {IT_CONDITIONAL_BRANCH, IT_JUMP, IT_SWITCH}) {
    for (KB_LinkList::Node* n = code.getInstructionList(type).firstNode(); n; n = n->nextNode()) {
      const KB_InstructionBranch* b = static_cast<const KB_InstructionBranch*>(asInstruction(n->element));
      if (b->getTarget() == 0) return true;
      if (type != IT_SWITCH) continue;
      const KB_Vector& targets = static_cast<const KB_InstructionSwitch*>(b)->getTargetList();
      for (uint32_t k = 0; k < targets.getCount(); k++)
        if (reinterpret_cast<uintptr_t>(targets.getIndex(k)) == 0) return true;
    }
  }
  return false;
}

void instrumentCode(ClassEdit& e, KB_MethodInfo& m, int flags, bool filtered) {
  InstrTemplates& t = instrTemplates();
  KB_Code& code = *m.getCode();
  if (!code.isParsedCode()) code.parseCode0();
  // The instructions are asked for one by one: the library makes objects only for those.
  KB_Instruction* first = code.getFirstInstruction();
  if (first == nullptr) return;

  uint16_t locals = code.getMaxLocals0();
  uint32_t slot = locals <= 65534 ? locals : 1;
  bool wide = slot >= 256;
  for (KB_Instruction* x : {&t.exceptionStore, &t.exceptionLoad}) {
    x->setUnsignedOperand(1, 0);
    x->setWide(wide);
    x->setUnsignedOperand(1, slot);
  }
  code.setMaxLocals0(locals <= 65534 ? uint16_t(locals + 1) : locals);
  e.cls->setModified();

  const char* name = m.getName();
  bool entry = e.entryExit;
  bool lines = e.lines && !filtered && (name[0] != '<' || (howInstrumenting & INSTR_LINE_TABLES)) &&
               (flags & 0x1);

  // In a constructor the entry code follows the call that initialises this: the verifier lets
  // no handler cover that call, and an exit must only follow an entry. A constructor whose call
  // cannot be found gets no entry and exit.
  KB_Instruction* entryPoint = first;
  bool afterInit = false;
  if (entry && m.isConstructor()) {
    bool known = false;
    KB_Instruction* init = code.findThisInitializer(known);
    if (!known) {
      entry = false;
    } else if (init != nullptr) {
      entryPoint = code.getInstructionAt(init->getNextPC());
      KB_REQUIRE(entryPoint != nullptr);
      afterInit = true;
    }
  }
  // Guards are branches the verifier wants frames for; classes that get guards (loaded before
  // the VM runs) come without frames on the VMs that load classes that early.
  if (entry && e.guarded && e.frames) entry = false;

  // Every byte the method will get, switch padding included (the remaining capacity holds it).
  const KB_LinkList& returns = code.getInstructionList(IT_RETURN);
  const KB_LinkList& starts = code.getLineStarts();
  uint64_t capacity = code.getRemainingCapacity();
  uint64_t entryExitBytes =
      entry ? e.entryBytes + uint64_t(e.exitBytes) * returns.getCount() + e.handlerBytes : 0;
  if (entry && entryExitBytes > capacity) {
    fprintf(stderr, "Warning: method %s.%s%s too large, unable to trace entry and exit\n",
            e.name.c_str(), name, m.getSignature().getText());
    return;
  }
  // A branch back to the start lands after the entry code and runs the first line's call. The
  // library lets such a branch skip all code placed at the start when there is no entry code:
  // a nop stands in for it.
  bool startMark = lines && !entry && starts.getCount() != 0 &&
                   starts.firstNode()->element == asElement(*first) && branchesToStart(code);
  if (lines && entryExitBytes + uint64_t(LINE_BYTES) * starts.getCount() + startMark > capacity) {
    fprintf(stderr, "Warning: method %s.%s%s too large, unable to trace line execution\n",
            e.name.c_str(), name, m.getSignature().getText());
    lines = false;
  }

  if (lines && startMark) code.addBefore(t.initInstr1);
  if (entry) {
    if (afterInit) code.setEntryPoint(*entryPoint);
    if (e.guarded) {
      t.ifInstr.setTarget(uint32_t(entryPoint->getPC()));
      code.addBefore(t.getFieldValueInstr);
      code.addBefore(t.ifInstr);
    }
    code.addBefore(filtered ? t.entryFilteredInstr : t.entryMethodInstr);
  }
  if (lines) {
    for (KB_LinkList::Node* n = starts.firstNode(); n != nullptr; n = n->nextNode()) {
      KB_Instruction* x = asInstruction(n->element);
      // Lines of 32768 and more go as their 16 bits.
      t.sipush.setSignedOperand(1, int16_t(x->getLineNumber()));
      x->addBefore(t.sipush);
      x->addBefore(t.lineMethodInstr);
    }
  }
  if (entry) {
    for (KB_LinkList::Node* n = returns.firstNode(); n != nullptr; n = n->nextNode()) {
      KB_Instruction* r = asInstruction(n->element);
      if (e.guarded) addGuardBefore(*r, uint32_t(r->getPC()));
      r->addBefore(filtered ? t.exitFilteredInstr : t.exitMethodInstr);
    }
    KB_Instruction* last = code.getLastInstruction();
    // The block's guard is pointed at the reload by the second pass; until then it names an
    // instruction of this code.
    t.ifInstr.setTarget(uint32_t(last->getPC()));
    KB_LinkList handler;
    if (wide) handler.append(asElement(t.wideInstr));
    handler.append(asElement(t.exceptionStore));
    if (e.guarded) {
      handler.append(asElement(t.getFieldValueInstr));
      handler.append(asElement(t.ifInstr));
    }
    handler.append(asElement(filtered ? t.exitFilteredNativeInstr : t.exitMethodNativeInstr));
    if (wide) handler.append(asElement(t.wideInstr));
    handler.append(asElement(t.exceptionLoad));
    handler.append(asElement(t.exceptionThrow));
    last->addAfter(handler);

    uint32_t local = wide ? 4 : 2;
    TreatedMethod tm;
    tm.name = name;
    tm.descriptor = m.getSignature().getText();
    tm.entryLength = e.guarded ? 9 : 3;
    tm.handlerLength = 2 * local + (e.guarded ? 6 : 0) + 3 + 1;
    tm.reloadFromEnd = local + 1;
    tm.afterThisInit = afterInit;
    tm.guarded = e.guarded;
    treatedMethods().push_back(tm);
  }
  code.setMaxStack0(uint16_t(code.getMaxStack0() + 1));
}

uint8_t loadFor(char type) {
  switch (type) {
    case 'J': return OPC_lload;
    case 'F': return OPC_fload;
    case 'D': return OPC_dload;
    case 'L':
    case '[': return OPC_aload;
    default: return OPC_iload;
  }
}

uint8_t returnFor(char type) {
  switch (type) {
    case 'B': case 'C': case 'I': case 'S': case 'Z': return OPC_ireturn;
    case 'J': return OPC_lreturn;
    case 'F': return OPC_freturn;
    case 'D': return OPC_dreturn;
    case 'L':
    case '[': return OPC_areturn;
    default: return OPC_return;
  }
}

// A native N becomes a Java method under N's name that makes the entry and exit calls around a
// call of N, which takes the marked name.
void wrapNative(ClassEdit& e, KB_MethodInfo& native, bool filtered) {
  // Guards need frames, which the wrapper's code does not get.
  if (e.guarded && e.frames) return;
  InstrTemplates& t = instrTemplates();
  KB_ConstantPool& pool = e.cls->getConstantPool();
  std::string name = native.getName();
  std::string marked = name + QV_NATIVE_MARKER;
  KB_CHECK(marked.size() + 1 <= 65536, "native name fits one chunk");
  uint16_t markedIndex = pool.addConstantUtf8(marked.c_str());
  uint16_t nameIndex = native.getNameIndex();
  uint16_t descIndex = native.getSignatureIndex();
  uint16_t access = native.getAccessFlags().getFlags();
  bool isStatic = access & KB_AccessFlags::ACC_STATIC;
  std::string desc = native.getSignature().getText();

  KB_MethodInfo* w = e.cls->addMethod(nameIndex, descIndex);
  w->setAccessFlags(KB_AccessFlags(uint16_t(access & ~KB_AccessFlags::ACC_NATIVE)));
  native.setNameIndex(markedIndex);

  size_t close = desc.find(')');
  KB_REQUIRE(desc[0] == '(' && close != std::string::npos && close + 1 < desc.size());
  char ret = desc[close + 1];
  KB_Instruction nop(OPC_nop);
  KB_Instruction retInstr(OpcodeType(returnFor(ret)));
  KB_LinkList body;
  body.append(asElement(nop));
  body.append(asElement(retInstr));
  KB_Code* code = w->addCode(body);
  const KB_LinkList& all = code->getInstructionList();
  KB_REQUIRE(all.getCount() == 2);
  KB_Instruction* first = asInstruction(all.firstNode()->element);
  KB_Instruction* last = asInstruction(all.getTail());

  if (e.guarded) addGuardBefore(*first, uint32_t(first->getPC()));
  first->addBefore(filtered ? t.entryFilteredNativeInstr : t.entryMethodNativeInstr);

  uint32_t slots = 0;
  if (!isStatic) {
    last->addBefore(t.exceptionLoad_0);
    slots = 1;
  }
  for (size_t p = 1; p < close;) {
    char c = desc[p];
    size_t end = p;
    while (desc[end] == '[') end++;
    if (desc[end] == 'L') end = desc.find(';', end);
    KB_REQUIRE(end != std::string::npos && end < close);
    KB_Instruction load(OpcodeType(loadFor(c)));
    KB_CHECK(slots <= 255, "native arguments fit one byte");
    load.setUnsignedOperand(1, slots);
    last->addBefore(load);
    slots += (c == 'J' || c == 'D') ? 2 : 1;
    p = end + 1;
  }
  uint16_t self = e.cls->getNameIndex();
  uint16_t nt = pool.addConstantNameAndType(markedIndex, descIndex);
  KB_Instruction call(isStatic ? OPC_invokestatic : OPC_invokevirtual);
  call.setUnsignedOperand(1, pool.addConstantMethodref(self, nt));
  last->addBefore(call);
  KB_Instruction& exit = filtered ? t.exitFilteredNativeInstr : t.exitMethodNativeInstr;
  if (e.guarded) addGuardBefore(*last, uint32_t(last->getPC()));
  last->addBefore(exit);

  t.ifInstr.setTarget(uint32_t(last->getPC()));
  KB_LinkList handler;
  handler.append(asElement(t.exceptionStore_0));
  if (e.guarded) {
    handler.append(asElement(t.getFieldValueInstr));
    handler.append(asElement(t.ifInstr));
  }
  handler.append(asElement(exit));
  handler.append(asElement(t.exceptionLoad_0));
  handler.append(asElement(t.exceptionThrow));
  last->addAfter(handler);

  uint32_t retSize = ret == 'V' ? 0 : (ret == 'J' || ret == 'D') ? 2 : 1;
  code->setMaxLocals0(uint16_t(slots == 0 ? 1 : slots));
  code->setMaxStack0(uint16_t(slots + retSize + 1));
  e.cls->setModified();

  TreatedMethod tm;
  tm.name = name;
  tm.descriptor = desc;
  tm.entryLength = e.guarded ? 9 : 3;
  tm.handlerLength = 1 + (e.guarded ? 6 : 0) + 3 + 1 + 1;
  tm.reloadFromEnd = 2;
  tm.afterThisInit = false;
  tm.guarded = e.guarded;
  treatedMethods().push_back(tm);
}

}  // namespace

void modifyClass(KB_ClassInfo* classInfo) {
  InstrTemplates& t = instrTemplates();
  treatedMethods().clear();
  classInfo->parse();
  if (classInfo->getAccessFlags().isInterface()) return;

  ClassEdit e;
  e.cls = classInfo;
  e.name = classInfo->getName();
  const std::string instrClass = instrumentationClassName();
  bool isInstrClass = e.name == instrClass;
  int bits = howInstrumenting;
  bool measuring = (bits & (INSTR_PERFORMANCE | INSTR_COVERAGE)) != 0;
  e.entryExit = measuring && (bits & INSTR_KBIX_METHODS) && !(bits & INSTR_JVMPI_METHODS);
  e.wrap = measuring && (bits & INSTR_WRAP_NATIVES);
  e.lines = measuring && profile_value_set == 1 && (bits & INSTR_LINE_RECORD) &&
            !(AG_ClassType(e.name.c_str()) & 1) && !isInstrClass;
  e.guarded = profile_value_set == 0;
  e.frames = classInfo->getMajorVersion() >= 50;

  if (e.guarded) createGetObjectProfileInst(*classInfo, t.getFieldValueInstr);

  if (isInstrClass) {
    for (const KBIX_InterfaceName& n : KBIX_InterfaceNames) {
      KB_MethodInfo* m = classInfo->addMethod(n.name, KB_Signature(n.descriptor));
      m->setAccessFlags(KB_AccessFlags(NATIVE_ACCESS));
    }
    KB_FieldInfo* f = classInfo->addField("profile", KB_Signature("Z"));
    f->setAccessFlags(KB_AccessFlags(PROFILE_ACCESS));
    classInfo->setModified();
  }
  if (!e.entryExit && !e.lines) return;

  KB_ConstantPool& pool = classInfo->getConstantPool();
  uint16_t agent = pool.addConstantClass(pool.addConstantUtf8(instrClass.c_str()));
  uint16_t voidDesc = pool.addConstantUtf8("()V");
  if (e.entryExit) {
    KB_Instruction* calls[8] = {&t.entryMethodInstr,       &t.exitMethodInstr,
                                &t.entryMethodNativeInstr, &t.exitMethodNativeInstr,
                                &t.entryFilteredInstr,     &t.exitFilteredInstr,
                                &t.entryFilteredNativeInstr, &t.exitFilteredNativeInstr};
    for (int i = 0; i < 8; i++) {
      uint16_t nt =
          pool.addConstantNameAndType(pool.addConstantUtf8(KBIX_InterfaceNames[i].name), voidDesc);
      calls[i]->setUnsignedOperand(1, pool.addConstantMethodref(agent, nt));
    }
    e.entryBytes = e.guarded ? 9 : 3;
    e.exitBytes = e.guarded ? 9 : 3;
    e.handlerBytes = e.guarded ? 18 : 12;
  } else {
    e.entryBytes = e.exitBytes = e.handlerBytes = 0;
  }
  if (e.lines) {
    uint16_t intDesc = pool.addConstantUtf8("(I)V");
    uint16_t nt = pool.addConstantNameAndType(pool.addConstantUtf8("lineExecute"), intDesc);
    t.lineMethodInstr.setUnsignedOperand(1, pool.addConstantMethodref(agent, nt));
  }

  // Methods appended while the loop runs are never instrumented.
  const KB_Vector& methods = classInfo->getMethodList();
  uint32_t count = methods.getCount();
  for (uint32_t i = 0; i < count; i++) {
    KB_MethodInfo* m = ObjectPool::fromPool<KB_MethodInfo>(methods.getIndex(i));
    if (m->isUserCreated()) continue;
    const char* name = m->getName();
    int access = m->getAccessFlags().getFlags();
    if (isHiddenfn(jitting != 0, access, e.name.c_str(), name)) continue;
    int flags = findFilter(makeMethodName(e.name.c_str(), name), FILTER_METHODS);
    bool filtered = (flags & 0x80) && (flags & 0x4);
    if (e.entryExit && e.wrap && (access & KB_AccessFlags::ACC_NATIVE)) {
      wrapNative(e, *m, filtered);
      continue;
    }
    if (!m->hasCode()) continue;
    instrumentCode(e, *m, flags, filtered);
  }
}
