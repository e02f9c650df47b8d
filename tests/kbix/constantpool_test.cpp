// The constant pool on small pools written by hand, and read in place from JDK classes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "kb_classinfo.h"
#include "kbix_test_util.h"

using kbtest::Bytes;
using kbtest::ClassFixture;
using kbtest::runs;

namespace {
std::vector<uint8_t> poolBytes(const ClassFixture& f) {
  size_t end = size_t(f.bytes.size()) - 2;
  return std::vector<uint8_t>(f.bytes.b.begin() + 8, f.bytes.b.begin() + long(end));
}

// A pool of every kind of entry, Long and Double among them, and the newer kinds.
Bytes everyKind() {
  Bytes p;
  p.u2(26);
  p.utf8("java/lang/Object");            // 1
  p.u1(7).u2(1);                         // 2 Class
  p.utf8("hello");                       // 3
  p.u1(8).u2(3);                         // 4 String
  p.u1(3).u4(0xFFFFFFFE);                // 5 Integer -2
  p.u1(4).u4(0x3F800000);                // 6 Float 1.0
  p.u1(5).u4(1).u4(2);                   // 7, 8 Long
  p.u1(6).u4(0x3FF00000).u4(0);          // 9, 10 Double
  p.utf8("<init>");                      // 11
  p.utf8("()V");                         // 12
  p.u1(12).u2(11).u2(12);                // 13 NameAndType
  p.u1(10).u2(2).u2(13);                 // 14 Methodref
  p.u1(9).u2(2).u2(13);                  // 15 Fieldref
  p.u1(11).u2(2).u2(13);                 // 16 InterfaceMethodref
  p.u1(15).u1(7).u2(14);                 // 17 MethodHandle invokeSpecial
  p.u1(16).u2(12);                       // 18 MethodType
  p.u1(17).u2(0).u2(13);                 // 19 Dynamic
  p.u1(18).u2(1).u2(13);                 // 20 InvokeDynamic
  p.utf8("java.base");                   // 21
  p.u1(19).u2(21);                       // 22 Module
  p.utf8("java/lang");                   // 23
  p.u1(20).u2(23);                       // 24 Package
  p.utf8("");                            // 25 an empty text
  return p;
}
}  // namespace

TEST(ConstantPool, EveryKindReadsAndWritesBackByteForByte) {
  Bytes p = everyKind();
  ClassFixture f(p);
  ASSERT_TRUE(f.readPool());
  KB_ConstantPool& pool = f.pool();
  EXPECT_EQ(pool.getSize(), 26u);
  EXPECT_EQ(pool.getWriteLength(), p.size());
  EXPECT_EQ(kbtest::writePool(pool), poolBytes(f));
  EXPECT_EQ(pool.getBuffer(), f.cls->getBuffer() + 8);  // the pool's view of its bytes
  EXPECT_EQ(pool.getBufferLength(), p.size());
  EXPECT_TRUE(f.cls->isModified());

  EXPECT_STREQ(pool[2].getClassName(), "java/lang/Object");
  EXPECT_STREQ(pool[4].getUtf8(), "hello");
  EXPECT_EQ(static_cast<KB_ConstantInteger&>(pool[5]).getValue(), 0xFFFFFFFEu);
  EXPECT_EQ(pool[7].getTag(), CONSTANT_Long);
  EXPECT_EQ(pool[8].getTag(), CONSTANT_Invalid);  // the second slot
  EXPECT_EQ(pool[11].getIndex(), 11);              // later indexes keep their places
  EXPECT_STREQ(pool[14].getName(), "<init>");
  EXPECT_STREQ(pool[14].getClassName(), "java/lang/Object");
  EXPECT_STREQ(pool[14].getSignature().getText(), "()V");
  EXPECT_TRUE(pool[17].isValid());
  EXPECT_STREQ(pool[18].getSignature().getText(), "()V");
  EXPECT_STREQ(pool[20].getName(), "<init>");
  EXPECT_STREQ(pool[22].getName(), "java.base");
  EXPECT_STREQ(pool[25].getUtf8(), "");
  for (uint16_t i = 1; i < 26; i++) {
    if (i == 8 || i == 10) continue;
    EXPECT_TRUE(pool[i].isValid()) << i;
    EXPECT_EQ(pool[i].getIndex(), i);
    EXPECT_EQ(pool[i].getPool(), &pool);
  }
  // Outside the pool is slot 0; entries referring there are not valid.
  EXPECT_EQ(&pool[26], &KB_ConstantPoolEntry::INVALID_ENTRY);
  EXPECT_EQ(&pool[65535], &KB_ConstantPoolEntry::INVALID_ENTRY);
  EXPECT_EQ(pool[0].getTag(), CONSTANT_Invalid);

  // Every slot through the enumeration, and each tag's entries newest first.
  KB_Enumeration* all = pool.getEnumeration();
  uint32_t n = 0;
  while (all->hasMoreElements()) {
    all->nextElement();
    n++;
  }
  EXPECT_EQ(n, 26u);
  KB_Enumeration* utf8 = pool.getEntryByType(CONSTANT_Utf8);
  EXPECT_EQ(static_cast<KB_ConstantPoolEntry*>(utf8->nextElement())->getIndex(), 25);
}

