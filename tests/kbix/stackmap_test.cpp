// Stack map frames by hand: every frame form and verification type decoded, the shortest form
// chosen when frames are encoded again, added frames ordered and merged, malformed tables
// refused; the walk to the call initialising this; local-variable ranges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kb_classinfo.h"
#include "kb_stackmap.h"
#include "kbix_test_util.h"

using kbtest::Bytes;
using kbtest::ClassFixture;
using kbtest::runs;

namespace {
// Bytes inserted before chosen instructions; inserted instructions are placed at fixed pcs.
struct ShiftMap : KB_OffsetMap {
  std::vector<std::pair<uint32_t, uint32_t>> at;  // old pc, bytes inserted before it
  uint32_t before(uint32_t pc, bool inclusive) const {
    uint32_t s = 0;
    for (auto& e : at)
      if (inclusive ? e.first <= pc : e.first < pc) s += e.second;
    return s;
  }
  uint32_t mapTarget(uint32_t pc) const override { return pc + before(pc, false); }
  uint32_t mapInstruction(uint32_t pc) const override { return pc + before(pc, true); }
  uint32_t mapRangeBound(uint32_t pc) const override { return pc + before(pc, false); }
  uint32_t mapPlaced(const void* i) const override { return uint32_t(reinterpret_cast<uintptr_t>(i)); }
};

// A pool: #2 java/lang/Object, #8 T, #13 java/lang/String, #6 Object.<init>()V, #11 T.<init>(I)V,
// #17 T.f()I.
Bytes testPool() {
  Bytes p;
  p.u2(18);
  p.utf8("java/lang/Object").u1(7).u2(1).utf8("<init>").utf8("()V").u1(12).u2(3).u2(4);
  p.u1(10).u2(2).u2(5);                                               // #6
  p.utf8("T").u1(7).u2(7).utf8("(I)V").u1(12).u2(3).u2(9);            // #7-#10
  p.u1(10).u2(8).u2(10);                                              // #11
  p.utf8("java/lang/String").u1(7).u2(12);                            // #12, #13
  p.utf8("f").utf8("()I").u1(12).u2(14).u2(15).u1(10).u2(8).u2(16);  // #14-#17
  return p;
}

std::vector<uint8_t> encode(const KB_StackMapFrames& f, const KB_OffsetMap& map) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(runs([&] {
    out.resize(f.getEncodedLength(map));
    ByteCodeOStream os(int32_t(out.size()), reinterpret_cast<char*>(out.data()));
    f.encode(os, map);
    KB_REQUIRE(os.getPosition() == int32_t(out.size()));
  }));
  return out;
}

std::vector<KB_VerificationType> locals(const KB_StackMapFrames& f, const KB_StackMapFrames::Frame& fr) {
  return std::vector<KB_VerificationType>(f.getLocals(fr), f.getLocals(fr) + fr.numLocals);
}
std::vector<KB_VerificationType> stack(const KB_StackMapFrames& f, const KB_StackMapFrames::Frame& fr) {
  return std::vector<KB_VerificationType>(f.getStack(fr), f.getStack(fr) + fr.numStack);
}

const KB_VerificationType TOP = kbType(VT_TOP), INT = kbType(VT_INTEGER), FLT = kbType(VT_FLOAT),
                          DBL = kbType(VT_DOUBLE), LNG = kbType(VT_LONG), NUL = kbType(VT_NULL),
                          UTHIS = kbType(VT_UNINITIALIZED_THIS);
}  // namespace

