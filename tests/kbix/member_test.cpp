// Attributes, fields and access flags.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "kb_classinfo.h"
#include "kbix_test_util.h"

using kbtest::Bytes;
using kbtest::ClassFixture;
using kbtest::runs;

namespace {
// Slots: 1 "ConstantValue", 2 "Synthetic", 3 "count", 4 "I", 5 Integer 9, 6 "SourceFile",
// 7 "Foo.java", 8 Class -> 1, 9 "main", 10 "([Ljava/lang/String;)V".
Bytes memberPool() {
  Bytes p;
  p.u2(11).utf8("ConstantValue").utf8("Synthetic").utf8("count").utf8("I").u1(3).u4(9);
  p.utf8("SourceFile").utf8("Foo.java").u1(7).u2(1).utf8("main").utf8("([Ljava/lang/String;)V");
  return p;
}

struct FieldFixture : ClassFixture {
  FieldFixture() : ClassFixture(memberPool()) { EXPECT_TRUE(readPool()); }
  KB_FieldInfo* newField() {
    KB_FieldInfo* f = KB_ClassInfo::fieldInfoPool->get<KB_FieldInfo>();
    f->reinitialize(&pool(), cls);
    return f;
  }
  void release(KB_FieldInfo* f) { KB_ClassInfo::fieldInfoPool->putObject(f); }
  // Reads a field from bytes and writes it back.
  std::vector<uint8_t> roundTrip(const Bytes& field, KB_FieldInfo*& f) {
    f = newField();
    std::vector<uint8_t> out;
    bool ok = runs([&] {
      ByteCodeIStream in(field.size(), field.data());
      in >> *f;
      KB_REQUIRE(in.atEnd());
      out.resize(f->getWriteLength());
      ByteCodeOStream os(int32_t(out.size()), reinterpret_cast<char*>(out.data()));
      os << *f;
      KB_REQUIRE(os.getPosition() == int32_t(out.size()));
    });
    if (!ok) out.clear();
    return out;
  }
};
}  // namespace

TEST(AccessFlags, PrintedNames) {
  struct Case { uint16_t flags; const char* text; } cases[] = {
      {0x0009, "public static "}, {0x0000, ""}, {0x1001, "public 0x1000 "},
      {0x0020, "synchronized "}, {0xF800, "0x0800 0x1000 0x2000 0x4000 0x8000 "}};
  for (const Case& c : cases) {
    std::ostringstream os;
    os << KB_AccessFlags(c.flags);
    EXPECT_EQ(os.str(), c.text);
  }
  KB_AccessFlags f(0x0408);
  EXPECT_TRUE(f.isStatic());
  EXPECT_TRUE(f.isAbstract());
  EXPECT_FALSE(f.isPublic());
}

TEST(Fields, ReadWithConstantValueSecondWritesItFirst) {
  FieldFixture fx;
  Bytes field;
  field.u2(0x0019).u2(3).u2(4).u2(2);
  field.u2(2).u4(0);        // Synthetic
  field.u2(1).u4(2).u2(5);  // ConstantValue -> 5
  KB_FieldInfo* f;
  std::vector<uint8_t> out = fx.roundTrip(field, f);
  ASSERT_EQ(out.size(), field.b.size());
  Bytes expected;
  expected.u2(0x0019).u2(3).u2(4).u2(2).u2(1).u4(2).u2(5).u2(2).u4(0);
  EXPECT_EQ(out, expected.b);
  EXPECT_STREQ(f->getName(), "count");
  EXPECT_STREQ(f->getSignature().getText(), "I");
  EXPECT_EQ(f->sizeOf(), 4);
  EXPECT_TRUE(f->hasConstantValue());
  EXPECT_EQ(f->getConstantValue()->getConstantValueIndex(), 5);
  EXPECT_FALSE(f->isUserCreated());
  EXPECT_STREQ(f->findAttribute("Synthetic")->getName(), "Synthetic");
  EXPECT_EQ(f->findAttribute("Deprecated"), nullptr);
  fx.release(f);
}

