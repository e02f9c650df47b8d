// What the two instrumentation passes share: the instruction templates and the first pass's
// record of the methods it gave entry and exit calls.
#ifndef QV_INSTR_INTERNAL_H
#define QV_INSTR_INTERNAL_H

#include <stdint.h>

#include <string>
#include <vector>

#include "kbix.h"

struct InstrTemplates {
  InstrTemplates();
  KB_Instruction getFieldValueInstr;
  KB_InstructionBranch ifInstr;
  KB_Instruction entryMethodInstr;
  KB_Instruction exitMethodInstr;
  KB_Instruction entryMethodNativeInstr;
  KB_Instruction exitMethodNativeInstr;
  KB_Instruction entryFilteredInstr;
  KB_Instruction exitFilteredInstr;
  KB_Instruction entryFilteredNativeInstr;
  KB_Instruction exitFilteredNativeInstr;
  KB_Instruction wideInstr;
  KB_Instruction exceptionStore;
  KB_Instruction exceptionLoad;
  KB_Instruction exceptionThrow;
  KB_Instruction exceptionStore_0;
  KB_Instruction exceptionLoad_0;
  KB_Instruction lineMethodInstr;
  KB_Instruction sipush;
  KB_Instruction initInstr1;
};

// Built once, never released: VM threads may still be inside the library while the process
// exits. Only used under the global lock.
InstrTemplates& instrTemplates();

// A method the first pass gave entry and exit calls and a handler block: the second pass finds
// it again by name and descriptor and places its catch-all from these lengths.
struct TreatedMethod {
  std::string name;
  std::string descriptor;
  uint32_t entryLength;    // bytes of the entry code (guard and call)
  uint32_t handlerLength;  // bytes of the handler block, the code's last
  uint32_t reloadFromEnd;  // bytes from the reload to the code's end
  bool afterThisInit;      // entry code follows the call initialising this (constructors)
  bool guarded;            // the handler block has a guard to point at the reload
};

// Filled by the first pass, read by the second pass of the same class (under the global lock).
std::vector<TreatedMethod>& treatedMethods();

#endif
