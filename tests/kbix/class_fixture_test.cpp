// The javac fixtures (tests/kbix/java): the hard cases of decoding, looked at one by one.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kb_classinfo.h"
#include "kbix_test_util.h"

using kbtest::runs;

namespace {
struct Loaded {
  std::vector<uint8_t> bytes;
  std::unique_ptr<KB_ClassInfo> cls;
};

Loaded load(const std::string& name) {
  Loaded l;
  std::string path = std::string(KBIX_FIXTURE_CLASSES) + "/kbfix/" + name + ".class";
  EXPECT_TRUE(kbtest::readFile(path, l.bytes)) << path;
  l.cls.reset(new KB_ClassInfo(int32_t(l.bytes.size()), reinterpret_cast<const char*>(l.bytes.data()), false));
  EXPECT_TRUE(l.cls->isValid()) << name;
  return l;
}

KB_Code* codeOf(KB_ClassInfo& c, const char* method) {
  KB_MethodInfo* m = nullptr;
  c.getMethodList().forEach([&](void* p) {
    KB_MethodInfo* x = static_cast<KB_MethodInfo*>(p);
    if (m == nullptr && strcmp(x->getName(), method) == 0) m = x;
  });
  EXPECT_NE(m, nullptr) << method;
  return m != nullptr ? m->getCode() : nullptr;
}

KB_Instruction* at(void* p) { return static_cast<KB_Instruction*>(static_cast<Finalizable*>(p)); }

std::vector<KB_Instruction*> instructions(const KB_Code& code) {
  std::vector<KB_Instruction*> v;
  code.getInstructionList().forEach([&](void* p) { v.push_back(at(p)); });
  return v;
}

std::set<uint32_t> starts(const KB_Code& code) {
  std::set<uint32_t> s;
  for (KB_Instruction* i : instructions(code)) s.insert(uint32_t(i->getPC()));
  return s;
}

int32_t be4(const uint8_t* p) {
  return int32_t((uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]);
}
}  // namespace

TEST(ClassFixture, LoopAtPcZeroBranchesBackToTheFirstInstruction) {
  Loaded l = load("Flow");
  KB_Code* code = codeOf(*l.cls, "spin");
  ASSERT_NE(code, nullptr);
  bool backToZero = false;
  for (KB_Instruction* i : instructions(*code))
    if (i->isBranch() && static_cast<KB_InstructionBranch*>(i)->getTarget() == 0) backToZero = true;
  EXPECT_TRUE(backToZero);
  ASSERT_FALSE(code->getLineStarts().isEmpty());
  EXPECT_EQ(at(code->getLineStarts().getHead())->getPC(), 0);
  EXPECT_NE(at(code->getLineStarts().getHead())->getLineNumber(), 0);
}

TEST(ClassFixture, SwitchesAtEveryPaddingDecodeTheirCases) {
  Loaded l = load("Flow");
  std::map<std::string, std::vector<int32_t>> cases = {
      {"table1", {0, 1, 2, 3}}, {"table2", {0, 1, 2}},     {"table3", {5, 6, 7}},
      {"table4", {100, 101, 102}}, {"lookup1", {-100000, 7, 100000}},
      {"lookup2", {-5000, 3, 90000}}, {"lookup3", {1, 1000, 1000000}},
      {"lookup4", {2, 2000, 200000}}};
  std::set<std::pair<int, uint32_t>> seen;  // (opcode, padding)
  for (const auto& c : cases) {
    KB_Code* code = codeOf(*l.cls, c.first.c_str());
    ASSERT_NE(code, nullptr);
    const KB_LinkList& switches = code->getInstructionList(IT_SWITCH);
    ASSERT_EQ(switches.getCount(), 1u) << c.first;
    KB_InstructionSwitch* s = static_cast<KB_InstructionSwitch*>(at(switches.getHead()));
    uint32_t pc = uint32_t(s->getPC());
    EXPECT_EQ(s->getNumPadding(), 3 - pc % 4);
    seen.insert({s->getOpcode(), s->getNumPadding()});
    ASSERT_EQ(s->getCaseCount(), int32_t(c.second.size())) << c.first;
    std::set<uint32_t> pcs = starts(*code);
    EXPECT_TRUE(pcs.count(s->getTarget())) << c.first << " default";
    // Each case: its value and its target, read again from the code bytes.
    const uint8_t* bytes = code->getCode0() + pc + 1 + s->getNumPadding();
    for (uint32_t k = 0; k < c.second.size(); k++) {
      EXPECT_EQ(s->getCaseValue(k), c.second[k]) << c.first;
      uint32_t target = uint32_t(uintptr_t(s->getTargetList().getIndex(k)));
      EXPECT_TRUE(pcs.count(target)) << c.first << " case " << k;
      int32_t off = s->getOpcode() == OPC_tableswitch ? be4(bytes + 12 + 4 * k) : be4(bytes + 12 + 8 * k);
      EXPECT_EQ(target, pc + uint32_t(off));
    }
    EXPECT_EQ(s->getNextPC(), pc + 1 + s->getNumPadding() +
                                  (s->getOpcode() == OPC_tableswitch ? 12 + 4 * c.second.size()
                                                                     : 8 + 8 * c.second.size()));
  }
  for (int op : {int(OPC_tableswitch), int(OPC_lookupswitch)})
    for (uint32_t pad = 0; pad < 4; pad++) EXPECT_TRUE(seen.count({op, pad})) << op << " " << pad;
}

