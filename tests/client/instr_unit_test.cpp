// Class instrumentation through ClassBytesReceived, on classes built by hand and by javac: the
// per-class line record, when records are made, classes handed back unchanged on failure, the
// instrumentation class's members, the guarded form, hidden methods and native wrappers.
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "class_builder.h"
#include "classDecode.h"
#include "client.h"
#include "filters.h"
#include "instr_check.h"
#include "instr_internal.h"
#include "instrument.h"
#include "kbix.h"
#include "ut_thread.h"

using instrcheck::FULL;
using instrcheck::LINES_ONLY;

namespace {
const std::string CLASSES = INSTR_JVM_DIR "/v61";

std::vector<uint8_t> classFile(const std::string& path) {
  std::vector<uint8_t> b;
  EXPECT_TRUE(kbtest::readFile(path, b)) << path;
  return b;
}

// nops and a return; lines as given, one table per list.
kbtest::MethodPlan lined(const std::string& name, std::vector<std::vector<std::pair<uint16_t, uint16_t>>> tables) {
  kbtest::MethodPlan m;
  m.name = name;
  m.code = {0, 0, 0, 0, 0xb1};
  for (const auto& t : tables) m.codeAttrs.push_back(kbtest::Attr{"LineNumberTable", kbtest::lineTable(t)});
  return m;
}

// True when the global lock can be taken by another thread within a few seconds.
bool lockIsFree() {
  auto f = std::async(std::launch::async, [] {
    UT_LOCK(UT_GLOBAL_LOCK);
    UT_UNLOCK(UT_GLOBAL_LOCK);
  });
  return f.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

struct Freed {
  QVAPI_PerClassData* p;
  ~Freed() { freePerClassData(p); }
};
}  // namespace

TEST(LineRecord, SpansFirstLinesAndMapsFromEveryTable) {
  instrcheck::setUp(LINES_ONLY);
  struct Case {
    const char* what;
    std::vector<std::vector<std::pair<uint16_t, uint16_t>>> tables;
    int span, first;
    std::vector<int> marked;  // lines set in the map
  };
  const Case cases[] = {
      {"a line twice", {{{0, 10}, {2, 10}, {4, 12}}}, 3, 10, {10, 12}},
      {"lines out of order", {{{0, 20}, {2, 15}, {4, 18}}}, 6, 15, {15, 18, 20}},
      {"two tables", {{{0, 5}}, {{2, 9}}}, 5, 5, {5, 9}},
      {"span of 10000", {{{0, 1}, {2, 10000}}}, 10000, 1, {1, 10000}},
      {"span of 10001", {{{0, 1}, {2, 10001}}}, 0, 0, {}},
      {"no line table", {}, 0, 0, {}},
      {"an empty table", {{}}, 0, 0, {}},
      {"lines of 32768 and more", {{{0, 40000}, {4, 40002}}}, 3, 40000, {40000, 40002}},
  };
  kbtest::ClassPlan plan;
  plan.name = "lines/T";
  for (const Case& c : cases) plan.methods.push_back(lined(std::string("m") + std::to_string(plan.methods.size()), c.tables));
  kbtest::MethodPlan abstractOne;
  abstractOne.name = "a";
  abstractOne.access = 0x0401;
  abstractOne.hasCode = false;
  plan.methods.push_back(abstractOne);
  std::vector<uint8_t> in = kbtest::buildClass(plan);

  testing::internal::CaptureStderr();
  instrcheck::Result r = instrcheck::instrument(in);
  std::string err = testing::internal::GetCapturedStderr();
  Freed keep{r.perClass};
  ASSERT_TRUE(r.changed);
  EXPECT_EQ(err, "Warning: method lines/T.m4 spans too many lines,  unable to get line information\n");
  ASSERT_NE(r.perClass, nullptr);
  EXPECT_STREQ(r.perClass->className, "lines/T");
  EXPECT_EQ(r.perClass->access, 0x0021);
  EXPECT_EQ(r.perClass->numFields, 0);
  EXPECT_EQ(r.perClass->fieldAccess, nullptr);
  ASSERT_EQ(r.perClass->numMethods, int(plan.methods.size()));
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    const Case& c = cases[i];
    const QVAPI_PerMethodData& m = r.perClass->methods[i];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(std::string(m.name), "m" + std::to_string(i));
    EXPECT_STREQ(m.signature, "()V");
    EXPECT_EQ(m.access, 0x0009);
    EXPECT_EQ(m.lineSpan, c.span);
    EXPECT_EQ(m.firstLine, c.first);
    if (c.span == 0) {
      EXPECT_EQ(m.lineTable, nullptr);
      continue;
    }
    ASSERT_NE(m.lineTable, nullptr);
    std::vector<int> marked;
    for (int k = 0; k < m.lineSpan; k++) {
      EXPECT_LE(m.lineTable[k], 1);
      if (m.lineTable[k]) marked.push_back(c.first + k);
    }
    EXPECT_EQ(marked, c.marked);
  }
  const QVAPI_PerMethodData& a = r.perClass->methods[plan.methods.size() - 1];
  EXPECT_STREQ(a.name, "a");
  EXPECT_EQ(a.access, 0x0401);
  EXPECT_EQ(a.lineSpan, 0);
  EXPECT_EQ(a.lineTable, nullptr);
  // The line calls, also those of lines of 32768 and more, land where they should.
  instrcheck::Counts counts;
  EXPECT_EQ(instrcheck::check(in, r.bytes, LINES_ONLY, counts), "");
  EXPECT_GT(counts.lineCalls, 10u);