TEST(StackMapFrames, EveryFormDecodes) {
  KB_MethodFrameInfo mi;
  mi.descriptor = "(JLjava/lang/String;[I)V";
  mi.isStatic = true;
  mi.codeLength = 200;
  KB_VerificationType s = kbType(VT_ARGUMENT, 2), a = kbType(VT_ARGUMENT, 20);
  Bytes body;
  body.u2(7);
  body.u1(3);                                // same_frame, pc 3
  body.u1(64 + 2).u1(VT_INTEGER);            // same_locals_1_stack_item, pc 6
  body.u1(247).u2(100).u1(VT_OBJECT).u2(13); // extended, pc 107
  body.u1(250).u2(0);                        // chop 1, pc 108
  body.u1(251).u2(1);                        // same_frame_extended, pc 110
  body.u1(253).u2(0).u1(VT_FLOAT).u1(VT_UNINITIALIZED).u2(3);  // append 2, pc 111
  body.u1(255).u2(5).u2(2).u1(VT_TOP).u1(VT_NULL).u2(2).u1(VT_DOUBLE).u1(VT_UNINITIALIZED_THIS);
  KB_StackMapFrames f;
  ASSERT_TRUE(runs([&] { f.decode(reinterpret_cast<const uint8_t*>(body.data()), uint32_t(body.size()), mi); }));
  struct Expect {
    uint32_t pc;
    std::vector<KB_VerificationType> locals, stack;
  };
  std::vector<Expect> expected = {
      {3, {LNG, s, a}, {}},
      {6, {LNG, s, a}, {INT}},
      {107, {LNG, s, a}, {kbType(VT_OBJECT, 13)}},
      {108, {LNG, s}, {}},
      {110, {LNG, s}, {}},
      {111, {LNG, s, FLT, kbType(VT_UNINITIALIZED, 3)}, {}},
      {117, {TOP, NUL}, {DBL, UTHIS}},
  };
  ASSERT_EQ(f.getCount(), expected.size());
  EXPECT_EQ(locals(f, f.getInitialFrame()), (std::vector<KB_VerificationType>{LNG, s, a}));
  for (size_t i = 0; i < expected.size(); i++) {
    SCOPED_TRACE(i);
    const KB_StackMapFrames::Frame& fr = f.getFrame(uint32_t(i));
    EXPECT_EQ(fr.pc, expected[i].pc);
    EXPECT_EQ(locals(f, fr), expected[i].locals);
    EXPECT_EQ(stack(f, fr), expected[i].stack);
    EXPECT_EQ(f.findDecoded(fr.pc), int32_t(i));
  }
  EXPECT_EQ(f.findDecoded(4), -1);

  // Encoded again: the shortest forms (same_frame for a delta below 64). With 61 bytes inserted
  // before pc 5 the frame at 6 needs the extended form; with one byte before pc 3 the new
  // instruction there moves, and Uninitialized(3) with it.
  ShiftMap none;
  Bytes canonical;
  canonical.u2(7).u1(3).u1(64 + 2).u1(VT_INTEGER).u1(247).u2(100).u1(VT_OBJECT).u2(13);
  canonical.u1(250).u2(0).u1(1).u1(253).u2(0).u1(VT_FLOAT).u1(VT_UNINITIALIZED).u2(3);
  canonical.u1(255).u2(5).u2(2).u1(VT_TOP).u1(VT_NULL).u2(2).u1(VT_DOUBLE).u1(VT_UNINITIALIZED_THIS);
  EXPECT_EQ(encode(f, none), canonical.b);
  ShiftMap moved;
  moved.at = {{3, 1}, {5, 61}};
  Bytes shifted;
  shifted.u2(7).u1(3).u1(247).u2(64).u1(VT_INTEGER).u1(247).u2(100).u1(VT_OBJECT).u2(13);
  shifted.u1(250).u2(0).u1(1).u1(253).u2(0).u1(VT_FLOAT).u1(VT_UNINITIALIZED).u2(4);
  shifted.u1(255).u2(5).u2(2).u1(VT_TOP).u1(VT_NULL).u2(2).u1(VT_DOUBLE).u1(VT_UNINITIALIZED_THIS);
  EXPECT_EQ(encode(f, moved), shifted.b);
}

TEST(StackMapFrames, MalformedTablesAreRefused) {
  KB_MethodFrameInfo mi;
  mi.descriptor = "(I)V";
  mi.isStatic = true;
  mi.codeLength = 20;
  struct Case {
    const char* what;
    Bytes body;
  };
  std::vector<Case> cases = {
      {"reserved frame type", Bytes().u2(1).u1(128)},
      {"chop past the locals", Bytes().u2(1).u1(249).u2(0)},
      {"unknown verification type", Bytes().u2(1).u1(64).u1(9)},
      {"Object without a class", Bytes().u2(1).u1(64).u1(VT_OBJECT).u2(0)},
      {"Uninitialized past the code", Bytes().u2(1).u1(64).u1(VT_UNINITIALIZED).u2(20)},
      {"frame past the code", Bytes().u2(2).u1(10).u1(9)},
      {"cut short", Bytes().u2(2).u1(1)},
      {"a byte left over", Bytes().u2(1).u1(1).u1(0)},
      {"full frame cut short", Bytes().u2(1).u1(255).u2(0).u2(3).u1(VT_INTEGER)},
      {"empty body", Bytes()},
  };
  for (auto& c : cases) {
    KB_StackMapFrames f;
    EXPECT_FALSE(runs([&] { f.decode(reinterpret_cast<const uint8_t*>(c.body.data()), uint32_t(c.body.size()), mi); }))
        << c.what;
  }
  KB_StackMapFrames f;
  mi.descriptor = "(Q)V";
  Bytes ok = Bytes().u2(0);
  EXPECT_FALSE(runs([&] { f.decode(reinterpret_cast<const uint8_t*>(ok.data()), 2, mi); })) << "bad descriptor";
}

