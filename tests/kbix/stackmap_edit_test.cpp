// The client's edit over every class of a JDK image, with each method's frame table left in its
// bytes (the handler's frame appended to them) and with it decoded first, or decoded after the
// edit before the write: the three write the same classes, and most tables never get decoded.
//
// KBIX_JDK_CLASSES names the folder of the CTest fixture jdk17_classes or jdk25_classes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kb_stackmap.h"
#include "kbixInstrument.h"
#include "kbix_test_util.h"

using kbtest::runs;

namespace {
enum Decode { NEVER, BEFORE_EDIT, AFTER_EDIT };

struct Counts {
  size_t tables = 0, inPlace = 0;
};

// Every method's table, or null.
std::vector<KB_StackMapTable*> tables(KB_ClassInfo& cls) {
  std::vector<KB_StackMapTable*> out;
  const KB_Vector& v = cls.getMethodList();
  for (uint32_t i = 0; i < v.getCount(); i++) {
    KB_MethodInfo* m = ObjectPool::fromPool<KB_MethodInfo>(v.getIndex(i));
    KB_Code* code = m->getCode();
    if (code != nullptr && code->getStackMapTable() != nullptr) out.push_back(code->getStackMapTable());
  }
  return out;
}

std::vector<uint8_t> edited(kbcheck::Instrumenter& ins, const std::vector<uint8_t>& in, Decode when,
                            Counts& c) {
  std::vector<uint8_t> out;
  KB_ClassInfo cls(int32_t(in.size()), reinterpret_cast<const char*>(in.data()), false);
  if (!cls.isValid()) return out;
  bool ok = runs([&] {
    std::vector<KB_StackMapTable*> read = tables(cls);
    if (when == BEFORE_EDIT)
      for (KB_StackMapTable* t : read) t->getFrames();
    kbcheck::ClassPlan plan;
    ins.onePass(cls, plan);
    if (when == NEVER) {
      c.tables += read.size();
      for (KB_StackMapTable* t : read) c.inPlace += t->isInPlace() ? 1 : 0;
    }
    // Tables the edit made for methods without one are decoded from the start.
    if (when == AFTER_EDIT)
      for (KB_StackMapTable* t : tables(cls)) t->getFrames();
  });
  if (ok) kbcheck::writeClass(cls, out);
  return out;
}
}  // namespace

TEST(StackMapEdit, TablesWrittenFromTheirBytesMatchTheDecodedOnes) {
  std::string dir = kbtest::jdkClassesDir("KBIX_JDK_CLASSES", "jdk17-classes");
  std::vector<std::string> files;
  kbtest::findClasses(dir, files);
  ASSERT_GT(files.size(), 20000u) << "no JDK image under " << dir;
  kbcheck::Instrumenter ins;
  Counts c, unused;
  size_t written = 0;
  std::vector<uint8_t> bytes;
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    ASSERT_TRUE(kbtest::readFile(f, bytes));
    std::vector<uint8_t> fast = edited(ins, bytes, NEVER, c);
    ASSERT_EQ(fast, edited(ins, bytes, BEFORE_EDIT, unused));
    ASSERT_EQ(fast, edited(ins, bytes, AFTER_EDIT, unused));
    if (!fast.empty()) written++;
  }
  printf("%zu classes written; %zu of the %zu frame tables read left in their bytes\n", written,
         c.inPlace, c.tables);
  EXPECT_GT(written, files.size() * 9 / 10);
  // The compiler writes the encoder's forms; the tables of constructors, whose frames the edit
  // reads, are decoded.
  EXPECT_GT(c.inPlace, c.tables * 8 / 10);
}