TEST(ClassFixture, SynchronizedHandlersThatCoverThemselvesAreValid) {
  Loaded l = load("Flow");
  KB_Code* code = codeOf(*l.cls, "locked");
  ASSERT_NE(code, nullptr);
  bool selfCovering = false;
  code->getExceptionTable()->getEntries().forEach([&](void* p) {
    auto* e = static_cast<KB_ExceptionTable::Entry*>(p);
    if (e->catchType == 0 && e->handlerPc >= e->startPc && e->handlerPc < e->endPc) selfCovering = true;
  });
  EXPECT_TRUE(selfCovering);
  // Every handler opens a basic block.
  std::set<uint32_t> leaders;
  KB_Enumeration* e = code->getBasicBlocks();
  while (e->hasMoreElements())
    leaders.insert(uint32_t(at(static_cast<KB_BasicBlock*>(e->nextElement())->instructions.getHead())->getPC()));
  code->getExceptionTable()->getEntries().forEach([&](void* p) {
    EXPECT_TRUE(leaders.count(static_cast<KB_ExceptionTable::Entry*>(p)->handlerPc));
  });
}

TEST(ClassFixture, WideLocalsDecodeAtDoubleWidth) {
  Loaded l = load("Big");
  KB_Code* code = codeOf(*l.cls, "manyLocals");
  ASSERT_NE(code, nullptr);
  size_t wide = 0;
  bool iincBig = false;
  std::vector<KB_Instruction*> v = instructions(*code);
  for (size_t k = 0; k < v.size(); k++) {
    if (v[k]->getOpcode() != OPC_wide) {
      EXPECT_EQ(v[k]->isWide(), k > 0 && v[k - 1]->getOpcode() == OPC_wide);
      continue;
    }
    ASSERT_LT(k + 1, v.size());
    KB_Instruction* w = v[k + 1];
    EXPECT_EQ(w->getWidthFactor(), 2);
    EXPECT_GE(w->getUnsignedOperand(1), 256u);
    EXPECT_EQ(w->getLength(), w->getOpcode() == OPC_iinc ? 5 : 3);
    if (w->getOpcode() == OPC_iinc && w->getSignedOperand(2) == 1000) iincBig = true;
    wide++;
  }
  EXPECT_GT(wide, 40u);
  EXPECT_TRUE(iincBig);
}

TEST(ClassFixture, MethodsNearTheCodeLimit) {
  Loaded l = load("Big");
  KB_Code* huge = codeOf(*l.cls, "huge");
  KB_Code* full = codeOf(*l.cls, "full");
  ASSERT_TRUE(huge && full);
  EXPECT_GT(huge->getCodeLength0(), 60000u);
  EXPECT_GT(full->getCodeLength0(), 64000u);
  EXPECT_LE(full->getCodeLength0(), 65535u);
  EXPECT_EQ(instructions(*full).size(), 8100u * 6 + 2);  // 8100 statements, iload and ireturn
  EXPECT_EQ(full->getLineStarts().getCount(), 8101u);
}

TEST(ClassFixture, InvokedynamicRecordsAndConstructors) {
  Loaded shapes = load("Shapes");
  KB_Code* describe = codeOf(*shapes.cls, "describe");
  ASSERT_NE(describe, nullptr);
  size_t indy = 0;
  for (KB_Instruction* i : instructions(*describe))
    if (i->getOpcode() == OPC_invokedynamic) {
      EXPECT_EQ(i->getLength(), 5);
      indy++;
    }
  EXPECT_GE(indy, 4u);

  Loaded square = load("Shapes$Square");
  size_t constructors = 0;
  square.cls->getMethodList().forEach([&](void* p) {
    KB_MethodInfo* m = static_cast<KB_MethodInfo*>(p);
    if (m->isConstructor()) constructors++;
    EXPECT_FALSE(m->isMainMethod());
  });
  EXPECT_EQ(constructors, 3u);

  Loaded point = load("Shapes$Point");
  EXPECT_STREQ(point.cls->getSuperClassName(), "java/lang/Record");
  EXPECT_STREQ(point.cls->getSourceFileName(), "Shapes.java");
  EXPECT_FALSE(point.cls->isSystemClass());
}

TEST(ClassFixture, LineStartsFollowTheLineNumberTable) {
  for (const char* name : {"Flow", "Shapes", "Shapes$Square", "Big"}) {
    Loaded l = load(name);
    l.cls->getMethodList().forEach([&](void* p) {
      KB_MethodInfo* m = static_cast<KB_MethodInfo*>(p);
      if (!m->hasCode()) return;
      const KB_LineNumberTable* t = m->getLineNumberTable();
      ASSERT_NE(t, nullptr);
      std::map<uint32_t, uint16_t> lineAt;
      t->getEntries().forEach([&](void* e) {
        auto* entry = static_cast<KB_LineNumberTable::Entry*>(e);
        lineAt[entry->startPc] = entry->lineNumber;
      });
      std::vector<uint32_t> starts;
      m->getCode()->getLineStarts().forEach([&](void* q) { starts.push_back(uint32_t(at(q)->getPC())); });
      std::vector<uint32_t> expected;
      for (auto& e : lineAt) expected.push_back(e.first);
      EXPECT_EQ(starts, expected) << name << "." << m->getName();
      uint16_t line = 0;
      for (KB_Instruction* i : instructions(*m->getCode())) {
        auto it = lineAt.find(uint32_t(i->getPC()));
        if (it != lineAt.end()) line = it->second;
        EXPECT_EQ(i->getLineNumber(), line);
      }
    });
  }
}