TEST(StackMapFrames, AddedFramesAreOrderedMergedAndNamed) {
  ClassFixture fx(testPool());
  ASSERT_TRUE(fx.readPool());
  KB_ConstantPool& pool = fx.pool();
  KB_MethodFrameInfo mi;
  mi.descriptor = "(Ljava/lang/String;)V";
  mi.thisClass = 8;
  mi.codeLength = 40;
  // One frame at 5 with the first frame's locals; one full frame at 9 with no locals.
  Bytes body = Bytes().u2(2).u1(5).u1(255).u2(3).u2(0).u2(0);
  KB_StackMapFrames f;
  ASSERT_TRUE(runs([&] { f.decode(reinterpret_cast<const uint8_t*>(body.data()), uint32_t(body.size()), mi); }));
  uint32_t before = pool.getSize();
  uint16_t throwable = 0;
  ASSERT_TRUE(runs([&] {
    throwable = pool.getConstantClass("java/lang/Throwable");
    KB_VerificationType exc = kbType(VT_OBJECT, throwable);
    // The handler block of an exit: no locals, the exception on the stack.
    f.addFrame(KB_StackMapFrames::AT_TARGET, 30, nullptr, nullptr, 0, &exc, 1, pool);
    // On the instruction at 5 itself, which nothing moves away from the frame there: merged.
    f.addFrame(KB_StackMapFrames::AT_INSTRUCTION, 5, nullptr, &INT, 1, nullptr, 0, pool);
    // An inserted instruction placed at new pc 12, between the frames at 9 and 30; it holds the
    // first frame's locals, so the String argument is written by its Class entry.
    KB_VerificationType l[2] = {f.getLocals(f.getInitialFrame())[0], f.getLocals(f.getInitialFrame())[1]};
    f.addFrame(KB_StackMapFrames::AT_PLACED, 0, reinterpret_cast<const void*>(uintptr_t(12)), l, 2,
               nullptr, 0, pool);
  }));
  EXPECT_EQ(pool.getSize(), before + 2) << "Throwable only; String has its entry";
  EXPECT_EQ(f.getArgumentClass(0), 13);
  ShiftMap map;
  map.at = {{0, 2}};
  Bytes expected;
  expected.u2(4);
  expected.u1(7);                                                      // 7: same
  expected.u1(249).u2(3);                                              // 11: no locals
  expected.u1(253).u2(0).u1(VT_OBJECT).u2(8).u1(VT_OBJECT).u2(13);     // 12: append 2
  expected.u1(255).u2(19).u2(0).u2(1).u1(VT_OBJECT).u2(throwable);     // 32: the handler
  EXPECT_EQ(encode(f, map), expected.b);
}

namespace {
struct WalkCase {
  const char* what;
  Bytes code;
  int32_t expected;
  std::vector<uint16_t> handlers;
};
}  // namespace