  // Without line maps the spans and first lines are still there.
  howInstrumenting &= ~INSTR_LINE_TABLES;
  testing::internal::CaptureStderr();
  instrcheck::Result noMaps = instrcheck::instrument(in);
  testing::internal::GetCapturedStderr();
  Freed keep2{noMaps.perClass};
  instrcheck::setUp(LINES_ONLY);
  ASSERT_NE(noMaps.perClass, nullptr);
  EXPECT_EQ(noMaps.perClass->methods[1].lineSpan, 6);
  EXPECT_EQ(noMaps.perClass->methods[1].firstLine, 15);
  EXPECT_EQ(noMaps.perClass->methods[1].lineTable, nullptr);
}

TEST(LineRecord, MadeOnlyWhenAskedForAndForClassesThatTakeRoom) {
  instrcheck::setUp(LINES_ONLY);
  std::vector<uint8_t> constants = classFile(CLASSES + "/instrfix/Constants.class");
  std::vector<uint8_t> empty = classFile(CLASSES + "/instrfix/Empty.class");
  std::vector<uint8_t> main = classFile(CLASSES + "/instrfix/Main.class");
  {
    // An interface comes back written from its model, unchanged; its constants take room.
    instrcheck::Result r = instrcheck::instrument(constants);
    Freed keep{r.perClass};
    ASSERT_TRUE(r.changed);
    kbcheck::ClassFile a, b;
    ASSERT_TRUE(a.parse(constants.data(), constants.size()));
    ASSERT_TRUE(b.parse(r.bytes.data(), r.bytes.size()));
    std::string why;
    EXPECT_TRUE(kbcheck::sameUpToAttributeOrder(a, b, why)) << why;
    ASSERT_NE(r.perClass, nullptr);
    EXPECT_EQ(r.perClass->numMethods, 0);
    EXPECT_STREQ(r.perClass->className, "instrfix/Constants");
  }
  {
    instrcheck::Result r = instrcheck::instrument(empty);
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(r.perClass, nullptr);
  }
  {
    // The agent did not ask (Java 1.1), or line records are off.
    instrcheck::Result r = instrcheck::instrument(main, false);
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(r.perClass, nullptr);
    howInstrumenting &= ~INSTR_LINE_RECORD;
    instrcheck::Result off = instrcheck::instrument(main);
    instrcheck::setUp(LINES_ONLY);
    EXPECT_TRUE(off.changed);
    EXPECT_EQ(off.perClass, nullptr);
    // Without line records there are no line calls either: the class is written unchanged.
    kbcheck::ClassFile a, b;
    ASSERT_TRUE(a.parse(main.data(), main.size()));
    ASSERT_TRUE(b.parse(off.bytes.data(), off.bytes.size()));
    std::string why;
    EXPECT_TRUE(kbcheck::sameUpToAttributeOrder(a, b, why)) << why;
  }
}