TEST(ConstantPool, EveryChangeOfAnEntryReadIsWritten) {
  // Each setter on an entry read, then the pool written: the written bytes are those of a pool
  // built with the changed value, whatever the pool keeps of its input.
  struct Case {
    const char* what;
    void (*change)(KB_ConstantPool&);
    void (*expect)(Bytes&);  // patches everyKind()'s bytes the same way
  } cases[] = {
      {"an appended entry only", [](KB_ConstantPool& p) { p.addConstantInteger(9); },
       [](Bytes& b) { b.b[1] = 27; b.u1(3).u4(9); }},
      {"an Integer's value", [](KB_ConstantPool& p) { static_cast<KB_ConstantInteger&>(p[5]).setValue(3); },
       [](Bytes& b) {
         const size_t at = 2 + 19 + 3 + 8 + 3 + 1;  // the Integer's value
         for (size_t k = 0; k < 4; k++) b.b[at + k] = k == 3 ? 3 : 0;
       }},
      {"a Class's name", [](KB_ConstantPool& p) { static_cast<KB_ConstantClass&>(p[2]).setNameIndex(3); },
       [](Bytes& b) { b.b[2 + 19 + 2] = 3; }},
      {"a String's text", [](KB_ConstantPool& p) { static_cast<KB_ConstantString&>(p[4]).setStringIndex(1); },
       [](Bytes& b) { b.b[2 + 19 + 3 + 8 + 2] = 1; }},
  };
  for (const Case& c : cases) {
    Bytes p = everyKind();
    ClassFixture f(p);
    ASSERT_TRUE(f.readPool()) << c.what;
    ASSERT_TRUE(runs([&] { c.change(f.pool()); })) << c.what;
    Bytes want = everyKind();
    c.expect(want);
    EXPECT_EQ(kbtest::writePool(f.pool()), want.b) << c.what;
  }
  // A text changed in place: the pool writes the new text and its length.
  Bytes p = everyKind();
  ClassFixture f(p);
  ASSERT_TRUE(f.readPool());
  static_cast<KB_ConstantUtf8&>(f.pool()[3]).setUtf8(2, "hi");
  std::vector<uint8_t> out = kbtest::writePool(f.pool());
  ASSERT_EQ(out.size(), p.size() - 3);
  EXPECT_EQ(std::string(out.begin() + 2 + 19 + 3, out.begin() + 2 + 19 + 3 + 5),
            std::string("\x01\x00\x02hi", 5));
}

