// Code editing, the change table, Code and class writing: the offsets of the new code, the
// limits of the format, the generated calls and the class-level edits.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "edit_test_util.h"

using namespace kbedit;
using kbcheck::CodeEdit;

namespace {
const uint8_t NOP = 0x00, ILOAD_0 = 0x1a, RETURN = 0xb1, ATHROW = 0xbf;

KB_Instruction tmpl(OpcodeType op, int32_t operand = 0) {
  KB_Instruction t(op);
  if (t.getNumOperand() >= 1) {
    if (t.isSignedOperand(1))
      t.setSignedOperand(1, operand);
    else
      t.setUnsignedOperand(1, uint32_t(operand));
  }
  return t;
}

std::vector<uint8_t> nops(size_t n) { return std::vector<uint8_t>(n, NOP); }

// The loop at pc 0 of javac's for (;;) { if (--n < 0) break; }: iinc 0 -1; iload_0; ifge 0.
OneMethod loopAtZero() {
  OneMethod m;
  m.desc = "(I)V";
  m.code = {0x84, 0, 0xff, ILOAD_0, 0x9c, 0xff, 0xfc, RETURN};
  m.lines = {{0, 10}, {7, 11}};
  return m;
}

std::string checkEdit(const std::vector<uint8_t>& in, const std::vector<uint8_t>& out,
                      const CodeEdit& edit) {
  Decoded a(in), b(out);
  if (!a.ok) return "input: " + a.file.error();
  if (!b.ok) return "output: " + b.file.error();
  return kbcheck::checkCodeEdit(a.file, a.code, b.file, b.code, edit);
}
}  // namespace

TEST(ChangeTable, FindsTheEntryAtOrBelowAnOldPc) {
  OneMethod plan;
  plan.code = nops(10);
  plan.code.push_back(RETURN);
  Model m(plan.bytes());
  ASSERT_TRUE(m.cls->isValid());
  KB_Instruction nop = tmpl(OPC_nop);
  for (int32_t pc : {0, 5, 9}) instructionAt(m.code(), pc)->addBefore(nop);
  ASSERT_TRUE(runs([&] { m.code().updateCodeChangeTable(); }));
  const CodeChangeTable& t = *m.code().getChangeTable();
  ASSERT_EQ(t.getSize(), 3u);
  EXPECT_EQ(t.find(4), 0);
  EXPECT_EQ(t.find(5), 1);
  EXPECT_EQ(t.find(100), 2);
  EXPECT_EQ(t.newOffset(5), 7u);  // one byte at 0, one before 5
  EXPECT_EQ(t.getTotalShift(), 3);

  Model one(plan.bytes());
  ASSERT_TRUE(one.cls->isValid());
  instructionAt(one.code(), 5)->addBefore(nop);
  one.code().updateCodeChangeTable();
  EXPECT_EQ(one.code().getChangeTable()->find(3), -1);
  EXPECT_EQ(one.code().getChangeTable()->newOffset(3), 3u);
}

TEST(ChangeTable, EntryCodeKeepsBranchesBackToZeroAndRangesFromZero) {
  // iload_0; nop x9; goto 0; return, all of it covered by a handler at the return.
  OneMethod plan;
  plan.desc = "(I)V";
  plan.code = {ILOAD_0};
  for (int i = 0; i < 9; i++) plan.code.push_back(NOP);
  plan.code.insert(plan.code.end(), {0xa7, 0xff, 0xf6, RETURN});
  plan.handlers = {{0, 10, 13, 0}};
  Model m(plan.bytes());
  ASSERT_TRUE(m.cls->isValid());
  m.code().addBefore(tmpl(OPC_sipush, 7));
  std::vector<uint8_t> out = m.write();
  Decoded d(out);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.code.codeLength, 17u);
  const uint8_t* c = d.codeBytes();
  EXPECT_EQ(c[13], 0xa7);
  EXPECT_EQ(int16_t((c[14] << 8) | c[15]), -10);  // still the old first instruction, at 3
  ASSERT_EQ(d.code.handlers.size(), 1u);
  EXPECT_EQ(d.code.handlers[0].start, 0);  // the range keeps the entry code
  EXPECT_EQ(d.code.handlers[0].end, 13);
  EXPECT_EQ(d.code.handlers[0].handler, 16);
}

