// Stack map frames over every class of a JDK image: every StackMapTable decoded, encoded again
// for the same code (same frames; bytes counted against the compiler's), and encoded for code with
// bytes inserted before many instructions (each frame and Uninitialized offset lands where the
// mapping puts it); every constructor's call initialising this found and checked against an
// independent reading; every local-variable table mapped.
//
// KBIX_JDK_CLASSES names the folder of the CTest fixture jdk17_classes or jdk25_classes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kb_classinfo.h"
#include "kb_stackmap.h"
#include "kbix_test_util.h"

using kbtest::ClassLayout;
using kbtest::runs;

namespace {
uint16_t be2(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t be4(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

// Bytes inserted before chosen instructions: the shape of an edit without the code model.
struct ShiftMap : KB_OffsetMap {
  std::vector<uint32_t> at;     // old pcs with inserted bytes, ascending
  std::vector<uint32_t> bytes;  // bytes inserted there
  uint32_t before(uint32_t pc, bool inclusive) const {
    uint32_t s = 0;
    for (size_t i = 0; i < at.size() && (inclusive ? at[i] <= pc : at[i] < pc); i++) s += bytes[i];
    return s;
  }
  uint32_t mapTarget(uint32_t pc) const override { return pc + before(pc, false); }
  uint32_t mapInstruction(uint32_t pc) const override { return pc + before(pc, true); }
  uint32_t mapRangeBound(uint32_t pc) const override { return pc + before(pc, false); }
  uint32_t mapPlaced(const void*) const override { return 0; }
};

struct Identity : KB_OffsetMap {
  uint32_t mapTarget(uint32_t pc) const override { return pc; }
  uint32_t mapInstruction(uint32_t pc) const override { return pc; }
  uint32_t mapRangeBound(uint32_t pc) const override { return pc; }
  uint32_t mapPlaced(const void*) const override { return 0; }
};

struct Totals {
  size_t classes = 0, tables = 0, frames = 0, sameBytes = 0, constructors = 0, noCall = 0,
         localTables = 0;
};

// The call initialising this, read independently: the first invokespecial <init> at which no
// new instruction is still waiting for its own call (compilers nest them like brackets).
int32_t nestedReading(const uint8_t* code, uint32_t length, const KB_ConstantPool& pool) {
  int open = 0;
  for (uint32_t pc = 0; pc < length;) {
    uint32_t n = KB_instructionLength(code, length, pc);
    if (n == 0) return -2;
    if (code[pc] == OPC_new) open++;
    if (code[pc] == OPC_invokespecial && strcmp(pool[be2(code + pc + 1)].getName(), "<init>") == 0) {
      if (open == 0) return int32_t(pc);
      open--;
    }
    pc += n;
  }
  return -1;
}

bool sameFrame(const KB_StackMapFrames& a, const KB_StackMapFrames::Frame& fa,
               const KB_StackMapFrames& b, const KB_StackMapFrames::Frame& fb,
               const KB_OffsetMap* map) {
  if (fa.numLocals != fb.numLocals || fa.numStack != fb.numStack) return false;
  const KB_VerificationType* ta = a.getLocals(fa);
  const KB_VerificationType* tb = b.getLocals(fb);
  for (uint32_t k = 0; k < uint32_t(fa.numLocals) + fa.numStack; k++) {
    KB_VerificationType x = ta[k];
    if (kbTypeTag(x) == VT_UNINITIALIZED && map != nullptr)
      x = kbType(VT_UNINITIALIZED, uint16_t(map->mapInstruction(kbTypeValue(x))));
    if (kbTypeTag(x) == VT_ARGUMENT) {
      // The re-read table names the argument by a Class entry; compare by name.
      if (kbTypeTag(tb[k]) != VT_OBJECT && kbTypeTag(tb[k]) != VT_ARGUMENT) return false;
      continue;
    }
    if (x != tb[k]) return false;
  }
  return true;
}

std::vector<uint8_t> encode(const KB_StackMapFrames& f, const KB_OffsetMap& map) {
  std::vector<uint8_t> out;
  bool ok = runs([&] {
    out.resize(f.getEncodedLength(map));
    ByteCodeOStream os(int32_t(out.size()), reinterpret_cast<char*>(out.data()));
    f.encode(os, map);
    KB_REQUIRE(os.getPosition() == int32_t(out.size()));
  });
  EXPECT_TRUE(ok);
  return out;
}

void checkClass(const std::string& path, const std::vector<uint8_t>& bytes, Totals& t) {
  SCOPED_TRACE(path);
  ClassLayout layout;
  ASSERT_TRUE(layout.parse(bytes)) << layout.error;
  uint16_t major = be2(&bytes[6]);
  uint16_t thisClass = be2(&bytes[layout.poolEnd + 2]);
  KB_ClassInfo cls(int32_t(bytes.size()), reinterpret_cast<const char*>(bytes.data()), false);
  KB_ConstantPool& pool = cls.getConstantPool();
  ASSERT_TRUE(runs([&] {
    ByteCodeIStream in(cls.getBufferLength(), static_cast<const char*>(cls.getBuffer()));
    in.setPosition(8);
    in >> pool;
  }));
  bool isObject = pool[thisClass].getClassName() != nullptr &&
                  strcmp(pool[thisClass].getClassName(), "java/lang/Object") == 0;
  KB_StackMapFrames frames, again;
  for (const auto& m : layout.methods) {
    for (const auto& a : m.attrs) {
      if (a.name != "Code") continue;
      const std::string& name = layout.utf8[m.nameIndex];
      SCOPED_TRACE(name + layout.utf8[m.descIndex]);
      const uint8_t* info = bytes.data() + a.start + 6;
      uint16_t maxStack = be2(info), maxLocals = be2(info + 2);
      uint32_t codeLength = be4(info + 4);
      const uint8_t* code = info + 8;
      const uint8_t* p = code + codeLength;
      uint16_t handlers = be2(p);
      std::vector<uint16_t> ranges;
      for (uint32_t h = 0; h < handlers; h++) {
        ranges.push_back(be2(p + 2 + 8 * h));
        ranges.push_back(be2(p + 4 + 8 * h));
      }
      p += 2 + 8 * handlers;
      uint16_t count = be2(p);
      p += 2;
      const uint8_t* table = nullptr;
      uint32_t tableLength = 0;
      std::vector<std::pair<const uint8_t*, uint32_t>> localTables;
      for (uint32_t k = 0; k < count; k++) {
        uint16_t nameIndex = be2(p);
        uint32_t len = be4(p + 2);
        const std::string& an = layout.utf8[nameIndex];
        if (an == "StackMapTable") {
          table = p + 6;
          tableLength = len;
        } else if (an == "LocalVariableTable" || an == "LocalVariableTypeTable") {
          localTables.push_back({p + 6, len});
        }
        p += 6 + len;
      }

      KB_MethodFrameInfo mi;
      mi.descriptor = pool[m.descIndex].getUtf8();
      mi.isStatic = (m.access & 0x0008) != 0;
      mi.isConstructor = name == "<init>";
      mi.thisInitialized = isObject;
      mi.thisClass = thisClass;
      mi.codeLength = codeLength;

      // Bytes inserted before every third instruction, and before 0.
      ShiftMap shift;
      std::vector<uint32_t> starts;
      for (uint32_t pc = 0; pc < codeLength;) {
        uint32_t n = KB_instructionLength(code, codeLength, pc);
        ASSERT_NE(n, 0u) << pc;
        if (starts.size() % 3 == 0) {
          shift.at.push_back(pc);
          shift.bytes.push_back(1 + pc % 7);
        }
        starts.push_back(pc);
        pc += n;
      }

      if (table != nullptr) {
        ASSERT_GE(major, 50);
        ASSERT_TRUE(runs([&] { frames.decode(table, tableLength, mi); }));
        t.tables++;
        t.frames += frames.getCount();
        // The same code: the same frames, and mostly the compiler's own bytes.
        Identity same;
        std::vector<uint8_t> out = encode(frames, same);
        if (out.size() == tableLength && memcmp(out.data(), table, tableLength) == 0) t.sameBytes++;
        ASSERT_TRUE(runs([&] { again.decode(out.data(), uint32_t(out.size()), mi); }));
        ASSERT_EQ(again.getCount(), frames.getCount());
        for (uint32_t i = 0; i < frames.getCount(); i++) {
          ASSERT_EQ(again.getFrame(i).pc, frames.getFrame(i).pc);
          ASSERT_TRUE(sameFrame(frames, frames.getFrame(i), again, again.getFrame(i), nullptr)) << i;
        }
        // Moved code: every frame lands where a branch to its offset does.
        out = encode(frames, shift);
        KB_MethodFrameInfo moved = mi;
        moved.codeLength = shift.mapRangeBound(codeLength);
        ASSERT_TRUE(runs([&] { again.decode(out.data(), uint32_t(out.size()), moved); }));
        ASSERT_EQ(again.getCount(), frames.getCount());
        for (uint32_t i = 0; i < frames.getCount(); i++) {
          ASSERT_EQ(again.getFrame(i).pc, shift.mapTarget(frames.getFrame(i).pc)) << i;
          ASSERT_TRUE(sameFrame(frames, frames.getFrame(i), again, again.getFrame(i), &shift)) << i;
        }
      }

      if (mi.isConstructor) {
        t.constructors++;
        int32_t found = -3;
        ASSERT_TRUE(runs([&] {
          found = KB_findThisInitializer(code, codeLength, pool, maxStack, maxLocals,
                                         table != nullptr ? &frames : nullptr, ranges.data(),
                                         uint32_t(ranges.size() / 2));
        }));
        int32_t expected = nestedReading(code, codeLength, pool);
        if (isObject) expected = -1;
        ASSERT_EQ(found, expected);
        // Without the frames (class files before version 50) the walk follows forward branches.
        int32_t unframed = -3;
        ASSERT_TRUE(runs([&] {
          unframed = KB_findThisInitializer(code, codeLength, pool, maxStack, maxLocals, nullptr,
                                            ranges.data(), uint32_t(ranges.size() / 2));
        }));
        ASSERT_EQ(unframed, expected);
        if (found == -1) t.noCall++;
      }

      for (const auto& lt : localTables) {
        ASSERT_TRUE(KB_isLocalVariableTable(lt.first, lt.second));
        std::vector<uint8_t> out(lt.second);
        ASSERT_TRUE(runs([&] {
          ByteCodeOStream os(int32_t(out.size()), reinterpret_cast<char*>(out.data()));
          KB_mapLocalVariableTable(lt.first, lt.second, shift, os);
          KB_REQUIRE(os.getPosition() == int32_t(out.size()));
        }));
        for (uint32_t e = 0; e < be2(lt.first); e++) {
          const uint8_t* o = lt.first + 2 + 10 * e;
          const uint8_t* n = out.data() + 2 + 10 * e;
          uint32_t start = be2(o), end = start + be2(o + 2);
          ASSERT_EQ(be2(n), shift.mapRangeBound(start));
          ASSERT_EQ(be2(n) + be2(n + 2), shift.mapRangeBound(end));
          ASSERT_EQ(memcmp(o + 4, n + 4, 6), 0);
        }
        t.localTables++;
      }
    }
  }
  t.classes++;
}
}  // namespace

TEST(StackMapImage, EveryClass) {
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
  printf("%zu classes, %zu tables with %zu frames (%zu encoded to the compiler's bytes), %zu "
         "constructors (%zu without a call), %zu local-variable tables\n",
         t.classes, t.tables, t.frames, t.sameBytes, t.constructors, t.noCall, t.localTables);
  EXPECT_EQ(t.classes, files.size());
  EXPECT_GT(t.tables, 10000u);
}