TEST(Fields, MalformedFieldsFail) {
  struct Case { const char* what; Bytes field; } cases[] = {
      {"name is an Integer", Bytes().u2(0).u2(5).u2(4).u2(0)},
      {"descriptor outside the pool", Bytes().u2(0).u2(3).u2(99).u2(0)},
      {"attribute past the end", Bytes().u2(0).u2(3).u2(4).u2(1).u2(2).u4(10).u2(0)},
      {"attribute length near 2^32", Bytes().u2(0).u2(3).u2(4).u2(1).u2(2).u4(0xFFFFFFFE)},
      {"two ConstantValues", Bytes().u2(0).u2(3).u2(4).u2(2).u2(1).u4(2).u2(5).u2(1).u4(2).u2(5)},
      {"attribute name not a Utf8", Bytes().u2(0).u2(3).u2(4).u2(1).u2(5).u4(0)},
  };
  for (Case& c : cases) {
    FieldFixture fx;
    KB_FieldInfo* f;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(fx.roundTrip(c.field, f).empty()) << c.what;
    testing::internal::GetCapturedStderr();
    fx.release(f);
  }
}

TEST(Fields, ConstantValueAddedAndChanged) {
  FieldFixture fx;
  KB_FieldInfo* f = fx.newField();
  ASSERT_TRUE(runs([&] {
    f->setNameIndex(3);
    f->setSignatureIndex(4);
  }));
  EXPECT_EQ(f->getWriteLength(), 8u);
  KB_ConstantValue* cv = nullptr;
  ASSERT_TRUE(runs([&] { cv = f->addConstantValue(5); }));
  EXPECT_STREQ(cv->getName(), "ConstantValue");
  EXPECT_EQ(cv->getAttributeLength(), 2u);
  EXPECT_EQ(cv->getWriteLength(), 8u);
  EXPECT_EQ(f->getConstantValue()->getConstantValueIndex(), 5);
  EXPECT_EQ(f->addConstantValue(7), cv);
  EXPECT_EQ(cv->getConstantValueIndex(), 7);
  EXPECT_EQ(f->getAttributeList().getHead(), static_cast<void*>(cv));
  // Name indexes of the wrong kind fail and change nothing.
  EXPECT_FALSE(runs([&] { f->setNameIndex(8); }));
  EXPECT_EQ(f->getNameIndex(), 3);
  std::ostringstream os;
  os << *f;
  EXPECT_EQ(os.str(), "count [I]");
  fx.release(f);
}

TEST(Members, NamesDescriptorsAndPrinting) {
  FieldFixture fx;
  KB_FieldInfo* m = fx.newField();
  ASSERT_TRUE(runs([&] {
    m->setName("main");
    static const char desc[] = "([Ljava/lang/String;)V";
    m->setSignature(KB_Signature(desc));
    m->setAccessFlags(KB_AccessFlags(0x0009));
  }));
  EXPECT_EQ(m->getNameIndex(), 9);  // found, not added
  EXPECT_EQ(m->getSignatureIndex(), 10);
  std::ostringstream os;
  os << *m;
  EXPECT_EQ(os.str(), "public static main [([Ljava/lang/String;)V]");
  static const char two[] = "II";
  EXPECT_FALSE(runs([&] { m->setSignature(KB_Signature(two)); }));
  EXPECT_EQ(m->getSignatureIndex(), 10);
  KB_MemberInfo unbound;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(runs([&] { unbound.getName(); }));
  EXPECT_FALSE(runs([&] { unbound.setName("x"); }));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("(pool != NULL)"), std::string::npos);
  EXPECT_NE(err.find("(clazz != NULL)"), std::string::npos);
  fx.release(m);
}

