// Edits by offset on the stored code: a branch retargeted without decoding writes what the
// decoded branch's setTarget writes, at every level of the model; what does not check out is
// refused with the model unchanged; the instrumenting second pass decodes no code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edit_test_util.h"

using namespace kbedit;

namespace {
const uint8_t IFEQ = 0x99, GOTO = 0xa7, IFNULL = 0xc6, GOTO_W = 0xc8, ILOAD = 0x15;

// iconst_0 | ifeq 8 | goto 8 | nop | aconst_null | ifnull 0 | return
OneMethod branches() {
  OneMethod m;
  m.code = {0x03, IFEQ, 0, 7, GOTO, 0, 4, 0x00, 0x01, IFNULL, 0xff, 0xf7, 0xb1};
  m.lines = {{0, 5}, {8, 6}};
  return m;
}

KB_InstructionBranch* branchAt(const KB_Code& code, uint32_t pc) {
  return static_cast<KB_InstructionBranch*>(instructionAt(code, int32_t(pc)));
}

void decodeAll(const KB_Code& code) { code.getInstructionList(); }

KB_Instruction sipush(int16_t v) {
  KB_Instruction t(OPC_sipush);
  t.setSignedOperand(1, v);
  return t;
}
}  // namespace

TEST(RetargetAt, WritesWhatSetTargetWritesOnUndecodedAndDecodedCode) {
  const std::vector<uint8_t> in = branches().bytes();
  struct Case {
    uint32_t pc;
    uint8_t op;
    uint32_t target;
  };
  for (const Case& c : {Case{1, IFEQ, 7}, Case{1, IFEQ, 1}, Case{4, GOTO, 0}, Case{4, GOTO, 12},
                        Case{9, IFNULL, 12}}) {
    SCOPED_TRACE("pc " + std::to_string(c.pc) + " to " + std::to_string(c.target));
    // The reference: the decoded branch's setTarget, written, then with entry code added.
    Model ref(in);
    ASSERT_TRUE(ref.cls->isValid());
    ASSERT_TRUE(runs([&] { branchAt(ref.code(), c.pc)->setTarget(c.target); }));
    std::vector<uint8_t> want = ref.write();
    ref.code().addBefore(sipush(3));
    std::vector<uint8_t> wantGrown = ref.write();
    ASSERT_FALSE(want.empty());
    Decoded d(want);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(int32_t(c.pc) + int16_t(d.file.u2(d.code.codeStart + c.pc + 1)), int32_t(c.target));

    // Undecoded, over bytes that fault when written: the stored code is copied with the patch.
    ReadOnlyBytes lent(in);
    KB_ClassInfo cls(lent.length(), lent.data(), false);
    ASSERT_TRUE(cls.isValid());
    KB_Code& code = *ObjectPool::fromPool<KB_MethodInfo>(cls.getMethodList().getIndex(0))->getCode();
    ASSERT_TRUE(runs([&] { code.retargetBranchAt(c.pc, c.op, c.target); }));
    EXPECT_FALSE(code.isParsedCode());
    EXPECT_TRUE(code.isChanged());
    EXPECT_FALSE(code.isChangedCode());
    std::vector<uint8_t> out;
    ASSERT_TRUE(kbcheck::writeClass(cls, out));
    EXPECT_EQ(out, want);
    EXPECT_FALSE(code.isParsedCode());
    // Decoded afterwards, the branch has the new target and regenerated code agrees.
    EXPECT_EQ(uint32_t(branchAt(code, c.pc)->getTarget()), c.target);
    ASSERT_TRUE(kbcheck::writeClass(cls, out));
    EXPECT_EQ(out, want);
    code.addBefore(sipush(3));
    ASSERT_TRUE(kbcheck::writeClass(cls, out));
    EXPECT_EQ(out, wantGrown);

    // Decoded before: the decoded branch takes the target as well.
    Model decoded(in);
    ASSERT_TRUE(decoded.cls->isValid());
    decodeAll(decoded.code());
    ASSERT_TRUE(runs([&] { decoded.code().retargetBranchAt(c.pc, c.op, c.target); }));
    EXPECT_EQ(uint32_t(branchAt(decoded.code(), c.pc)->getTarget()), c.target);
    EXPECT_EQ(decoded.write(), want);
    decoded.code().addBefore(sipush(3));
    EXPECT_EQ(decoded.write(), wantGrown);
  }
}

