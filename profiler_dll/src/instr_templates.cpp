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

// The pc of the opcode a wide prefix at pc widens, else pc.
uint32_t unwidened(const KB_Code& code, uint32_t pc) {
  return code.opcodeAt(pc) == OPC_wide ? pc + 1 : pc;
}

bool isOneOf(const KB_Code& code, uint32_t pc, uint8_t a, uint8_t b) {
  int32_t op = code.opcodeAt(pc);
  return op == a || op == b;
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
  // The handler block the first pass appended is found by its length and checked byte by byte;
  // nothing else of the code is decoded.
  for (const TreatedMethod& tm : list) {
    KB_MethodInfo* m = classInfo->findMethod(tm.name.c_str(), KB_Signature(tm.descriptor.c_str()));
    KB_REQUIRE(m != nullptr && m->hasCode());
    KB_Code& code = *m->getCode();
    uint32_t length = code.getCodeLength0();
    KB_REQUIRE(length > tm.handlerLength && tm.handlerLength > tm.reloadFromEnd);
    uint32_t handler = length - tm.handlerLength;
    // The range begins after the entry code: an entry call that throws has not entered.
    uint32_t from = tm.entryLength;
    if (tm.afterThisInit) {
      int32_t init = code.findThisInitializerPc();
      KB_REQUIRE(init >= 0);
      uint32_t initLength = code.instructionLengthAt(uint32_t(init));
      KB_REQUIRE(initLength != 0);
      from = uint32_t(init) + initLength + tm.entryLength;
    }
    KB_REQUIRE(from <= handler);
    // The block: store, [getstatic, ifeq], exit call, reload, athrow, the code's end.
    uint32_t store = unwidened(code, handler);
    KB_REQUIRE(isOneOf(code, store, OPC_astore, OPC_astore_0));
    uint32_t pc = handler + code.instructionLengthAt(handler);
    KB_REQUIRE(pc > handler && code.opcodeAt(length - 1) == OPC_athrow);
    if (tm.guarded) {
      uint32_t ifPc = pc + 3;
      uint32_t reload = length - tm.reloadFromEnd;
      KB_REQUIRE(code.opcodeAt(pc) == OPC_getstatic && code.instructionLengthAt(pc) == 3 &&
                 code.opcodeAt(ifPc) == OPC_ifeq &&
                 isOneOf(code, unwidened(code, reload), OPC_aload, OPC_aload_0));
      code.retargetBranchAt(ifPc, OPC_ifeq, reload);
    }
    if (from < handler)
      code.getExceptionTable()->addEntry(uint16_t(from), uint16_t(handler), uint16_t(handler), 0);
    classInfo->setModified();
  }
}
