// Random insertions into the methods of real classes: whatever is placed where, the written
// code, read by the independent decoder, has every instruction as read in its new place and
// every branch, switch, exception-table and line entry landing on the instruction it meant.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "edit_test_util.h"

using namespace kbedit;
using kbcheck::CodeEdit;
using kbcheck::Inserted;

namespace {

// A method edited at random, with what the edits asked for.
class RandomEditor {
 public:
  explicit RandomEditor(uint32_t seed) : rng(seed) {}

  // Edits code (level 2 built) and records the edit; false when the method is left alone.
  bool edit(KB_Code& code, CodeEdit& want) {
    std::vector<KB_Instruction*> is = instructions(code);
    // Short branches of the code must keep fitting their 16 bits: big methods are left alone.
    if (is.empty() || code.getCodeLength0() > 25000) return false;
    std::vector<Inserted> entry, atZero;
    int edits = 1 + int(rng() % 8);
    for (int e = 0; e < edits; e++) {
      KB_Instruction* x = is[rng() % is.size()];
      uint32_t pc = uint32_t(x->getPC());
      switch (rng() % 6) {
        case 0:
        case 1: {  // one template before or after
          bool before = rng() % 2 == 0;
          if (!placeable(x, before)) break;
          std::vector<Inserted> one;
          KB_Instruction* t = make(is, one, false).front();
          if (before) {
            x->addBefore(*t);
            append(pc == 0 ? atZero : want.before[pc], one);
          } else {
            x->addAfter(*t);
            prepend(want.after[pc], one);
          }
          break;
        }
        case 2:
        case 3: {  // a block of templates before or after
          bool before = rng() % 2 == 0;
          if (!placeable(x, before)) break;
          std::vector<Inserted> block;
          KB_LinkList list;
          int n = 1 + int(rng() % 3);
          for (int k = 0; k < n; k++)
            for (KB_Instruction* t : make(is, block, true)) list.append(ObjectPool::toPool(t));
          if (before) {
            x->addBefore(list);
            append(pc == 0 ? atZero : want.before[pc], block);
          } else {
            x->addAfter(list);
            prepend(want.after[pc], block);
          }
          break;
        }
        case 4: {  // entry code
          std::vector<Inserted> one;
          code.addBefore(*make(is, one, false).front());
          append(entry, one);
          for (const Inserted& i : one) want.entryLength += uint32_t(i.bytes.size());
          break;
        }
        case 5: {  // a handler over a random range of the code as read
          uint32_t a = uint32_t(is[rng() % is.size()]->getPC());
          uint32_t b = rng() % 4 == 0 ? code.getCodeLength0() : uint32_t(is[rng() % is.size()]->getPC());
          if (a == b) break;
          uint16_t h = uint16_t(is[rng() % is.size()]->getPC());
          kbcheck::Handler entry0{uint16_t(std::min(a, b)), uint16_t(std::max(a, b)), h, 0};
          code.getExceptionTable()->addEntry(entry0.start, entry0.end, entry0.handler, 0);
          want.added.push_back(entry0);
          break;
        }
      }
    }
    templates.clear();
    // Without entry code a branch back to 0 skips all code placed before the first instruction.
    if (entry.empty())
      for (const Inserted& i : atZero) want.entryLength += uint32_t(i.bytes.size());
    if (!entry.empty() || !atZero.empty()) {
      std::vector<Inserted>& z = want.before[0];
      z = entry;
      z.insert(z.end(), atZero.begin(), atZero.end());
    }
    return true;
  }

 private:
  // Nothing goes between a wide prefix and the instruction it widens.
  static bool placeable(const KB_Instruction* x, bool before) {
    return before ? !x->isWide() : x->getOpcode() != OPC_wide;
  }
  static void append(std::vector<Inserted>& to, const std::vector<Inserted>& v) {
    to.insert(to.end(), v.begin(), v.end());
  }
  static void prepend(std::vector<Inserted>& to, const std::vector<Inserted>& v) {
    to.insert(to.begin(), v.begin(), v.end());
  }

