// The attributes of a Code that follow its code, through the Code model and the class writer,
// checked with the check tool's independent decoding: frames and local-variable ranges moved,
// type annotations dropped, a table made (with its name) for a handler added to a Code without
// one, and in a constructor the entry code after the call initialising this, where a branch to
// that point lands behind it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "class_builder.h"
#include "classDecode.h"
#include "frameCheck.h"
#include "kbix.h"

using namespace kbtest;

namespace {
struct Edited {
  std::vector<uint8_t> in, out;
  kbcheck::ClassFile a, b;
  kbcheck::Code ca, cb;
  std::vector<kbcheck::SFrame> fa, fb;
  bool pa = false, pb = false;
};

KB_MethodInfo* method(KB_ClassInfo& cls, const char* name) {
  const KB_Vector& ms = cls.getMethodList();
  for (uint32_t i = 0; i < ms.getCount(); i++) {
    KB_MethodInfo* m = ObjectPool::fromPool<KB_MethodInfo>(ms.getIndex(i));
    if (strcmp(m->getName(), name) == 0) return m;
  }
  return nullptr;
}

// Edits method name of the class bytes with f, writes the class and decodes both sides.
template <class F>
void edit(Edited& e, const char* name, F f) {
  KB_ClassInfo cls(int32_t(e.in.size()), reinterpret_cast<const char*>(e.in.data()), false);
  ASSERT_TRUE(cls.isValid());
  KB_JumpEnv env;
  ASSERT_TRUE(KB_guard(env, [&] {
    KB_MethodInfo* m = method(cls, name);
    KB_REQUIRE(m != nullptr);
    KB_Code& code = *m->getCode();
    code.parseCode();
    f(cls, code);
    uint32_t n = cls.getWriteLength();
    e.out.assign(n, 0);
    cls.write(n, reinterpret_cast<char*>(e.out.data()));
  }));
  ASSERT_TRUE(e.a.parse(e.in.data(), e.in.size())) << e.a.error();
  ASSERT_TRUE(e.b.parse(e.out.data(), e.out.size())) << e.b.error();
  int32_t k = -1;
  for (size_t i = 0; i < e.a.methods.size(); i++)
    if (e.a.methodName(e.a.methods[i]).rfind(std::string(name) + "(", 0) == 0) k = int32_t(i);
  ASSERT_GE(k, 0);
  ASSERT_TRUE(e.a.decodeCode(e.a.methods[size_t(k)], e.ca)) << e.a.error();
  ASSERT_TRUE(e.b.decodeCode(e.b.methods[size_t(k)], e.cb)) << e.b.error();
  std::string err;
  ASSERT_TRUE(kbcheck::decodeFrames(e.a, e.a.methods[size_t(k)], e.ca, e.pa, e.fa, err)) << err;
  ASSERT_TRUE(kbcheck::decodeFrames(e.b, e.b.methods[size_t(k)], e.cb, e.pb, e.fb, err)) << err;
  // What the library wrote is a class it reads back whole.
  KB_ClassInfo again(int32_t(e.out.size()), reinterpret_cast<const char*>(e.out.data()), false);
  ASSERT_TRUE(again.isValid());
}

std::vector<std::string> names(const kbcheck::Code& c) {
  std::vector<std::string> v;
  for (const kbcheck::Attr& a : c.attrs) v.push_back(a.name);
  return v;
}

KB_Instruction* instructionAt(KB_Code& code, int32_t pc) {
  for (KB_LinkList::Node* n = code.getInstructionList().firstNode(); n; n = n->nextNode()) {
    KB_Instruction* x = ObjectPool::fromPool<KB_Instruction>(n->element);
    if (x->getPC() == pc) return x;
  }
  return nullptr;
}

// for (int i = 0; i < 3; i++) {} with its frames, a local-variable table, a type annotation
// of the code and one attribute the library does not know.
ClassPlan loopClass(uint16_t major) {
  MethodPlan m;
  m.name = "loop";
  m.maxStack = 2;
  m.maxLocals = 1;
  // 0 iconst_0, 1 istore_0, 2 iload_0, 3 iconst_3, 4 if_icmpge +9 (13), 7 iinc 0 1, 10 goto -8 (2),
  // 13 return
  m.code = {0x03, 0x3b, 0x1a, 0x06, 0xa2, 0x00, 0x09, 0x84, 0x00, 0x01, 0xa7, 0xff, 0xf8, 0xb1};
  Bytes frames;
  frames.u2(2).u1(252).u2(2).u1(VT_INTEGER).u1(250).u2(10);  // append int at 2, chop at 13
  m.codeAttrs.push_back(Attr{"StackMapTable", frames});
  Bytes lvt;
  lvt.u2(1).u2(2).u2(11).u2(1).u2(1).u2(0);  // i over [2, 13)
  m.codeAttrs.push_back(Attr{"LocalVariableTable", lvt});
  m.codeAttrs.push_back(Attr{"RuntimeVisibleTypeAnnotations", Bytes().u2(0)});
  m.codeAttrs.push_back(Attr{"Opaque", Bytes().u1(1).u1(2)});
  ClassPlan s;
  s.major = major;
  s.methods.push_back(m);
  return s;
}
}  // namespace

