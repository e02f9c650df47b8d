// Fuzzes the constant-pool reader with whole class files: a pool that reads must write back to
// exactly the bytes it was read from, and every query and descriptor analysis on it must either
// answer or take the error exit, never crash.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "kbix.h"

namespace {
void probe(KB_ConstantPool& pool) {
  for (uint32_t i = 0; i < pool.getSize(); i++) {
    KB_ConstantPoolEntry& e = pool[uint16_t(i)];
    KB_JumpEnv env;
    KB_guard(env, [&] {
      e.isValid();
      switch (e.getTag()) {
        case CONSTANT_Utf8: {
          const char* text = e.getUtf8();
          KB_Signature s(text);
          s.getLength();
          s.getNumStack();
          if (text[0] == '(') {
            uint32_t n = s.getNumArguments();
            for (uint32_t a = 1; a <= n; a++) s.getArgument(a).getLength();
            s.getReturnType();
          }
          break;
        }
        case CONSTANT_Class:
          e.getClassName();
          break;
        case CONSTANT_Fieldref: case CONSTANT_Methodref: case CONSTANT_InterfaceMethodref:
          e.getClassName();
          e.getName();
          e.getSignature().getNumArguments();
          break;
        case CONSTANT_NameAndType: case CONSTANT_Dynamic: case CONSTANT_InvokeDynamic:
          e.getName();
          e.getSignature().getLength();
          break;
        default:
          break;
      }
    });
  }
  KB_JumpEnv env;
  KB_guard(env, [&] {
    pool.getConstantUtf8("java/lang/Object");
    static const char desc[] = "(I)V";
    pool.getConstantMethodref("java/lang/Object", "probe", KB_Signature(desc));
  });
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 10 || size > (1u << 24)) return 0;
  KB_ClassInfo* cls = new KB_ClassInfo(int32_t(size), reinterpret_cast<const char*>(data), false);
  KB_ConstantPool& pool = cls->getConstantPool();
  int32_t end = 0;
  KB_JumpEnv env;
  bool read = KB_guard(env, [&] {
    ByteCodeIStream in(int32_t(size), reinterpret_cast<const char*>(data));
    in.setPosition(8);
    in >> pool;
    end = in.getPosition();
  });
  if (read) {
    std::vector<char> out(size_t(pool.getWriteLength()));
    bool written = KB_guard(env, [&] {
      ByteCodeOStream os(int32_t(out.size()), out.data());
      os << pool;
    });
    if (!written || int32_t(out.size()) != end - 8 || memcmp(out.data(), data + 8, out.size()) != 0)
      __builtin_trap();  // a pool that reads must write back the same bytes
    probe(pool);
    if (KB_guard(env, [&] { ByteCodeOStream os(int32_t(out.size()), out.data()); os << pool; }) &&
        pool.getWriteLength() != int32_t(out.size()))
      __builtin_trap();
  }
  delete cls;
  while (HasError()) KB_ClearLastError();
  return 0;
}
