// The Code model over code written by hand: the three levels, lines and line starts, basic
// blocks, switch and wide decoding, the Code's attributes and their pools.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "class_builder.h"
#include "kb_classinfo.h"

using namespace kbtest;

namespace {
struct Model {
  std::vector<uint8_t> bytes;
  std::unique_ptr<KB_ClassInfo> cls;
  KB_Code* code = nullptr;
  bool ok = false;
};

// A model over a class of one static method with this code; the bytes are lent to the model.
Model build(const MethodPlan& m) {
  ClassPlan s;
  s.methods.push_back(m);
  Model r;
  r.bytes = buildClass(s);
  r.cls.reset(new KB_ClassInfo(int32_t(r.bytes.size()), reinterpret_cast<const char*>(r.bytes.data()), false));
  r.ok = r.cls->isValid();
  if (r.ok) r.code = static_cast<KB_MethodInfo*>(r.cls->getMethodList().getHead())->getCode();
  return r;
}

MethodPlan withCode(std::vector<uint8_t> code) {
  MethodPlan m;
  m.code = std::move(code);
  m.maxStack = 4;
  m.maxLocals = 4;
  return m;
}

KB_Instruction* at(void* p) { return static_cast<KB_Instruction*>(static_cast<Finalizable*>(p)); }

std::vector<int32_t> pcs(const KB_LinkList& l) {
  std::vector<int32_t> v;
  l.forEach([&](void* p) { v.push_back(at(p)->getPC()); });
  return v;
}

std::vector<uint16_t> lines(const KB_Code& c) {
  std::vector<uint16_t> v;
  c.getInstructionList().forEach([&](void* p) { v.push_back(at(p)->getLineNumber()); });
  return v;
}

// iconst_0, istore_1, iload_1, ifeq +3 ... : instructions at 0, 1, 2, 5, 6 (a 7-byte method).
const std::vector<uint8_t> kFive = {0x03, 0x3c, 0x1b, 0x99, 0x00, 0x03, 0xb1};
// Instructions at 0, 2, 5, 7: bipush 1, sipush 2, bipush 3, pop2, pop, return.
const std::vector<uint8_t> kLines = {0x10, 0x01, 0x11, 0x00, 0x02, 0x10, 0x03, 0x58, 0x57, 0xb1};
}  // namespace

TEST(Code, LinesAndLineStarts) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::pair<uint16_t, uint16_t>>> tables;
    std::vector<int32_t> starts;
    std::vector<uint16_t> lines;
  } cases[] = {
      {"no table", {}, {}, {0, 0, 0, 0, 0, 0}},
      {"sorted", {{{0, 10}, {5, 11}}}, {0, 5}, {10, 10, 11, 11, 11, 11}},
      {"unsorted", {{{5, 11}, {0, 10}}}, {0, 5}, {10, 10, 11, 11, 11, 11}},
      {"entry inside an instruction", {{{0, 1}, {3, 4}}}, {0, 5}, {1, 1, 4, 4, 4, 4}},
      {"two entries at one pc: the last gives the line", {{{0, 1}, {2, 7}, {2, 8}}}, {0, 2}, {1, 8, 8, 8, 8, 8}},
      {"entry past the code", {{{0, 3}, {40, 9}}}, {0}, {3, 3, 3, 3, 3, 3}},
      {"two tables, merged", {{{0, 20}}, {{7, 21}, {9, 22}}}, {0, 7, 9}, {20, 20, 20, 21, 21, 22}},
      {"no entry at 0", {{{2, 5}}}, {2}, {0, 5, 5, 5, 5, 5}},
  };
  for (const Case& c : cases) {
    MethodPlan m = withCode(kLines);
    for (auto& t : c.tables) m.codeAttrs.push_back(Attr{"LineNumberTable", lineTable(t)});
    Model r = build(m);
    ASSERT_TRUE(r.ok) << c.what;
    EXPECT_EQ(pcs(r.code->getInstructionList()), (std::vector<int32_t>{0, 2, 5, 7, 8, 9})) << c.what;
    EXPECT_EQ(pcs(r.code->getLineStarts()), c.starts) << c.what;
    EXPECT_EQ(lines(*r.code), c.lines) << c.what;
    EXPECT_EQ(r.code->hasLineNumberTable(), !c.tables.empty());
  }
}

