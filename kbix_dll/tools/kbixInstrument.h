/* The instrumenting edit of the check tool, its benchmark and its tests: what the client's class
 * modifier inserts into a class loaded after the VM has started (entry call, line calls, an exit
 * call before every return, the exit handler), with the client's templates, in the client's two
 * passes. Every function runs under the caller's guard: a refused edit takes the error exit. */
#ifndef KBIX_INSTRUMENT_H
#define KBIX_INSTRUMENT_H

#include <stdint.h>

#include <vector>

#include "classDecode.h"
#include "kbix.h"

namespace kbcheck {

class Instrumenter {
 public:
  static const char* const AGENT_CLASS;
  Instrumenter();
  Instrumenter(const Instrumenter&) = delete;
  Instrumenter& operator=(const Instrumenter&) = delete;

  /* First pass over a validated class: the calls and the exit handler, recorded in plan. An
   * interface is left alone (false). Methods too large for the calls are left alone too. */
  bool firstPass(KB_ClassInfo& cls, ClassPlan& plan);
  /* Both passes in one: the catch-all entries are added with the offsets of the code as read
   * (start at the entry point, end and handler at the code's end), which the writer maps to the
   * handler. The output is the one of the two passes. */
  bool onePass(KB_ClassInfo& cls, ClassPlan& plan);
  /* Second pass over the first pass's output read back: the catch-all entry of every method the
   * first pass treated, to the handler's first instruction. */
  void secondPass(KB_ClassInfo& cls, const ClassPlan& plan);
  /* Methods the last first pass left alone because they were too large. */
  uint32_t tooLarge() const { return skipped; }
  /* Constructors the last first pass left alone: the call initialising this was not found. */
  uint32_t unwalkedConstructors() const { return unwalked; }

 private:
  bool edit(KB_ClassInfo& cls, ClassPlan& plan, bool catchAll);
  void instrument(KB_ClassInfo& cls, uint32_t index, KB_MethodInfo& m, ClassPlan& plan,
                  bool catchAll);

  KB_Instruction entryMethodInstr;
  KB_Instruction exitMethodInstr;
  KB_Instruction exitMethodNativeInstr;
  KB_Instruction lineMethodInstr;
  KB_Instruction sipush;
  KB_Instruction wideInstr;
  KB_Instruction exceptionStore;
  KB_Instruction exceptionLoad;
  KB_Instruction exceptionThrow;
  uint16_t refs[9];
  uint32_t skipped;
  uint32_t unwalked;
};

/* Reads a class file into bytes; false when it cannot be read. */
bool readFile(const char* path, std::vector<uint8_t>& out);

/* Writes a class model into out; false when the library refused (out is then empty). */
bool writeClass(KB_ClassInfo& cls, std::vector<uint8_t>& out);

/* Builds every level of every method's code and the line tables. */
void parseAllLevels(KB_ClassInfo& cls);

}  // namespace kbcheck

#endif