TEST(Members, AddedAttributes) {
  FieldFixture fx;
  KB_FieldInfo* f = fx.newField();
  uint32_t size = fx.pool().getSize();
  KB_MemberAttribute* a = nullptr;
  ASSERT_TRUE(runs([&] { a = f->addAttribute("Synthetic", 0, nullptr); }));
  EXPECT_EQ(a->getWriteLength(), 6u);
  EXPECT_EQ(a->getNameIndex(), 2);
  EXPECT_EQ(fx.pool().getSize(), size);
  const char bytes[] = {1, 2, 3};
  ASSERT_TRUE(runs([&] { a = f->addAttribute(uint16_t(2), 3, bytes); }));
  EXPECT_EQ(a->getAttributeLength(), 3u);
  EXPECT_EQ(memcmp(a->getAttribute(), bytes, 3), 0);
  EXPECT_NE(a->getAttribute(), bytes);  // a copy in the class's buffer
  EXPECT_EQ(f->findAttribute("Synthetic"), f->getAttributeList().getHead());

  // A name index of the wrong kind adds nothing and records the error.
  while (HasError()) KB_ClearLastError();
  uint32_t count = f->getAttributeList().getCount();
  EXPECT_FALSE(runs([&] { f->addAttribute(uint16_t(5), 3, bytes); }));
  EXPECT_EQ(f->getAttributeList().getCount(), count);
  ASSERT_TRUE(HasError());
  EXPECT_STREQ(KB_GetLastError().message,
               "Can't set the attribute name index to a non ConstantUtf8 entry");
  std::string big(65537, 'x');
  testing::internal::CaptureStderr();
  EXPECT_FALSE(runs([&] { f->addAttribute("Big", 65537, big.data()); }));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("(size <= CHUNK_SIZE)"), std::string::npos);
  EXPECT_TRUE(runs([&] { f->addAttribute("Big", 65536, big.data()); }));
  fx.release(f);
}

TEST(Attributes, SetNameIndexRefusesOtherKinds) {
  FieldFixture fx;
  KB_MemberAttribute* a = KB_MemberInfo::memberAttrPool->get<KB_MemberAttribute>();
  KB_FieldInfo* f = fx.newField();
  a->reinitialize(&fx.pool(), f);
  ASSERT_TRUE(runs([&] { a->setNameIndex(2); }));
  while (HasError()) KB_ClearLastError();
  // Refused without the error exit: the caller goes on, the attribute unchanged.
  EXPECT_TRUE(runs([&] { a->setNameIndex(5); }));
  EXPECT_EQ(a->getNameIndex(), 2);
  EXPECT_EQ(KB_GetLastError().code, -1);
  EXPECT_STREQ(KB_GetLastError().message,
               "Can't set the attribute name index to a non ConstantUtf8 entry");
  KB_MemberInfo::memberAttrPool->putObject(a);
  fx.release(f);
}

TEST(Attributes, GenericReadAndWriteKeepTheBytes) {
  FieldFixture fx;
  Bytes attr;
  attr.u2(2).u4(3).u1(7).u1(8).u1(9).u2(2).u4(0);
  ByteCodeIStream in(attr.size(), attr.data());
  KB_MemberAttribute* a = KB_MemberInfo::memberAttrPool->get<KB_MemberAttribute>();
  KB_MemberAttribute* b = KB_MemberInfo::memberAttrPool->get<KB_MemberAttribute>();
  ASSERT_TRUE(runs([&] { in >> *a >> *b; }));
  EXPECT_EQ(a->getAttribute(), attr.data() + 6);  // nothing copied
  EXPECT_EQ(b->getWriteLength(), 6u);
  std::vector<char> out(15);
  ByteCodeOStream os(15, out.data());
  ASSERT_TRUE(runs([&] { os << *a << *b; }));
  EXPECT_EQ(memcmp(out.data(), attr.data(), 15), 0);
  ByteCodeOStream shortOut(8, out.data());
  EXPECT_FALSE(runs([&] { shortOut << *a; }));
  KB_MemberInfo::memberAttrPool->putObject(a);
  KB_MemberInfo::memberAttrPool->putObject(b);
}