  // A random template, recorded in out; in a block a widened load may come with its prefix.
  std::vector<KB_Instruction*> make(const std::vector<KB_Instruction*>& is, std::vector<Inserted>& out,
                       bool inBlock) {
    unsigned kind = rng() % (inBlock ? 8 : 7);
    std::unique_ptr<KB_Instruction> t;
    std::vector<KB_Instruction*> made;
    Inserted rec;
    switch (kind) {
      case 0:
        t.reset(new KB_Instruction(OPC_nop));
        break;
      case 1:
        t.reset(new KB_Instruction(OPC_bipush));
        t->setSignedOperand(1, int32_t(rng() % 256) - 128);
        break;
      case 2:
        t.reset(new KB_Instruction(OPC_sipush));
        t->setSignedOperand(1, int32_t(rng() % 65536) - 32768);
        break;
      case 3:
        t.reset(new KB_Instruction(OPC_iinc));
        t->setUnsignedOperand(1, rng() % 256);
        t->setSignedOperand(2, int32_t(rng() % 256) - 128);
        break;
      case 4:
      case 5:
      case 6: {
        static const OpcodeType branches[] = {OPC_goto, OPC_ifeq, OPC_goto_w};
        KB_InstructionBranch* b = new KB_InstructionBranch(branches[kind - 4]);
        b->setTarget(uint32_t(is[rng() % is.size()]->getPC()));
        rec.branch = true;
        rec.target = b->getTarget();
        t.reset(b);
        break;
      }
      case 7: {  // wide iload: its prefix is a template of its own, placed just before it
        KB_Instruction* prefix = new KB_Instruction(OPC_wide);
        templates.emplace_back(prefix);
        made.push_back(prefix);
        out.push_back(plain({0xc4}));
        t.reset(new KB_Instruction(OPC_iload));
        t->setUnsignedOperand(1, 0);
        t->setWide(true);
        t->setUnsignedOperand(1, 256 + rng() % 1000);
        break;
      }
    }
    rec.bytes.assign(t->getBytes(), t->getBytes() + t->getLength());
    out.push_back(rec);
    made.push_back(t.get());
    templates.emplace_back(std::move(t));
    return made;
  }

  std::mt19937 rng;
  std::vector<std::unique_ptr<KB_Instruction>> templates;
};

std::vector<std::string> sampleClasses() {
  std::vector<std::string> all, out;
  kbtest::findClasses(kbtest::jdkClassesDir("KBIX_JDK_CLASSES", "jdk17-classes") + "/java.base", all);
  for (size_t i = 0; i < all.size(); i += 3) out.push_back(all[i]);
  std::vector<std::string> fixtures;
  kbtest::findClasses(KBIX_FIXTURE_CLASSES, fixtures);
  out.insert(out.end(), fixtures.begin(), fixtures.end());
  return out;
}

}  // namespace

TEST(EditProperty, RandomInsertionsLandEveryOffsetWhereItBelongs) {
  uint32_t seed = getenv("KBIX_SEED") ? uint32_t(strtoul(getenv("KBIX_SEED"), nullptr, 10)) : 4711;
  RandomEditor editor(seed);
  std::vector<std::string> paths = sampleClasses();
  ASSERT_GT(paths.size(), 1000u);
  uint32_t methodsEdited = 0, failures = 0;
  for (const std::string& path : paths) {
    std::vector<uint8_t> in;
    ASSERT_TRUE(kbtest::readFile(path, in));
    Model m(in);
    ASSERT_TRUE(m.cls->isValid()) << path;
    std::vector<CodeEdit> edits(m.cls->getMethodList().getCount());
    ASSERT_TRUE(runs([&] {
      for (uint32_t i = 0; i < edits.size(); i++) {
        KB_MethodInfo* meth = m.method(i);
        if (!meth->hasCode() || editor.edit(*meth->getCode(), edits[i]) == false) continue;
        methodsEdited++;
      }
    })) << path;
    std::vector<uint8_t> out = m.write();
    ASSERT_FALSE(out.empty()) << path << " (seed " << seed << ")";
    EXPECT_EQ(m.write(), out) << path;
    kbcheck::ClassFile a, b;
    ASSERT_TRUE(a.parse(in.data(), in.size())) << a.error();
    ASSERT_TRUE(b.parse(out.data(), out.size())) << path << ": " << b.error();
    ASSERT_EQ(a.methods.size(), b.methods.size());
    for (size_t i = 0; i < a.methods.size(); i++) {
      if (a.codeAttr(a.methods[i]) == nullptr) continue;
      kbcheck::Code ca, cb;
      ASSERT_TRUE(a.decodeCode(a.methods[i], ca));
      ASSERT_TRUE(b.decodeCode(b.methods[i], cb)) << path << ": " << b.error();
      std::string e = kbcheck::checkCodeEdit(a, ca, b, cb, edits[i]);
      if (!e.empty() && failures++ < 10)
        ADD_FAILURE() << path << " " << a.methodName(a.methods[i]) << ": " << e << " (seed "
                      << seed << ")";
    }
    // The output is a class the model reads and writes back as it is.
    Model back(out);
    ASSERT_TRUE(back.cls->isValid()) << path;
    ASSERT_TRUE(runs([&] { kbcheck::parseAllLevels(*back.cls); })) << path;
  }
  EXPECT_EQ(failures, 0u);
  EXPECT_GT(methodsEdited, 10000u);
}
