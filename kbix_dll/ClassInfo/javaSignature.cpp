// Descriptor analysis with the process-wide method and array caches.
#include <string.h>

#include "kb_signature.h"

const char* const KB_Signature::VOID_SIG = "V";
const char* const KB_Signature::BOOLEAN_SIG = "Z";
const char* const KB_Signature::BYTE_SIG = "B";
const char* const KB_Signature::CHAR_SIG = "C";
const char* const KB_Signature::SHORT_SIG = "S";
const char* const KB_Signature::INTEGER_SIG = "I";
const char* const KB_Signature::LONG_SIG = "J";
const char* const KB_Signature::FLOAT_SIG = "F";
const char* const KB_Signature::DOUBLE_SIG = "D";

namespace {
KB_NoDestroy<KB_Vector> arguments;

// Length of the first complete type at p, without recursion: an array steps over its "[" run, a
// method over its parameter list, to the type that ends it.
uint32_t lengthAt(const char* text) {
  const char* p = text;
  for (;;) {
    switch (*p) {
      case '[':
        while (*p == '[') p++;
        continue;
      case '(': {
        const char* q = strchr(p, ')');
        KB_CHECK(q != nullptr && q[1] != '\0', "ptr != NULL && ptr[1] != '\\0'");
        p = q + 1;
        continue;
      }
      case 'L': {
        const char* q = strchr(p, ';');
        KB_CHECK(q != nullptr, "ptr != NULL");
        return uint32_t(q + 1 - text);
      }
      case '\0':
        return uint32_t(p - text);  // nothing there: no type
      default:
        return uint32_t(p + 1 - text);
    }
  }
}

uint32_t stackSlots(char c) {
  switch (c) {
    case 'B': case 'C': case 'F': case 'I': case 'L': case 'S': case 'Z': case '[':
      return 1;
    case 'D': case 'J':
      return 2;
    default:
      return 0;
  }
}
}  // namespace

const char* KB_Signature::currSig = nullptr;
KB_Vector& KB_Signature::currArguments = arguments.value;
const char* KB_Signature::arraySig = nullptr;
const char* KB_Signature::arrayType = nullptr;

void kbForgetSignatureCaches() { KB_Signature::forgetCaches(); }

void kbReleaseSignatureCaches() {
  KB_Signature::forgetCaches();
  arguments.value.finalize();
}

void KB_Signature::forgetMethod() {
  currSig = nullptr;
  currArguments.removeAll();
}

uint32_t KB_Signature::getLength() const {
  if (sig[0] == '[') parse();
  return lengthAt(sig);
}

void KB_Signature::parse() const {
  if (sig[0] == '[') {
    if (sig == arraySig) return;
    arraySig = sig;
    arrayType = sig + strspn(sig, "[");
    return;
  }
  KB_REQUIRE(sig[0] == '(');
  if (sig == currSig) return;
  currSig = sig;
  currArguments.removeAll();
  const char* p = sig + 1;
  for (;;) {
    if (*p == ')') break;
    KB_CHECK(*p != '\0', "ptr[0] != '\\0'");
    KB_REQUIRE(*p != '(');  // a parameter is a field type, never a method type
    currArguments.append(const_cast<char*>(p));
    p += lengthAt(p);
  }
  const char* ret = p + 1;
  currArguments.prepend(const_cast<char*>(ret));
  uint32_t n = lengthAt(ret);
  if (n == 0 || *ret == '(' || ret[n] != '\0') {
    currSig = nullptr;  // keep no half-made entry behind the error exit
    KB_error_detected();
  }
}

uint32_t KB_Signature::getNumArguments() const {
  if (sig[0] != '(') return 0;
  parse();
  return currArguments.getCount() - 1;
}

KB_Signature KB_Signature::getArgument(uint32_t i) const {
  KB_REQUIRE(sig[0] == '(' && i != 0 && i <= getNumArguments());
  return KB_Signature(static_cast<const char*>(currArguments.getIndex(i)));
}

KB_Signature KB_Signature::getReturnType() const {
  KB_REQUIRE(sig[0] == '(');
  parse();
  return KB_Signature(static_cast<const char*>(currArguments.getIndex(0)));
}

uint32_t KB_Signature::getNumStack() const {
  if (sig[0] != '(') return stackSlots(sig[0]);
  if (sig != currSig) {
    // The walk of parse, with its checks, counting rather than keeping the arguments: every
    // method's descriptor is asked this once while its class is validated.
    uint32_t slots = 0;
    const char* p = sig + 1;
    for (;;) {
      if (*p == ')') break;
      KB_CHECK(*p != '\0', "ptr[0] != '\\0'");
      KB_REQUIRE(*p != '(');
      slots += stackSlots(*p);
      p += lengthAt(p);
    }
    const char* ret = p + 1;
    uint32_t len = lengthAt(ret);
    if (len == 0 || *ret == '(' || ret[len] != '\0') KB_error_detected();
    return slots;
  }
  uint32_t n = getNumArguments();
  uint32_t slots = 0;
  for (uint32_t i = 1; i <= n; i++)
    slots += stackSlots(*static_cast<const char*>(currArguments.getIndex(i)));
  return slots;
}

int32_t KB_Signature::sizeOf() const {
  switch (sig[0]) {
    case 'B': case 'C': case 'F': case 'I': case 'L': case 'S': case 'Z':
      return 4;
    case 'D': case 'J':
      return 8;
    case 'V': case '[':
      return 0;
    default:
      KB_error_detected();
  }
}