TEST(Failures, TheClassIsDefinedAsItCameAndTheNextOneIsInstrumented) {
  instrcheck::setUp(LINES_ONLY);
  std::vector<uint8_t> main = classFile(CLASSES + "/instrfix/Main.class");
  std::vector<uint8_t> truncated(main.begin(), main.end() - 5);
  std::vector<uint8_t> trailing(main);
  trailing.insert(trailing.end(), {'x', 'y'});
  // A constant pool with room for fewer constants than the instrumentation adds: the library
  // refuses in the middle of the edit.
  kbtest::Bytes full;
  full.u4(0xCAFEBABE).u2(0).u2(52).u2(65535);
  full.utf8("full/T").u1(7).u2(1).utf8("java/lang/Object").u1(7).u2(3).utf8("m").utf8("()V");
  full.utf8("Code").utf8("LineNumberTable");
  for (unsigned i = 9; i < 65535; i++) full.utf8("c" + std::to_string(i));
  full.u2(0x0021).u2(2).u2(4).u2(0).u2(0).u2(1);
  full.u2(0x0009).u2(5).u2(6).u2(1).u2(7).u4(25).u2(1).u2(1).u4(1).u1(0xb1).u2(0).u2(1);
  full.u2(8).u4(6).u2(1).u2(0).u2(7);
  full.u2(0);
  std::vector<uint8_t> poolFull = full.b;
  {
    // The full pool is a valid class.
    KB_ClassInfo cls(int32_t(poolFull.size()), reinterpret_cast<const char*>(poolFull.data()), false);
    ASSERT_TRUE(cls.isValid());
  }
  struct Case {
    const char* what;
    const std::vector<uint8_t>* bytes;
  };
  for (const Case& c : {Case{"truncated", &truncated}, Case{"trailing bytes", &trailing},
                        Case{"refused mid-edit", &poolFull}}) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    instrcheck::Result r = instrcheck::instrument(*c.bytes);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(r.changed);
    EXPECT_EQ(r.perClass, nullptr);
    EXPECT_EQ(KB_getJumpenv(), nullptr);
    EXPECT_TRUE(lockIsFree());
    instrcheck::Result next = instrcheck::instrument(main);
    Freed keep{next.perClass};
    ASSERT_TRUE(next.changed);
    instrcheck::Counts counts;
    EXPECT_EQ(instrcheck::check(main, next.bytes, LINES_ONLY, counts), "");
    EXPECT_GT(counts.lineCalls, 0u);
  }
}

TEST(InstrumentationClass, GetsTheNineNativesAndProfileInBothForms) {
  std::vector<uint8_t> agent = classFile(QV_BINARY_DIR "/java/classes/com/wmq/qelvar/agentinfo/AgentInfo.class");
  for (instrcheck::Form form : {LINES_ONLY, FULL}) {
    instrcheck::setUp(form);
    instrcheck::Result r = instrcheck::instrument(agent);
    Freed keep{r.perClass};
    ASSERT_TRUE(r.changed);
    instrcheck::Counts counts;
    EXPECT_EQ(instrcheck::check(agent, r.bytes, form, counts), "");
    EXPECT_EQ(counts.lineCalls, 0u) << "no line calls in the instrumentation class";
    // The record lists the natives after the class's own methods.
    ASSERT_NE(r.perClass, nullptr);
    ASSERT_GE(r.perClass->numMethods, 9);
    EXPECT_STREQ(r.perClass->methods[r.perClass->numMethods - 1].name, "lineExecute");
    EXPECT_EQ(r.perClass->methods[r.perClass->numMethods - 1].lineSpan, 0);
  }
}