TEST(RetargetAt, WhatDoesNotCheckOutIsRefusedAndTheClassStaysAsRead) {
  std::vector<uint8_t> small = branches().bytes();
  // goto at 0 over 40000 nops: reach ends at 32767 ahead.
  OneMethod far;
  far.code.assign(40001, 0x00);
  far.code[0] = GOTO;
  far.code[1] = 0;
  far.code[2] = 3;
  far.code[40000] = 0xb1;
  std::vector<uint8_t> wide = far.bytes();
  // sipush 0x9900 | return: the operand byte at 1 reads as ifeq.
  OneMethod inside;
  inside.code = {0x11, IFEQ, 0, 0xb1};
  std::vector<uint8_t> operand = inside.bytes();
  struct Case {
    const char* what;
    const std::vector<uint8_t>* bytes;
    bool decodeFirst;
    uint32_t pc;
    uint8_t op;
    uint32_t target;
  };
  const Case cases[] = {
      {"another branch than the one expected", &small, false, 1, GOTO, 8},
      {"not a branch", &small, false, 1, ILOAD, 8},
      {"a branch of 32-bit offset", &small, false, 1, GOTO_W, 8},
      {"no branch at the pc", &small, false, 0, IFEQ, 8},
      {"pc past the code", &small, false, 13, IFEQ, 8},
      {"target at the code's end", &small, false, 1, IFEQ, 13},
      {"target past the code", &small, true, 4, GOTO, 400},
      {"target beyond 16 bits ahead", &wide, false, 0, GOTO, 32768},
      {"target beyond 16 bits, decoded", &wide, true, 0, GOTO, 39999},
      {"an operand byte of a decoded instruction", &operand, true, 1, IFEQ, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Model m(*c.bytes);
    ASSERT_TRUE(m.cls->isValid());
    if (c.decodeFirst) decodeAll(m.code());
    while (HasError()) KB_ClearLastError();
    EXPECT_FALSE(runs([&] { m.code().retargetBranchAt(c.pc, c.op, c.target); }));
    ASSERT_TRUE(HasError());
    EXPECT_EQ(KB_GetLastError().code, -1);
    EXPECT_FALSE(m.code().isChanged());
    EXPECT_FALSE(m.cls->isModified());
    EXPECT_EQ(m.write(), *c.bytes);
  }
  // The farthest reach is taken.
  Model m(wide);
  ASSERT_TRUE(m.cls->isValid());
  ASSERT_TRUE(runs([&] { m.code().retargetBranchAt(0, GOTO, 32767); }));
  Decoded d(m.write());
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.file.u2(d.code.codeStart + 1), 32767);
}

TEST(RetargetAt, ReadsByOffsetAnswerFromTheStoredCode) {
  Model m(branches().bytes());
  ASSERT_TRUE(m.cls->isValid());
  const KB_Code& code = m.code();
  EXPECT_EQ(code.opcodeAt(1), IFEQ);
  EXPECT_EQ(code.opcodeAt(13), -1);
  EXPECT_EQ(code.instructionLengthAt(1), 3u);
  EXPECT_EQ(code.instructionLengthAt(7), 1u);
  EXPECT_EQ(code.instructionLengthAt(13), 0u);
  EXPECT_EQ(code.findThisInitializerPc(), -1) << "no call initialising this";
  EXPECT_FALSE(code.isParsedCode());
}

// The check tool's two passes over JDK classes: the second finds every handler block by its
// length and writes what the one-pass edit writes, without decoding any code.
TEST(SecondPass, DecodesNoCodeAndWritesTheOnePassEdit) {
  std::string dir = kbtest::jdkClassesDir("KBIX_JDK_CLASSES", "jdk17-classes");
  std::vector<std::string> paths;
  kbtest::findClasses(dir + "/java.base/java/util", paths);
  ASSERT_GT(paths.size(), 100u) << dir;
  kbcheck::Instrumenter ins;
  uint32_t methods = 0, constructors = 0;
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    std::vector<uint8_t> in;
    ASSERT_TRUE(kbtest::readFile(path, in));
    kbcheck::ClassPlan plan, onePlan;
    Model one(in);
    ASSERT_TRUE(one.cls->isValid());
    bool edited = false;
    ASSERT_TRUE(runs([&] { edited = ins.onePass(*one.cls, onePlan); }));
    if (!edited) continue;
    std::vector<uint8_t> want = one.write();
    Model first(in);
    ASSERT_TRUE(first.cls->isValid());
    ASSERT_TRUE(runs([&] { ins.firstPass(*first.cls, plan); }));
    Model second(first.write());
    ASSERT_TRUE(second.cls->isValid());
    ASSERT_TRUE(runs([&] { ins.secondPass(*second.cls, plan); }));
    for (const kbcheck::MethodPlan& mp : plan.methods) {
      EXPECT_FALSE(second.code(mp.method).isParsedCode());
      methods++;
      if (mp.entryPc != 0) constructors++;
    }
    ASSERT_EQ(second.write(), want);
  }
  EXPECT_GT(methods, 1000u);
  EXPECT_GT(constructors, 100u);
}