TEST(Code, EveryLineNumberTableIsKeptAndGoesBackToItsPool) {
  MethodPlan m = withCode(kLines);
  m.codeAttrs.push_back(Attr{"LineNumberTable", lineTable({{0, 1}})});
  m.codeAttrs.push_back(Attr{"SourceDebugMarks", Bytes().u2(0)});
  m.codeAttrs.push_back(Attr{"LineNumberTable", lineTable({{5, 2}, {7, 3}})});
  Model r = build(m);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.code->getLineNumberTables().getCount(), 2u);
  // The table in use is the last one read; the tables stand first, the last read first.
  const KB_LineNumberTable* inUse = r.code->getLineNumberTable();
  ASSERT_NE(inUse, nullptr);
  EXPECT_EQ(inUse->getSize(), 2u);
  std::vector<std::string> names;
  std::vector<uint32_t> lengths;
  r.code->getAttributes().forEach([&](void* p) {
    const KB_Attribute* a = static_cast<const KB_Attribute*>(static_cast<Finalizable*>(p));
    names.push_back(a->getName());
    lengths.push_back(a->getAttributeLength());
  });
  EXPECT_EQ(names, (std::vector<std::string>{"LineNumberTable", "LineNumberTable", "SourceDebugMarks"}));
  EXPECT_EQ(lengths, (std::vector<uint32_t>{10, 6, 2}));
  EXPECT_EQ(lines(*r.code), (std::vector<uint16_t>{1, 1, 2, 3, 3, 3}));

  uint32_t tablesIdle = KB_Code::lineNumberTablePool->getIdleCount();
  uint32_t othersIdle = KB_Code::codeAttrPool->getIdleCount();
  r.cls.reset();
  EXPECT_EQ(KB_Code::lineNumberTablePool->getIdleCount(), tablesIdle + 2);
  EXPECT_EQ(KB_Code::codeAttrPool->getIdleCount(), othersIdle + 1);
  // Taken again, the tables come back as tables, reset.
  Model again = build(m);
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.code->getLineNumberTable()->getSize(), 2u);
  EXPECT_EQ(lines(*again.code), (std::vector<uint16_t>{1, 1, 2, 3, 3, 3}));
}

TEST(Code, MalformedBodiesAndLineTablesFail) {
  MethodPlan spare = withCode(kLines);
  spare.codeTail.u1(0);
  EXPECT_FALSE(build(spare).ok) << "a spare byte after the attributes";
  MethodPlan shortTable = withCode(kLines);
  shortTable.codeAttrs.push_back(Attr{"LineNumberTable", Bytes().u1(0)});
  Model s = build(shortTable);
  ASSERT_TRUE(s.ok);  // the table is read when first needed
  EXPECT_FALSE(runs([&] { s.code->parseCode(); }));
  for (Bytes body : {Bytes(), Bytes().u2(1), Bytes().u2(0).u4(0)}) {
    MethodPlan m = withCode(kLines);
    m.codeAttrs.push_back(Attr{"LineNumberTable", body});
    Model r = build(m);
    ASSERT_TRUE(r.ok);
    EXPECT_FALSE(runs([&] { r.code->getLineNumberTable()->parse(); })) << body.b.size();
  }
  MethodPlan empty = withCode(kLines);
  empty.codeAttrs.push_back(Attr{"LineNumberTable", Bytes().u2(0)});
  Model e = build(empty);
  ASSERT_TRUE(e.ok);
  EXPECT_EQ(e.code->getLineNumberTable()->getSize(), 0u);
  EXPECT_TRUE(e.code->getLineStarts().isEmpty());
}

TEST(Code, LevelsAreBuiltOnceEach) {
  Model r = build(withCode(kFive));
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.code->isParsed());  // validation builds level 1
  EXPECT_FALSE(r.code->isParsedCode());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(runs([&] { r.code->parse0(); }));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("(!parsed)"), std::string::npos);
  r.code->parseBasicBlocks();  // builds level 2 first
  EXPECT_TRUE(r.code->isParsedCode());
  EXPECT_EQ(r.code->getInstructionList().getCount(), 5u);
  r.code->parseCode();
  r.code->parseBasicBlocks();
  EXPECT_EQ(r.code->getInstructionList().getCount(), 5u);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(runs([&] { r.code->parseCode0(); }));
  EXPECT_FALSE(runs([&] { r.code->parseBasicBlocks0(); }));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("(!parsedCode)"), std::string::npos);
  EXPECT_NE(err.find("(!parsedBasicBlock)"), std::string::npos);
  EXPECT_FALSE(r.cls->isModified());
}