namespace {
// The opcodes of a method's code in the written class, in order.
std::vector<uint8_t> opcodes(const std::vector<uint8_t>& bytes, const std::string& method,
                             kbcheck::Code& code, kbcheck::ClassFile& f) {
  std::vector<uint8_t> ops;
  EXPECT_TRUE(f.parse(bytes.data(), bytes.size()));
  for (const kbcheck::Member& m : f.methods) {
    if (f.utf8[m.nameIndex] != method) continue;
    EXPECT_TRUE(f.decodeCode(m, code)) << f.error();
    for (const kbcheck::Insn& x : code.insns) ops.push_back(x.op);
  }
  return ops;
}
}  // namespace

TEST(GuardedForm, CallsBeforeTheVmRunsTestProfileAndTheHandlerSkipsOnlyItsCall) {
  // A class of version 49 loaded before the VM has initialised, methods from the bytecode.
  instrcheck::setUp(FULL, false);
  kbtest::ClassPlan plan;
  plan.major = 49;
  plan.name = "early/T";
  kbtest::MethodPlan m;
  m.name = "f";
  m.code = {0x04, 0x3b, 0xb1};  // iconst_1, istore_0, return
  m.maxLocals = 1;
  m.codeAttrs.push_back(kbtest::Attr{"LineNumberTable", kbtest::lineTable({{0, 7}})});
  plan.methods.push_back(m);
  std::vector<uint8_t> in = kbtest::buildClass(plan);
  instrcheck::Result r = instrcheck::instrument(in);
  Freed keep{r.perClass};
  ASSERT_TRUE(r.changed);
  kbcheck::ClassFile f;
  kbcheck::Code c;
  std::vector<uint8_t> ops = opcodes(r.bytes, "f", c, f);
  // [getstatic profile; ifeq] entry; own code with [guard] exit before the return; then the
  // handler: astore 1; [getstatic; ifeq to the reload] methodExitNative; aload 1; athrow. No
  // line calls before the VM runs, no dead return after the rethrow.
  const std::vector<uint8_t> want = {0xb2, 0x99, 0xb8, 0x04, 0x3b, 0xb2, 0x99, 0xb8, 0xb1,
                                     0x3a, 0xb2, 0x99, 0xb8, 0x19, 0xbf};
  ASSERT_EQ(ops, want);
  std::string cls, name, desc;
  ASSERT_TRUE(f.memberRef(f.u2(c.codeStart + c.insns[0].pc + 1), cls, name, desc));
  EXPECT_EQ(cls + "." + name + ":" + desc, std::string(instrcheck::AGENT_CLASS) + ".profile:Z");
  auto target = [&](size_t k) {
    return uint32_t(int32_t(c.insns[k].pc) + int16_t(f.u2(c.codeStart + c.insns[k].pc + 1)));
  };
  EXPECT_EQ(target(1), c.insns[3].pc) << "entry guard skips the entry call";
  EXPECT_EQ(target(6), c.insns[8].pc) << "exit guard skips the exit call";
  EXPECT_EQ(target(11), c.insns[13].pc) << "the handler's guard lands on the reload";
  ASSERT_EQ(c.handlers.size(), 1u);
  EXPECT_EQ(c.handlers[0].start, c.insns[3].pc) << "the range starts after the entry code";
  EXPECT_EQ(c.handlers[0].end, c.insns[9].pc);
  EXPECT_EQ(c.handlers[0].handler, c.insns[9].pc);
  EXPECT_EQ(c.handlers[0].type, 0);

  // A class with frames gets no guarded calls (guards need frames), but the profile constants.
  plan.major = 52;
  std::vector<uint8_t> framed = kbtest::buildClass(plan);
  instrcheck::Result r2 = instrcheck::instrument(framed);
  Freed keep2{r2.perClass};
  kbcheck::ClassFile f2;
  kbcheck::Code c2;
  EXPECT_EQ(opcodes(r2.bytes, "f", c2, f2), (std::vector<uint8_t>{0x04, 0x3b, 0xb1}));
  bool profileRef = false;
  for (size_t i = 1; i < f2.tags.size(); i++) {
    std::string a, b, d;
    if (f2.tags[i] == 9 && f2.memberRef(uint16_t(i), a, b, d) && b == "profile") profileRef = true;
  }
  EXPECT_TRUE(profileRef);
  instrcheck::setUp(FULL);
}