TEST(ThisInitializer, WalkFindsTheCall) {
  ClassFixture fx(testPool());
  ASSERT_TRUE(fx.readPool());
  std::vector<WalkCase> cases = {
      {"plain super()", Bytes().u1(OPC_aload_0).u1(OPC_invokespecial).u2(6).u1(OPC_return), 1, {}},
      {"argument chosen by a branch",
       Bytes().u1(OPC_aload_0).u1(OPC_iload_1).u1(OPC_ifeq).u2(7).u1(OPC_iconst_1).u1(OPC_goto).u2(4)
           .u1(OPC_iconst_2).u1(OPC_invokespecial).u2(11).u1(OPC_return),
       10, {}},
      {"an object made before",
       Bytes().u1(OPC_new).u2(8).u1(OPC_dup).u1(OPC_iconst_1).u1(OPC_invokespecial).u2(11).u1(OPC_pop)
           .u1(OPC_aload_0).u1(OPC_invokespecial).u2(6).u1(OPC_return),
       10, {}},
      {"shuffled by dup_x1 and swap",
       Bytes().u1(OPC_aload_0).u1(OPC_new).u2(8).u1(OPC_dup_x1).u1(OPC_iconst_1).u1(OPC_invokespecial)
           .u2(11).u1(OPC_swap).u1(OPC_pop).u1(OPC_invokespecial).u2(6).u1(OPC_return),
       11, {}},
      {"this through another local",
       Bytes().u1(OPC_aload_0).u1(OPC_astore_1).u1(OPC_aload_1).u1(OPC_invokespecial).u2(6).u1(OPC_return),
       3, {}},
      {"a long argument and a static call",
       Bytes().u1(OPC_aload_0).u1(OPC_lconst_1).u1(OPC_invokestatic).u2(17).u1(OPC_pop2).u1(OPC_pop)
           .u1(OPC_invokespecial).u2(6).u1(OPC_return),
       7, {}},
      {"no call", Bytes().u1(OPC_return), -1, {}},
      {"a subroutine", Bytes().u1(OPC_jsr).u2(4).u1(OPC_return).u1(OPC_astore_1).u1(OPC_ret).u1(1), -2, {}},
      {"a handler before the call", Bytes().u1(OPC_aload_0).u1(OPC_invokespecial).u2(6).u1(OPC_return), -2, {0, 1}},
      {"a handler after the call", Bytes().u1(OPC_aload_0).u1(OPC_invokespecial).u2(6).u1(OPC_return), 1, {4, 5}},
      {"stack underflow", Bytes().u1(OPC_pop).u1(OPC_return), -2, {}},
      {"state lost after a goto",
       Bytes().u1(OPC_goto).u2(4).u1(OPC_nop).u1(OPC_aload_0).u1(OPC_invokespecial).u2(6).u1(OPC_return),
       5, {}},
      {"unknown code after a return", Bytes().u1(OPC_return).u1(OPC_aload_0).u1(OPC_invokespecial).u2(6), -2, {}},
  };
  for (auto& c : cases) {
    int32_t found = -3;
    ASSERT_TRUE(runs([&] {
      found = KB_findThisInitializer(reinterpret_cast<const uint8_t*>(c.code.data()), uint32_t(c.code.size()),
                                     fx.pool(), 4, 4, nullptr, c.handlers.data(),
                                     uint32_t(c.handlers.size() / 2));
    })) << c.what;
    EXPECT_EQ(found, c.expected) << c.what;
  }
}

TEST(ThisInitializer, FramesResetTheWalk) {
  ClassFixture fx(testPool());
  ASSERT_TRUE(fx.readPool());
  // super(flag ? 1 : 2) with its frames: at 9 {this, int | this}, at 10 {this, int | this, int}.
  Bytes code = Bytes().u1(OPC_aload_0).u1(OPC_iload_1).u1(OPC_ifeq).u2(7).u1(OPC_iconst_1).u1(OPC_goto).u2(4)
                   .u1(OPC_iconst_2).u1(OPC_invokespecial).u2(11).u1(OPC_return);
  Bytes body = Bytes().u2(2).u1(255).u2(9).u2(2).u1(VT_UNINITIALIZED_THIS).u1(VT_INTEGER).u2(1)
                   .u1(VT_UNINITIALIZED_THIS).u1(255).u2(0).u2(2).u1(VT_UNINITIALIZED_THIS)
                   .u1(VT_INTEGER).u2(2).u1(VT_UNINITIALIZED_THIS).u1(VT_INTEGER);
  KB_MethodFrameInfo mi;
  mi.descriptor = "(I)V";
  mi.isConstructor = true;
  mi.thisClass = 8;
  mi.codeLength = uint32_t(code.size());
  KB_StackMapFrames f;
  int32_t found = -3;
  ASSERT_TRUE(runs([&] {
    f.decode(reinterpret_cast<const uint8_t*>(body.data()), uint32_t(body.size()), mi);
    found = KB_findThisInitializer(reinterpret_cast<const uint8_t*>(code.data()), uint32_t(code.size()),
                                   fx.pool(), 2, 2, &f, nullptr, 0);
  }));
  EXPECT_EQ(found, 10);
  EXPECT_EQ(locals(f, f.getInitialFrame()), (std::vector<KB_VerificationType>{UTHIS, INT}));
  // A frame after the call that still holds this uninitialised: another path reaches a call.
  Bytes late = Bytes().u2(1).u1(255).u2(13).u2(1).u1(VT_UNINITIALIZED_THIS).u2(0);
  code.u1(OPC_return);
  mi.codeLength = uint32_t(code.size());
  ASSERT_TRUE(runs([&] {
    f.decode(reinterpret_cast<const uint8_t*>(late.data()), uint32_t(late.size()), mi);
    found = KB_findThisInitializer(reinterpret_cast<const uint8_t*>(code.data()), uint32_t(code.size()),
                                   fx.pool(), 2, 2, &f, nullptr, 0);
  }));
  EXPECT_EQ(found, -2);
}