TEST(Code, ViewsByTypeAndEnds) {
  Model r = build(withCode(kFive));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.code->getFirstInstruction()->getPC(), 0);
  EXPECT_EQ(r.code->getLastInstruction()->getOpcode(), OPC_return);
  EXPECT_EQ(pcs(r.code->getInstructionList(IT_CONDITIONAL_BRANCH)), (std::vector<int32_t>{3}));
  EXPECT_EQ(pcs(r.code->getInstructionList(IT_RETURN)), (std::vector<int32_t>{6}));
  KB_InstructionBranch* b = static_cast<KB_InstructionBranch*>(at(r.code->getInstructionList(IT_CONDITIONAL_BRANCH).getHead()));
  EXPECT_EQ(b->getKind(), KB_Instruction::BRANCH);
  EXPECT_EQ(b->getTarget(), 6u);
  KB_Enumeration* e = r.code->getInstructionsByType(IT_LOAD);
  ASSERT_TRUE(e->hasMoreElements());
  EXPECT_EQ(at(e->nextElement())->getPC(), 2);
  EXPECT_FALSE(e->hasMoreElements());
  KB_MethodInfo* m = static_cast<KB_MethodInfo*>(r.cls->getMethodList().getHead());
  EXPECT_EQ(m->getMaxStack(), 4);
  EXPECT_EQ(m->getMaxLocals(), 4);
  EXPECT_EQ(r.code->getCodeLength(), 7u);
}

TEST(Code, BasicBlocks) {
  struct Case {
    const char* what;
    std::vector<uint8_t> code;
    std::vector<Handler> handlers;
    std::vector<std::vector<int32_t>> blocks;
  } cases[] = {
      {"a call ends its block", {0x00, 0xb8, 0x00, 0x01, 0xb1}, {}, {{0, 1}, {4}}},
      {"a branch splits at its target and after itself", kFive, {}, {{0, 1, 2, 3}, {6}}},
      {"a handler splits straight code",
       {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xb1},
       {{0, 12, 12, 0}},
       {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {12, 13, 14}}},
      {"athrow and goto end blocks", {0x01, 0xa7, 0x00, 0x04, 0x00, 0xbf, 0xb1}, {}, {{0, 1}, {4}, {5}, {6}}},
  };
  for (const Case& c : cases) {
    MethodPlan m = withCode(c.code);
    m.handlers = c.handlers;
    Model r = build(m);
    ASSERT_TRUE(r.ok) << c.what;
    std::vector<std::vector<int32_t>> blocks;
    KB_Enumeration* e = r.code->getBasicBlocks();
    while (e->hasMoreElements()) blocks.push_back(pcs(static_cast<KB_BasicBlock*>(e->nextElement())->instructions));
    EXPECT_EQ(blocks, c.blocks) << c.what;
  }
  // A branch out of the code cannot be marked.
  Model out = build(withCode({0xa7, 0x00, 0x40, 0xb1}));
  ASSERT_TRUE(out.ok);
  EXPECT_FALSE(runs([&] { out.code->parseBasicBlocks(); }));
}

