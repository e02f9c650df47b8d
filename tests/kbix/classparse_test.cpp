// Class parsing and validation over class files written by hand: the format's limits, the
// validation rules, the order of class attributes and isValid's guard and answer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "class_builder.h"
#include "kb_classinfo.h"

using namespace kbtest;

namespace {
// Whether the class file validates, on a model over a copy the test keeps unchanged.
bool valid(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> copy = bytes;
  KB_ClassInfo* c = new KB_ClassInfo(int32_t(copy.size()), reinterpret_cast<const char*>(copy.data()), false);
  bool v = c->isValid();
  delete c;
  EXPECT_EQ(copy, bytes) << "the model wrote into the bytes it was lent";
  return v;
}

bool valid(const ClassPlan& plan) { return valid(buildClass(plan)); }

ClassPlan oneMethod(const MethodPlan& m) {
  ClassPlan s;
  s.methods.push_back(m);
  return s;
}

std::unique_ptr<KB_ClassInfo> model(const std::vector<uint8_t>& bytes) {
  return std::unique_ptr<KB_ClassInfo>(
      new KB_ClassInfo(int32_t(bytes.size()), reinterpret_cast<const char*>(bytes.data()), true));
}
}  // namespace

TEST(ClassParse, ExactlyOneClassFileParses) {
  ClassPlan plan;
  plan.methods.push_back(MethodPlan());
  plan.attrs.push_back(Attr{"SourceFile", Bytes()});
  std::vector<uint8_t> bytes = buildClass(plan);
  EXPECT_TRUE(valid(bytes));
  std::vector<uint8_t> longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(valid(longer));
  // Every cut, down to nothing but the magic, fails.
  for (size_t n = 4; n < bytes.size(); n++)
    EXPECT_FALSE(valid(std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(n)))) << n;
}

TEST(ClassParse, MagicAndVersion) {
  for (int bit = 0; bit < 32; bit++) {
    ClassPlan s;
    s.magic = 0xCAFEBABE ^ (1u << bit);
    EXPECT_FALSE(valid(s)) << bit;
  }
  struct {
    uint16_t major, minor;
    bool ok;
  } cases[] = {{44, 0, false}, {45, 0, true}, {45, 3, true}, {52, 0xFFFF, true}, {69, 0, true}};
  for (auto& c : cases) {
    ClassPlan s;
    s.major = c.major;
    s.minor = c.minor;
    EXPECT_EQ(valid(s), c.ok) << c.major << "." << c.minor;
  }
  std::vector<uint8_t> b = buildClass(ClassPlan());
  std::unique_ptr<KB_ClassInfo> c = model(b);
  EXPECT_EQ(c->getMajorVersion(), 52);
  EXPECT_EQ(c->getMinorVersion(), 0);
}

TEST(ClassParse, CodeLimits) {
  struct Case {
    const char* what;
    uint16_t access;
    const char* desc;
    uint16_t maxStack, maxLocals;
    bool ok;
  } cases[] = {
      {"max stack at the limit", 0x0009, "()V", 65533, 0, true},
      {"max stack above", 0x0009, "()V", 65534, 0, false},
      {"static long, double: 3 locals", 0x0009, "(JD)V", 2, 3, false},
      {"static long, double: 4 locals", 0x0009, "(JD)V", 2, 4, true},
      {"instance long, double: 4 locals", 0x0001, "(JD)V", 2, 4, false},
      {"instance long, double: 5 locals", 0x0001, "(JD)V", 2, 5, true},
      {"field-like descriptor J on an instance", 0x0001, "J", 2, 3, true},
      {"field-like descriptor J needs 3", 0x0001, "J", 2, 2, false},
  };
  for (const Case& c : cases) {
    MethodPlan m;
    m.access = c.access;
    m.desc = c.desc;
    m.maxStack = c.maxStack;
    m.maxLocals = c.maxLocals;
    EXPECT_EQ(valid(oneMethod(m)), c.ok) << c.what;
  }
  // 255 argument slots pass with 255 locals; 256 fail whatever max_locals says.
  std::string d255 = "(" + std::string(127, 'J') + "I)V";
  std::string d256 = "(" + std::string(128, 'D') + ")V";
  MethodPlan m;
  m.desc = d255;
  m.maxLocals = 255;
  EXPECT_TRUE(valid(oneMethod(m)));
  m.maxLocals = 254;
  EXPECT_FALSE(valid(oneMethod(m)));
  m.desc = d256;
  m.maxLocals = 65535;
  EXPECT_FALSE(valid(oneMethod(m)));
}