TEST(ConstantPool, MalformedPoolsAreRefused) {
  struct Case { const char* what; Bytes pool; } cases[] = {
      {"tag 0", Bytes().u2(2).u1(0)},
      {"tag 2", Bytes().u2(2).u1(2).u2(0)},
      {"tag 13", Bytes().u2(2).u1(13).u2(0)},
      {"tag 14", Bytes().u2(2).u1(14).u2(0)},
      {"tag 21", Bytes().u2(2).u1(21).u2(0)},
      {"count 0", Bytes().u2(0)},
      {"Long as the last entry", Bytes().u2(2).u1(5).u4(0).u4(0)},
      {"Double as the last entry", Bytes().u2(3).utf8("x").u1(6).u4(0).u4(0)},
      {"utf8 longer than the file", Bytes().u2(2).u1(1).u2(40).raw("abc")},
      {"cut integer", Bytes().u2(2).u1(3).u1(0)},
  };
  for (Case& c : cases) {
    ClassFixture f(c.pool);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(f.readPool()) << c.what;
    testing::internal::GetCapturedStderr();
  }
  // A count of 1 is an empty pool.
  ClassFixture one(Bytes().u2(1));
  ASSERT_TRUE(one.readPool());
  EXPECT_EQ(kbtest::writePool(one.pool()), poolBytes(one));
}

TEST(ConstantPool, FindingAndAdding) {
  ClassFixture f(Bytes().u2(4).utf8("twice").utf8("twice").u1(3).u4(7));
  ASSERT_TRUE(f.readPool());
  KB_ConstantPool& pool = f.pool();
  EXPECT_EQ(pool.getConstantUtf8("twice"), 2);  // the later occurrence
  int32_t before = pool.getWriteLength();
  uint16_t added = pool.getConstantUtf8("new");
  EXPECT_EQ(added, 4);
  EXPECT_EQ(pool.getWriteLength(), before + 3 + 3);
  EXPECT_EQ(pool.getConstantUtf8("new"), 4);
  EXPECT_EQ(pool.getConstantInteger(7), 3);
  EXPECT_EQ(pool.getConstantInteger(-7), 5);
  uint32_t size = pool.getSize();
  uint16_t s = pool.getConstantString("twice");  // always a new Utf8 entry, then the String
  EXPECT_EQ(s, size + 1);
  EXPECT_EQ(pool.getConstantString("twice"), s);
  uint16_t c = pool.getConstantClass("a/B");
  EXPECT_STREQ(pool[c].getClassName(), "a/B");
  EXPECT_EQ(pool.getConstantClass("a/B"), c);
  // Texts with a zero inside or no text at all do not match by accident.
  EXPECT_NE(pool.getConstantUtf8("twic"), 2);

  // A longer text moves the write length by the difference.
  KB_ConstantUtf8& u = static_cast<KB_ConstantUtf8&>(pool[added]);
  before = pool.getWriteLength();
  u.setUtf8(5, "newer");
  EXPECT_EQ(pool.getWriteLength(), before + 2);
  u.setUtf8(1, "n");
  EXPECT_EQ(pool.getWriteLength(), before - 2);
  EXPECT_STREQ(pool[added].getUtf8(), "n");

  // Written back, the added entries read again the same.
  std::vector<uint8_t> out = kbtest::writePool(pool);
  ASSERT_EQ(int32_t(out.size()), pool.getWriteLength());
  Bytes again;
  again.b = out;
  ClassFixture g(again);
  ASSERT_TRUE(g.readPool());
  EXPECT_EQ(g.pool().getSize(), pool.getSize());
  EXPECT_EQ(kbtest::writePool(g.pool()), out);
}

TEST(ConstantPool, ClassesAreFoundByNameInPoolsOfManyClasses) {
  // 40 classes c0 .. c39, each a Utf8 then its Class (Class k at slot 2k + 2), c7 twice.
  Bytes p;
  p.u2(2 * 41 + 1);
  for (int k = 0; k < 40; k++) p.utf8("c" + std::to_string(k)).u1(7).u2(2 * k + 1);
  p.utf8("c7").u1(7).u2(81);
  ClassFixture f(p);
  ASSERT_TRUE(f.readPool());
  KB_ConstantPool& pool = f.pool();
  uint32_t size = pool.getSize();
  for (int k = 0; k < 40; k++) {
    uint16_t want = k == 7 ? 82 : uint16_t(2 * k + 2);  // the newest of a name
    EXPECT_EQ(pool.getConstantClass(("c" + std::to_string(k)).c_str()), want) << k;
  }
  EXPECT_EQ(pool.getSize(), size);
  // A new name is added once, then found; names changed under the pool are followed.
  uint16_t n = pool.getConstantClass("new/Name");
  EXPECT_EQ(n, size + 1);
  EXPECT_EQ(pool.getConstantClass("new/Name"), n);
  static_cast<KB_ConstantUtf8&>(pool[1]).setUtf8(7, "renamed");
  EXPECT_EQ(pool.getConstantClass("renamed"), 2);
  uint32_t before = pool.getSize();
  EXPECT_EQ(pool.getConstantClass("c0"), before + 1);  // c0 is gone: its text and Class added
  static_cast<KB_ConstantClass&>(pool[6]).setNameIndex(3);  // c2's Class now names c1
  EXPECT_EQ(pool.getConstantClass("c1"), 6);
  before = pool.getSize();
  EXPECT_EQ(pool.getConstantClass("c2"), before + 1);
  // A Class added by index to a text: found at once.
  uint16_t c = pool.addConstantClass(pool.addConstantUtf8("by/Index"));
  EXPECT_EQ(pool.getConstantClass("by/Index"), c);
}