TEST(Code, SwitchDecoding) {
  // tableswitch at pc 1 (2 padding bytes): default +20, low 1, high 2, offsets +16, +18.
  std::vector<uint8_t> table = {0x1a, 0xaa, 0, 0, 0, 0, 0, 20, 0, 0, 0, 1, 0, 0, 0, 2,
                                0, 0, 0, 16, 0, 0, 0, 18, 0xb1};
  Model t = build(withCode(table));
  ASSERT_TRUE(t.ok);
  auto* s = static_cast<KB_InstructionSwitch*>(at(t.code->getInstructionList(IT_SWITCH).getHead()));
  EXPECT_EQ(s->getKind(), KB_Instruction::SWITCH);
  EXPECT_EQ(s->getNumPadding(), 2u);
  EXPECT_EQ(s->getLength(), 23);
  EXPECT_EQ(s->getTarget(), 21u);
  EXPECT_EQ(s->getCaseCount(), 2);
  EXPECT_EQ(s->getEntrySize(), 4);
  EXPECT_EQ(uintptr_t(s->getTargetList().getIndex(0)), 17u);
  EXPECT_EQ(uintptr_t(s->getTargetList().getIndex(1)), 19u);
  EXPECT_EQ(s->getCaseValue(1), 2);
  // lookupswitch at pc 0 (3 padding bytes) with no pairs: 1 + 3 + 8 bytes.
  Model l = build(withCode({0xab, 0, 0, 0, 0, 0, 0, 12, 0, 0, 0, 0, 0xb1}));
  ASSERT_TRUE(l.ok);
  auto* ls = static_cast<KB_InstructionSwitch*>(at(l.code->getInstructionList(IT_SWITCH).getHead()));
  EXPECT_EQ(ls->getLength(), 12);
  EXPECT_EQ(ls->getCaseCount(), 0);
  EXPECT_EQ(ls->getTarget(), 12u);

  // Case counts that are negative or claim more entries than the code holds are refused
  // before any entry is read.
  struct Bad {
    const char* what;
    std::vector<uint8_t> code;
  } bad[] = {
      {"high below low", {0xaa, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 2, 0, 0, 0, 1, 0xb1}},
      {"low INT_MIN, high INT_MAX", {0xaa, 0, 0, 0, 0, 0, 0, 16, 0x80, 0, 0, 0, 0x7f, 0xff, 0xff, 0xff, 0xb1}},
      {"npairs negative", {0xab, 0, 0, 0, 0, 0, 0, 12, 0xff, 0xff, 0xff, 0xff, 0xb1}},
      {"npairs huge", {0xab, 0, 0, 0, 0, 0, 0, 12, 0x10, 0, 0, 0, 0xb1}},
      {"one pair too many", {0xab, 0, 0, 0, 0, 0, 0, 12, 0, 0, 0, 1, 0xb1}},
      {"switch cut in its header", {0x00, 0xaa, 0, 0, 0, 0, 0xb1}},
      {"wide before a switch", {0xc4, 0xaa, 0, 0, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 16, 0xb1}},
  };
  for (const Bad& b : bad) {
    Model r = build(withCode(b.code));
    ASSERT_TRUE(r.ok) << b.what;  // code is decoded when first needed
    EXPECT_FALSE(runs([&] { r.code->parseCode(); })) << b.what;
  }
}

TEST(Code, BranchAndWideDecoding) {
  struct Case {
    const char* what;
    std::vector<uint8_t> code;
    bool ok;
  } cases[] = {
      {"goto_w", {0xc8, 0, 0, 0, 5, 0xb1}, true},
      {"wide aload", {0xc4, 0x19, 0x01, 0x00, 0xb1}, true},
      {"wide iinc", {0xc4, 0x84, 0x01, 0x00, 0xfc, 0x18, 0xb1}, true},
      {"wide goto", {0xc4, 0xa7, 0, 3, 0xb1}, false},
      {"wide at the end", {0xb1, 0xc4}, false},
      {"reserved opcode", {0xcb, 0xb1}, false},
      {"operand cut at the end", {0x00, 0x11, 0x01}, false},
  };
  for (const Case& c : cases) {
    Model r = build(withCode(c.code));
    ASSERT_TRUE(r.ok) << c.what;
    EXPECT_EQ(runs([&] { r.code->parseCode(); }), c.ok) << c.what;
  }
  Model w = build(withCode({0xc8, 0, 0, 0, 5, 0xb1}));
  ASSERT_TRUE(w.ok);
  auto* gw = static_cast<KB_InstructionBranch*>(w.code->getFirstInstruction());
  EXPECT_EQ(gw->getTarget(), 5u);
  EXPECT_EQ(gw->getLength(), 5);
  Model a = build(withCode({0xc4, 0x84, 0x01, 0x00, 0xfc, 0x18, 0xb1}));
  ASSERT_TRUE(a.ok);
  std::vector<KB_Instruction*> v;
  a.code->getInstructionList().forEach([&](void* p) { v.push_back(at(p)); });
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0]->getType(), IT_WIDE);
  EXPECT_EQ(v[0]->getLength(), 1);
  EXPECT_EQ(v[1]->getWidthFactor(), 2);
  EXPECT_EQ(v[1]->getPC(), 1);
  EXPECT_EQ(v[1]->getLength(), 5);
  EXPECT_EQ(v[1]->getUnsignedOperand(1), 256u);
  EXPECT_EQ(v[1]->getSignedOperand(2), -1000);
}

