/* Method records: a member with at most one Code attribute, which always stands first among its
 * attributes, and the tests for the special methods a profiler cares about. */
#ifndef KB_METHODINFO_H
#define KB_METHODINFO_H

#include <stdint.h>

#include "kb_code.h"
#include "kb_member.h"

class KB_MethodInfo : public KB_MemberInfo {
  KB_HEAP_MEMBERS(KB_MethodInfo, 500, 250)
  KB_POOL_MEMBERS(KB_MethodInfo, true, true, true)
 public:
  static const char* const CLINIT_METHOD_NAME;
  static const char* const INIT_METHOD_NAME;
  static const char* const MAIN_METHOD_NAME;
  static const char* const FINALIZE_METHOD_NAME;
  /* Descriptor texts (kept as texts: no signature object outlives the process's last use). */
  static const char* const CLINIT_METHOD_SIGNATURE;
  static const char* const MAIN_METHOD_SIGNATURE;
  static const char* const FINALIZE_METHOD_SIGNATURE;
  static const uint32_t USER_CREATED = 0x80000000u;
  static ObjectPool* codePool;
  static void class_init();
  static void class_fini();

  KB_MethodInfo() : code(nullptr), flags(USER_CREATED) {}
  ~KB_MethodInfo() override;
  void initialize() override {
    KB_MemberInfo::initialize0();
    code = nullptr;
    flags = USER_CREATED;
  }
  void finalize() override;
  void finalize0();

  friend ByteCodeIStream& operator>>(ByteCodeIStream& in, KB_MethodInfo& m);
  friend ByteCodeOStream& operator<<(ByteCodeOStream& out, const KB_MethodInfo& m);

  bool hasCode() const { return code != nullptr; }
  KB_Code* getCode() { return code; }
  const KB_Code* getCode() const { return code; }
  KB_Code* addCode0();
  /* Code of one return instruction for the descriptor's return type. */
  KB_Code* addCode();
  KB_Code* addCode(const KB_LinkList& instructions);
  KB_Code* addCode(const KB_Instruction& instruction);
  /* A static call before the first instruction or before every return; the arguments follow
   * the descriptor (int for B, S and I, const char* for String). */
  void addBefore(const char* className, const char* methodName, KB_Signature descriptor, ...);
  void addAfter(const char* className, const char* methodName, KB_Signature descriptor, ...);

  void setMaxLocals(uint16_t v);
  void setMaxStack(uint16_t v);
  uint16_t getMaxLocals() const;
  uint16_t getMaxStack() const;
  uint32_t getRemainingCapacity() const { return code ? code->getRemainingCapacity() : 0; }
  void adjustOffsets() const {
    if (code) code->adjustOffsets();
  }
  KB_ExceptionTable* getExceptionTable() { return code ? code->getExceptionTable() : nullptr; }
  const KB_ExceptionTable* getExceptionTable() const {
    return code ? code->getExceptionTable() : nullptr;
  }
  KB_LineNumberTable* getLineNumberTable() { return code ? code->getLineNumberTable() : nullptr; }
  const KB_LineNumberTable* getLineNumberTable() const {
    return code ? code->getLineNumberTable() : nullptr;
  }
  bool hasExceptionTable() const { return code && code->hasExceptionTable(); }
  bool hasLineNumberTable() const { return code && code->hasLineNumberTable(); }

  KB_Enumeration* getInstructions() const;
  KB_Enumeration* getInstructionsByLine() const;
  KB_Enumeration* getInstructionsByType(KB_InstructionType type) const;
  KB_Enumeration* getBasicBlocks() const;

  bool isClassInitMethod() const;
  bool isConstructor() const;
  bool isMainMethod() const;
  bool isFinalizeMethod() const;
  bool isUserCreated() const { return flags & USER_CREATED; }

 private:
  const KB_Code& requireCode() const;
  /* Takes a Code from the pool and puts it first among the attributes; one read from class
   * bytes keeps the name index it reads. */
  KB_Code* attachCode(bool fromInput);
  KB_Code* code;
  uint32_t flags;
};

ByteCodeIStream& operator>>(ByteCodeIStream& in, KB_MethodInfo& m);
ByteCodeOStream& operator<<(ByteCodeOStream& out, const KB_MethodInfo& m);

#endif
