// What a class may name in its constant pool: references between constants, the class-info
// block, the source file, instruction operands and frame types, each checked when it is read so
// that an index past the pool never comes to name an entry an edit appended. Also the newest
// version read, the index setters that refuse without failing, and the capacity of a method
// whose short branches could not take more code.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kbixInstrument.h"
#include "kbix_test_util.h"

using kbtest::Bytes;
using kbtest::runs;

namespace {

void clearErrors() {
  while (HasError()) KB_ClearLastError();
}

// A class T whose pool is, in this order (13 slots):
// 1 "T", 2 Class #1, 3 "java/lang/Object", 4 Class #3, 5 "m", 6 "()V", 7 NameAndType #5 #6,
// 8 Methodref #4 #7, 9 "Code", 10 "SourceFile", 11 "T.java", 12 "StackMapTable".
// Every index below can be set to one outside the pool (13) or of the wrong kind.
struct RefClass {
  static const uint16_t SLOTS = 13;
  uint16_t className = 1, natName = 5, natDesc = 6, refClass = 4, refNat = 7;
  uint16_t thisClass = 2, superClass = 4;
  std::vector<uint16_t> interfaces;
  uint16_t sourceFile = 11;
  uint16_t major = 52;
  std::vector<std::vector<uint8_t>> codes = {{0xb1}};  // one static method m per code
  Bytes frames;                                      // StackMapTable of the first method

  std::vector<uint8_t> bytes() const {
    Bytes b;
    b.u4(0xCAFEBABE).u2(0).u2(major).u2(SLOTS);
    b.utf8("T").u1(7).u2(className).utf8("java/lang/Object").u1(7).u2(3);
    b.utf8("m").utf8("()V").u1(12).u2(natName).u2(natDesc).u1(10).u2(refClass).u2(refNat);
    b.utf8("Code").utf8("SourceFile").utf8("T.java").utf8("StackMapTable");
    b.u2(0x21).u2(thisClass).u2(superClass).u2(uint16_t(interfaces.size()));
    for (uint16_t i : interfaces) b.u2(i);
    b.u2(0).u2(uint16_t(codes.size()));
    for (size_t k = 0; k < codes.size(); k++) {
      const std::vector<uint8_t>& code = codes[k];
      Bytes body;
      body.u2(2).u2(1).u4(uint32_t(code.size()));
      for (uint8_t c : code) body.u1(c);
      bool withFrames = k == 0 && !frames.b.empty();
      body.u2(0).u2(withFrames ? 1 : 0);
      if (withFrames) body.u2(12).u4(uint32_t(frames.b.size())).append(frames);
      b.u2(0x09).u2(5).u2(6).u2(1).u2(9).u4(uint32_t(body.b.size())).append(body);
    }
    b.u2(1).u2(10).u4(2).u2(sourceFile);
    return b.b;
  }
};

struct Model {
  std::vector<uint8_t> bytes;
  std::unique_ptr<KB_ClassInfo> cls;
  explicit Model(const std::vector<uint8_t>& b)
      : bytes(b), cls(new KB_ClassInfo(int32_t(bytes.size()), reinterpret_cast<const char*>(bytes.data()), false)) {}
  KB_Code& code(uint32_t i = 0) {
    return *ObjectPool::fromPool<KB_MethodInfo>(cls->getMethodList().getIndex(i))->getCode();
  }
};

// The error entry a refused class leaves, or empty.
std::string lastError() { return HasError() ? std::string(KB_GetLastError().message) : std::string(); }

}  // namespace

TEST(References, EveryIndexOfThePoolAndTheClassInfoIsCheckedAtParse) {
  struct Case {
    const char* what;
    void (*change)(RefClass&);
    const char* error;  // the entry's start, or null for a valid class
  } cases[] = {
      {"as built", [](RefClass&) {}, nullptr},
      {"a class name past the pool", [](RefClass& c) { c.className = RefClass::SLOTS; }, "A constant"},
      {"a class name that is a class", [](RefClass& c) { c.className = 4; }, "A constant"},
      {"a name-and-type name past the pool", [](RefClass& c) { c.natName = RefClass::SLOTS; }, "A constant"},
      {"a descriptor that is a class", [](RefClass& c) { c.natDesc = 2; }, "A constant"},
      {"a member reference to a text", [](RefClass& c) { c.refClass = 1; }, "A constant"},
      {"a member reference past the pool", [](RefClass& c) { c.refNat = RefClass::SLOTS; }, "A constant"},
      {"this class past the pool", [](RefClass& c) { c.thisClass = RefClass::SLOTS; }, "The class"},
      {"this class a text", [](RefClass& c) { c.thisClass = 1; }, "The class"},
      {"the superclass past the pool", [](RefClass& c) { c.superClass = RefClass::SLOTS; }, "The class"},
      {"no superclass", [](RefClass& c) { c.superClass = 0; }, nullptr},
      {"an interface", [](RefClass& c) { c.interfaces = {4}; }, nullptr},
      {"an interface past the pool", [](RefClass& c) { c.interfaces = {4, RefClass::SLOTS}; }, "The class"},
      {"an interface that is a reference", [](RefClass& c) { c.interfaces = {8}; }, "The class"},
      {"the source file past the pool", [](RefClass& c) { c.sourceFile = RefClass::SLOTS; }, "The source"},
      {"the source file a class", [](RefClass& c) { c.sourceFile = 2; }, "The source"},
  };
  for (const Case& c : cases) {
    RefClass rc;
    c.change(rc);
    Model m(rc.bytes());
    clearErrors();
    EXPECT_EQ(m.cls->isValid(), c.error == nullptr) << c.what;
    if (c.error != nullptr) {
      EXPECT_EQ(lastError().rfind(c.error, 0), 0u) << c.what << ": " << lastError();
    }
  }
  clearErrors();
}