TEST(Code, ChangesStayInTheModel) {
  MethodPlan m = withCode({0x10, 0x05, 0x57, 0x00, 0x00, 0x00, 0x00, 0x00, 0xb1});
  m.handlers.push_back({0, 3, 3, 0});
  Model r = build(m);
  ASSERT_TRUE(r.ok);
  std::vector<uint8_t> before = r.bytes;
  EXPECT_FALSE(r.code->isChanged());
  // A handler added to the table marks the Code for writing (its code is copied as read).
  r.code->getExceptionTable()->addEntry(0, 8, 8, 0);
  EXPECT_TRUE(r.code->isChanged());
  EXPECT_FALSE(r.code->isChangedCode());
  EXPECT_TRUE(r.cls->isModified());
  EXPECT_EQ(r.code->getExceptionTable()->getSize(), 2u);
  auto* last = static_cast<KB_ExceptionTable::Entry*>(r.code->getExceptionTable()->getEntries().getTail());
  EXPECT_EQ(last->handlerPc, 8);
  // Header values and operands set on decoded code are kept by the model.
  KB_MethodInfo* method = static_cast<KB_MethodInfo*>(r.cls->getMethodList().getHead());
  method->setMaxStack(9);
  method->setMaxLocals(300);
  EXPECT_EQ(method->getMaxStack(), 9);
  EXPECT_EQ(method->getMaxLocals(), 300);
  KB_Instruction* push = r.code->getFirstInstruction();
  push->setSignedOperand(1, -7);
  EXPECT_EQ(push->getSignedOperand(1), -7);
  EXPECT_TRUE(push->hasOwnBytes());
  EXPECT_TRUE(r.code->isChangedCode());
  // Values that do not fit are refused and change nothing.
  EXPECT_FALSE(runs([&] { push->setSignedOperand(1, 200); }));
  EXPECT_EQ(push->getSignedOperand(1), -7);
  EXPECT_EQ(r.bytes, before) << "the lent bytes changed";
}

TEST(Code, MethodsWithoutCode) {
  MethodPlan m;
  m.access = 0x0401;
  m.hasCode = false;
  Model r = build(m);
  ASSERT_TRUE(r.ok);
  KB_MethodInfo* method = static_cast<KB_MethodInfo*>(r.cls->getMethodList().getHead());
  EXPECT_FALSE(method->hasCode());
  EXPECT_EQ(method->getExceptionTable(), nullptr);
  EXPECT_EQ(method->getLineNumberTable(), nullptr);
  EXPECT_FALSE(method->hasExceptionTable());
  EXPECT_FALSE(method->hasLineNumberTable());
  EXPECT_EQ(method->getRemainingCapacity(), 0u);
  std::vector<std::function<void()>> calls = {
      [&] { method->getMaxStack(); },
      [&] { method->getMaxLocals(); },
      [&] { method->setMaxStack(1); },
      [&] { method->setMaxLocals(1); },
      [&] { method->getInstructions(); },
      [&] { method->getInstructionsByLine(); },
      [&] { method->getInstructionsByType(IT_NOP); },
      [&] { method->getBasicBlocks(); },
      [&] { method->addBefore("A", "b", KB_Signature("()V")); },
      [&] { method->addAfter("A", "b", KB_Signature("()V")); },
  };
  for (size_t i = 0; i < calls.size(); i++) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(runs(calls[i])) << i;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("(hasCode())"), std::string::npos) << i;
  }
}

TEST(Code, SpecialMethods) {
  struct Case {
    uint16_t access;
    const char* name;
    const char* desc;
    bool clinit, ctor, main, finalize;
  } cases[] = {
      {0x0008, "<clinit>", "()V", true, false, false, false},
      {0x0001, "<init>", "(I)V", false, true, false, false},
      {0x0101, "<init>", "()V", false, false, false, false},
      {0x0008, "main", "([Ljava/lang/String;)V", false, false, true, false},
      {0x0001, "main", "([Ljava/lang/String;)V", false, false, false, false},
      {0x0009, "main", "([Ljava/lang/String;)I", false, false, false, false},
      {0x0004, "finalize", "()V", false, false, false, true},
      {0x0001, "finalize", "()V", false, false, false, false},
  };
  for (const Case& c : cases) {
    MethodPlan m;
    m.access = c.access;
    m.name = c.name;
    m.desc = c.desc;
    m.hasCode = (c.access & 0x0100) == 0;
    m.maxLocals = 2;
    m.code = {0xb1};
    Model r = build(m);
    ASSERT_TRUE(r.ok) << c.name;
    KB_MethodInfo* method = static_cast<KB_MethodInfo*>(r.cls->getMethodList().getHead());
    EXPECT_EQ(method->isClassInitMethod(), c.clinit) << c.name << c.desc;
    EXPECT_EQ(method->isConstructor(), c.ctor) << c.name << c.desc;
    EXPECT_EQ(method->isMainMethod(), c.main) << c.name << c.desc;
    EXPECT_EQ(method->isFinalizeMethod(), c.finalize) << c.name << c.desc;
    EXPECT_FALSE(method->isUserCreated());
  }
}

