// Instruction templates, the hidden-method test and the second instrumentation pass.
#include <string.h>

#include "filters.h"
#include "instr_internal.h"
#include "instrument.h"

extern int jitting;

InstrTemplates::InstrTemplates()
    : getFieldValueInstr(OPC_getstatic),
      ifInstr(OPC_ifeq),
      entryMethodInstr(OPC_invokestatic),
      exitMethodInstr(OPC_invokestatic),
      entryMethodNativeInstr(OPC_invokestatic),
      exitMethodNativeInstr(OPC_invokestatic),
      entryFilteredInstr(OPC_invokestatic),
      exitFilteredInstr(OPC_invokestatic),
      entryFilteredNativeInstr(OPC_invokestatic),
      exitFilteredNativeInstr(OPC_invokestatic),
      wideInstr(OPC_wide),
      exceptionStore(OPC_astore),
      exceptionLoad(OPC_aload),
      exceptionThrow(OPC_athrow),
      exceptionStore_0(OPC_astore_0),
      exceptionLoad_0(OPC_aload_0),
      lineMethodInstr(OPC_invokestatic),
      sipush(OPC_sipush),
      initInstr1(OPC_nop) {}

namespace {
InstrTemplates* templates = nullptr;
std::vector<TreatedMethod>* treated = nullptr;

// Built with the library loaded, as the client library loads.
struct TemplateStart {
  TemplateStart() {
    initialize_kbix_dll();
    templates = new InstrTemplates();
    treated = new std::vector<TreatedMethod>();
  }
} templateStart;

KB_Instruction* instructionAt(const KB_Code& code, uint32_t pc) {
  for (KB_LinkList::Node* n = code.getInstructionList().firstNode(); n; n = n->nextNode()) {
    KB_Instruction* x = ObjectPool::fromPool<KB_Instruction>(n->element);
    if (uint32_t(x->getPC()) == pc) return x;
    if (uint32_t(x->getPC()) > pc) break;
  }
  return nullptr;
}
}  // namespace

InstrTemplates& instrTemplates() { return *templates; }
std::vector<TreatedMethod>& treatedMethods() { return *treated; }

int createGetObjectProfileInst(KB_ClassInfo& classInfo, KB_Instruction& instruction) {
  classInfo.parse();
  KB_ConstantPool& pool = classInfo.getConstantPool();
  uint16_t cls = pool.addConstantClass(pool.addConstantUtf8(instrumentationClassName()));
  uint16_t name = pool.addConstantUtf8("profile");
  uint16_t type = pool.addConstantUtf8("Z");
  uint16_t ref = pool.addConstantFieldref(cls, pool.addConstantNameAndType(name, type));
  if (instruction.getCode() != nullptr) classInfo.setModified();
  instruction.setUnsignedOperand(1, ref);
  return 2;
}

int isHiddenfn(bool useHiddenList, int accessFlags, const char* className, const char* methodName) {
  // The name buffer is the thread's own and reused: each look-up forms it again.
  if (useHiddenList && (findFilter(makeMethodName(className, methodName), FILTER_HIDDEN) & 0x8))
    return 1;
  if (findFilter(makeMethodName(className, methodName), FILTER_METHODS) & 0x8) return 1;
  if ((accessFlags & KB_AccessFlags::ACC_PRIVATE) && (findFilter(className, FILTER_METHODS) & 0xC))
    return 1;
  return 0;
}

void modifyClassAgain(KB_ClassInfo* classInfo) {
  classInfo->parse();
  std::vector<TreatedMethod>& list = treatedMethods();
  if (classInfo->getAccessFlags().isInterface() || list.empty()) return;
  for (const TreatedMethod& tm : list) {
    KB_MethodInfo* m = classInfo->findMethod(tm.name.c_str(), KB_Signature(tm.descriptor.c_str()));
    KB_REQUIRE(m != nullptr && m->hasCode());
    KB_Code& code = *m->getCode();
    if (!code.isParsedCode()) code.parseCode0();
    uint32_t length = code.getCodeLength0();
    KB_REQUIRE(length > tm.handlerLength && tm.handlerLength > tm.reloadFromEnd);
    uint32_t handler = length - tm.handlerLength;
    // The range begins after the entry code: an entry call that throws has not entered.
    uint32_t from = tm.entryLength;
    if (tm.afterThisInit) {
      bool known = false;
      const KB_Instruction* init = code.findThisInitializer(known);
      KB_REQUIRE(known && init != nullptr);
      from = init->getNextPC() + tm.entryLength;
    }
    KB_REQUIRE(from <= handler);
    KB_Instruction* start = instructionAt(code, handler);
    KB_REQUIRE(start != nullptr);
    if (tm.guarded) {
      // The guard of the block: store, then getstatic, then the ifeq.
      uint32_t reload = length - tm.reloadFromEnd;
      KB_Instruction* store = start->getOpcode() == OPC_wide ? instructionAt(code, handler + 1) : start;
      KB_REQUIRE(store != nullptr);
      uint32_t ifPc = store->getNextPC() + 3;
      KB_Instruction* guard = instructionAt(code, ifPc);
      KB_REQUIRE(guard != nullptr && guard->getOpcode() == OPC_ifeq &&
                 guard->getKind() == KB_Instruction::BRANCH && instructionAt(code, reload));
      static_cast<KB_InstructionBranch*>(guard)->setTarget(reload);
    }
    if (from < handler)
      code.getExceptionTable()->addEntry(uint16_t(from), uint16_t(handler), uint16_t(handler), 0);
    classInfo->setModified();
  }
}