TEST(ConstantPool, TextsLongerThanTheLengthFieldFail) {
  ClassFixture f(Bytes().u2(1));
  ASSERT_TRUE(f.readPool());
  std::string longest(65535, 'a'), tooLong(65536, 'a');
  EXPECT_TRUE(runs([&] { f.pool().addConstantUtf8(longest.c_str()); }));
  uint32_t size = f.pool().getSize();
  EXPECT_FALSE(runs([&] { f.pool().addConstantUtf8(tooLong.c_str()); }));
  EXPECT_EQ(f.pool().getSize(), size);
  EXPECT_EQ(f.pool()[1].getWriteLength(), 3u + 65535u);
}

TEST(ConstantPool, RefusesToGrowPastWhatAClassFileCanCount) {
  ClassFixture f(Bytes().u2(1));
  ASSERT_TRUE(f.readPool());
  KB_ConstantPool& pool = f.pool();
  ASSERT_TRUE(runs([&] {
    while (pool.getSize() < 65534) pool.addConstantInteger(int32_t(pool.getSize()));
  }));
  // One slot is left: a Long does not fit, an Integer does, and then nothing.
  KB_ConstantPoolEntry* e = KB_ConstantPool::cpObjectPools[CONSTANT_Long]->get<KB_ConstantPoolEntry>();
  e->setPool(&pool);
  EXPECT_FALSE(runs([&] { pool.addEntry0(e); }));
  KB_ConstantPool::cpObjectPools[CONSTANT_Long]->putObject(e);
  EXPECT_EQ(pool.getSize(), 65534u);
  uint16_t last = 0;
  EXPECT_TRUE(runs([&] { last = pool.addConstantInteger(1); }));
  EXPECT_EQ(last, 65534);
  EXPECT_FALSE(runs([&] { pool.addConstantInteger(2); }));
  EXPECT_FALSE(runs([&] { pool.addConstantUtf8("x"); }));
  EXPECT_EQ(pool.getSize(), 65535u);
  std::vector<uint8_t> out = kbtest::writePool(pool);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0xFF);
}

TEST(ConstantPool, MethodrefsAreFoundOrBuiltFromWhatExists) {
  Bytes p;
  p.u2(9);
  p.utf8("a/A");             // 1
  p.u1(7).u2(1);             // 2
  p.utf8("run");             // 3
  p.utf8("(I)V");            // 4
  p.u1(12).u2(3).u2(4);      // 5
  p.u1(10).u2(2).u2(5);      // 6 a/A.run(I)V
  p.utf8("b/B");             // 7
  p.u1(7).u2(7);             // 8
  ClassFixture f(p);
  ASSERT_TRUE(f.readPool());
  KB_ConstantPool& pool = f.pool();
  static const char desc[] = "(I)V";
  EXPECT_EQ(pool.getConstantMethodref("a/A", "run", KB_Signature(desc)), 6);
  EXPECT_EQ(pool.getSize(), 9u);
  // Another class with the same name and descriptor: a new Utf8, Class and Methodref, and the
  // existing name-and-type.
  uint16_t m = pool.getConstantMethodref("c/C", "run", KB_Signature(desc));
  EXPECT_EQ(pool.getSize(), 12u);
  const KB_ConstantRef& ref = static_cast<const KB_ConstantRef&>(pool[m]);
  EXPECT_EQ(ref.getNameAndTypeIndex(), 5);
  EXPECT_STREQ(ref.getClassName(), "c/C");
  // A new name for an existing class and descriptor reuses both texts' entries.
  uint16_t k = pool.getConstantMethodref("a/A", "stop", KB_Signature(desc));
  const KB_ConstantRef& ref2 = static_cast<const KB_ConstantRef&>(pool[k]);
  EXPECT_EQ(ref2.getClassIndex(), 2);
  EXPECT_STREQ(ref2.getName(), "stop");
  EXPECT_EQ(static_cast<const KB_ConstantNameAndType&>(pool[ref2.getNameAndTypeIndex()]).getDescriptorIndex(), 4);
  static const char twoTypes[] = "(I)VI";
  EXPECT_FALSE(runs([&] { pool.getConstantMethodref("a/A", "run", KB_Signature(twoTypes)); }));
}

