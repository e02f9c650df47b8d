// Fuzzes frame tables through the edit that adds a handler: every method of a valid class gets a
// catch-all entry whose handler is at the code's end, once with its frame table left in its
// bytes and once with the table decoded first. Both must refuse alike or write the same class.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "kbix.h"

namespace {
// The class with a handler added to every method, written; empty when the library refused.
std::vector<char> withHandlers(const std::vector<char>& input, bool decodeFirst, bool& valid) {
  std::vector<char> out;
  KB_ClassInfo* c = new KB_ClassInfo(int32_t(input.size()), input.data(), false);
  valid = c->isValid();
  if (valid) {
    KB_JumpEnv env;
    bool ok = KB_guard(env, [&] {
      c->getMethodList().forEach([&](void* p) {
        KB_MethodInfo* m = static_cast<KB_MethodInfo*>(p);
        if (!m->hasCode()) return;
        KB_Code* code = m->getCode();
        if (decodeFirst && code->getStackMapTable() != nullptr) code->getStackMapTable()->getFrames();
        uint32_t n = code->getCodeLength0();
        if (n <= 0xFFFF) code->getExceptionTable()->addEntry(0, uint16_t(n), uint16_t(n), 0);
      });
      out.resize(c->getWriteLength());
      c->write(uint32_t(out.size()), out.data());
    });
    if (!ok) out.clear();
  }
  delete c;
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  std::vector<char> input(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size);
  bool valid = false, again = false;
  std::vector<char> inPlace = withHandlers(input, false, valid);
  std::vector<char> decoded = withHandlers(input, true, again);
  if (valid != again || inPlace != decoded) __builtin_trap();
  while (HasError()) KB_ClearLastError();
  return 0;
}