TEST(ChangeTable, BranchesOfTheCodeLandOnInsertedCodeAndInsertedBranchesOnTheirInstruction) {
  // ifeq 7; nop x4; return, with nop and an inserted ifeq to 7 placed before the return.
  OneMethod plan;
  plan.code = {0x99, 0, 7, NOP, NOP, NOP, NOP, RETURN};
  Model m(plan.bytes());
  ASSERT_TRUE(m.cls->isValid());
  KB_InstructionBranch ifeq(OPC_ifeq);
  ifeq.setTarget(7);
  KB_LinkList block;
  KB_Instruction nop = tmpl(OPC_nop);
  block.append(ObjectPool::toPool<KB_Instruction>(&nop));
  block.append(ObjectPool::toPool<KB_Instruction>(&ifeq));
  instructionAt(m.code(), 7)->addBefore(block);
  std::vector<uint8_t> out = m.write();
  Decoded d(out);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.codeVector(),
            (std::vector<uint8_t>{0x99, 0, 7, NOP, NOP, NOP, NOP, NOP, 0x99, 0, 3, RETURN}));
}

TEST(ChangeTable, BranchBackToZeroLandsAfterTheEntryCodeAndBeforeTheLineCall) {
  Model m(loopAtZero().bytes());
  ASSERT_TRUE(m.cls->isValid());
  KB_Code& code = m.code();
  // The line call is placed first, the entry code after it: the entry code still leads.
  code.getFirstInstruction()->addBefore(tmpl(OPC_bipush, 10));
  code.addBefore(tmpl(OPC_sipush, 1));
  std::vector<uint8_t> out = m.write();
  Decoded d(out);
  ASSERT_TRUE(d.ok);
  // sipush 1 | bipush 10 | iinc | iload_0 | ifge -> 3 | return
  EXPECT_EQ(d.codeVector(), (std::vector<uint8_t>{0x11, 0, 1, 0x10, 10, 0x84, 0, 0xff, ILOAD_0,
                                                   0x9c, 0xff, 0xfa, RETURN}));
  ASSERT_EQ(d.code.lineTables.size(), 1u);
  EXPECT_EQ(d.code.lineTables[0][0].pc, 5);  // the line starts at its own instruction
  EXPECT_EQ(d.code.lineTables[0][1].pc, 12);
}

TEST(ChangeTable, WithoutEntryCodeABranchBackToZeroSkipsAllCodePlacedThere) {
  Model m(loopAtZero().bytes());
  ASSERT_TRUE(m.cls->isValid());
  m.code().getFirstInstruction()->addBefore(tmpl(OPC_sipush, 1));
  m.code().getFirstInstruction()->addBefore(tmpl(OPC_bipush, 10));
  Decoded d(m.write());
  ASSERT_TRUE(d.ok);
  // sipush 1 | bipush 10 | iinc | iload_0 | ifge -> iinc | return
  EXPECT_EQ(d.codeVector(), (std::vector<uint8_t>{0x11, 0, 1, 0x10, 10, 0x84, 0, 0xff, ILOAD_0,
                                                   0x9c, 0xff, 0xfc, RETURN}));
}

TEST(ChangeTable, CodeAfterTheLastInstructionIsOutsideRangesEndingThere) {
  OneMethod plan;
  plan.code = {NOP, RETURN};
  plan.handlers = {{0, 2, 0, 0}};
  Model m(plan.bytes());
  ASSERT_TRUE(m.cls->isValid());
  m.code().getLastInstruction()->addAfter(tmpl(OPC_athrow));
  m.code().updateCodeChangeTable();
  const CodeChangeTable& t = *m.code().getChangeTable();
  ASSERT_EQ(t.getSize(), 1u);
  EXPECT_EQ(t.getEntry(0)->oldPc, 2u);
  Decoded d(m.write());
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.codeVector(), (std::vector<uint8_t>{NOP, RETURN, ATHROW}));
  EXPECT_EQ(d.code.handlers[0].end, 2);
}

TEST(ChangeTable, SwitchPaddingFollowsTheSwitch) {
  // iload_0; tableswitch at pc 1 (2 bytes of padding) with one case; return at 20.
  OneMethod plan;
  plan.desc = "(I)V";
  plan.code = {ILOAD_0, 0xaa, 0, 0, 0, 0, 0, 19, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 19, RETURN};
  struct Case {
    int inserted;
    uint32_t length;  // of the new code
    int32_t paddingShift;
  } cases[] = {{1, 21, 0}, {2, 21, 0}, {3, 25, 4}};
  for (const Case& c : cases) {
    Model m(plan.bytes());
    ASSERT_TRUE(m.cls->isValid());
    KB_Instruction nop = tmpl(OPC_nop);
    CodeEdit edit;
    for (int k = 0; k < c.inserted; k++) {
      instructionAt(m.code(), 1)->addBefore(nop);
      edit.before[1].push_back(plain({NOP}));
    }
    m.code().updateCodeChangeTable();
    const CodeChangeTable& t = *m.code().getChangeTable();
    ASSERT_EQ(t.getSize(), 2u);
    EXPECT_TRUE(t.getEntry(1)->isPadding);
    EXPECT_EQ(t.getEntry(1)->oldPc, 2u);
    EXPECT_EQ(t.getEntry(1)->shift, c.paddingShift) << c.inserted;
    std::vector<uint8_t> out = m.write();
    Decoded d(out);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.code.codeLength, c.length) << c.inserted;
    EXPECT_EQ(checkEdit(m.bytes, out, edit), "") << c.inserted;
  }
}

