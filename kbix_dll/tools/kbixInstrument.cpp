// The client's instrumenting edit for a class loaded once the VM runs, on the class model.
#include "kbixInstrument.h"

#include <stdio.h>

namespace kbcheck {

const char* const Instrumenter::AGENT_CLASS = "com/wmq/qelvar/agentinfo/AgentInfo";

namespace {
// The natives of the instrumentation class, in the client's order.
const char* const NATIVES[8] = {"methodEntry",         "methodExit",
                                "methodEntryNative",   "methodExitNative",
                                "methodEntryFiltered", "methodExitFiltered",
                                "methodEntryNativeFiltered", "methodExitNativeFiltered"};
enum { METHOD_ENTRY = 0, METHOD_EXIT = 1, METHOD_EXIT_NATIVE = 3, LINE_EXECUTE = 8 };

// Bytes the client reserves per method: entry call, exit call per return, handler block with
// its store and load counted wide.
const uint32_t ENTRY_BYTES = 3, EXIT_BYTES = 3, HANDLER_BYTES = 12, LINE_BYTES = 6;

KB_Instruction* asInstruction(void* p) { return ObjectPool::fromPool<KB_Instruction>(p); }
}  // namespace

Instrumenter::Instrumenter()
    : entryMethodInstr(OPC_invokestatic),
      exitMethodInstr(OPC_invokestatic),
      exitMethodNativeInstr(OPC_invokestatic),
      lineMethodInstr(OPC_invokestatic),
      sipush(OPC_sipush),
      wideInstr(OPC_wide),
      exceptionStore(OPC_astore),
      exceptionLoad(OPC_aload),
      exceptionThrow(OPC_athrow),
      refs(),
      skipped(0),
      unwalked(0) {}

bool Instrumenter::firstPass(KB_ClassInfo& cls, ClassPlan& plan) { return edit(cls, plan, false); }

bool Instrumenter::onePass(KB_ClassInfo& cls, ClassPlan& plan) { return edit(cls, plan, true); }

bool Instrumenter::edit(KB_ClassInfo& cls, ClassPlan& plan, bool catchAll) {
  plan.methods.clear();
  skipped = unwalked = 0;
  cls.parse();
  if (cls.getAccessFlags().isInterface()) return false;
  KB_ConstantPool& pool = cls.getConstantPool();
  // The client appends its constants without looking for equal ones.
  uint16_t agent = pool.addConstantClass(pool.addConstantUtf8(AGENT_CLASS));
  uint16_t voidDesc = pool.addConstantUtf8("()V");
  for (unsigned i = 0; i < 8; i++) {
    uint16_t nt = pool.addConstantNameAndType(pool.addConstantUtf8(NATIVES[i]), voidDesc);
    refs[i] = pool.addConstantMethodref(agent, nt);
  }
  uint16_t intDesc = pool.addConstantUtf8("(I)V");
  uint16_t nt = pool.addConstantNameAndType(pool.addConstantUtf8("lineExecute"), intDesc);
  refs[LINE_EXECUTE] = pool.addConstantMethodref(agent, nt);
  entryMethodInstr.setUnsignedOperand(1, refs[METHOD_ENTRY]);
  exitMethodInstr.setUnsignedOperand(1, refs[METHOD_EXIT]);
  exitMethodNativeInstr.setUnsignedOperand(1, refs[METHOD_EXIT_NATIVE]);
  lineMethodInstr.setUnsignedOperand(1, refs[LINE_EXECUTE]);
  plan.poolSize = pool.getSize();

  // Methods appended while the loop runs are never instrumented.
  const KB_Vector& methods = cls.getMethodList();
  uint32_t count = methods.getCount();
  for (uint32_t i = 0; i < count; i++) {
    KB_MethodInfo* m = ObjectPool::fromPool<KB_MethodInfo>(methods.getIndex(i));
    if (m->isUserCreated() || !m->hasCode()) continue;
    instrument(cls, i, *m, plan, catchAll);
  }
  return true;
}

void Instrumenter::instrument(KB_ClassInfo& cls, uint32_t index, KB_MethodInfo& m,
                              ClassPlan& plan, bool catchAll) {
  KB_Code& code = *m.getCode();
  if (!code.isParsedCode()) code.parseCode0();
  const KB_LinkList& returns = code.getInstructionList(IT_RETURN);
  uint64_t needed = ENTRY_BYTES + uint64_t(EXIT_BYTES) * returns.getCount() + HANDLER_BYTES;
  if (needed > code.getRemainingCapacity()) {
    skipped++;
    return;
  }
  // In a constructor the entry call follows the call initialising this: the catch-all may not
  // cover the code up to that call, so the entry is counted only where the exit is seen. A
  // constructor whose call the walk cannot find is left alone.
  KB_Instruction* entryPoint = nullptr;
  if (m.isConstructor()) {
    bool known = false;
    KB_Instruction* init = code.findThisInitializer(known);
    if (!known) {
      unwalked++;
      return;
    }
    if (init != nullptr) {
      entryPoint = code.getInstructionAt(init->getNextPC());
      KB_REQUIRE(entryPoint != nullptr);
    }
  }
  uint16_t locals = code.getMaxLocals0();
  uint32_t slot = locals <= 65534 ? locals : 1;
  bool wide = slot >= 256;
  for (KB_Instruction* t : {&exceptionStore, &exceptionLoad}) {
    t->setUnsignedOperand(1, 0);
    t->setWide(wide);
    t->setUnsignedOperand(1, slot);
  }
  code.setMaxLocals0(locals <= 65534 ? uint16_t(locals + 1) : locals);

  MethodPlan mp;
  mp.method = index;
  mp.entryRef = refs[METHOD_ENTRY];
  mp.exitRef = refs[METHOD_EXIT];
  mp.handlerRef = refs[METHOD_EXIT_NATIVE];
  mp.lineRef = refs[LINE_EXECUTE];
  mp.slot = slot;

  if (entryPoint != nullptr) {
    code.setEntryPoint(*entryPoint);
    mp.entryPc = uint32_t(entryPoint->getPC());
  }
  code.addBefore(entryMethodInstr);
  const KB_LinkList& lines = code.getLineStarts();
  if (uint64_t(LINE_BYTES) * lines.getCount() <= code.getRemainingCapacity()) {
    for (KB_LinkList::Node* n = lines.firstNode(); n != nullptr; n = n->nextNode()) {
      KB_Instruction* x = asInstruction(n->element);
      // Lines of 32768 and more go as their 16 bits.
      sipush.setSignedOperand(1, int16_t(x->getLineNumber()));
      x->addBefore(sipush);
      x->addBefore(lineMethodInstr);
      mp.lineCalls.push_back(LineEntry{uint16_t(x->getPC()), x->getLineNumber()});
    }
  }
  for (KB_LinkList::Node* n = returns.firstNode(); n != nullptr; n = n->nextNode())
    asInstruction(n->element)->addBefore(exitMethodInstr);

  KB_LinkList handler;
  if (wide) handler.append(ObjectPool::toPool<KB_Instruction>(&wideInstr));
  handler.append(ObjectPool::toPool<KB_Instruction>(&exceptionStore));
  handler.append(ObjectPool::toPool<KB_Instruction>(&exitMethodNativeInstr));
  if (wide) handler.append(ObjectPool::toPool<KB_Instruction>(&wideInstr));
  handler.append(ObjectPool::toPool<KB_Instruction>(&exceptionLoad));
  handler.append(ObjectPool::toPool<KB_Instruction>(&exceptionThrow));
  code.getLastInstruction()->addAfter(handler);
  if (catchAll) {
    // From the entry point (after the call initialising this in a constructor) to the handler.
    uint16_t end = uint16_t(code.getCodeLength0());
    code.getExceptionTable()->addEntry(uint16_t(mp.entryPc), end, end, 0);
  }

  code.setMaxStack0(uint16_t(code.getMaxStack0() + 1));
  cls.setModified();
  plan.methods.push_back(mp);
}

void Instrumenter::secondPass(KB_ClassInfo& cls, const ClassPlan& plan) {
  cls.parse();
  const KB_Vector& methods = cls.getMethodList();
  for (const MethodPlan& mp : plan.methods) {
    KB_MethodInfo* m = ObjectPool::fromPool<KB_MethodInfo>(methods.getIndex(mp.method));
    KB_REQUIRE(m->hasCode());
    KB_Code& code = *m->getCode();
    // The handler block is the code's last, of the length the first pass gave it: store, exit
    // call, load, athrow. Found by that length and checked by its bytes, the code undecoded.
    uint32_t local = mp.slot >= 256 ? 4 : 2;
    uint32_t handlerLength = local + 3 + local + 1;
    uint32_t length = code.getCodeLength0();
    KB_REQUIRE(length > handlerLength);
    uint32_t pc = length - handlerLength;
    uint32_t store = code.opcodeAt(pc) == OPC_wide ? pc + 1 : pc;
    KB_REQUIRE(code.opcodeAt(store) == OPC_astore && code.instructionLengthAt(pc) == local &&
               code.opcodeAt(pc + local) == OPC_invokestatic &&
               code.opcodeAt(length - 1) == OPC_athrow);
    // In a constructor the range starts after the call initialising this, at the entry call.
    uint32_t from = 0;
    if (mp.entryPc != 0) {
      int32_t init = code.findThisInitializerPc();
      KB_REQUIRE(init >= 0);
      uint32_t initLength = code.instructionLengthAt(uint32_t(init));
      KB_REQUIRE(initLength != 0);
      from = uint32_t(init) + initLength;
    }
    KB_REQUIRE(from <= pc);
    code.getExceptionTable()->addEntry(uint16_t(from), uint16_t(pc), uint16_t(pc), 0);
  }
}

bool readFile(const char* path, std::vector<uint8_t>& out) {
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return false;
  out.clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

bool writeClass(KB_ClassInfo& cls, std::vector<uint8_t>& out) {
  KB_JumpEnv env;
  bool ok = KB_guard(env, [&] {
    uint32_t n = cls.getWriteLength();
    out.assign(n, 0);
    cls.write(n, reinterpret_cast<char*>(out.data()));
  });
  if (!ok) out.clear();
  return ok;
}

void parseAllLevels(KB_ClassInfo& cls) {
  cls.parse();
  const KB_Vector& methods = cls.getMethodList();
  for (uint32_t i = 0; i < methods.getCount(); i++) {
    KB_MethodInfo* m = ObjectPool::fromPool<KB_MethodInfo>(methods.getIndex(i));
    if (!m->hasCode()) continue;
    const KB_Code* code = m->getCode();
    code->parseBasicBlocks();
    const KB_LinkList& tables = code->getLineNumberTables();
    tables.forEach([](void* t) { ObjectPool::fromPool<KB_LineNumberTable>(t)->parse(); });
  }
}

}  // namespace kbcheck
