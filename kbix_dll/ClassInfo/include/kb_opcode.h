/* The opcode table: mnemonic, instruction type and operand layout of every opcode byte. */
#ifndef KB_OPCODE_H
#define KB_OPCODE_H

#include <stdint.h>

#include "kb_error.h"

enum KB_InstructionType : uint8_t {
  IT_NOP = 0,
  IT_CONSTANT = 1,
  IT_WIDE = 2,
  IT_LOAD = 3,
  IT_STORE = 4,
  IT_STACK = 5,
  IT_ARITHMETIC = 6,
  IT_LOGICAL = 7,
  IT_CONVERSION = 8,
  IT_COMPARE = 9,
  IT_CONDITIONAL_BRANCH = 10,
  IT_JUMP = 11,
  IT_RET = 12,
  IT_SWITCH = 13,
  IT_INVOKE = 14,
  IT_RETURN = 15,
  IT_FIELD = 16,
  IT_NEW = 17,
  IT_ARRAY = 18,
  IT_TYPE_CHECK = 19,
  IT_THROW = 20,
  IT_MONITOR = 21,
  IT_RESERVED = 22
};
const unsigned KB_NUM_INSTRUCTION_TYPES = 23;

/* Opcode values, equal to the opcode bytes of the class-file format. */
enum OpcodeType : uint8_t {
  OPC_nop = 0, OPC_aconst_null, OPC_iconst_m1, OPC_iconst_0, OPC_iconst_1, OPC_iconst_2,
  OPC_iconst_3, OPC_iconst_4, OPC_iconst_5, OPC_lconst_0, OPC_lconst_1, OPC_fconst_0,
  OPC_fconst_1, OPC_fconst_2, OPC_dconst_0, OPC_dconst_1, OPC_bipush, OPC_sipush, OPC_ldc,
  OPC_ldc_w, OPC_ldc2_w, OPC_iload, OPC_lload, OPC_fload, OPC_dload, OPC_aload, OPC_iload_0,
  OPC_iload_1, OPC_iload_2, OPC_iload_3, OPC_lload_0, OPC_lload_1, OPC_lload_2, OPC_lload_3,
  OPC_fload_0, OPC_fload_1, OPC_fload_2, OPC_fload_3, OPC_dload_0, OPC_dload_1, OPC_dload_2,
  OPC_dload_3, OPC_aload_0, OPC_aload_1, OPC_aload_2, OPC_aload_3, OPC_iaload, OPC_laload,
  OPC_faload, OPC_daload, OPC_aaload, OPC_baload, OPC_caload, OPC_saload, OPC_istore,
  OPC_lstore, OPC_fstore, OPC_dstore, OPC_astore, OPC_istore_0, OPC_istore_1, OPC_istore_2,
  OPC_istore_3, OPC_lstore_0, OPC_lstore_1, OPC_lstore_2, OPC_lstore_3, OPC_fstore_0,
  OPC_fstore_1, OPC_fstore_2, OPC_fstore_3, OPC_dstore_0, OPC_dstore_1, OPC_dstore_2,
  OPC_dstore_3, OPC_astore_0, OPC_astore_1, OPC_astore_2, OPC_astore_3, OPC_iastore,
  OPC_lastore, OPC_fastore, OPC_dastore, OPC_aastore, OPC_bastore, OPC_castore, OPC_sastore,
  OPC_pop, OPC_pop2, OPC_dup, OPC_dup_x1, OPC_dup_x2, OPC_dup2, OPC_dup2_x1, OPC_dup2_x2,
  OPC_swap, OPC_iadd, OPC_ladd, OPC_fadd, OPC_dadd, OPC_isub, OPC_lsub, OPC_fsub, OPC_dsub,
  OPC_imul, OPC_lmul, OPC_fmul, OPC_dmul, OPC_idiv, OPC_ldiv, OPC_fdiv, OPC_ddiv, OPC_irem,
  OPC_lrem, OPC_frem, OPC_drem, OPC_ineg, OPC_lneg, OPC_fneg, OPC_dneg, OPC_ishl, OPC_lshl,
  OPC_ishr, OPC_lshr, OPC_iushr, OPC_lushr, OPC_iand, OPC_land, OPC_ior, OPC_lor, OPC_ixor,
  OPC_lxor, OPC_iinc, OPC_i2l, OPC_i2f, OPC_i2d, OPC_l2i, OPC_l2f, OPC_l2d, OPC_f2i, OPC_f2l,
  OPC_f2d, OPC_d2i, OPC_d2l, OPC_d2f, OPC_i2b, OPC_i2c, OPC_i2s, OPC_lcmp, OPC_fcmpl,
  OPC_fcmpg, OPC_dcmpl, OPC_dcmpg, OPC_ifeq, OPC_ifne, OPC_iflt, OPC_ifge, OPC_ifgt, OPC_ifle,
  OPC_if_icmpeq, OPC_if_icmpne, OPC_if_icmplt, OPC_if_icmpge, OPC_if_icmpgt, OPC_if_icmple,
  OPC_if_acmpeq, OPC_if_acmpne, OPC_goto, OPC_jsr, OPC_ret, OPC_tableswitch, OPC_lookupswitch,
  OPC_ireturn, OPC_lreturn, OPC_freturn, OPC_dreturn, OPC_areturn, OPC_return, OPC_getstatic,
  OPC_putstatic, OPC_getfield, OPC_putfield, OPC_invokevirtual, OPC_invokespecial,
  OPC_invokestatic, OPC_invokeinterface, OPC_invokedynamic, OPC_new, OPC_newarray,
  OPC_anewarray, OPC_arraylength, OPC_athrow, OPC_checkcast, OPC_instanceof, OPC_monitorenter,
  OPC_monitorexit, OPC_wide, OPC_multianewarray, OPC_ifnull, OPC_ifnonnull, OPC_goto_w,
  OPC_jsr_w, OPC_breakpoint
};