TEST(Code, InsertionOrderOnAnInstruction) {
  Model r = build(withCode(kFive));
  ASSERT_TRUE(r.ok);
  KB_Instruction* x = r.code->getInstructionList().getHead() ? at(r.code->getInstructionList().getHead()) : nullptr;
  ASSERT_NE(x, nullptr);
  KB_Instruction a(OPC_iconst_1), b(OPC_iconst_2), c(OPC_iconst_3), d(OPC_iconst_4);
  auto ops = [](const KB_LinkList& l) {
    std::vector<int> v;
    l.forEach([&](void* p) { v.push_back(at(p)->getOpcode()); });
    return v;
  };
  x->addBefore(a);
  x->addBefore(b);
  EXPECT_EQ(ops(x->getBeforeList()), (std::vector<int>{OPC_iconst_1, OPC_iconst_2}));
  x->addAfter(a);
  x->addAfter(b);
  EXPECT_EQ(ops(x->getAfterList()), (std::vector<int>{OPC_iconst_2, OPC_iconst_1}));
  KB_LinkList pair;
  pair.append(&c);
  pair.append(&d);
  x->addAfter(pair);
  x->addBefore(pair);
  EXPECT_EQ(ops(x->getAfterList()), (std::vector<int>{OPC_iconst_3, OPC_iconst_4, OPC_iconst_2, OPC_iconst_1}));
  EXPECT_EQ(ops(x->getBeforeList()), (std::vector<int>{OPC_iconst_1, OPC_iconst_2, OPC_iconst_3, OPC_iconst_4}));
  pair.removeAll();
  // Copies, owned by the Code: no code of their own, placed nowhere yet; templates unchanged.
  const KB_Instruction* copy = at(x->getBeforeList().getHead());
  EXPECT_NE(copy, &a);
  EXPECT_EQ(copy->getCode(), nullptr);
  EXPECT_EQ(a.getCode(), nullptr);
  EXPECT_TRUE(r.code->isChangedCode());
  EXPECT_TRUE(r.cls->isModified());
  // Only decoded instructions take insertions.
  for (const KB_Instruction* target : {static_cast<const KB_Instruction*>(&a), copy}) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(runs([&] { const_cast<KB_Instruction*>(target)->addBefore(b); }));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("(attr != NULL)"), std::string::npos);
  }
  // Nothing may come between a wide prefix and the instruction it widens.
  Model w = build(withCode({0xc4, 0x19, 0x01, 0x00, 0xb1}));
  ASSERT_TRUE(w.ok);
  KB_Instruction* prefix = w.code->getFirstInstruction();
  KB_Instruction* widened = at(w.code->getInstructionList().firstNode()->nextNode()->element);
  EXPECT_FALSE(runs([&] { prefix->addAfter(a); }));
  EXPECT_FALSE(runs([&] { widened->addBefore(a); }));
  EXPECT_TRUE(runs([&] { prefix->addBefore(a); }));
  EXPECT_TRUE(runs([&] { widened->addAfter(a); }));
}