TEST(ChangeTable, OffsetsAndCodeThatNoLongerFitAreRefusedAndTheInputStays) {
  struct Case {
    const char* what;
    std::vector<uint8_t> code;
    uint32_t insertAt;
    int inserted;
    bool fits;
  };
  auto longJump = [](uint8_t op, uint32_t to, uint32_t len) {
    std::vector<uint8_t> c = {op};
    if (op == 0xc8) c.insert(c.end(), {uint8_t(to >> 24), uint8_t(to >> 16)});
    c.insert(c.end(), {uint8_t(to >> 8), uint8_t(to)});
    c.resize(len - 1, NOP);
    c.push_back(RETURN);
    return c;
  };
  const Case cases[] = {
      {"goto to 32767", longJump(0xa7, 32764, 32765), 100, 3, true},
      {"goto to 32768", longJump(0xa7, 32764, 32765), 100, 4, false},
      {"goto_w to 32770", longJump(0xc8, 32766, 32767), 100, 4, true},
      {"65535 bytes of code", nops(65535), 1, 0, true},
      {"65536 bytes of code", nops(65535), 1, 1, false},
  };
  for (const Case& c : cases) {
    OneMethod plan;
    plan.code = c.code;
    if (c.code.back() == NOP) plan.code.back() = RETURN;
    std::vector<uint8_t> in = plan.bytes();
    ReadOnlyBytes lent(in);
    KB_ClassInfo cls(lent.length(), lent.data(), false);
    ASSERT_TRUE(cls.isValid()) << c.what;
    KB_Code& code = *ObjectPool::fromPool<KB_MethodInfo>(cls.getMethodList().getIndex(0))->getCode();
    KB_Instruction nop = tmpl(OPC_nop);
    for (int k = 0; k < c.inserted; k++) instructionAt(code, int32_t(c.insertAt))->addBefore(nop);
    std::vector<uint8_t> out;
    EXPECT_EQ(kbcheck::writeClass(cls, out), c.fits) << c.what;
    EXPECT_EQ(memcmp(lent.data(), in.data(), in.size()), 0) << c.what;
    if (c.fits) {
      CodeEdit edit;
      for (int k = 0; k < c.inserted; k++) edit.before[c.insertAt].push_back(plain({NOP}));
      EXPECT_EQ(checkEdit(in, out, edit), "") << c.what;
    } else {
      // Refused every time, and the bytes the model was built on write back as they were.
      EXPECT_FALSE(runs([&] { cls.getWriteLength(); })) << c.what;
      Model again(in);
      ASSERT_TRUE(again.cls->isValid());
      EXPECT_EQ(again.write(), in) << c.what;
    }
  }
}

TEST(CodeEdit, NothingIsEverWrittenIntoLentBytes) {
  Model loop(loopAtZero().bytes());
  ReadOnlyBytes lent(loop.bytes);
  KB_ClassInfo cls(lent.length(), lent.data(), false);
  ASSERT_TRUE(cls.isValid());
  KB_Code& code = *ObjectPool::fromPool<KB_MethodInfo>(cls.getMethodList().getIndex(0))->getCode();
  std::vector<KB_Instruction*> is = instructions(code);
  ASSERT_EQ(is.size(), 4u);
  // Operands, opcodes and targets of decoded instructions and the header all change in the
  // model; every fault of the page would end the test here.
  ASSERT_TRUE(runs([&] {
    is[0]->setSignedOperand(2, -2);                                // iinc 0 -2
    static_cast<KB_InstructionBranch*>(is[2])->setTarget(3);       // ifge to the iload
    is[2]->setOpcode(OPC_ifgt);
    code.setMaxStack(7);
    code.setMaxLocals(3);
    code.addBefore(tmpl(OPC_sipush, 1));
    code.getExceptionTable()->addEntry(0, 7, 7, 0);
  }));
  std::vector<uint8_t> out;
  ASSERT_TRUE(kbcheck::writeClass(cls, out));
  Decoded d(out);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.code.maxStack, 7);
  EXPECT_EQ(d.code.maxLocals, 3);
  // sipush 1 | iinc 0 -2 | iload_0 | ifgt -> iload_0 | return
  EXPECT_EQ(d.codeVector(), (std::vector<uint8_t>{0x11, 0, 1, 0x84, 0, 0xfe, ILOAD_0, 0x9d, 0xff,
                                                   0xff, RETURN}));
  ASSERT_EQ(d.code.handlers.size(), 1u);
  EXPECT_EQ(d.code.handlers[0].start, 0);
  EXPECT_EQ(d.code.handlers[0].handler, 10);
}