/* One row of the table. */
class OpcodeInfo {
 public:
  static const uint8_t MAX_NUM_OPERAND = 3;

  constexpr OpcodeInfo(const char* name, KB_InstructionType type, int8_t operandLength,
                       uint8_t numOperand, int8_t size1, int8_t size2, int8_t size3)
      : name(name), type(type), operandLength(operandLength), numOperand(numOperand),
        operandSize{1, size1, size2, size3} {
    if (absolute(operandLength) != absolute(size1) + absolute(size2) + absolute(size3))
      KB_error_detected();
  }

  const char* getName() const { return name; }
  KB_InstructionType getType() const { return type; }
  int8_t getOperandLength() const { return operandLength; }
  uint8_t getNumOperand() const { return numOperand; }
  int8_t getOperandSize(uint8_t n) const { return n <= 3 ? operandSize[n] : 0; }
  /* Offset of operand n from the opcode at normal width (n at most 2). */
  uint8_t getOperandOffset(uint8_t n) const {
    KB_REQUIRE(n <= 2);
    if (n == 0) return 0;
    if (n == 1) return 1;
    return uint8_t(1 + absolute(operandSize[1]));
  }
  bool isBranch() const { return type == IT_CONDITIONAL_BRANCH || type == IT_JUMP; }
  bool isSwitch() const { return type == IT_SWITCH; }
  bool isReserved() const { return type == IT_RESERVED; }

  const char* name;
  KB_InstructionType type;
  int8_t operandLength;  // -1: variable (the switches)
  uint8_t numOperand;    // 255 for the switches
  int8_t operandSize[4]; // [0] is the opcode byte; negative: a signed operand

 private:
  static constexpr int absolute(int v) { return v < 0 ? -v : v; }
};

/* The 256 rows, indexed by the opcode byte; built by constant initialisation. */
extern const OpcodeInfo KB_OpcodeTable[256];

#endif