TEST(LocalVariables, RangesFollowTheCode) {
  // {start 0, length 10, slot 0} and {start 4, length 6, slot 1}, over code of 10 bytes.
  Bytes body = Bytes().u2(2).u2(0).u2(10).u2(1).u2(2).u2(0).u2(4).u2(6).u2(3).u2(4).u2(1);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(body.data());
  ASSERT_TRUE(KB_isLocalVariableTable(b, uint32_t(body.size())));
  EXPECT_FALSE(KB_isLocalVariableTable(b, uint32_t(body.size()) - 1));
  EXPECT_FALSE(KB_isLocalVariableTable(b, 1));
  ShiftMap map;  // 3 bytes before 0 (entry code), 2 before 4, 5 at the end (a handler block)
  map.at = {{0, 3}, {4, 2}, {10, 5}};
  std::vector<uint8_t> out(body.size());
  ASSERT_TRUE(runs([&] {
    ByteCodeOStream os(int32_t(out.size()), reinterpret_cast<char*>(out.data()));
    KB_mapLocalVariableTable(b, uint32_t(body.size()), map, os);
  }));
  // Parameters cover the entry code; a range starting at 4 covers the code placed before 4;
  // neither covers the code placed at the end.
  Bytes expected = Bytes().u2(2).u2(0).u2(15).u2(1).u2(2).u2(0).u2(7).u2(8).u2(3).u2(4).u2(1);
  EXPECT_EQ(out, expected.b);
}

namespace {
// Bytes removed from the code at `from` on: later offsets move back (a delta may drop below 64).
struct CutMap : KB_OffsetMap {
  uint32_t from, by;
  CutMap(uint32_t start, uint32_t bytes) : from(start), by(bytes) {}
  uint32_t map(uint32_t pc) const { return pc >= from + by ? pc - by : pc < from ? pc : from; }
  uint32_t mapTarget(uint32_t pc) const override { return map(pc); }
  uint32_t mapInstruction(uint32_t pc) const override { return map(pc); }
  uint32_t mapRangeBound(uint32_t pc) const override { return map(pc); }
  uint32_t mapPlaced(const void* i) const override { return uint32_t(reinterpret_cast<uintptr_t>(i)); }
};

// The body made from a scanned table's bytes; `made` false when they could not give it.
std::vector<uint8_t> encodeInPlace(const KB_StackMapFrames& f, const KB_OffsetMap& map, bool& made) {
  uint8_t* buffer = nullptr;
  uint32_t capacity = 0, length = 0;
  made = false;
  EXPECT_TRUE(runs([&] { made = f.encodeInPlace(buffer, capacity, map, length); }));
  std::vector<uint8_t> out;
  if (made) out.assign(buffer, buffer + length);
  free(buffer);
  return out;
}

const uint8_t* bytesOf(const Bytes& b) { return reinterpret_cast<const uint8_t*>(b.data()); }
}  // namespace