TEST(CodeEdit, EveryWriteMapsFromTheOffsetsAsRead) {
  Model m(loopAtZero().bytes());
  ASSERT_TRUE(m.cls->isValid());
  m.code().addBefore(tmpl(OPC_sipush, 1));
  std::vector<uint8_t> first = m.write();
  EXPECT_EQ(m.write(), first);
  ASSERT_FALSE(first.empty());
  // More code after a write: the next write maps the offsets as read once more, not those of
  // the first output.
  m.code().getFirstInstruction()->addBefore(tmpl(OPC_bipush, 10));
  std::vector<uint8_t> second = m.write();
  CodeEdit edit;
  edit.entryLength = 3;
  edit.before[0] = {plain({0x11, 0, 1}), plain({0x10, 10})};
  EXPECT_EQ(checkEdit(m.bytes, second, edit), "");
  EXPECT_EQ(m.write(), second);
}

TEST(CodeEdit, ATemplateCopyNeverKeepsTheTemplatesOwner) {
  Model m(loopAtZero().bytes());
  ASSERT_TRUE(m.cls->isValid());
  KB_Code& code = m.code();
  std::vector<KB_Instruction*> is = instructions(code);
  KB_Instruction* copy = code.addInstruction(*is[1]);
  EXPECT_EQ(copy->getCode(), nullptr);
  EXPECT_EQ(copy->getPC(), -1);
  // A decoded branch as template: its copy is inserted code and goes to the instruction itself.
  is[3]->addBefore(*is[2]);
  code.addBefore(tmpl(OPC_sipush, 1));
  std::vector<uint8_t> out = m.write();
  CodeEdit edit;
  edit.entryLength = 3;
  edit.before[0] = {plain({0x11, 0, 1})};
  kbcheck::Inserted branch;
  branch.bytes = {0x9c, 0, 0};
  branch.branch = true;
  branch.target = 0;
  edit.before[7] = {branch};
  EXPECT_EQ(checkEdit(m.bytes, out, edit), "");
}

TEST(CallGeneration, IntegerArgumentsTakeTheShortestPush) {
  struct Case {
    int32_t value;
    std::vector<uint8_t> push;  // for ldc: the opcode only, its operand names the constant
  } cases[] = {{127, {0x10, 127}},       {128, {0x11, 0, 128}},      {-129, {0x11, 0xff, 0x7f}},
               {32767, {0x11, 0x7f, 0xff}}, {32768, {0x12}}};
  for (const Case& c : cases) {
    Model m(OneMethod().bytes());
    ASSERT_TRUE(m.cls->isValid());
    ASSERT_TRUE(runs([&] { m.code().addBeforeCall("T", "f", KB_Signature("(I)V"), c.value); }));
    Decoded d(m.write());
    ASSERT_TRUE(d.ok);
    const uint8_t* code = d.codeBytes();
    std::vector<uint8_t> push = c.push;
    if (push[0] == 0x12) {
      uint16_t index = code[1];
      ASSERT_EQ(d.file.tags[index], 3) << c.value;  // an Integer constant
      EXPECT_EQ(d.file.u4(d.file.offsets[index] + 1), uint32_t(c.value));
      push.push_back(code[1]);
    }
    EXPECT_EQ(std::vector<uint8_t>(code, code + push.size()), push) << c.value;
    size_t call = push.size();
    EXPECT_EQ(code[call], 0xb8) << c.value;
    std::string cls, name, desc;
    ASSERT_TRUE(d.file.memberRef(uint16_t((code[call + 1] << 8) | code[call + 2]), cls, name, desc));
    EXPECT_EQ(cls + "." + name + desc, "T.f(I)V");
    EXPECT_EQ(code[call + 3], RETURN);
  }
}