TEST(ConstantPool, QueriesOfTheWrongKind) {
  ClassFixture f(Bytes().u2(4).utf8("x").u1(7).u2(9).u1(12).u2(1).u2(2));
  ASSERT_TRUE(f.readPool());
  KB_ConstantPool& pool = f.pool();
  EXPECT_FALSE(pool[2].isValid());
  EXPECT_EQ(pool[2].getClassName(), nullptr);
  EXPECT_FALSE(pool[3].isValid());          // its descriptor is a Class entry
  EXPECT_STREQ(pool[3].getName(), "x");
  EXPECT_FALSE(runs([&] { pool[3].getSignature(); }));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(runs([&] { pool[1].getClassName(); }));
  EXPECT_FALSE(runs([&] { pool[0].getName(); }));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Internal qelvar error (false)"), std::string::npos);
  EXPECT_FALSE(runs([&] { pool[2].getUtf8(); }));
}

TEST(ConstantPool, EntriesGoBackToTheirPoolsWithTheClass) {
  auto idle = [] {
    uint32_t n = 0;
    for (unsigned t = 0; t < KB_NUM_CONSTANT_TAGS; t++) n += KB_ConstantPool::cpObjectPools[t]->getIdleCount();
    return n;
  };
  Bytes p = everyKind();
  const uint32_t entries = 23;  // 25 slots after slot 0, two of them second slots
  uint32_t whileRead;
  {
    ClassFixture f(p);
    ASSERT_TRUE(f.readPool());
    whileRead = idle();
  }
  EXPECT_EQ(idle(), whileRead + entries);
  ClassFixture g(p);
  ASSERT_TRUE(g.readPool());
  EXPECT_EQ(idle(), whileRead);  // the next class takes them again, re-initialised
  for (uint16_t i = 1; i < g.pool().getSize(); i++) {
    const KB_ConstantPoolEntry& e = g.pool()[i];
    if (e.getTag() != CONSTANT_Invalid) {
      EXPECT_EQ(e.getPool(), &g.pool());
      EXPECT_EQ(e.getIndex(), i);
    }
  }
  EXPECT_EQ(kbtest::writePool(g.pool()), poolBytes(g));
}

TEST(ClassInfo, BufferStringsAndLentBytes) {
  ClassFixture f(Bytes().u2(1));
  char* copy = f.cls->bufferString("text");
  EXPECT_STREQ(copy, "text");
  char* room = f.cls->bufferString(uint32_t(16));
  for (int i = 0; i < 16; i++) EXPECT_EQ(room[i], 0);
  std::string big(65537, 'x');
  EXPECT_FALSE(runs([&] { f.cls->bufferString(uint32_t(big.size()), big.data()); }));
  EXPECT_FALSE(f.cls->isModified());
  f.cls->setModified();
  EXPECT_TRUE(f.cls->isModified());
  // A model over lent bytes never writes into them.
  Bytes lentBytes;
  lentBytes.u4(0xCAFEBABE).u2(0).u2(61).u2(2).utf8("abc").u2(0);
  std::vector<uint8_t> before = lentBytes.b;
  KB_ClassInfo lent(lentBytes.size(), lentBytes.data(), false);
  EXPECT_TRUE(lent.isReadOnly());
  EXPECT_FALSE(runs([&] { lent.writeu1byte(0, 0); }));
  EXPECT_EQ(lentBytes.b, before);
}