TEST(StackMapFrames, ScannedTablesWriteWhatTheDecodedFramesWrite) {
  ClassFixture fx(testPool());
  ASSERT_TRUE(fx.readPool());
  const uint16_t EXC = 13;  // the handler's class
  struct Case {
    const char* what;
    const char* descriptor;
    Bytes body;
    const KB_OffsetMap* map;
    Bytes expected;  // the handler appended at 150, moving as the code's end does
  };
  ShiftMap grow10, grow11, uninit;
  grow10.at = {{30, 10}};
  grow11.at = {{30, 11}, {100, 1}};
  uninit.at = {{2, 4}};
  CutMap cutEarly(10, 20), cutLate(100, 20), cutOne(10, 1);
  std::vector<Case> cases = {
      {"deltas grow past 63", "()V", Bytes().u2(2).u1(60).u1(64 + 10).u1(VT_INTEGER),
       &grow10,
       Bytes().u2(3).u1(251).u2(70).u1(64 + 10).u1(VT_INTEGER).u1(247).u2(78).u1(VT_OBJECT).u2(EXC)},
      {"same_frame deltas grow to 63 and 64", "()V", Bytes().u2(2).u1(52).u1(63), &grow11,
       Bytes().u2(3).u1(63).u1(251).u2(64).u1(64 + 33).u1(VT_OBJECT).u2(EXC)},
      {"same_locals_1_stack_item deltas grow to 63 and 64", "()V",
       Bytes().u2(2).u1(64 + 52).u1(VT_INTEGER).u1(64 + 63).u1(VT_INTEGER), &grow11,
       Bytes().u2(3).u1(64 + 63).u1(VT_INTEGER).u1(247).u2(64).u1(VT_INTEGER).u1(64 + 33).u1(VT_OBJECT)
           .u2(EXC)},
      {"a delta of 64 drops to 63, the next stays at 64", "()V",
       Bytes().u2(2).u1(251).u2(64).u1(247).u2(64).u1(VT_NULL), &cutOne,
       Bytes().u2(3).u1(63).u1(247).u2(64).u1(VT_NULL).u1(64 + 20).u1(VT_OBJECT).u2(EXC)},
      {"the first delta drops below 64", "()V",
       Bytes().u2(2).u1(251).u2(70).u1(247).u2(70).u1(VT_FLOAT), &cutEarly,
       Bytes().u2(3).u1(50).u1(247).u2(70).u1(VT_FLOAT).u1(64 + 8).u1(VT_OBJECT).u2(EXC)},
      {"the second delta drops below 64", "()V",
       Bytes().u2(2).u1(251).u2(70).u1(247).u2(70).u1(VT_FLOAT), &cutLate,
       Bytes().u2(3).u1(251).u2(70).u1(64 + 50).u1(VT_FLOAT).u1(64 + 8).u1(VT_OBJECT).u2(EXC)},
      {"an extended form with a short delta", "()V", Bytes().u2(1).u1(247).u2(5).u1(VT_NULL),
       &grow10,
       Bytes().u2(2).u1(64 + 5).u1(VT_NULL).u1(247).u2(154).u1(VT_OBJECT).u2(EXC)},
      {"Uninitialized offsets follow their instructions", "()V",
       Bytes().u2(2).u1(64 + 5).u1(VT_UNINITIALIZED).u2(2).u1(255).u2(3).u2(1).u1(VT_INTEGER).u2(2)
           .u1(VT_UNINITIALIZED).u2(2).u1(VT_UNINITIALIZED).u2(9),
       &uninit,
       Bytes().u2(3).u1(64 + 9).u1(VT_UNINITIALIZED).u2(6).u1(255).u2(3).u2(1).u1(VT_INTEGER).u2(2)
           .u1(VT_UNINITIALIZED).u2(6).u1(VT_UNINITIALIZED).u2(13)
           .u1(255).u2(140).u2(0).u2(1).u1(VT_OBJECT).u2(EXC)},
      {"locals appended and chopped; the handler after no locals", "(I)V",
       Bytes().u2(3).u1(252).u2(4).u1(VT_LONG).u1(250).u2(3).u1(250).u2(3), &grow10,
       Bytes().u2(4).u1(252).u2(4).u1(VT_LONG).u1(250).u2(3).u1(250).u2(3).u1(247).u2(147)
           .u1(VT_OBJECT).u2(EXC)},
      {"a full frame naming an argument's class stays full", "(Ljava/lang/String;)V",
       Bytes().u2(1).u1(255).u2(40).u2(1).u1(VT_OBJECT).u2(13).u2(0), &grow10,
       Bytes().u2(2).u1(255).u2(50).u2(1).u1(VT_OBJECT).u2(13).u2(0)
           .u1(255).u2(109).u2(0).u2(1).u1(VT_OBJECT).u2(EXC)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    KB_MethodFrameInfo mi;
    mi.descriptor = c.descriptor;
    mi.isStatic = true;
    mi.codeLength = 150;
    KB_VerificationType exc = kbType(VT_OBJECT, EXC);
    KB_StackMapFrames decoded, scanned;
    uint32_t index = 0;
    ASSERT_TRUE(runs([&] {
      decoded.decode(bytesOf(c.body), uint32_t(c.body.size()), mi);
      decoded.addFrame(KB_StackMapFrames::AT_HANDLER, 150, nullptr, nullptr, 0, &exc, 1, fx.pool());
      KB_REQUIRE(scanned.scan(bytesOf(c.body), uint32_t(c.body.size()), mi));
      index = scanned.addFrame(KB_StackMapFrames::AT_HANDLER, 150, nullptr, nullptr, 0, &exc, 1, fx.pool());
    }));
    EXPECT_TRUE(scanned.isInPlace());
    EXPECT_FALSE(scanned.isDecoded());
    EXPECT_EQ(index, decoded.getCount() - 1) << "numbered as after the decoded frames";
    const KB_OffsetMap& map = *c.map;
    bool made = false;
    std::vector<uint8_t> bytes = encodeInPlace(scanned, map, made);
    EXPECT_TRUE(made);
    EXPECT_EQ(bytes, c.expected.b);
    EXPECT_EQ(encode(decoded, map), c.expected.b);
    // Decoded after all: the same frames as decoding first gives, written the same.
    ASSERT_TRUE(runs([&] { scanned.decodeInPlace(mi); }));
    EXPECT_FALSE(scanned.isInPlace());
    ASSERT_EQ(scanned.getCount(), decoded.getCount());
    ASSERT_EQ(scanned.getDecodedCount(), decoded.getDecodedCount());
    for (uint32_t i = 0; i < decoded.getCount(); i++) {
      EXPECT_EQ(scanned.getFrame(i).pc, decoded.getFrame(i).pc) << i;
      EXPECT_EQ(scanned.getFrame(i).anchor, decoded.getFrame(i).anchor) << i;
      EXPECT_EQ(locals(scanned, scanned.getFrame(i)), locals(decoded, decoded.getFrame(i))) << i;
      EXPECT_EQ(stack(scanned, scanned.getFrame(i)), stack(decoded, decoded.getFrame(i))) << i;
    }
    EXPECT_EQ(encode(scanned, map), c.expected.b);
  }
}

TEST(StackMapFrames, AddedFramesOutOfPlaceAreLeftToTheEncoder) {
  ClassFixture fx(testPool());
  ASSERT_TRUE(fx.readPool());
  KB_MethodFrameInfo mi;
  mi.descriptor = "(Ljava/lang/String;)V";
  mi.isStatic = true;
  mi.codeLength = 100;
  // Frames at 5 (an int appended) and 20 (chopped back).
  Bytes body = Bytes().u2(2).u1(252).u2(5).u1(VT_INTEGER).u1(250).u2(14);
  KB_VerificationType exc = kbType(VT_OBJECT, 8);
  ShiftMap shift;
  shift.at = {{0, 3}};
  CutMap cut(4, 20);
  struct Case {
    const char* what;
    std::vector<uint32_t> pcs;  // handler frames added, in this order
    const KB_OffsetMap* map;
    bool fromBytes;
  };
  std::vector<Case> cases = {
      {"none added", {}, &shift, true},
      {"on the last frame's offset: merged into it", {20}, &shift, true},
      {"two in order, the second on the first", {40, 40, 60}, &shift, true},
      {"before the last frame", {10}, &shift, false},
      {"out of order", {60, 40}, &shift, false},
      {"the table's own frames meet", {60}, &cut, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KB_StackMapFrames decoded, scanned;
    ASSERT_TRUE(runs([&] {
      decoded.decode(bytesOf(body), uint32_t(body.size()), mi);
      KB_REQUIRE(scanned.scan(bytesOf(body), uint32_t(body.size()), mi));
      for (uint32_t pc : c.pcs) {
        decoded.addFrame(KB_StackMapFrames::AT_HANDLER, pc, nullptr, nullptr, 0, &exc, 1, fx.pool());
        scanned.addFrame(KB_StackMapFrames::AT_HANDLER, pc, nullptr, nullptr, 0, &exc, 1, fx.pool());
      }
    }));
    // Resolved by the first frame added, as the decoded frames' are.
    EXPECT_EQ(decoded.getArgumentClass(0), c.pcs.empty() ? 0 : 13);
    EXPECT_EQ(scanned.getArgumentClass(0), decoded.getArgumentClass(0));
    const KB_OffsetMap& map = *c.map;
    std::vector<uint8_t> expected = encode(decoded, map);
    bool made = false;
    std::vector<uint8_t> bytes = encodeInPlace(scanned, map, made);
    EXPECT_EQ(made, c.fromBytes);
    if (made) {
      EXPECT_EQ(bytes, expected);
    }
    ASSERT_TRUE(runs([&] { scanned.decodeInPlace(mi); }));
    EXPECT_EQ(scanned.getArgumentClass(0), decoded.getArgumentClass(0));
    EXPECT_EQ(encode(scanned, map), expected);
  }
}

TEST(StackMapFrames, TablesTheEncoderWouldWriteOtherwiseAreDecoded) {
  KB_MethodFrameInfo mi;
  mi.descriptor = "(I)V";
  mi.isStatic = true;
  mi.codeLength = 40;
  struct Case {
    const char* what;
    Bytes body;
    Bytes written;  // what the decoded frames write for the same code
  };
  // Full frames where a shorter form fits, after the first frame's {int}; then malformed tables,
  // which decode refuses.
  std::vector<Case> cases = {
      {"the same locals", Bytes().u2(1).u1(255).u2(4).u2(1).u1(VT_INTEGER).u2(0), Bytes().u2(1).u1(4)},
      {"the same locals and a stack item",
       Bytes().u2(1).u1(255).u2(4).u2(1).u1(VT_INTEGER).u2(1).u1(VT_NULL),
       Bytes().u2(1).u1(64 + 4).u1(VT_NULL)},
      {"one local more", Bytes().u2(1).u1(255).u2(4).u2(2).u1(VT_INTEGER).u1(VT_FLOAT).u2(0),
       Bytes().u2(1).u1(252).u2(4).u1(VT_FLOAT)},
      {"no locals", Bytes().u2(1).u1(255).u2(4).u2(0).u2(0), Bytes().u2(1).u1(250).u2(4)},
      {"a later frame", Bytes().u2(2).u1(1).u1(255).u2(4).u2(1).u1(VT_INTEGER).u2(0),
       Bytes().u2(2).u1(1).u1(4)},
      {"reserved frame type", Bytes().u2(1).u1(128), Bytes()},
      {"chop past the locals", Bytes().u2(1).u1(249).u2(0), Bytes()},
      {"unknown verification type", Bytes().u2(1).u1(64).u1(9), Bytes()},
      {"Object without a class", Bytes().u2(1).u1(64).u1(VT_OBJECT).u2(0), Bytes()},
      {"Uninitialized past the code", Bytes().u2(1).u1(64).u1(VT_UNINITIALIZED).u2(40), Bytes()},
      {"frame past the code", Bytes().u2(2).u1(30).u1(9), Bytes()},
      {"cut short", Bytes().u2(2).u1(1), Bytes()},
      {"a byte left over", Bytes().u2(1).u1(1).u1(0), Bytes()},
      {"full frame cut short", Bytes().u2(1).u1(255).u2(0).u2(3).u1(VT_INTEGER), Bytes()},
      {"empty body", Bytes(), Bytes()},
  };
  ShiftMap none;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KB_StackMapFrames f;
    bool scanned = true;
    ASSERT_TRUE(runs([&] { scanned = f.scan(bytesOf(c.body), uint32_t(c.body.size()), mi); }));
    EXPECT_FALSE(scanned);
    EXPECT_FALSE(f.isInPlace());
    EXPECT_FALSE(f.isDecoded());
    bool decoded = runs([&] { f.decode(bytesOf(c.body), uint32_t(c.body.size()), mi); });
    EXPECT_EQ(decoded, !c.written.b.empty());
    if (decoded) {
      EXPECT_EQ(encode(f, none), c.written.b);
    }
  }
}
