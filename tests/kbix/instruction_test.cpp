// Instruction templates: construction, operand access and its limits, width changes, branches
// and switches built free-standing, and the printed form.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "kb_classinfo.h"
#include "kbix_test_util.h"

using kbtest::runs;

namespace {
std::vector<uint8_t> bytesOf(const KB_Instruction& i) {
  return std::vector<uint8_t>(i.getBytes(), i.getBytes() + i.getLength());
}

std::string stderrOf(const std::function<void()>& f, bool* ok = nullptr) {
  testing::internal::CaptureStderr();
  bool r = runs(f);
  if (ok) *ok = r;
  return testing::internal::GetCapturedStderr();
}
}  // namespace

TEST(Instruction, TemplatesHaveTheirOpcodesLength) {
  struct Case {
    OpcodeType op;
    int32_t length;
  } cases[] = {{OPC_nop, 1},          {OPC_bipush, 2},         {OPC_sipush, 3},
               {OPC_invokestatic, 3}, {OPC_invokeinterface, 5}, {OPC_goto_w, 5},
               {OPC_wide, 1},         {OPC_iinc, 3},           {OPC_invokedynamic, 5}};
  for (const Case& c : cases) {
    KB_Instruction i(c.op);
    EXPECT_EQ(i.getLength(), c.length) << int(c.op);
    EXPECT_EQ(i.getOpcode(), c.op);
    EXPECT_EQ(i.getPC(), -1);
    EXPECT_EQ(i.getCode(), nullptr);
    EXPECT_TRUE(i.hasOwnBytes());
    EXPECT_EQ(i.getWriteLength(), uint32_t(c.length));
    for (int32_t k = 1; k < c.length; k++) EXPECT_EQ(i.getBytes()[k], 0) << "operands start zero";
  }
  EXPECT_FALSE(runs([] { KB_Instruction t(OPC_tableswitch); }));
  EXPECT_FALSE(runs([] { KB_Instruction t(OPC_lookupswitch); }));
  KB_Instruction reserved(OpcodeType(0xcb));
  EXPECT_EQ(reserved.getLength(), 1);
  EXPECT_FALSE(runs([&] { reserved.getWriteLength(); }));
  KB_Instruction plain;
  EXPECT_EQ(plain.getOpcode(), OPC_nop);
  EXPECT_FALSE(plain.hasOwnBytes());
  EXPECT_FALSE(runs([&] { plain.setSignedOperand(1, 1); })) << "the shared default byte";
}

TEST(Instruction, OperandAccessAndItsLimits) {
  KB_Instruction sipush(OPC_sipush);
  EXPECT_FALSE(runs([&] { sipush.setUnsignedOperand(1, 5); })) << "sipush's operand is signed";
  EXPECT_EQ(bytesOf(sipush), (std::vector<uint8_t>{0x11, 0, 0}));
  sipush.setSignedOperand(1, -2);
  EXPECT_EQ(bytesOf(sipush), (std::vector<uint8_t>{0x11, 0xff, 0xfe}));
  EXPECT_EQ(sipush.getSignedOperand(1), -2);

  // Values that do not fit are refused, not cut to their low bytes.
  struct Case {
    OpcodeType op;
    uint8_t n;
    bool isSigned;
    int64_t value;
    bool ok;
  } cases[] = {
      {OPC_bipush, 1, true, 127, true},       {OPC_bipush, 1, true, 128, false},
      {OPC_bipush, 1, true, -128, true},      {OPC_bipush, 1, true, -129, false},
      {OPC_sipush, 1, true, 32767, true},     {OPC_sipush, 1, true, 32768, false},
      {OPC_sipush, 1, true, -32769, false},   {OPC_ldc, 1, false, 255, true},
      {OPC_ldc, 1, false, 256, false},        {OPC_invokestatic, 1, false, 65535, true},
      {OPC_invokestatic, 1, false, 65536, false}, {OPC_iinc, 2, true, -128, true},
      {OPC_iinc, 2, true, 300, false},        {OPC_goto_w, 1, true, -70000, true},
      {OPC_invokeinterface, 2, false, 255, true}, {OPC_invokeinterface, 2, false, 256, false},
  };
  for (const Case& c : cases) {
    KB_Instruction i(c.op);
    std::vector<uint8_t> before = bytesOf(i);
    bool ok = runs([&] {
      if (c.isSigned)
        i.setSignedOperand(c.n, int32_t(c.value));
      else
        i.setUnsignedOperand(c.n, uint32_t(c.value));
    });
    EXPECT_EQ(ok, c.ok) << int(c.op) << " " << c.value;
    if (ok)
      EXPECT_EQ(c.isSigned ? int64_t(i.getSignedOperand(c.n)) : int64_t(i.getUnsignedOperand(c.n)), c.value);
    else
      EXPECT_EQ(bytesOf(i), before);
  }
  KB_Instruction ii(OPC_invokeinterface);
  EXPECT_EQ(ii.getNumOperand(), 3);
  std::string err = stderrOf([&] { ii.getUnsignedOperand(3); });
  EXPECT_NE(err.find("(operandNum < MAX_NUM_OPERAND)"), std::string::npos);
  EXPECT_FALSE(runs([&] { ii.getUnsignedOperand(4); }));
  EXPECT_FALSE(runs([&] { sipush.getSignedOperand(2); })) << "beyond the operand count";
  EXPECT_TRUE(sipush.isSignedOperand(1));
  EXPECT_FALSE(ii.isSignedOperand(1));
}