TEST(Code, MethodCodeAndAttributeOrder) {
  // Exceptions before Code in the class bytes: the model and its output have Code first.
  MethodPlan m;
  Bytes e;
  e.u2(0);
  m.attrsBefore.push_back(Attr{"Exceptions", e});
  m.attrsBefore.push_back(Attr{"Deprecated", Bytes()});
  Model r = build(m);
  ASSERT_TRUE(r.ok);
  KB_MethodInfo* method = static_cast<KB_MethodInfo*>(r.cls->getMethodList().getHead());
  std::vector<std::string> names;
  method->getAttributeList().forEach([&](void* p) {
    names.push_back(static_cast<KB_Attribute*>(static_cast<Finalizable*>(p))->getName());
  });
  EXPECT_EQ(names, (std::vector<std::string>{"Code", "Exceptions", "Deprecated"}));
  std::vector<char> out(r.cls->getWriteLength());
  ASSERT_TRUE(runs([&] { r.cls->write(uint32_t(out.size()), out.data()); }));
  KB_ClassInfo again(int32_t(out.size()), out.data(), false);
  ASSERT_TRUE(again.isValid());
  KB_MethodInfo* m2 = static_cast<KB_MethodInfo*>(again.getMethodList().getHead());
  EXPECT_EQ(static_cast<KB_Attribute*>(static_cast<Finalizable*>(m2->getAttributeList().getHead())), m2->getCode());
  EXPECT_EQ(out.size(), r.bytes.size());
}

TEST(Code, AddCodeGivesAMethodItsReturn) {
  struct Case {
    const char* desc;
    OpcodeType ret;
  } cases[] = {{"(IJ)V", OPC_return},      {"()[I", OPC_areturn}, {"(D)D", OPC_dreturn},
               {"()Ljava/lang/Object;", OPC_areturn}, {"()Z", OPC_ireturn}, {"()F", OPC_freturn},
               {"()J", OPC_lreturn},       {"()C", OPC_ireturn}};
  for (const Case& c : cases) {
    MethodPlan m;
    m.access = 0x0409;
    m.hasCode = false;
    m.desc = c.desc;
    Model r = build(m);
    ASSERT_TRUE(r.ok);
    KB_MethodInfo* method = static_cast<KB_MethodInfo*>(r.cls->getMethodList().getHead());
    EXPECT_FALSE(r.cls->isModified());
    KB_Code* code = method->addCode();
    ASSERT_NE(code, nullptr);
    EXPECT_TRUE(r.cls->isModified());
    EXPECT_EQ(code->getCodeLength0(), 1u);
    ASSERT_EQ(code->getInstructionList().getCount(), 1u);
    EXPECT_EQ(code->getFirstInstruction()->getOpcode(), c.ret) << c.desc;
    EXPECT_EQ(static_cast<KB_Attribute*>(static_cast<Finalizable*>(method->getAttributeList().getHead())), code);
  }
  // A method with code keeps it and nothing changes.
  Model r = build(withCode(kFive));
  ASSERT_TRUE(r.ok);
  KB_MethodInfo* method = static_cast<KB_MethodInfo*>(r.cls->getMethodList().getHead());
  KB_Instruction nop(OPC_nop);
  KB_LinkList list;
  list.append(&nop);
  EXPECT_EQ(method->addCode(list), r.code);
  EXPECT_EQ(method->addCode(nop), r.code);
  EXPECT_EQ(method->addCode(), r.code);
  list.removeAll();
  EXPECT_FALSE(r.cls->isModified());
  EXPECT_FALSE(r.code->isChanged());
  EXPECT_EQ(r.code->getCodeLength0(), 7u);
}

TEST(Code, MethodsMadeByTheProgramAreUserCreated) {
  Model r = build(withCode(kFive));
  ASSERT_TRUE(r.ok);
  KB_MethodInfo* added = r.cls->addMethod("extra", KB_Signature("()I"));
  added->setAccessFlags(KB_AccessFlags(0x0009));
  EXPECT_TRUE(added->isUserCreated());
  EXPECT_FALSE(static_cast<KB_MethodInfo*>(r.cls->getMethodList().getHead())->isUserCreated());
  KB_Code* code = added->addCode();
  code->setMaxStack0(1);
  std::vector<char> out(r.cls->getWriteLength());
  ASSERT_TRUE(runs([&] { r.cls->write(uint32_t(out.size()), out.data()); }));
  KB_ClassInfo again(int32_t(out.size()), out.data(), false);
  ASSERT_TRUE(again.isValid());
  ASSERT_EQ(again.getMethodList().getCount(), 2u);
  KB_MethodInfo* read = static_cast<KB_MethodInfo*>(again.getMethodList().getIndex(1));
  EXPECT_STREQ(read->getName(), "extra");
  EXPECT_FALSE(read->isUserCreated());
  EXPECT_EQ(read->getMaxStack(), 1);
  EXPECT_EQ(read->getCode()->getFirstInstruction()->getOpcode(), OPC_ireturn);
}