// The class parse keeps a pool's entries in the class bytes and makes each one when it is asked
// for; everything a caller sees must be what reading the pool into objects gives.
namespace {
bool readInPlace(ClassFixture& f) {
  return runs([&] {
    ByteCodeIStream in(f.cls->getBufferLength(), static_cast<const char*>(f.cls->getBuffer()));
    in.setPosition(8);
    f.pool().readInPlace(in);
    KB_REQUIRE(in.getPosition() + 2 == int32_t(f.bytes.size()));
  });
}

// What a caller can ask of one slot, as text.
std::string describe(KB_ConstantPool& pool, uint16_t i) {
  const KB_ConstantPoolEntry& e = pool[i];
  std::string s = std::to_string(e.getTag()) + "@" + std::to_string(e.getIndex()) + " len " +
                  std::to_string(e.getWriteLength()) + (e.isValid() ? " valid" : " invalid");
  auto text = [&](const char* what, const char* t) { s += std::string(" ") + what + "=" + (t ? t : "null"); };
  switch (e.getTag()) {
    case CONSTANT_Utf8: case CONSTANT_String: text("utf8", e.getUtf8()); break;
    case CONSTANT_Class: text("class", e.getClassName()); break;
    case CONSTANT_Fieldref: case CONSTANT_Methodref: case CONSTANT_InterfaceMethodref:
      text("class", e.getClassName());
      text("name", e.getName());
      break;
    case CONSTANT_NameAndType: text("name", e.getName()); break;
    default: break;
  }
  return s;
}
}  // namespace

TEST(ConstantPool, ReadInPlaceGivesWhatTheReadIntoObjectsGives) {
  Bytes p = everyKind();
  ClassFixture a(p), b(p);
  ASSERT_TRUE(a.readPool());
  ASSERT_TRUE(readInPlace(b));
  EXPECT_EQ(b.pool().getSize(), a.pool().getSize());
  EXPECT_EQ(b.pool().getWriteLength(), a.pool().getWriteLength());
  EXPECT_EQ(b.pool().getBuffer(), b.cls->getBuffer() + 8);
  EXPECT_TRUE(b.cls->isModified());
  for (uint16_t i = 0; i < 27; i++) EXPECT_EQ(describe(b.pool(), i), describe(a.pool(), i)) << i;
  EXPECT_EQ(kbtest::writePool(b.pool()), poolBytes(b));
  // Look-ups by value find the same slots, and each tag's list is newest first.
  for (ClassFixture* f : {&a, &b}) {
    KB_ConstantPool& pool = f->pool();
    EXPECT_EQ(pool.getConstantUtf8("hello"), 3);
    EXPECT_EQ(pool.getConstantString("hello"), 4);
    EXPECT_EQ(pool.getConstantClass("java/lang/Object"), 2);
    EXPECT_EQ(pool.getConstantInteger(-2), 5);
    static const char desc[] = "()V";
    EXPECT_EQ(pool.getConstantMethodref("java/lang/Object", "<init>", KB_Signature(desc)), 14);
    EXPECT_EQ(pool.getSize(), 26u);
    EXPECT_EQ(static_cast<KB_ConstantPoolEntry*>(pool.getEntryByType(CONSTANT_Utf8)->nextElement())->getIndex(), 25);
    uint32_t n = 0;
    for (KB_Enumeration* all = pool.getEnumeration(); all->hasMoreElements(); all->nextElement()) n++;
    EXPECT_EQ(n, 26u);
  }
  // A pool cut short anywhere fails both ways.
  for (int32_t cut = 1; cut < p.size(); cut++) {
    Bytes shorter;
    shorter.b.assign(p.b.begin(), p.b.begin() + long(cut));
    ClassFixture c(shorter), d(shorter);
    c.bytes.b.resize(c.bytes.b.size() - 2);  // nothing after the pool either
    d.bytes.b.resize(d.bytes.b.size() - 2);
    delete c.cls;
    delete d.cls;
    c.cls = new KB_ClassInfo(c.bytes.size(), c.bytes.data(), true);
    d.cls = new KB_ClassInfo(d.bytes.size(), d.bytes.data(), true);
    EXPECT_EQ(readInPlace(d), c.readPool()) << cut;
  }
}