TEST(ClassParse, CodeLengthMustBeOneTo65535) {
  MethodPlan m;
  m.code.clear();
  EXPECT_FALSE(valid(oneMethod(m))) << "no code";
  m.code.assign(65535, 0x00);
  m.code.back() = 0xb1;
  EXPECT_TRUE(valid(oneMethod(m)));
  m.code.assign(65536, 0x00);
  EXPECT_FALSE(valid(oneMethod(m))) << "65536 bytes";
  // A length field beyond the body's bytes.
  m.code = {0xb1};
  m.codeLengthField = 4;
  EXPECT_FALSE(valid(oneMethod(m)));
  m.codeLengthField = 0x80000001;
  EXPECT_FALSE(valid(oneMethod(m)));
}

TEST(ClassParse, ExceptionTableFollowsTheClassFileFormat) {
  // Code of 8 bytes: nop x7, return.
  std::vector<uint8_t> code(8, 0x00);
  code[7] = 0xb1;
  struct Case {
    const char* what;
    Handler h;
    bool ok;
  } cases[] = {
      {"handler at the end of its range", {0, 4, 4, 0}, true},
      {"handler inside its own range (synchronized)", {0, 6, 2, 0}, true},
      {"handler before its range", {4, 6, 0, 0}, true},
      {"range up to the code length", {0, 8, 7, 0}, true},
      {"empty range", {3, 3, 5, 0}, false},
      {"reversed range", {5, 3, 6, 0}, false},
      {"range past the code", {0, 9, 5, 0}, false},
      {"handler at the code length", {0, 4, 8, 0}, false},
      {"catch type below the slot count", {0, 4, 5, kFromEnd - 1}, true},
      {"catch type at the slot count", {0, 4, 5, kFromEnd}, false},
  };
  for (const Case& c : cases) {
    MethodPlan m;
    m.code = code;
    m.handlers.push_back(c.h);
    EXPECT_EQ(valid(oneMethod(m)), c.ok) << c.what;
  }
}

TEST(ClassParse, ExceptionsAttributeIndexes) {
  struct Case {
    std::vector<int32_t> indexes;
    bool ok;
  } cases[] = {{{kFromEnd - 1}, true}, {{1, kFromEnd - 1}, true}, {{kFromEnd}, false},
               {{1, kFromEnd + 5}, false}};
  for (const Case& c : cases) {
    MethodPlan m;
    m.exceptions = c.indexes;
    EXPECT_EQ(valid(oneMethod(m)), c.ok);
  }
  // A count that claims more indexes than the attribute holds.
  MethodPlan m;
  Bytes e;
  e.u2(3).u2(1);
  m.attrsAfter.push_back(Attr{"Exceptions", e});
  EXPECT_FALSE(valid(oneMethod(m)));
  // Methods without code are not validated.
  MethodPlan abstractMethod;
  abstractMethod.access = 0x0401;
  abstractMethod.hasCode = false;
  abstractMethod.exceptions = {kFromEnd};
  EXPECT_TRUE(valid(oneMethod(abstractMethod)));
}

TEST(ClassParse, TwoCodeAttributesInOneMethodFail) {
  MethodPlan m;
  m.codeCount = 2;
  EXPECT_FALSE(valid(oneMethod(m)));
}

TEST(ClassParse, SourceFileStandsFirstAndOnlyOnce) {
  ClassPlan s;
  s.attrs.push_back(Attr{"Signature", Bytes().u2(1)});
  s.attrs.push_back(Attr{"Deprecated", Bytes()});
  s.attrs.push_back(Attr{"SourceFile", Bytes()});
  std::vector<uint8_t> b = buildClass(s);
  std::unique_ptr<KB_ClassInfo> c = model(b);
  ASSERT_TRUE(c->isValid());
  ASSERT_TRUE(c->hasSourceFile());
  EXPECT_STREQ(c->getSourceFileName(), "T.java");
  std::vector<std::string> names;
  c->getAttributeList().forEach([&](void* p) {
    names.push_back(static_cast<KB_Attribute*>(static_cast<Finalizable*>(p))->getName());
  });
  EXPECT_EQ(names, (std::vector<std::string>{"SourceFile", "Signature", "Deprecated"}));

  s.attrs.push_back(Attr{"SourceFile", Bytes()});
  EXPECT_FALSE(valid(s)) << "a second SourceFile";
  ClassPlan none;
  std::vector<uint8_t> nb = buildClass(none);
  std::unique_ptr<KB_ClassInfo> n = model(nb);
  EXPECT_FALSE(n->hasSourceFile());
  EXPECT_EQ(n->getSourceFileName(), nullptr);
}