TEST(HiddenMethods, AreLeftAloneByBothPasses) {
  instrcheck::setUp(FULL);
  std::string pattern = "instrfix.Hide.secret()", letters = "H";
  ASSERT_EQ(addFilter(&pattern[0], &letters[0], FILTER_METHODS), 1);
  std::vector<uint8_t> in = classFile(CLASSES + "/instrfix/Hide.class");
  instrcheck::Result r = instrcheck::instrument(in);
  Freed keep{r.perClass};
  ASSERT_TRUE(r.changed);
  kbcheck::ClassFile a, b;
  kbcheck::Code ca, cb;
  std::vector<uint8_t> before = opcodes(in, "secret", ca, a);
  EXPECT_EQ(opcodes(r.bytes, "secret", cb, b), before);
  EXPECT_EQ(cb.handlers.size(), ca.handlers.size());
  EXPECT_EQ(cb.maxLocals, ca.maxLocals);
  kbcheck::Code sa, sb;
  std::vector<uint8_t> shown = opcodes(r.bytes, "shown", sb, b);
  opcodes(in, "shown", sa, a);
  EXPECT_EQ(sb.handlers.size(), sa.handlers.size() + 1) << "the method beside it is instrumented";
  EXPECT_EQ(shown.back(), 0xbf);
}

TEST(NativeWrappers, AStaticNativeBecomesAJavaMethodAroundIt) {
  instrcheck::setUp(FULL);
  howInstrumenting |= INSTR_WRAP_NATIVES;
  kbtest::ClassPlan plan;
  plan.major = 49;
  plan.name = "nat/T";
  kbtest::MethodPlan n;
  n.name = "f";
  n.desc = "(JLjava/lang/Object;)I";
  n.access = 0x0109;
  n.hasCode = false;
  plan.methods.push_back(n);
  std::vector<uint8_t> in = kbtest::buildClass(plan);
  instrcheck::Result r = instrcheck::instrument(in);
  Freed keep{r.perClass};
  ASSERT_TRUE(r.changed);
  kbcheck::ClassFile f;
  ASSERT_TRUE(f.parse(r.bytes.data(), r.bytes.size()));
  ASSERT_EQ(f.methods.size(), 2u);
  EXPECT_EQ(f.utf8[f.methods[0].nameIndex], "fQV58R7TNWX");
  EXPECT_EQ(f.methods[0].access, 0x0109);
  EXPECT_EQ(f.utf8[f.methods[1].nameIndex], "f");
  EXPECT_EQ(f.methods[1].access, 0x0009);
  kbcheck::Code c;
  ASSERT_TRUE(f.decodeCode(f.methods[1], c)) << f.error();
  std::vector<uint8_t> ops;
  for (const kbcheck::Insn& x : c.insns) ops.push_back(x.op);
  // methodEntryNative; nop; lload 0; aload 2; the native; methodExitNative; ireturn; then
  // astore_0; methodExitNative; aload_0; athrow.
  EXPECT_EQ(ops, (std::vector<uint8_t>{0xb8, 0x00, 0x16, 0x19, 0xb8, 0xb8, 0xac, 0x4b, 0xb8, 0x2a, 0xbf}));
  EXPECT_EQ(c.maxLocals, 3);
  EXPECT_EQ(c.maxStack, 5);
  std::string cls, name, desc;
  ASSERT_TRUE(f.memberRef(f.u2(c.codeStart + c.insns[4].pc + 1), cls, name, desc));
  EXPECT_EQ(cls + "." + name + desc, "nat/T.fQV58R7TNWX(JLjava/lang/Object;)I");
  ASSERT_TRUE(f.memberRef(f.u2(c.codeStart + c.insns[0].pc + 1), cls, name, desc));
  EXPECT_EQ(name, "methodEntryNative");
  ASSERT_EQ(c.handlers.size(), 1u);
  EXPECT_EQ(c.handlers[0].start, 3);
  EXPECT_EQ(c.handlers[0].handler, c.insns[7].pc);

  // A native whose marked name cannot be a constant is refused: the class comes back as it was.
  plan.methods[0].name = std::string(65530, 'n');
  std::vector<uint8_t> longName = kbtest::buildClass(plan);
  testing::internal::CaptureStderr();
  instrcheck::Result refused = instrcheck::instrument(longName);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(refused.changed);
  EXPECT_EQ(refused.perClass, nullptr);
  instrcheck::setUp(FULL);
}

