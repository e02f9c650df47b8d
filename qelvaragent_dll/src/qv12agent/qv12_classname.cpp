// The system-class check of the class-load hook: the class file's own name, read with the bytecode
// library under a guard of its own.
#include "kb_classinfo.h"
#include "kb_error.h"
#include "qv12_binding.h"

namespace agent {
namespace j2 {

int systemClassCheck(const unsigned char* bytes, int length) {
  if (bytes == nullptr || length <= 0) return -1;
  // Over the VM's bytes without a copy; the model never writes into them.
  KB_ClassInfo* info = new KB_ClassInfo(length, reinterpret_cast<const char*>(bytes), false);
  const char* name = nullptr;
  KB_JumpEnv guard;
  bool parsed = KB_guard(guard, [&] { name = info->getName(); });
  int result = parsed ? ((AG_ClassType(name) & 1) != 0 ? 1 : 0) : -1;
  delete info;
  return result;
}

}  // namespace j2
}  // namespace agent
