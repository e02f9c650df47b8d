// The system-class check of the class-load hook: the class file's own name, read with the bytecode
// library under a guard of its own.
#include "kb_classinfo.h"
#include "kb_error.h"
#include "qv12_binding.h"

namespace agent {
namespace j2 {

int systemClassCheck(const unsigned char* bytes, int length) {
  if (bytes == nullptr || length <= 0) return -1;
  const char* data = reinterpret_cast<const char*>(bytes);
  KB_ClassInfo* info = new KB_ClassInfo(length, data, false);
  const char* name = nullptr;
  KB_JumpEnv guard;
  bool parsed = KB_guard(guard, [&] {
    // Header, constant pool and class info are as far as the name needs.
    ByteCodeIStream in(length, data);
    KB_REQUIRE(in.getu4bytes() == KB_ClassInfo::JAVA_MAGIC);
    in.getu2bytes();
    KB_REQUIRE(in.getu2bytes() >= KB_ClassInfo::REQUIRE_VERSION);
    in >> info->getConstantPool();
    in.getu2bytes();
    const KB_ConstantPoolEntry& self = info->getConstantPool()[in.getu2bytes()];
    KB_REQUIRE(self.getTag() == CONSTANT_Class);
    name = self.getClassName();
    KB_REQUIRE(name != nullptr);
  });
  int result = parsed ? ((AG_ClassType(name) & 1) != 0 ? 1 : 0) : -1;
  delete info;
  return result;
}

}  // namespace j2
}  // namespace agent