namespace {
// A class of version 49 with a constructor, a method with a branch and one whose handler slot
// needs the wide form.
std::vector<uint8_t> earlyClass() {
  kbtest::Bytes b;
  b.u4(0xCAFEBABE).u2(0).u2(49).u2(13);
  b.utf8("early/C").u1(7).u2(1).utf8("java/lang/Object").u1(7).u2(3);
  b.utf8("<init>").utf8("()V").u1(12).u2(5).u2(6).u1(10).u2(4).u2(7);  // 7 NameAndType, 8 Methodref
  b.utf8("Code").utf8("f").utf8("g").utf8("(I)I");                      // 9 to 12
  b.u2(0x0021).u2(2).u2(4).u2(0).u2(0).u2(3);
  auto method = [&](uint16_t access, uint16_t name, uint16_t desc, uint16_t stack, uint16_t locals,
                    std::vector<uint8_t> code) {
    b.u2(access).u2(name).u2(desc).u2(1).u2(9).u4(uint32_t(12 + code.size()));
    b.u2(stack).u2(locals).u4(uint32_t(code.size()));
    for (uint8_t c : code) b.u1(c);
    b.u2(0).u2(0);
  };
  method(0x0001, 5, 6, 1, 1, {0x2a, 0xb7, 0, 8, 0xb1});                  // aload_0, super(), return
  method(0x0009, 10, 12, 1, 1, {0x1a, 0x9a, 0, 5, 0x04, 0xac, 0x03, 0xac});  // n != 0 ? 0 : 1
  method(0x0009, 11, 6, 1, 300, {0xb1});
  b.u2(0);
  return b.b;
}

// Both passes as ClassBytesReceived runs them, the second over a model whose codes are decoded
// first or not: the output, and whether the second pass left the treated codes undecoded.
std::vector<uint8_t> bothPasses(const std::vector<uint8_t>& in, bool decodeFirst, bool& undecoded) {
  std::vector<uint8_t> out, middle;
  UT_LOCK(UT_GLOBAL_LOCK);
  KB_ClassInfo first(int32_t(in.size()), reinterpret_cast<const char*>(in.data()), false);
  EXPECT_TRUE(first.isValid());
  KB_JumpEnv env;
  bool ok = KB_guard(env, [&] {
    modifyClass(&first);
    middle.assign(first.getWriteLength(), 0);
    first.write(uint32_t(middle.size()), reinterpret_cast<char*>(middle.data()));
    KB_ClassInfo second(int32_t(middle.size()), reinterpret_cast<const char*>(middle.data()), false);
    second.parse();
    if (decodeFirst)
      for (const TreatedMethod& tm : treatedMethods())
        second.findMethod(tm.name.c_str(), KB_Signature(tm.descriptor.c_str()))->getCode()->parseCode();
    modifyClassAgain(&second);
    undecoded = true;
    for (const TreatedMethod& tm : treatedMethods()) {
      const KB_Code* code = second.findMethod(tm.name.c_str(), KB_Signature(tm.descriptor.c_str()))->getCode();
      undecoded = undecoded && !code->isParsedCode() && (decodeFirst || !code->isChangedCode());
    }
    out.assign(second.getWriteLength(), 0);
    second.write(uint32_t(out.size()), reinterpret_cast<char*>(out.data()));
  });
  EXPECT_TRUE(ok);
  EXPECT_FALSE(treatedMethods().empty());
  treatedMethods().clear();
  KB_setJumpenv(nullptr);
  UT_UNLOCK(UT_GLOBAL_LOCK);
  return out;
}
}  // namespace

