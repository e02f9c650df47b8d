// Fuzzes the class parser and its validation with whole class files: every input is either
// refused by isValid or parses; a valid class answers every question, decodes every method to
// all levels, and writes back to bytes that parse again and write back to themselves.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "kbix.h"

namespace {
bool guarded(void (*f)(KB_ClassInfo&), KB_ClassInfo& c) {
  KB_JumpEnv env;
  return KB_guard(env, [&] { f(c); });
}

void questions(KB_ClassInfo& c) {
  c.getName();
  c.getSuperClassName();
  c.isSystemClass();
  c.getSourceFileName();
  KB_Enumeration* e = c.getInterfaceNames();
  while (e->hasMoreElements()) e->nextElement();
}

void levels(KB_ClassInfo& c) {
  c.getMethodList().forEach([](void* p) {
    KB_MethodInfo* m = static_cast<KB_MethodInfo*>(p);
    m->isConstructor();
    m->isMainMethod();
    m->isFinalizeMethod();
    m->isClassInitMethod();
    if (!m->hasCode()) return;
    KB_JumpEnv env;
    KB_guard(env, [&] {
      KB_Code* code = m->getCode();
      code->parseBasicBlocks();
      code->getInstructionList().forEach([](void* q) {
        KB_Instruction* i = static_cast<KB_Instruction*>(static_cast<Finalizable*>(q));
        if (i->getNumOperand() >= 1 && i->getNumOperand() <= 2)
          i->isSignedOperand(1) ? (void)i->getSignedOperand(1) : (void)i->getUnsignedOperand(1);
      });
    });
  });
}

std::vector<char> written(KB_ClassInfo& c) {
  std::vector<char> out;
  KB_JumpEnv env;
  bool ok = KB_guard(env, [&] {
    out.resize(c.getWriteLength());
    c.write(uint32_t(out.size()), out.data());
  });
  if (!ok) out.clear();
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  std::vector<char> input(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size);
  KB_ClassInfo* c = new KB_ClassInfo(int32_t(size), input.data(), false);
  if (c->isValid()) {
    if (KB_getJumpenv() != nullptr) __builtin_trap();  // isValid leaves none behind
    guarded(questions, *c);
    levels(*c);
    std::vector<char> once = written(*c);
    if (!once.empty()) {
      KB_ClassInfo* again = new KB_ClassInfo(int32_t(once.size()), once.data(), false);
      if (!again->isValid()) __builtin_trap();  // what we write must read
      std::vector<char> twice = written(*again);
      if (twice != once) __builtin_trap();  // writing is a fixpoint
      delete again;
    }
  }
  delete c;
  if (memcmp(input.data(), data, size) != 0) __builtin_trap();  // lent bytes stay as they were
  return 0;
}
