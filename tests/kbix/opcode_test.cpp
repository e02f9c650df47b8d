// The opcode table row by row against the instruction formats of the class-file format.
#include <gtest/gtest.h>

#include <string>

#include "kb_opcode.h"
#include "kbix_test_util.h"

using kbtest::runs;

namespace {
// The instruction formats as the JVM specification gives them (chapter 6): for each opcode its
// mnemonic and the bytes that follow the opcode, with -1 for the two switches (padded, variable).
struct FormatRow {
  int opcode;
  const char* mnemonic;
  int operandBytes;
};
const FormatRow formats[] = {
    {0, "nop", 0}, {1, "aconst_null", 0}, {2, "iconst_m1", 0}, {3, "iconst_0", 0},
    {4, "iconst_1", 0}, {5, "iconst_2", 0}, {6, "iconst_3", 0}, {7, "iconst_4", 0},
    {8, "iconst_5", 0}, {9, "lconst_0", 0}, {10, "lconst_1", 0}, {11, "fconst_0", 0},
    {12, "fconst_1", 0}, {13, "fconst_2", 0}, {14, "dconst_0", 0}, {15, "dconst_1", 0},
    {16, "bipush", 1}, {17, "sipush", 2}, {18, "ldc", 1}, {19, "ldc_w", 2}, {20, "ldc2_w", 2},
    {21, "iload", 1}, {22, "lload", 1}, {23, "fload", 1}, {24, "dload", 1}, {25, "aload", 1},
    {26, "iload_0", 0}, {27, "iload_1", 0}, {28, "iload_2", 0}, {29, "iload_3", 0},
    {30, "lload_0", 0}, {31, "lload_1", 0}, {32, "lload_2", 0}, {33, "lload_3", 0},
    {34, "fload_0", 0}, {35, "fload_1", 0}, {36, "fload_2", 0}, {37, "fload_3", 0},
    {38, "dload_0", 0}, {39, "dload_1", 0}, {40, "dload_2", 0}, {41, "dload_3", 0},
    {42, "aload_0", 0}, {43, "aload_1", 0}, {44, "aload_2", 0}, {45, "aload_3", 0},
    {46, "iaload", 0}, {47, "laload", 0}, {48, "faload", 0}, {49, "daload", 0},
    {50, "aaload", 0}, {51, "baload", 0}, {52, "caload", 0}, {53, "saload", 0},
    {54, "istore", 1}, {55, "lstore", 1}, {56, "fstore", 1}, {57, "dstore", 1}, {58, "astore", 1},
    {59, "istore_0", 0}, {60, "istore_1", 0}, {61, "istore_2", 0}, {62, "istore_3", 0},
    {63, "lstore_0", 0}, {64, "lstore_1", 0}, {65, "lstore_2", 0}, {66, "lstore_3", 0},
    {67, "fstore_0", 0}, {68, "fstore_1", 0}, {69, "fstore_2", 0}, {70, "fstore_3", 0},
    {71, "dstore_0", 0}, {72, "dstore_1", 0}, {73, "dstore_2", 0}, {74, "dstore_3", 0},
    {75, "astore_0", 0}, {76, "astore_1", 0}, {77, "astore_2", 0}, {78, "astore_3", 0},
    {79, "iastore", 0}, {80, "lastore", 0}, {81, "fastore", 0}, {82, "dastore", 0},
    {83, "aastore", 0}, {84, "bastore", 0}, {85, "castore", 0}, {86, "sastore", 0},
    {87, "pop", 0}, {88, "pop2", 0}, {89, "dup", 0}, {90, "dup_x1", 0}, {91, "dup_x2", 0},
    {92, "dup2", 0}, {93, "dup2_x1", 0}, {94, "dup2_x2", 0}, {95, "swap", 0},
    {96, "iadd", 0}, {97, "ladd", 0}, {98, "fadd", 0}, {99, "dadd", 0}, {100, "isub", 0},
    {101, "lsub", 0}, {102, "fsub", 0}, {103, "dsub", 0}, {104, "imul", 0}, {105, "lmul", 0},
    {106, "fmul", 0}, {107, "dmul", 0}, {108, "idiv", 0}, {109, "ldiv", 0}, {110, "fdiv", 0},
    {111, "ddiv", 0}, {112, "irem", 0}, {113, "lrem", 0}, {114, "frem", 0}, {115, "drem", 0},
    {116, "ineg", 0}, {117, "lneg", 0}, {118, "fneg", 0}, {119, "dneg", 0}, {120, "ishl", 0},
    {121, "lshl", 0}, {122, "ishr", 0}, {123, "lshr", 0}, {124, "iushr", 0}, {125, "lushr", 0},
    {126, "iand", 0}, {127, "land", 0}, {128, "ior", 0}, {129, "lor", 0}, {130, "ixor", 0},
    {131, "lxor", 0}, {132, "iinc", 2}, {133, "i2l", 0}, {134, "i2f", 0}, {135, "i2d", 0},
    {136, "l2i", 0}, {137, "l2f", 0}, {138, "l2d", 0}, {139, "f2i", 0}, {140, "f2l", 0},
    {141, "f2d", 0}, {142, "d2i", 0}, {143, "d2l", 0}, {144, "d2f", 0}, {145, "i2b", 0},
    {146, "i2c", 0}, {147, "i2s", 0}, {148, "lcmp", 0}, {149, "fcmpl", 0}, {150, "fcmpg", 0},
    {151, "dcmpl", 0}, {152, "dcmpg", 0}, {153, "ifeq", 2}, {154, "ifne", 2}, {155, "iflt", 2},
    {156, "ifge", 2}, {157, "ifgt", 2}, {158, "ifle", 2}, {159, "if_icmpeq", 2},
    {160, "if_icmpne", 2}, {161, "if_icmplt", 2}, {162, "if_icmpge", 2}, {163, "if_icmpgt", 2},
    {164, "if_icmple", 2}, {165, "if_acmpeq", 2}, {166, "if_acmpne", 2}, {167, "goto", 2},
    {168, "jsr", 2}, {169, "ret", 1}, {170, "tableswitch", -1}, {171, "lookupswitch", -1},
    {172, "ireturn", 0}, {173, "lreturn", 0}, {174, "freturn", 0}, {175, "dreturn", 0},
    {176, "areturn", 0}, {177, "return", 0}, {178, "getstatic", 2}, {179, "putstatic", 2},
    {180, "getfield", 2}, {181, "putfield", 2}, {182, "invokevirtual", 2},
    {183, "invokespecial", 2}, {184, "invokestatic", 2}, {185, "invokeinterface", 4},
    {186, "invokedynamic", 4}, {187, "new", 2}, {188, "newarray", 1}, {189, "anewarray", 2},
    {190, "arraylength", 0}, {191, "athrow", 0}, {192, "checkcast", 2}, {193, "instanceof", 2},
    {194, "monitorenter", 0}, {195, "monitorexit", 0}, {196, "wide", 0},
    {197, "multianewarray", 3}, {198, "ifnull", 2}, {199, "ifnonnull", 2}, {200, "goto_w", 4},
    {201, "jsr_w", 4}, {202, "breakpoint", 0},
};
}  // namespace