TEST(CallGeneration, TextsAndValuesInDescriptorOrder) {
  Model m(OneMethod().bytes());
  ASSERT_TRUE(m.cls->isValid());
  ASSERT_TRUE(runs([&] {
    m.code().addBeforeCall("T", "g", KB_Signature("(Ljava/lang/String;I)V"), "abc", 5);
  }));
  Decoded d(m.write());
  ASSERT_TRUE(d.ok);
  const uint8_t* code = d.codeBytes();
  ASSERT_EQ(code[0], 0x12);
  ASSERT_EQ(d.file.tags[code[1]], 8);  // a String constant
  EXPECT_EQ(d.file.utf8[d.file.u2(d.file.offsets[code[1]] + 1)], "abc");
  EXPECT_EQ(code[2], 0x10);
  EXPECT_EQ(code[3], 5);
  EXPECT_EQ(code[4], 0xb8);
}

TEST(CallGeneration, ArgumentsThatCannotBeConstantsAreRefused) {
  struct Case {
    const char* desc;
    const char* line;  // the check's line, or null for none
  } cases[] = {{"(Ljava/lang/Object;I)V", nullptr},
               {"(Ljava/lang/StringBuilder;)V", nullptr},
               {"(Z)V", "Internal qelvar error (false)"}};
  for (const Case& c : cases) {
    Model m(OneMethod().bytes());
    ASSERT_TRUE(m.cls->isValid());
    KB_CallArg args[2];
    args[0].text = "x";
    args[1].value = 1;
    testing::internal::CaptureStderr();
    bool ok = runs([&] { m.code().addBefore("T", "h", KB_Signature(c.desc), args); });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok) << c.desc;
    if (c.line != nullptr) {
      EXPECT_NE(err.find(c.line), std::string::npos) << err;
    }
    // Nothing was placed: the call is generated whole or not at all.
    EXPECT_TRUE(m.code().getFirstInstruction()->getBeforeList().isEmpty()) << c.desc;
    EXPECT_EQ(m.code().getGrowth(), 0u) << c.desc;
  }
}

TEST(CodeEdit, RemainingCapacityHoldsBackTheReserveAndSwitchPadding) {
  auto withSwitchAt = [](uint32_t pc) {
    std::vector<uint8_t> c = nops(pc);
    c.push_back(0xaa);
    c.resize(c.size() + (3 - (pc & 3)), 0);
    uint32_t len = 1 + (3 - (pc & 3)) + 16;
    uint32_t next = len;  // every offset to the return after the switch
    for (int k = 0; k < 4; k++) c.insert(c.end(), {0, 0, 0, uint8_t(k == 0 || k == 3 ? next : 0)});
    c.push_back(RETURN);
    return c;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> code;
    uint32_t capacity;
  } cases[] = {
      {"100 bytes", [] { auto c = nops(99); c.push_back(RETURN); return c; }(), 65535 - 1100},
      {"switch at 5", withSwitchAt(5), 0},
      {"switch at 8", withSwitchAt(8), 0},
      {"64535 bytes", [] { auto c = nops(64534); c.push_back(RETURN); return c; }(), 0},
      {"65000 bytes", [] { auto c = nops(64999); c.push_back(RETURN); return c; }(), 0},
  };
  cases[1].capacity = 65535 - uint32_t(cases[1].code.size()) - 1000 - 1;
  cases[2].capacity = 65535 - uint32_t(cases[2].code.size()) - 1000;
  for (const Case& c : cases) {
    OneMethod plan;
    plan.code = c.code;
    Model m(plan.bytes());
    ASSERT_TRUE(m.cls->isValid()) << c.what;
    EXPECT_EQ(m.code().getRemainingCapacity(), c.capacity) << c.what;
  }
  OneMethod plan;
  plan.code = nops(99);
  plan.code.push_back(RETURN);
  Model m(plan.bytes());
  ASSERT_TRUE(m.cls->isValid());
  m.code().addInstruction(tmpl(OPC_sipush, 3));  // made, never placed: it still counts
  EXPECT_EQ(m.code().getRemainingCapacity(), 65535u - 1100 - 3);
}

