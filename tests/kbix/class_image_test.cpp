// Every class of a JDK image through the class model: parsed and validated, every method's code
// decoded to all levels and checked against an independent decoding of the same bytes.
//
// KBIX_JDK_CLASSES names the folder the CTest fixture filled (jdk17_classes or jdk25_classes).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kb_classinfo.h"
#include "kbix_test_util.h"

using kbtest::runs;

namespace {
uint32_t be4(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

// Instruction starts of a method's code, from the class-file format alone.
bool instructionStarts(const uint8_t* code, uint32_t length, std::vector<uint32_t>& pcs) {
  uint32_t pc = 0;
  bool wide = false;
  while (pc < length) {
    pcs.push_back(pc);
    uint8_t op = code[pc];
    uint32_t n;
    if (op == 0xaa || op == 0xab) {
      uint32_t p = pc + 1 + (3 - (pc & 3));
      if (p + (op == 0xaa ? 12u : 8u) > length) return false;
      if (op == 0xaa) {
        int64_t count = int64_t(int32_t(be4(code + p + 8))) - int32_t(be4(code + p + 4)) + 1;
        n = p + 12 + uint32_t(count) * 4 - pc;
      } else {
        n = p + 8 + be4(code + p + 4) * 8 - pc;
      }
    } else {
      int len = KB_OpcodeTable[op].operandLength;
      if (len < 0 || KB_OpcodeTable[op].isReserved()) return false;
      n = 1 + (wide ? 2 : 1) * uint32_t(len);
    }
    wide = op == 0xc4;
    pc += n;
  }
  return pc == length;
}

struct Totals {
  size_t classes = 0, methods = 0, codes = 0, instructions = 0, lineStarts = 0, blocks = 0;
  std::vector<std::string> failures;
};

void checkClass(const std::string& path, Totals& t) {
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(kbtest::readFile(path, bytes)) << path;
  KB_ClassInfo* cls = new KB_ClassInfo(int32_t(bytes.size()), reinterpret_cast<const char*>(bytes.data()), false);
  if (!cls->isValid()) {
    t.failures.push_back(path + ": not valid");
    delete cls;
    return;
  }
  t.classes++;
  std::string stage;
  bool ok = runs([&] {
    const char* name = cls->getName();
    std::string rel = path.substr(path.find('/', path.find("-classes/") + 9) + 1);
    KB_REQUIRE(rel == std::string(name) + ".class");
    if (rel.compare(0, 5, "java/") == 0 || rel.compare(0, 4, "jdk/") == 0) KB_REQUIRE(cls->isSystemClass());
    KB_REQUIRE(!cls->isModified());
    cls->getMethodList().forEach([&](void* p) {
      KB_MethodInfo* m = static_cast<KB_MethodInfo*>(p);
      t.methods++;
      KB_REQUIRE(!m->isUserCreated());
      if (!m->hasCode()) return;
      t.codes++;
      KB_Code* code = m->getCode();
      code->parseBasicBlocks();
      std::vector<uint32_t> pcs;
      stage = std::string(m->getName()) + ": instruction starts";
      KB_REQUIRE(instructionStarts(code->getCode0(), code->getCodeLength0(), pcs));
      size_t k = 0;
      code->getInstructionList().forEach([&](void* q) {
        const KB_Instruction* i = static_cast<const KB_Instruction*>(static_cast<Finalizable*>(q));
        KB_REQUIRE(k < pcs.size() && uint32_t(i->getPC()) == pcs[k]);
        k++;
        KB_REQUIRE(i->getNextPC() == (k < pcs.size() ? pcs[k] : code->getCodeLength0()));
      });
      stage = std::string(m->getName()) + ": instructions";
      KB_REQUIRE(k == pcs.size());
      t.instructions += k;
      t.lineStarts += code->getLineStarts().getCount();
      size_t inBlocks = 0;
      KB_Enumeration* e = code->getBasicBlocks();
      while (e->hasMoreElements()) {
        inBlocks += static_cast<KB_BasicBlock*>(e->nextElement())->instructions.getCount();
        t.blocks++;
      }
      stage = std::string(m->getName()) + ": blocks";
      KB_REQUIRE(inBlocks == k);
    });
    KB_REQUIRE(!cls->isModified());
  });
  if (!ok) t.failures.push_back(path + ": " + stage);
  delete cls;
}

TEST(ClassImage, EveryClassParsesValidatesAndDecodes) {
  std::string dir = kbtest::jdkClassesDir("KBIX_JDK_CLASSES", "jdk17-classes");
  std::vector<std::string> paths;
  kbtest::findClasses(dir, paths);
  ASSERT_GT(paths.size(), 20000u) << dir;
  Totals t;
  for (const std::string& p : paths) checkClass(p, t);
  for (size_t i = 0; i < t.failures.size() && i < 20; i++) ADD_FAILURE() << t.failures[i];
  EXPECT_EQ(t.failures.size(), 0u);
  EXPECT_EQ(t.classes, paths.size());
  printf("%zu classes, %zu methods, %zu codes, %zu instructions, %zu line starts, %zu blocks\n",
         t.classes, t.methods, t.codes, t.instructions, t.lineStarts, t.blocks);
}
}  // namespace