TEST(References, VersionsAboveTheNewestKnownAreRefused) {
  for (uint16_t major : {69, 70, 65535}) {
    RefClass rc;
    rc.major = major;
    Model m(rc.bytes());
    clearErrors();
    EXPECT_EQ(m.cls->isValid(), major <= KB_ClassInfo::MAX_VERSION) << major;
    EXPECT_EQ(HasError(), major > KB_ClassInfo::MAX_VERSION) << major;
  }
  clearErrors();
}

TEST(References, InstructionIndexesNameOnlyThePoolAsRead) {
  // invokestatic of the Methodref (8), then of the slot count: the class parses, its code does
  // not decode, and it still does not once an edit has appended a constant at that slot.
  for (uint16_t index : {8, 0, int(RefClass::SLOTS)}) {
    RefClass rc;
    rc.codes = {{0xb8, 0, uint8_t(index), 0xb1}};
    Model m(rc.bytes());
    ASSERT_TRUE(m.cls->isValid()) << index;
    clearErrors();
    ASSERT_TRUE(runs([&] { m.cls->getConstantPool().addConstantUtf8("appended"); }));
    EXPECT_EQ(runs([&] { m.code().parseCode(); }), index == 8) << index;
    if (index != 8) {
      EXPECT_EQ(lastError(), "An instruction refers to an index outside the constant pool");
    }
  }
  // ldc takes a one-byte index.
  RefClass rc;
  rc.codes = {{0x12, uint8_t(RefClass::SLOTS), 0x57, 0xb1}};
  Model m(rc.bytes());
  ASSERT_TRUE(m.cls->isValid());
  EXPECT_FALSE(runs([&] { m.code().parseCode(); }));
  clearErrors();
}

TEST(References, FrameClassesNameClassEntriesOfThePoolAsRead) {
  // iconst_0; ifeq 5; nop; return, with a full frame at 5 whose one local is an Object type.
  for (uint16_t index : {4, 1, int(RefClass::SLOTS)}) {
    RefClass rc;
    rc.codes = {{0x03, 0x99, 0, 4, 0x00, 0xb1}};
    rc.frames.u2(1).u1(255).u2(5).u2(1).u1(7).u2(index).u2(0);
    Model m(rc.bytes());
    ASSERT_TRUE(m.cls->isValid()) << index;
    ASSERT_TRUE(runs([&] { m.cls->getConstantPool().addConstantClass("Appended"); }));
    clearErrors();
    bool ok = runs([&] { m.code().getStackMapTable()->getFrames(); });
    EXPECT_EQ(ok, index == 4) << index;
    if (index != 4) {
      EXPECT_EQ(lastError().rfind("A frame names a class", 0), 0u) << lastError();
    }
  }
  clearErrors();
}

TEST(References, IndexSettersRefuseAndTheCallerGoesOn) {
  RefClass rc;
  Model m(rc.bytes());
  ASSERT_TRUE(m.cls->isValid());
  KB_SourceFile* s = m.cls->getSourceFile();
  ASSERT_NE(s, nullptr);
  clearErrors();
  bool after = false;
  // Neither a text past the pool nor a class is taken; the caller runs on to its end.
  ASSERT_TRUE(runs([&] {
    s->setSourceFileIndex(RefClass::SLOTS);
    s->setSourceFileIndex(2);
    m.code().setNameIndex(4);
    after = true;
  }));
  EXPECT_TRUE(after);
  EXPECT_STREQ(s->getSourceFileName(), "T.java");
  EXPECT_STREQ(m.code().getName(), "Code");
  EXPECT_EQ(KB_ClearLastError().message, KB_Attribute::NAME_INDEX_ERROR);
  EXPECT_EQ(KB_ClearLastError().message, KB_SourceFile::INDEX_ERROR);
  EXPECT_EQ(KB_ClearLastError().message, KB_SourceFile::INDEX_ERROR);
  EXPECT_FALSE(HasError());
}

TEST(References, AMethodWhoseShortBranchCannotGrowIsLeftAndTheClassInstrumented) {
  // Method 0: goto over `span` bytes, with a return half-way whose exit call would land between
  // the goto and its target. Method 1: a plain return.
  struct Case {
    uint16_t span;
    bool edited;
  } cases[] = {{32766, false}, {20000, true}};
  for (const Case& c : cases) {
    std::vector<uint8_t> big(c.span + 1, 0x00);
    big[0] = 0xa7;
    big[1] = uint8_t(c.span >> 8);
    big[2] = uint8_t(c.span);
    big[c.span / 2] = 0xb1;
    big[c.span] = 0xb1;
    RefClass rc;
    rc.major = 49;
    rc.codes = {big, {0xb1}};
    Model m(rc.bytes());
    ASSERT_TRUE(m.cls->isValid()) << c.span;
    if (!c.edited) {
      EXPECT_EQ(m.code().getRemainingCapacity(), 0u);
    }
    kbcheck::Instrumenter ins;
    kbcheck::ClassPlan plan;
    ASSERT_TRUE(runs([&] { ins.firstPass(*m.cls, plan); })) << c.span;
    EXPECT_EQ(ins.tooLarge(), c.edited ? 0u : 1u) << c.span;
    ASSERT_EQ(plan.methods.size(), c.edited ? 2u : 1u) << c.span;
    EXPECT_EQ(plan.methods.back().method, 1u);
    std::vector<uint8_t> out;
    EXPECT_TRUE(kbcheck::writeClass(*m.cls, out)) << c.span;
  }
}