TEST(CodeEdit, ExitCodeGoesBeforeEveryReturnAndNowhereElse) {
  OneMethod two;
  two.desc = "(I)V";
  two.code = {ILOAD_0, 0x99, 0, 4, RETURN, RETURN};
  Model m(two.bytes());
  ASSERT_TRUE(m.cls->isValid());
  m.code().addAfter(tmpl(OPC_nop));
  CodeEdit edit;
  edit.before[4] = {plain({NOP})};
  edit.before[5] = {plain({NOP})};
  EXPECT_EQ(checkEdit(m.bytes, m.write(), edit), "");

  OneMethod thrower;
  thrower.code = {0x01, ATHROW};
  Model t(thrower.bytes());
  ASSERT_TRUE(t.cls->isValid());
  t.code().addAfter(tmpl(OPC_nop));
  EXPECT_FALSE(t.code().isChanged());
  EXPECT_EQ(t.write(), t.bytes);
}

TEST(CodeEdit, AnEmptyListChangesNothing) {
  Model m(OneMethod().bytes());
  ASSERT_TRUE(m.cls->isValid());
  m.code().parseCode();
  uint32_t flags = m.code().getFlags();
  KB_LinkList none, out;
  m.code().addInstruction(none, out);
  EXPECT_EQ(m.code().getFlags(), flags);
  EXPECT_TRUE(out.isEmpty());
  EXPECT_EQ(m.write(), m.bytes);
}

TEST(CodeEdit, RefusedTemplatesAddNothing) {
  Model m(OneMethod().bytes());
  ASSERT_TRUE(m.cls->isValid());
  // A branch opcode on a plain instruction carries no target; a reserved opcode is no code.
  KB_Instruction plainGoto(OPC_goto);
  KB_Instruction reserved(OpcodeType(0xfe));
  EXPECT_FALSE(runs([&] { m.code().addInstruction(plainGoto); }));
  EXPECT_FALSE(runs([&] { m.code().addInstruction(reserved); }));
  EXPECT_EQ(m.code().getGrowth(), 0u);
  EXPECT_FALSE(m.code().isChanged());
}

TEST(CodeEdit, InitialInstructionsGiveANewMethodItsCode) {
  Model m(OneMethod().bytes());
  ASSERT_TRUE(m.cls->isValid());
  KB_Instruction nop = tmpl(OPC_nop), ret = tmpl(OPC_return);
  KB_LinkList list;
  list.append(ObjectPool::toPool<KB_Instruction>(&nop));
  list.append(ObjectPool::toPool<KB_Instruction>(&ret));
  KB_Code* code = nullptr;
  ASSERT_TRUE(runs([&] {
    KB_MethodInfo* n = m.cls->addMethod("n", KB_Signature("()V"));
    n->setAccessFlags(KB_AccessFlags(KB_AccessFlags::ACC_STATIC));
    code = n->addCode(list);
    code->setMaxStack0(1);
    code->setMaxLocals0(0);
  }));
  EXPECT_EQ(code->getCodeLength0(), 2u);
  EXPECT_EQ(code->getWriteLength(), 14u + 6);
  std::vector<uint8_t> out = m.write();
  Decoded d(out, 1);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.codeVector(), (std::vector<uint8_t>{NOP, RETURN}));
  EXPECT_EQ(d.code.maxStack, 1);
  Model back(out);
  EXPECT_TRUE(back.cls->isValid());
  EXPECT_EQ(back.write(), out);

  KB_LinkList empty;
  EXPECT_FALSE(runs([&] { m.cls->addMethod("e", KB_Signature("()V"))->addCode(empty); }));
}

TEST(CodeWrite, ACodeGrowsByItsInsertionsAndWritesItsLineTablesFirst) {
  OneMethod plan = loopAtZero();
  plan.extraFirst = true;
  Model unchanged(plan.bytes());
  ASSERT_TRUE(unchanged.cls->isValid());
  unchanged.code().parseBasicBlocks();
  EXPECT_EQ(unchanged.write(), unchanged.bytes);  // as read, the attributes in their order

  Model m(plan.bytes());
  ASSERT_TRUE(m.cls->isValid());
  uint32_t before = m.code().getWriteLength();
  m.code().addBefore(tmpl(OPC_sipush, 1));
  EXPECT_EQ(m.code().getWriteLength(), before + 3);
  std::vector<uint8_t> out = m.write();
  ASSERT_EQ(out.size(), m.bytes.size() + 3);
  Decoded a(m.bytes), d(out);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.code.codeLength, a.code.codeLength + 3);
  const kbcheck::Attr& code = *d.file.codeAttr(d.file.methods[0]);
  EXPECT_EQ(code.length, a.file.codeAttr(a.file.methods[0])->length + 3);
  ASSERT_EQ(d.code.attrs.size(), 2u);
  EXPECT_EQ(d.code.attrs[0].name, "LineNumberTable");
  EXPECT_EQ(d.code.attrs[1].name, "Extra");
}