TEST(Instruction, WidthChanges) {
  KB_Instruction astore(OPC_astore);
  astore.setWide(true);
  EXPECT_EQ(astore.getLength(), 3);
  EXPECT_TRUE(astore.isWide());
  astore.setUnsignedOperand(1, 300);
  EXPECT_EQ(bytesOf(astore), (std::vector<uint8_t>{0x3a, 0x01, 0x2c}));
  EXPECT_EQ(astore.getUnsignedOperand(1), 300u);
  astore.setWide(true);
  EXPECT_EQ(astore.getLength(), 3);
  // Narrowing keeps the value or is refused; it never keeps only the low byte.
  EXPECT_FALSE(runs([&] { astore.setWide(false); }));
  EXPECT_EQ(astore.getUnsignedOperand(1), 300u);
  astore.setUnsignedOperand(1, 44);
  astore.setWide(false);
  EXPECT_EQ(bytesOf(astore), (std::vector<uint8_t>{0x3a, 44}));

  KB_Instruction iinc(OPC_iinc);
  iinc.setUnsignedOperand(1, 7);
  iinc.setSignedOperand(2, -3);
  iinc.setWide(true);
  EXPECT_EQ(iinc.getWriteLength(), 5u);
  EXPECT_EQ(bytesOf(iinc), (std::vector<uint8_t>{0x84, 0, 7, 0xff, 0xfd}));
  iinc.setSignedOperand(2, -1000);
  EXPECT_EQ(iinc.getSignedOperand(2), -1000);
  EXPECT_EQ(iinc.getTotalOperandLength(), 4);

  KB_Instruction pushes(OPC_bipush);
  EXPECT_FALSE(runs([&] { pushes.setWide(true); })) << "not a local-variable instruction";
}

TEST(Instruction, CopiesAndAssignment) {
  KB_Instruction call(OPC_invokestatic);
  call.setUnsignedOperand(1, 0x1234);
  KB_Instruction copy(call);
  EXPECT_EQ(bytesOf(copy), bytesOf(call));
  EXPECT_NE(copy.getBytes(), call.getBytes());
  KB_Instruction target(OPC_nop);
  target = call;
  EXPECT_EQ(bytesOf(target), bytesOf(call));
  EXPECT_EQ(target.getPC(), -1);
  EXPECT_EQ(target.getCode(), nullptr);
  KB_Instruction wide(OPC_aload);
  wide.setWide(true);
  EXPECT_FALSE(runs([&] { KB_Instruction c(wide); })) << "a copy is of normal width";
}

TEST(Instruction, BranchesAndSwitches) {
  KB_InstructionBranch ifeq(OPC_ifeq);
  EXPECT_EQ(ifeq.getKind(), KB_Instruction::BRANCH);
  EXPECT_EQ(ifeq.getTarget(), 0u);
  ifeq.setTarget(17);
  KB_InstructionBranch copy(ifeq);
  EXPECT_EQ(copy.getTarget(), 17u);
  EXPECT_FALSE(runs([] { KB_InstructionBranch b(OPC_nop); }));
  EXPECT_FALSE(runs([] { KB_InstructionBranch b(OPC_tableswitch); }));
  // A plain instruction cannot turn into a branch: its target would never be mapped.
  KB_Instruction nop(OPC_nop);
  EXPECT_FALSE(runs([&] { nop.setOpcode(OPC_goto); }));
  nop.setOpcode(OPC_sipush);
  EXPECT_EQ(nop.getLength(), 3);
  ifeq.setOpcode(OPC_goto_w);
  EXPECT_EQ(ifeq.getLength(), 5);
  struct {
    uint32_t pc, padding;
  } pads[] = {{0, 3}, {1, 2}, {2, 1}, {3, 0}, {4, 3}, {65535, 0}};
  for (auto& p : pads) EXPECT_EQ(KB_InstructionSwitch::getNumPadding(p.pc), p.padding) << p.pc;
}

TEST(Instruction, PrintedForm) {
  KB_Instruction bipush(OPC_bipush);
  bipush.setSignedOperand(1, -5);
  std::ostringstream a;
  a << bipush;
  EXPECT_EQ(a.str(), "    -1 bipush -5");
  KB_Instruction iinc(OPC_iinc);
  iinc.setUnsignedOperand(1, 3);
  iinc.setSignedOperand(2, 1);
  std::ostringstream b;
  b << iinc;
  EXPECT_EQ(b.str(), "    -1 iinc 3 1");
}