TEST(SecondPass, FindsTheHandlerBlocksByTheirLengthsWithoutDecodingTheCode) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool vmInitialized;
  };
  const Case cases[] = {{"guarded, before the VM runs", earlyClass(), false},
                        {"unguarded, version 49", earlyClass(), true},
                        {"javac's, with frames", classFile(CLASSES + "/instrfix/Main.class"), true},
                        {"javac's, throwing", classFile(CLASSES + "/instrfix/Throws.class"), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    instrcheck::setUp(FULL, c.vmInitialized);
    bool undecoded = false, decoded = false;
    std::vector<uint8_t> out = bothPasses(c.bytes, false, undecoded);
    EXPECT_TRUE(undecoded);
    // The same class as a second pass over decoded code writes, and as the agent's path.
    EXPECT_EQ(bothPasses(c.bytes, true, decoded), out);
    instrcheck::Result r = instrcheck::instrument(c.bytes);
    Freed keep{r.perClass};
    ASSERT_TRUE(r.changed);
    EXPECT_EQ(r.bytes, out);
    // The independent check knows the unguarded form; the guarded block is checked below.
    if (!c.vmInitialized) continue;
    instrcheck::Counts counts;
    EXPECT_EQ(instrcheck::check(c.bytes, out, FULL, counts), "");
    EXPECT_GT(counts.entries, 0u);
  }
  // The guarded block's ifeq lands on the reload, also in the wide form.
  instrcheck::setUp(FULL, false);
  bool undecoded = false;
  std::vector<uint8_t> out = bothPasses(earlyClass(), false, undecoded);
  kbcheck::ClassFile f;
  for (const char* name : {"<init>", "f", "g"}) {
    SCOPED_TRACE(name);
    kbcheck::Code code;
    std::vector<uint8_t> ops = opcodes(out, name, code, f);
    ASSERT_GE(code.insns.size(), 7u);
    size_t n = code.insns.size();
    bool wide = code.insns[n - 3].op == 0xc4;
    size_t store = n - (wide ? 8 : 6), guard = n - (wide ? 5 : 4), reload = n - (wide ? 3 : 2);
    EXPECT_EQ(ops[store], wide ? 0xc4 : 0x3a);
    ASSERT_EQ(ops[guard], 0x99);
    uint32_t pc = code.insns[guard].pc;
    EXPECT_EQ(uint32_t(int32_t(pc) + int16_t(f.u2(code.codeStart + pc + 1))), code.insns[reload].pc);
    ASSERT_FALSE(code.handlers.empty());
    EXPECT_EQ(code.handlers.back().handler, code.insns[store].pc);
    EXPECT_EQ(wide, std::string(name) == "g");
  }
  instrcheck::setUp(FULL);
}