TEST(CodeTables, UnchangedCodeKeepsItsBytesChangedCodeMovesThem) {
  Edited same;
  same.in = buildClass(loopClass(52));
  edit(same, "loop", [](KB_ClassInfo&, KB_Code&) {});
  EXPECT_EQ(same.out, same.in) << "nothing changed: written as read";

  Edited e;
  e.in = same.in;
  KB_Instruction nop(OPC_nop);
  // One byte of entry code and two before the loop's head at 2: the branch back to 2 and the
  // frame there land at the start of the two bytes.
  edit(e, "loop", [&](KB_ClassInfo&, KB_Code& code) {
    code.addBefore(nop);
    KB_Instruction* head = instructionAt(code, 2);
    head->addBefore(nop);
    head->addBefore(nop);
  });
  ASSERT_EQ(e.fb.size(), 2u);
  EXPECT_EQ(e.fb[0].pc, 3u);
  EXPECT_EQ(e.fb[1].pc, 16u);
  EXPECT_TRUE(e.fb[0].locals == e.fa[0].locals);
  EXPECT_EQ(names(e.cb), (std::vector<std::string>{"StackMapTable", "LocalVariableTable", "Opaque"}));
  // The local's range starts with the code placed before its first instruction.
  const kbcheck::Attr& lvt = e.cb.attrs[1];
  EXPECT_EQ(e.b.u2(lvt.info() + 2), 3);
  EXPECT_EQ(e.b.u2(lvt.info() + 4), 13);
}

TEST(CodeTables, AnAddedHandlerGetsAFrameAndATableWhereNeeded) {
  for (uint16_t major : {49, 52}) {
    SCOPED_TRACE(major);
    MethodPlan m;
    m.name = "plain";
    m.code = {0x03, 0x57, 0xb1};  // iconst_0, pop, return
    ClassPlan s;
    s.major = major;
    s.methods.push_back(m);
    Edited e;
    e.in = buildClass(s);
    uint32_t poolBefore = 0;
    edit(e, "plain", [&](KB_ClassInfo& cls, KB_Code& code) {
      poolBefore = cls.getConstantPool().getSize();
      code.getExceptionTable()->addEntry(0, 2, 2, 0);
    });
    ASSERT_EQ(e.cb.handlers.size(), 1u);
    if (major < 50) {
      EXPECT_FALSE(e.pb) << "no frames before version 50";
      continue;
    }
    ASSERT_TRUE(e.pb);
    ASSERT_EQ(e.fb.size(), 1u);
    EXPECT_EQ(e.fb[0].pc, 2u);
    EXPECT_TRUE(e.fb[0].locals.empty());
    ASSERT_EQ(e.fb[0].stack.size(), 1u);
    EXPECT_EQ(e.fb[0].stack[0].name, "java/lang/Throwable");
    // The table's name and Throwable's Class entry (with its name) were appended.
    EXPECT_EQ(e.b.tags.size(), poolBefore + 3);
  }
}