TEST(OpcodeTable, RowsMatchTheInstructionFormats) {
  ASSERT_EQ(sizeof(formats) / sizeof(formats[0]), 203u);
  for (const FormatRow& s : formats) {
    const OpcodeInfo& row = KB_OpcodeTable[s.opcode];
    SCOPED_TRACE(s.mnemonic);
    EXPECT_STREQ(row.getName(), s.mnemonic);
    EXPECT_EQ(row.getOperandLength(), s.operandBytes);
    EXPECT_EQ(row.operandSize[0], 1);
    int sum = 0;
    for (int i = 1; i <= 3; i++) sum += abs(row.operandSize[i]);
    EXPECT_EQ(sum, abs(s.operandBytes));
    if (s.operandBytes == -1) {
      EXPECT_EQ(row.getNumOperand(), 255);
      EXPECT_EQ(row.getType(), IT_SWITCH);
    }
    EXPECT_EQ(row.getType() == IT_RESERVED, s.opcode == 202);
  }
  // Signed: immediates and branch offsets; unsigned: indexes, counts and type codes.
  EXPECT_LT(KB_OpcodeTable[OPC_bipush].operandSize[1], 0);
  EXPECT_LT(KB_OpcodeTable[OPC_sipush].operandSize[1], 0);
  EXPECT_LT(KB_OpcodeTable[OPC_goto_w].operandSize[1], 0);
  EXPECT_GT(KB_OpcodeTable[OPC_iinc].operandSize[1], 0);
  EXPECT_LT(KB_OpcodeTable[OPC_iinc].operandSize[2], 0);
  EXPECT_GT(KB_OpcodeTable[OPC_multianewarray].operandSize[2], 0);
  EXPECT_EQ(KB_OpcodeTable[OPC_invokedynamic].getType(), IT_INVOKE);
}