TEST(ConstantPool, ReadInPlaceFollowsChangesAndGivesBackOnlyWhatWasAdded) {
  auto idle = [] {
    uint32_t n = 0;
    for (unsigned t = 0; t < KB_NUM_CONSTANT_TAGS; t++) n += KB_ConstantPool::cpObjectPools[t]->getIdleCount();
    return n;
  };
  uint32_t before = idle(), added, whileEdited;
  {
    ClassFixture f(everyKind());
    ASSERT_TRUE(readInPlace(f));
    EXPECT_EQ(idle(), before);  // no entry taken from the pools
    KB_ConstantPool& pool = f.pool();
    ASSERT_TRUE(runs([&] {
      // A text changed after it was made is found by its new text only, also once the
      // look-ups hash the texts.
      static_cast<KB_ConstantUtf8&>(pool[3]).setUtf8(5, "world");
      static_cast<KB_ConstantUtf8&>(pool[1]).setUtf8(3, "a/B");
    }));
    EXPECT_EQ(pool.getConstantUtf8("world"), 3);
    EXPECT_EQ(pool.getConstantClass("a/B"), 2);
    uint16_t hello = pool.getConstantUtf8("hello");
    EXPECT_EQ(hello, 26);
    std::vector<uint16_t> texts;
    for (int k = 0; k < 20; k++) texts.push_back(pool.getConstantUtf8(("t" + std::to_string(k)).c_str()));
    for (int k = 0; k < 20; k++) EXPECT_EQ(pool.getConstantUtf8(("t" + std::to_string(k)).c_str()), texts[size_t(k)]);
    EXPECT_EQ(pool.getConstantUtf8("world"), 3);
    EXPECT_EQ(pool.getConstantUtf8("hello"), hello);
    EXPECT_EQ(pool.getConstantUtf8("<init>"), 11);
    uint16_t object = pool.getConstantClass("java/lang/Object");  // added: no class has it now
    EXPECT_EQ(object, uint16_t(pool.getSize() - 1));
    added = pool.getSize() - 26;  // one slot per entry: texts and one class
    EXPECT_STREQ(pool[2].getClassName(), "a/B");
    EXPECT_FALSE(kbtest::writePool(pool).empty());  // its write length is what it writes
    whileEdited = idle();
  }
  EXPECT_EQ(idle() - whileEdited, added);  // only the added entries go back to the pools
}

TEST(ConstantPool, ClassesParsedInPlaceSeeThePoolsOfTheImage) {
  std::vector<std::string> paths;
  kbtest::findClasses(kbtest::jdkClassesDir("KBIX_JDK_CLASSES", "jdk17-classes") + "/java.base/java/lang", paths);
  ASSERT_FALSE(paths.empty());
  std::sort(paths.begin(), paths.end());
  size_t compared = 0;
  for (size_t k = 0; k < paths.size() && compared < 200; k += 3) {
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(kbtest::readFile(paths[k], bytes));
    const char* data = reinterpret_cast<const char*>(bytes.data());
    KB_ClassInfo parsed(int32_t(bytes.size()), data, false), read(int32_t(bytes.size()), data, false);
    ASSERT_TRUE(parsed.isValid()) << paths[k];
    ASSERT_TRUE(runs([&] {
      ByteCodeIStream in(int32_t(bytes.size()), data);
      in.setPosition(8);
      in >> read.getConstantPool();
    }));
    KB_ConstantPool& p = parsed.getConstantPool();
    KB_ConstantPool& q = read.getConstantPool();
    ASSERT_EQ(p.getSize(), q.getSize());
    for (uint16_t i = 0; i < p.getSize(); i++) ASSERT_EQ(describe(p, i), describe(q, i)) << paths[k];
    EXPECT_EQ(kbtest::writePool(p), kbtest::writePool(q)) << paths[k];
    compared++;
  }
  EXPECT_GE(compared, 100u);
}