TEST(CodeWrite, EveryLineTableIsMappedWhateverTheOrderOfItsEntries) {
  OneMethod plan = loopAtZero();
  plan.lines = {{7, 11}, {0, 10}};  // not sorted
  plan.lines2 = {{3, 20}};
  Model m(plan.bytes());
  ASSERT_TRUE(m.cls->isValid());
  m.code().addBefore(tmpl(OPC_sipush, 1));
  instructionAt(m.code(), 3)->addBefore(tmpl(OPC_nop));
  std::vector<uint8_t> out = m.write();
  CodeEdit edit;
  edit.entryLength = 3;
  edit.before[0] = {plain({0x11, 0, 1})};
  edit.before[3] = {plain({NOP})};
  EXPECT_EQ(checkEdit(m.bytes, out, edit), "");
  Decoded d(out);
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.code.lineTables.size(), 2u);
}

TEST(CodeWrite, WhatInstructionsHoldOutsideTheCodesBlocksIsReleasedWithIt) {
  // The same edit twice; the second also takes enumerations over the lists of a decoded
  // instruction without inserted code and of a copy, and gives the copy bytes of its own. The
  // output is the same, and the release (checked in the sanitizer build) gives it all back.
  std::vector<uint8_t> plain;
  {
    Model m(loopAtZero().bytes());
    ASSERT_TRUE(m.cls->isValid());
    m.code().addBefore(tmpl(OPC_sipush, 1));
    instructionAt(m.code(), 3)->addBefore(tmpl(OPC_nop));
    plain = m.write();
  }
  Model m(loopAtZero().bytes());
  ASSERT_TRUE(m.cls->isValid());
  m.code().addBefore(tmpl(OPC_sipush, 1));
  KB_Instruction* x = instructionAt(m.code(), 3);
  x->addBefore(tmpl(OPC_nop));
  KB_Instruction* copy = ObjectPool::fromPool<KB_Instruction>(x->getBeforeList().getHead());
  *copy = tmpl(OPC_nop);
  EXPECT_TRUE(copy->hasOwnBytes());
  uint32_t watched = KB_LinkList::getWatchedEnumerations();
  EXPECT_NE(instructionAt(m.code(), 7)->getAfterList().getEnumeration(), nullptr);
  EXPECT_NE(copy->getBeforeList().getEnumeration(), nullptr);
  EXPECT_EQ(KB_LinkList::getWatchedEnumerations(), watched + 2);
  EXPECT_EQ(m.write(), plain);
}

TEST(CodeWrite, AnAddedHandlerMakesItsCodeWritten) {
  Model m(loopAtZero().bytes());
  ASSERT_TRUE(m.cls->isValid());
  m.code().getExceptionTable()->addEntry(0, 7, 7, 0);
  Decoded d(m.write());
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.code.handlers.size(), 1u);
  EXPECT_EQ(d.code.handlers[0].end, 7);
  EXPECT_EQ(d.codeVector(), Decoded(m.bytes).codeVector());
}

// Class-level edits and writing

TEST(ClassWrite, AClassIsCopiedUntilParsedAndWrittenAsReadWhenUnchanged) {
  OneMethod plan = loopAtZero();
  Model m(plan.bytes());
  EXPECT_EQ(m.cls->getWriteLength(), m.bytes.size());
  EXPECT_EQ(m.write(), m.bytes);
  EXPECT_FALSE(m.cls->isParsed());
  ASSERT_TRUE(m.cls->isValid());
  EXPECT_EQ(m.write(), m.bytes);
  uint32_t n = m.cls->getWriteLength();
  std::vector<char> buf(n + 1);
  EXPECT_FALSE(runs([&] { m.cls->write(n + 1, buf.data()); }));
  EXPECT_FALSE(runs([&] { m.cls->write(n - 1, buf.data()); }));
  EXPECT_FALSE(runs([&] { m.cls->write(n, nullptr); }));
  EXPECT_TRUE(runs([&] { m.cls->write(n, buf.data()); }));
}