TEST(CodeTables, ConstructorEntryFollowsTheCallInitialisingThis) {
  // A do-while loop whose head is the first instruction after super(): javac's output.
  std::vector<uint8_t> in;
  ASSERT_TRUE(readFile(std::string(KBV_DIR) + "/v61/kbverify/Constructors$Looper.class", in));
  Edited e;
  e.in = in;
  KB_Instruction nop(OPC_nop);
  uint32_t entryPc = 0;
  edit(e, "<init>", [&](KB_ClassInfo&, KB_Code& code) {
    bool known = false;
    KB_Instruction* init = code.findThisInitializer(known);
    KB_REQUIRE(known && init != nullptr && init->getOpcode() == OPC_invokespecial);
    KB_Instruction* next = instructionAt(code, int32_t(init->getNextPC()));
    KB_REQUIRE(next != nullptr);
    entryPc = uint32_t(next->getPC());
    code.setEntryPoint(*next);
    code.addBefore(nop);
    code.getExceptionTable()->addEntry(uint16_t(entryPc), uint16_t(code.getCodeLength0()),
                                       uint16_t(code.getCodeLength0()) - 1, 0);
  });
  ASSERT_FALSE(e.fa.empty());
  // The loop's frame stood at the entry point; it and the branch back to it are behind the nop.
  ASSERT_EQ(e.fa[0].pc, entryPc);
  EXPECT_EQ(e.fb[0].pc, entryPc + 1);
  EXPECT_EQ(e.cb.insns[size_t(e.cb.at(entryPc))].op, OPC_nop);
  bool branchBack = false;
  for (const kbcheck::Insn& x : e.cb.insns) {
    if (!kbcheck::isBranch(x.op)) continue;
    int16_t off = int16_t(e.b.u2(e.cb.codeStart + x.pc + 1));
    if (off < 0) {
      EXPECT_EQ(uint32_t(int32_t(x.pc) + off), entryPc + 1);
      branchBack = true;
    }
  }
  EXPECT_TRUE(branchBack);
  // The catch-all covers the entry code but not the call initialising this.
  ASSERT_EQ(e.cb.handlers.size(), 1u);
  EXPECT_EQ(e.cb.handlers[0].start, entryPc);
}

TEST(CodeTables, InsertedBranchesGetFramesWhereTheStateIsKnown) {
  Edited e;
  e.in = buildClass(loopClass(52));
  KB_Instruction push(OPC_iconst_0);
  KB_InstructionBranch guard(OPC_ifeq);
  bool refused = true, start = false, old = false;
  edit(e, "loop", [&](KB_ClassInfo&, KB_Code& code) {
    // A guard before the loop's head jumps to the head itself, past the guard.
    guard.setTarget(2);
    KB_Instruction* head = instructionAt(code, 2);
    head->addBefore(push);
    head->addBefore(guard);
    code.addFrameForInsertedBranch(2);
    refused = !code.canFrameInsertedBranch(4);  // inside the loop: no frame tells the state
    start = code.canFrameInsertedBranch(0);
  });
  EXPECT_TRUE(refused);
  EXPECT_TRUE(start);
  ASSERT_EQ(e.fb.size(), 3u);
  EXPECT_EQ(e.fb[0].pc, 2u);  // where the branch back to the loop lands: before the guard
  EXPECT_EQ(e.fb[1].pc, 6u);  // where the guard lands
  EXPECT_TRUE(e.fb[1].locals == e.fa[0].locals);
  EXPECT_EQ(e.fb[2].pc, 17u);

  Edited before50;
  before50.in = buildClass(loopClass(49));
  edit(before50, "loop", [&](KB_ClassInfo&, KB_Code& code) { old = code.canFrameInsertedBranch(4); });
  EXPECT_TRUE(old) << "no frames needed before version 50";
}