TEST(Attributes, SourceFile) {
  FieldFixture fx;
  KB_SourceFile* s = KB_ClassInfo::srcFilePool->get<KB_SourceFile>();
  ASSERT_TRUE(runs([&] { s->reinitialize(&fx.pool(), fx.cls, false); }));
  EXPECT_STREQ(s->getName(), "SourceFile");
  EXPECT_EQ(s->getSourceFileIndex(), 0);  // new bytes are zero
  ASSERT_TRUE(runs([&] { s->setSourceFileName("Foo.java"); }));
  EXPECT_EQ(s->getSourceFileIndex(), 7);
  EXPECT_STREQ(s->getSourceFileName(), "Foo.java");
  ASSERT_TRUE(runs([&] { s->setSourceFileName("Bar.java"); }));
  EXPECT_STREQ(s->getSourceFileName(), "Bar.java");
  while (HasError()) KB_ClearLastError();
  EXPECT_TRUE(runs([&] { s->setSourceFileIndex(5); }));
  EXPECT_STREQ(s->getSourceFileName(), "Bar.java");
  EXPECT_EQ(KB_GetLastError().code, -1);
  EXPECT_STREQ(KB_GetLastError().message, "Can't set the source file index to a non ConstantUtf8 entry");
  KB_ClassInfo::srcFilePool->putObject(s);

  // Read from a class: the index is changed in a copy, never in the input bytes.
  Bytes attr;
  attr.u2(6).u4(2).u2(7).u2(6).u4(3).u1(0).u1(7).u1(0);
  std::vector<uint8_t> original = attr.b;
  ByteCodeIStream in(attr.size(), attr.data());
  KB_SourceFile* r = KB_ClassInfo::srcFilePool->get<KB_SourceFile>();
  KB_SourceFile* bad = KB_ClassInfo::srcFilePool->get<KB_SourceFile>();
  bool next = false;
  ASSERT_TRUE(runs([&] {
    next = nextIsSourceFile(in, fx.pool());
    r->reinitialize(&fx.pool(), fx.cls, true);
    in >> *r;
    bad->reinitialize(&fx.pool(), fx.cls, true);
    in >> *bad;
  }));
  EXPECT_TRUE(next);
  EXPECT_STREQ(r->getSourceFileName(), "Foo.java");
  ASSERT_TRUE(runs([&] { r->setSourceFileIndex(6); }));
  EXPECT_EQ(r->getSourceFileIndex(), 6);
  EXPECT_EQ(attr.b, original);
  EXPECT_FALSE(runs([&] { bad->getSourceFileIndex(); }));  // length 3
  KB_ClassInfo::srcFilePool->putObject(r);
  KB_ClassInfo::srcFilePool->putObject(bad);
}

TEST(Attributes, NextIsLooksWithoutMoving) {
  FieldFixture fx;
  struct Case { Bytes at; bool sourceFile, constantValue, ok; } cases[] = {
      {Bytes().u2(6).u4(0), true, false, true},
      {Bytes().u2(1).u4(0), false, true, true},
      {Bytes().u2(2).u4(0), false, false, true},
      {Bytes().u2(5).u4(0), false, false, false},   // an Integer entry
      {Bytes().u2(200).u4(0), false, false, false}, // outside the pool
      {Bytes().u1(6), false, false, false},         // no room for the index
  };
  for (Case& c : cases) {
    ByteCodeIStream in(c.at.size(), c.at.data());
    bool sf = false, cv = false;
    EXPECT_EQ(runs([&] {
      sf = nextIsSourceFile(in, fx.pool());
      cv = nextIsConstantValue(in, fx.pool());
    }), c.ok);
    EXPECT_EQ(in.getPosition(), 0);
    if (c.ok) {
      EXPECT_EQ(sf, c.sourceFile);
      EXPECT_EQ(cv, c.constantValue);
    }
  }
}