TEST(ClassWrite, AddedFieldsTakeTheirTextsFromThePool) {
  struct Case {
    std::vector<std::string> utf8;
    uint32_t growth;
  } cases[] = {{{}, 8 + (3 + 7) + (3 + 1)}, {{"profile", "Z"}, 8}};
  for (const Case& c : cases) {
    OneMethod plan;
    plan.utf8 = c.utf8;
    Model m(plan.bytes());
    ASSERT_TRUE(m.cls->isValid());
    uint32_t slots = m.cls->getConstantPool().getSize();
    KB_FieldInfo* f = nullptr;
    ASSERT_TRUE(runs([&] { f = m.cls->addField("profile", KB_Signature("Z")); }));
    f->setAccessFlags(KB_AccessFlags(0x0009));
    EXPECT_TRUE(m.cls->isModified());
    EXPECT_EQ(m.cls->getConstantPool().getSize(), slots + (c.utf8.empty() ? 2 : 0));
    std::vector<uint8_t> out = m.write();
    EXPECT_EQ(out.size(), m.bytes.size() + c.growth);
    kbcheck::ClassFile file;
    ASSERT_TRUE(file.parse(out.data(), out.size()));
    ASSERT_EQ(file.fields.size(), 1u);
    EXPECT_EQ(file.utf8[file.fields[0].nameIndex], "profile");
    EXPECT_EQ(file.utf8[file.fields[0].descIndex], "Z");
    EXPECT_EQ(file.fields[0].access, 0x0009);
  }
}

TEST(ClassWrite, MethodsAreAddedAfterTheOthersAndFoundInFileOrder) {
  Model m(OneMethod().bytes());
  ASSERT_TRUE(m.cls->isValid());
  uint32_t slots = m.cls->getConstantPool().getSize();
  EXPECT_FALSE(runs([&] { m.cls->addMethod("x", KB_Signature("()VV")); }));
  EXPECT_EQ(m.cls->getConstantPool().getSize(), slots);  // nothing added on the way
  KB_MethodInfo* second = nullptr;
  ASSERT_TRUE(runs([&] { second = m.cls->addMethod("m", KB_Signature("(I)V")); }));
  EXPECT_TRUE(second->isUserCreated());
  EXPECT_FALSE(second->hasCode());
  EXPECT_EQ(m.cls->findMethod("m"), m.method(0u));
  EXPECT_EQ(m.cls->findMethod("m", KB_Signature("(I)V")), second);
  EXPECT_EQ(m.cls->findMethod("q"), nullptr);
  kbcheck::ClassFile file;
  std::vector<uint8_t> out = m.write();
  ASSERT_TRUE(file.parse(out.data(), out.size()));
  ASSERT_EQ(file.methods.size(), 2u);
  EXPECT_EQ(file.methodName(file.methods[1]), "m(I)V");
}

TEST(ClassWrite, ClassAttributesAreAppendedAndOneSourceFileAtMost) {
  Model m(OneMethod().bytes());
  ASSERT_TRUE(m.cls->isValid());
  const char data[] = {0, 1};
  ASSERT_TRUE(runs([&] { m.cls->addAttribute("Opaque", 2, data); }));
  ASSERT_TRUE(runs([&] { m.cls->addAttribute("SourceFile", 2, data); }));
  EXPECT_FALSE(runs([&] { m.cls->addAttribute("SourceFile", 2, data); }));
  EXPECT_NE(m.cls->findAttribute("Opaque"), nullptr);
  std::vector<uint8_t> big(65537);
  EXPECT_FALSE(runs([&] { m.cls->addAttribute("Big", 65537, reinterpret_cast<char*>(big.data())); }));
  kbcheck::ClassFile file;
  std::vector<uint8_t> out = m.write();
  ASSERT_TRUE(file.parse(out.data(), out.size()));
  ASSERT_EQ(file.attrs.size(), 2u);
  EXPECT_EQ(file.attrs[0].name, "Opaque");
}

TEST(ClassWrite, TheDumpNamesTheClassAndItsMembers) {
  Model m(OneMethod().bytes());
  ASSERT_TRUE(m.cls->isValid());
  std::ostringstream os;
  ASSERT_TRUE(runs([&] { os << *m.cls; }));
  EXPECT_NE(os.str().find("T extends java/lang/Object {\n"), std::string::npos) << os.str();
  EXPECT_NE(os.str().find("\tpublic static m [()V]\n}"), std::string::npos) << os.str();
}

TEST(ClassWrite, AClassWhoseParseFailedIsNotWritten) {
  std::vector<uint8_t> bytes = OneMethod().bytes();
  bytes.push_back(0);  // a byte after the class
  Model m(bytes);
  EXPECT_FALSE(m.cls->isValid());
  EXPECT_FALSE(runs([&] { m.cls->getWriteLength(); }));
  std::vector<char> buf(bytes.size());
  EXPECT_FALSE(runs([&] { m.cls->write(uint32_t(buf.size()), buf.data()); }));
}