TEST(OpcodeTable, TypesByRange) {
  struct Range { int from, to; KB_InstructionType type; } ranges[] = {
      {0, 0, IT_NOP}, {1, 20, IT_CONSTANT}, {21, 53, IT_LOAD}, {54, 86, IT_STORE},
      {87, 95, IT_STACK}, {96, 125, IT_ARITHMETIC}, {126, 131, IT_LOGICAL},
      {132, 132, IT_ARITHMETIC}, {133, 147, IT_CONVERSION}, {148, 152, IT_COMPARE},
      {153, 166, IT_CONDITIONAL_BRANCH}, {167, 168, IT_JUMP}, {169, 169, IT_RET},
      {170, 171, IT_SWITCH}, {172, 177, IT_RETURN}, {178, 181, IT_FIELD}, {182, 186, IT_INVOKE},
      {187, 187, IT_NEW}, {188, 190, IT_ARRAY}, {191, 191, IT_THROW}, {192, 193, IT_TYPE_CHECK},
      {194, 195, IT_MONITOR}, {196, 196, IT_WIDE}, {197, 197, IT_ARRAY},
      {198, 199, IT_CONDITIONAL_BRANCH}, {200, 201, IT_JUMP}, {202, 255, IT_RESERVED}};
  int covered = 0;
  for (const Range& r : ranges)
    for (int o = r.from; o <= r.to; o++, covered++) EXPECT_EQ(KB_OpcodeTable[o].getType(), r.type) << o;
  EXPECT_EQ(covered, 256);
}

TEST(OpcodeTable, ReservedRowsAndNames) {
  for (int o = 202; o < 256; o++) {
    EXPECT_EQ(KB_OpcodeTable[o].getOperandLength(), 0) << o;
    EXPECT_EQ(KB_OpcodeTable[o].getNumOperand(), 0) << o;
  }
  EXPECT_STREQ(KB_OpcodeTable[203].getName(), "ldc_quick");
  EXPECT_STREQ(KB_OpcodeTable[229].getName(), "nonnull_quick");
  for (int o = 230; o <= 253; o++) EXPECT_STREQ(KB_OpcodeTable[o].getName(), "??");
  EXPECT_STREQ(KB_OpcodeTable[254].getName(), "software");
  EXPECT_STREQ(KB_OpcodeTable[255].getName(), "hardware");
}

TEST(OpcodeTable, OperandOffsets) {
  struct Case { OpcodeType op; uint8_t second; } cases[] = {
      {OPC_iinc, 2}, {OPC_invokeinterface, 3}, {OPC_multianewarray, 3}, {OPC_invokedynamic, 3}};
  for (const Case& c : cases) {
    const OpcodeInfo& row = KB_OpcodeTable[c.op];
    EXPECT_EQ(row.getOperandOffset(0), 0);
    EXPECT_EQ(row.getOperandOffset(1), 1);
    EXPECT_EQ(row.getOperandOffset(2), c.second);
  }
  for (int o = 0; o < 256; o++) EXPECT_FALSE(runs([&] { KB_OpcodeTable[o].getOperandOffset(3); })) << o;
  // The instruction lengths at normal width.
  struct Len { OpcodeType op; int length; } lengths[] = {
      {OPC_bipush, 2}, {OPC_sipush, 3}, {OPC_goto_w, 5}, {OPC_invokeinterface, 5},
      {OPC_multianewarray, 4}, {OPC_wide, 1}, {OPC_invokedynamic, 5}};
  for (const Len& l : lengths) EXPECT_EQ(1 + KB_OpcodeTable[l.op].getOperandLength(), l.length);
  // A row whose sizes do not add up is refused.
  EXPECT_FALSE(runs([] { OpcodeInfo bad("bad", IT_NOP, 2, 1, 1, 0, 0); }));
  EXPECT_TRUE(runs([] { OpcodeInfo good("good", IT_NOP, 3, 2, 2, -1, 0); }));
}
