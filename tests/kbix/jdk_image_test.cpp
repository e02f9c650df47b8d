// Every class of a JDK image: constant pools read and written back byte for byte, every
// descriptor analysed as an independent decoding says, fields read and written back, and every
// Code attribute decoded with the opcode table to exactly its end.
//
// The classes come from the CTest fixtures jdk17_classes and jdk25_classes (jimage extract into
// the build folder); KBIX_JDK_CLASSES names the folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kb_classinfo.h"
#include "kbix_test_util.h"

using kbtest::ClassLayout;
using kbtest::runs;

namespace {
// A descriptor decoded from the class-file format's grammar, without the library.
struct Decoded {
  bool ok = false;
  bool method = false;
  std::vector<size_t> argStart, argLength;
  uint32_t slots = 0;
  size_t length = 0;
};

size_t fieldType(const std::string& s, size_t p) {  // length of the field type at p, 0 if none
  size_t q = p;
  while (q < s.size() && s[q] == '[') q++;
  if (q >= s.size()) return 0;
  if (s[q] == 'L') {
    size_t semi = s.find(';', q);
    return semi == std::string::npos || semi == q + 1 ? 0 : semi + 1 - p;
  }
  return std::string("BCDFIJSZ").find(s[q]) == std::string::npos ? 0 : q + 1 - p;
}

Decoded decode(const std::string& s) {
  Decoded d;
  if (s.empty()) return d;
  if (s[0] != '(') {
    d.length = fieldType(s, 0);
    d.ok = d.length == s.size();
    return d;
  }
  d.method = true;
  size_t p = 1;
  while (p < s.size() && s[p] != ')') {
    size_t n = fieldType(s, p);
    if (n == 0) return d;
    d.argStart.push_back(p);
    d.argLength.push_back(n);
    d.slots += (s[p] == 'J' || s[p] == 'D') ? 2 : 1;
    p += n;
  }
  if (p >= s.size()) return d;
  p++;
  size_t r = s.compare(p, std::string::npos, "V") == 0 ? 1 : fieldType(s, p);
  d.ok = r != 0 && p + r == s.size();
  d.length = s.size();
  return d;
}

struct Totals {
  size_t classes = 0, poolBytes = 0, descriptors = 0, fields = 0, codes = 0, instructions = 0;
};

uint32_t be4(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

// Decodes one method's code with the opcode table; returns the offset reached.
size_t decodeCode(const uint8_t* code, size_t length, size_t& count, std::string& error) {
  size_t pc = 0;
  while (pc < length) {
    uint8_t op = code[pc];
    const OpcodeInfo& row = KB_OpcodeTable[op];
    if (row.isReserved()) {
      error = "reserved opcode " + std::to_string(op);
      return pc;
    }
    count++;
    if (op == OPC_wide) {
      if (pc + 1 >= length) return length + 1;
      uint8_t next = code[pc + 1];
      bool allowed = (next >= OPC_iload && next <= OPC_aload) ||
                     (next >= OPC_istore && next <= OPC_astore) || next == OPC_iinc ||
                     next == OPC_ret;
      if (!allowed) {
        error = "wide before " + std::to_string(next);
        return pc;
      }
      pc += 1 + 1 + 2 * size_t(KB_OpcodeTable[next].getOperandLength());
      count++;
      continue;
    }
    if (row.isSwitch()) {
      size_t base = pc + 1 + (3 - pc % 4);
      if (base + (op == OPC_tableswitch ? 12 : 8) > length) return length + 1;
      if (op == OPC_tableswitch) {
        int32_t low = int32_t(be4(code + base + 4)), high = int32_t(be4(code + base + 8));
        pc = base + 12 + 4 * size_t(int64_t(high) - low + 1);
      } else {
        pc = base + 8 + 8 * size_t(be4(code + base + 4));
      }
      continue;
    }
    pc += 1 + size_t(row.getOperandLength());
  }
  return pc;
}

void checkClass(const std::string& path, const std::vector<uint8_t>& bytes, Totals& t) {
  SCOPED_TRACE(path);
  ClassLayout layout;
  ASSERT_TRUE(layout.parse(bytes)) << layout.error;
  uint16_t major = uint16_t((bytes[6] << 8) | bytes[7]);
  EXPECT_GE(major, 45);
  EXPECT_LE(major, 69);

  KB_ClassInfo cls(int32_t(bytes.size()), reinterpret_cast<const char*>(bytes.data()), false);
  KB_ConstantPool& pool = cls.getConstantPool();
  ASSERT_TRUE(runs([&] {
    ByteCodeIStream in(cls.getBufferLength(), static_cast<const char*>(cls.getBuffer()));
    in.setPosition(8);
    in >> pool;
    KB_REQUIRE(size_t(in.getPosition()) == layout.poolEnd);
  }));
  ASSERT_EQ(pool.getSize(), layout.tags.size());
  std::vector<uint8_t> out = kbtest::writePool(pool);
  ASSERT_EQ(out.size(), layout.poolEnd - 8);
  ASSERT_TRUE(std::equal(out.begin(), out.end(), bytes.begin() + 8));
  t.poolBytes += out.size();
  for (size_t i = 1; i < layout.tags.size(); i++) {
    ASSERT_EQ(pool[uint16_t(i)].getTag(), layout.tags[i] == 0 ? 0 : layout.tags[i]) << i;
    if (layout.tags[i] == CONSTANT_Utf8) {
      const KB_ConstantUtf8& u = static_cast<const KB_ConstantUtf8&>(pool[uint16_t(i)]);
      ASSERT_EQ(std::string(u.getUtf8(), u.getLength()), layout.utf8[i]);
    }
  }

  // Descriptors: of every member and every NameAndType and MethodType entry.
  std::vector<uint16_t> refs = layout.descriptorRefs;
  for (const auto& m : layout.methods) refs.push_back(m.descIndex);
  for (const auto& f : layout.fields) refs.push_back(f.descIndex);
  for (uint16_t idx : refs) {
    const std::string& text = layout.utf8[idx];
    Decoded d = decode(text);
    ASSERT_TRUE(d.ok) << text;
    const char* lib = pool[idx].getUtf8();
    ASSERT_TRUE(runs([&] {
      KB_Signature s(lib);
      EXPECT_EQ(s.getLength(), text.size()) << text;
      EXPECT_TRUE(s.isExactlyOne());
      if (!d.method) {
        EXPECT_EQ(s.getNumStack(), text[0] == 'J' || text[0] == 'D' ? 2u : 1u) << text;
        EXPECT_EQ(s.sizeOf(), text[0] == '[' ? 0 : (text[0] == 'J' || text[0] == 'D') ? 8 : 4);
        return;
      }
      ASSERT_EQ(s.getNumArguments(), d.argStart.size()) << text;
      EXPECT_EQ(s.getNumStack(), d.slots) << text;
      for (uint32_t a = 1; a <= s.getNumArguments(); a++) {
        KB_Signature arg = s.getArgument(a);
        EXPECT_EQ(size_t(arg.getText() - lib), d.argStart[a - 1]) << text;
        EXPECT_EQ(arg.getLength(), d.argLength[a - 1]) << text;
      }
    })) << text;
    t.descriptors++;
  }

  // Fields read and written back; a ConstantValue moves to the front.
  for (const auto& f : layout.fields) {
    KB_FieldInfo* field = KB_ClassInfo::fieldInfoPool->get<KB_FieldInfo>();
    std::vector<uint8_t> written;
    ASSERT_TRUE(runs([&] {
      field->reinitialize(&pool, &cls);
      ByteCodeIStream in(cls.getBufferLength(), static_cast<const char*>(cls.getBuffer()));
      in.setPosition(int32_t(f.start));
      in >> *field;
      KB_REQUIRE(size_t(in.getPosition()) == f.end);
      written.resize(field->getWriteLength());
      ByteCodeOStream os(int32_t(written.size()), reinterpret_cast<char*>(written.data()));
      os << *field;
    }));
    std::vector<uint8_t> expected(bytes.begin() + long(f.start), bytes.begin() + long(f.start) + 8);
    for (int pass = 0; pass < 2; pass++)
      for (const auto& a : f.attrs)
        if ((a.name == "ConstantValue") == (pass == 0))
          expected.insert(expected.end(), bytes.begin() + long(a.start),
                          bytes.begin() + long(a.start + 6 + a.length));
    ASSERT_EQ(written, expected);
    KB_ClassInfo::fieldInfoPool->putObject(field);
    t.fields++;
  }

  // Code attributes decoded to exactly their end.
  for (const auto& m : layout.methods) {
    for (const auto& a : m.attrs) {
      if (a.name != "Code") continue;
      const uint8_t* info = bytes.data() + a.start + 6;
      ASSERT_GE(a.length, 8u);
      size_t codeLength = be4(info + 4);
      ASSERT_LE(codeLength + 8, a.length);
      std::string error;
      size_t end = decodeCode(info + 8, codeLength, t.instructions, error);
      ASSERT_EQ(end, codeLength) << layout.utf8[m.nameIndex] << " " << error;
      t.codes++;
    }
  }
  t.classes++;
}
}  // namespace

TEST(JdkImage, EveryClass) {
  std::string dir = kbtest::jdkClassesDir("KBIX_JDK_CLASSES", "jdk17-classes");
  std::vector<std::string> files;
  kbtest::findClasses(dir, files);
  ASSERT_GT(files.size(), 20000u) << "no JDK image under " << dir;
  Totals t;
  std::vector<uint8_t> bytes;
  for (const std::string& f : files) {
    ASSERT_TRUE(kbtest::readFile(f, bytes)) << f;
    checkClass(f, bytes, t);
    if (HasFailure()) break;
  }
  printf("%zu classes, %zu pool bytes, %zu descriptors, %zu fields, %zu Code attributes, %zu "
         "instructions\n", t.classes, t.poolBytes, t.descriptors, t.fields, t.codes, t.instructions);
  EXPECT_EQ(t.classes, files.size());
}

namespace {
struct Seen {
  int32_t pc;
  uint8_t opcode;
  int32_t length;
  uint16_t line;
  int64_t target;  // -1: no branch
  bool operator==(const Seen& o) const {
    return pc == o.pc && opcode == o.opcode && length == o.length && line == o.line &&
           target == o.target;
  }
};

Seen seen(const KB_Instruction* i) {
  int64_t target = i->getKind() == KB_Instruction::PLAIN
                       ? -1
                       : int64_t(static_cast<const KB_InstructionBranch*>(i)->getTarget());
  return Seen{i->getPC(), i->getOpcode(), i->getLength(), i->getLineNumber(), target};
}

KB_Instruction* element(void* p) { return ObjectPool::fromPool<KB_Instruction>(p); }

std::vector<KB_Code*> codesOf(KB_ClassInfo& cls) {
  std::vector<KB_Code*> codes;
  const KB_Vector& methods = cls.getMethodList();
  for (uint32_t i = 0; i < methods.getCount(); i++) {
    KB_MethodInfo* m = ObjectPool::fromPool<KB_MethodInfo>(methods.getIndex(i));
    if (m->hasCode()) codes.push_back(m->getCode());
  }
  return codes;
}

// Entry and exit marks, placed through instructions asked for one by one or through the lists:
// the bytes written must not depend on which instructions were made before.
std::vector<uint8_t> markAndWrite(const std::vector<uint8_t>& bytes, bool everythingFirst) {
  KB_ClassInfo cls(int32_t(bytes.size()), reinterpret_cast<const char*>(bytes.data()), false);
  std::vector<uint8_t> out;
  if (!cls.isValid()) return out;
  bool ok = runs([&] {
    KB_Instruction nop(OPC_nop);
    for (KB_Code* code : codesOf(cls)) {
      if (everythingFirst) code->parseBasicBlocks();
      code->getFirstInstruction()->addBefore(nop);
      code->getInstructionList(IT_RETURN).forEach([&](void* p) { element(p)->addBefore(nop); });
      code->getLastInstruction()->addAfter(nop);
    }
    cls.setModified();
    out.resize(cls.getWriteLength());
    cls.write(uint32_t(out.size()), reinterpret_cast<char*>(out.data()));
  });
  if (!ok) out.assign(1, 0);  // refused: the same refusal either way
  return out;
}
}  // namespace

// The objects of a Code are made as they are asked for: one at a time in any order, a list of a
// type, the whole list. Each pc has one object, the same through every way in, and it says what
// the list built first would say.
TEST(JdkImage, InstructionsAskedForAloneAreThoseOfTheLists) {
  std::string dir = kbtest::jdkClassesDir("KBIX_JDK_CLASSES", "jdk17-classes");
  std::vector<std::string> files;
  kbtest::findClasses(dir, files);
  ASSERT_GT(files.size(), 20000u) << "no JDK image under " << dir;
  std::vector<uint8_t> bytes;
  size_t codes = 0, written = 0;
  // Every seventh class keeps the test quick; the edit in both forms runs over all of them.
  for (size_t f = 0; f < files.size(); f += 7) {
    ASSERT_TRUE(kbtest::readFile(files[f], bytes)) << files[f];
    SCOPED_TRACE(files[f]);
    KB_ClassInfo listed(int32_t(bytes.size()), reinterpret_cast<const char*>(bytes.data()), false);
    KB_ClassInfo alone(int32_t(bytes.size()), reinterpret_cast<const char*>(bytes.data()), false);
    ASSERT_TRUE(listed.isValid() && alone.isValid());
    std::vector<KB_Code*> a = codesOf(listed), b = codesOf(alone);
    ASSERT_EQ(a.size(), b.size());
    for (size_t c = 0; c < a.size(); c++) {
      ASSERT_TRUE(runs([&] {
        std::vector<Seen> expected;
        std::vector<int32_t> starts, returns;
        a[c]->getInstructionList().forEach([&](void* p) { expected.push_back(seen(element(p))); });
        a[c]->getLineStarts().forEach([&](void* p) { starts.push_back(element(p)->getPC()); });
        a[c]->getInstructionList(IT_RETURN).forEach([&](void* p) { returns.push_back(element(p)->getPC()); });

        KB_Code& code = *b[c];
        ASSERT_EQ(code.getInstructionCount(), expected.size());
        EXPECT_EQ(seen(code.getLastInstruction()), expected.back());
        std::vector<int32_t> r;
        code.getInstructionList(IT_RETURN).forEach([&](void* p) { r.push_back(element(p)->getPC()); });
        EXPECT_EQ(r, returns);
        // Backwards, one by one; no instruction starts inside another.
        std::vector<KB_Instruction*> objects(expected.size());
        for (size_t k = expected.size(); k-- > 0;) {
          objects[k] = code.getInstructionAt(uint32_t(expected[k].pc));
          ASSERT_NE(objects[k], nullptr);
          EXPECT_EQ(seen(objects[k]), expected[k]);
          if (expected[k].length > 1) {
            EXPECT_EQ(code.getInstructionAt(uint32_t(expected[k].pc + 1)), nullptr);
          }
        }
        std::vector<int32_t> s;
        code.getLineStarts().forEach([&](void* p) { s.push_back(element(p)->getPC()); });
        EXPECT_EQ(s, starts);
        size_t k = 0;
        code.getInstructionList().forEach([&](void* p) {
          ASSERT_LT(k, objects.size());
          EXPECT_EQ(element(p), objects[k]) << "pc " << expected[k].pc;
          k++;
        });
        EXPECT_EQ(k, expected.size());
        EXPECT_EQ(code.getFirstInstruction(), objects.front());
      }));
      codes++;
    }
    if (HasFailure()) break;
  }
  for (const std::string& f : files) {
    ASSERT_TRUE(kbtest::readFile(f, bytes)) << f;
    ASSERT_EQ(markAndWrite(bytes, false), markAndWrite(bytes, true)) << f;
    written++;
  }
  printf("%zu codes asked for in every way, %zu classes edited both ways\n", codes, written);
}