TEST(ClassParse, IsValidKeepsTheCallersGuardAndItsAnswer) {
  std::vector<uint8_t> good = buildClass(ClassPlan());
  std::vector<uint8_t> bad = good;
  bad.push_back(1);
  KB_JumpEnv outer;
  bool ran = KB_guard(outer, [&] {
    std::unique_ptr<KB_ClassInfo> b = model(bad);
    EXPECT_FALSE(b->isValid());
    EXPECT_EQ(KB_getJumpenv(), &outer);
    EXPECT_TRUE(KB_isJumpenvActive());
    EXPECT_FALSE(b->isValid()) << "the answer is kept";
    std::unique_ptr<KB_ClassInfo> g = model(good);
    EXPECT_TRUE(g->isValid());
    EXPECT_TRUE(g->isValid());
    EXPECT_EQ(KB_getJumpenv(), &outer);
    // A failure after isValid still reaches the caller's guard.
    KB_error_detected();
  });
  EXPECT_FALSE(ran);
  EXPECT_EQ(KB_getJumpenv(), nullptr);

  // Without a guard of the caller, none is left registered.
  std::unique_ptr<KB_ClassInfo> b = model(bad);
  EXPECT_FALSE(b->isValid());
  EXPECT_EQ(KB_getJumpenv(), nullptr);
  // A class parsed before isValid: the parse's outcome is the answer.
  std::unique_ptr<KB_ClassInfo> g = model(good);
  g->parse();
  EXPECT_TRUE(g->isValid());
  std::unique_ptr<KB_ClassInfo> b2 = model(bad);
  EXPECT_FALSE(runs([&] { b2->parse(); }));
  EXPECT_FALSE(b2->isValid());
}

TEST(ClassParse, ParseOnceAndParsingChangesNothing) {
  std::vector<uint8_t> b = buildClass(oneMethod(MethodPlan()));
  std::unique_ptr<KB_ClassInfo> c = model(b);
  EXPECT_FALSE(c->isParsed());
  EXPECT_EQ(c->getMethodList().getCount(), 1u);
  EXPECT_TRUE(c->isParsed());
  EXPECT_FALSE(c->isModified());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(runs([&] { c->parse0(); }));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("(!parsed)"), std::string::npos);
  c->parse();  // parsed: nothing happens
  EXPECT_EQ(c->getMethodList().getCount(), 1u);
}

TEST(ClassParse, NamesAndSystemClasses) {
  struct Case {
    const char* name;
    bool system;
  } cases[] = {{"java/lang/String", true}, {"sun/misc/Unsafe", true},  {"javax/swing/JFrame", true},
               {"com/sun/net/Foo", true},  {"jdk/internal/Misc", true}, {"javafx/Stage", false},
               {"jdkx/Foo", false},        {"com/sunny/Foo", false},    {"org/w3c/dom/Node", false},
               {"T", false}};
  for (const Case& c : cases) {
    ClassPlan s;
    s.name = c.name;
    std::vector<uint8_t> b = buildClass(s);
    std::unique_ptr<KB_ClassInfo> m = model(b);
    EXPECT_STREQ(m->getName(), c.name);
    EXPECT_EQ(m->isSystemClass(), c.system) << c.name;
    EXPECT_STREQ(m->getSuperClassName(), "java/lang/Object");
  }
  ClassPlan object;
  object.name = "java/lang/Object";
  object.super = "";
  std::vector<uint8_t> ob = buildClass(object);
  std::unique_ptr<KB_ClassInfo> o = model(ob);
  EXPECT_STREQ(o->getSuperClassName(), "");
  EXPECT_EQ(o->getSuperClassNameIndex(), 0);
  object.super = "java/lang/Object";
  std::vector<uint8_t> ob2 = buildClass(object);
  std::unique_ptr<KB_ClassInfo> o2 = model(ob2);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(runs([&] { o2->getSuperClassName(); }));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("(super_class == 0)"), std::string::npos);
}

TEST(ClassParse, InterfaceNamesInOrder) {
  ClassPlan s;
  s.interfaces = {"java/lang/Runnable", "java/io/Serializable"};
  std::vector<uint8_t> b = buildClass(s);
  std::unique_ptr<KB_ClassInfo> c = model(b);
  for (int round = 0; round < 2; round++) {
    KB_Enumeration* e = c->getInterfaceNames();
    std::vector<std::string> names;
    while (e->hasMoreElements()) names.push_back(static_cast<const char*>(e->nextElement()));
    EXPECT_EQ(names, (std::vector<std::string>{"java/lang/Runnable", "java/io/Serializable"}));
  }
  EXPECT_EQ(c->getInterfacesCount(), 2);
}
