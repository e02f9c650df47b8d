// The client's instrumentation driven as the agent drives it, checked with the check tool's own
// decoder against expectations read from the input class alone.
#include "instr_check.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "classDecode.h"
#include "client.h"
#include "filters.h"
#include "instrument.h"

namespace instrcheck {

const char* const AGENT_CLASS = "com/wmq/qelvar/agentinfo/AgentInfo";

namespace {
using kbcheck::ClassFile;
using kbcheck::Code;
using kbcheck::CodeEdit;
using kbcheck::Inserted;
using kbcheck::Insn;
using kbcheck::Member;

const char* agentClass() { return AGENT_CLASS; }
// Kept at file scope because the agent is given its address and may go on using it after setUp
// returns.
QVAPI_Interface services{};

// The instrumentation gets its output buffer through this function, which is why instrument can
// release the result with free.
void* allocate(size_t n) { return malloc(n); }

Inserted bytes(std::vector<uint8_t> b) {
  Inserted x;
  x.bytes = std::move(b);
  return x;
}
// An invokestatic (0xb8) with its pool index high byte first: index 0x0123 gives b8 01 23.
Inserted call(uint16_t ref) { return bytes({0xb8, uint8_t(ref >> 8), uint8_t(ref)}); }
// Loads or stores a local variable. A slot above 255 needs the wide prefix 0xc4 and two index
// bytes, so slot 300 becomes c4, op, 01, 2c.
Inserted local(uint8_t op, uint32_t slot) {
  if (slot < 256) return bytes({op, uint8_t(slot)});
  return bytes({0xc4, op, uint8_t(slot >> 8), uint8_t(slot)});
}

// Zero means not found, which is unambiguous because index 0 of a constant pool is not a usable
// entry.
struct Refs {
  uint16_t entry = 0, exit = 0, handler = 0, line = 0;
};

// The Methodrefs of the natives added to out's pool.
Refs findRefs(const ClassFile& in, const ClassFile& out) {
  Refs r;
  // Starts behind the input's entries, so a reference the class already had does not count as an
  // added one. Tag 10 is a Methodref.
  for (size_t i = in.tags.size(); i < out.tags.size(); i++) {
    if (out.tags[i] != 10) continue;
    std::string c, n, d;
    if (!out.memberRef(uint16_t(i), c, n, d) || c != AGENT_CLASS) continue;
    uint16_t* slot = n == "methodEntry" ? &r.entry
                     : n == "methodExit" ? &r.exit
                     : n == "methodExitNative" ? &r.handler
                     : n == "lineExecute" ? &r.line
                                         : nullptr;
    // The first match is kept if a native is referenced by more than one new entry.
    if (slot != nullptr && *slot == 0) *slot = uint16_t(i);
  }
  return r;
}

struct LineStart {
  uint32_t pc;
  uint16_t line;
};

// Line starts: the entries of every table in pc order (ties in table order) take effect at the
// first instruction at or after their pc; the last of several gives the line.
std::vector<LineStart> lineStarts(const Code& c) {
  std::vector<kbcheck::LineEntry> marks;
  for (const auto& t : c.lineTables) marks.insert(marks.end(), t.begin(), t.end());
  std::stable_sort(marks.begin(), marks.end(),
                   [](const kbcheck::LineEntry& a, const kbcheck::LineEntry& b) { return a.pc < b.pc; });
  std::vector<LineStart> out;
  size_t next = 0;
  for (const Insn& x : c.insns) {
    if (next >= marks.size() || marks[next].pc > x.pc) continue;
    uint16_t line = 0;
    while (next < marks.size() && marks[next].pc <= x.pc) line = marks[next++].line;
    out.push_back(LineStart{x.pc, line});
  }
  return out;
}

// Old pc of the instruction after the call that initialises this in a constructor (the first
// invokespecial <init> for which no new is waiting); 0 when there is none.
uint32_t afterThisInit(const ClassFile& in, const Code& c) {
  int open = 0;
  // Stops one short of the end because the answer is the pc of the following instruction.
  for (size_t k = 0; k + 1 < c.insns.size(); k++) {
    const Insn& x = c.insns[k];
    if (x.op == 187) open++;
    std::string cl, nm, d;
    if (x.op != 183 || !in.memberRef(in.u2(c.codeStart + x.pc + 1), cl, nm, d) || nm != "<init>")
      continue;
    // Each <init> call uses up one waiting new. In super(new A()) the new raises open to 1, A's
    // <init> brings it back to 0, and the next <init> finds none waiting: that is the one on this.
    if (open-- > 0) continue;
    return c.insns[k + 1].pc;
  }
  return 0;
}

int32_t s4(const uint8_t* p) { return int32_t((uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]); }

// Whether a branch or switch of the code goes to pc 0.
bool branchesToStart(const ClassFile& f, const Code& c) {
  const uint8_t* code = f.data + c.codeStart;
  for (const Insn& x : c.insns) {
    const uint8_t* p = code + x.pc;
    if (kbcheck::isBranch(x.op) && !x.wide) {
      // From opcode 200 on (goto_w, jsr_w) the offset takes four bytes; the other branches have a
      // signed two-byte one.
      int32_t off = x.op >= 200 ? s4(p + 1) : int16_t((p[1] << 8) | p[2]);
      if (int64_t(x.pc) + off == 0) return true;
    } else if (x.op == 170 || x.op == 171) {
      // Switch operands are aligned to four bytes from the start of the code. For pc 5 there are 2
      // padding bytes, so they begin at 8. The first word is the default offset for both kinds of
      // switch.
      const uint8_t* q = p + 1 + (3 - (x.pc & 3));
      if (int64_t(x.pc) + s4(q) == 0) return true;
      // A tableswitch stores low and high, giving high - low + 1 offsets. A lookupswitch stores
      // its number of pairs, each 8 bytes with the offset in the second half.
      uint32_t n = x.op == 170 ? uint32_t(s4(q + 8) - s4(q + 4) + 1) : uint32_t(s4(q + 4));
      for (uint32_t k = 0; k < n; k++) {
        int32_t off = x.op == 170 ? s4(q + 12 + 4 * k) : s4(q + 8 + 8 * k + 4);
        if (int64_t(x.pc) + off == 0) return true;
      }
    }
  }
  return false;
}

// Bytes that may still be inserted before the 65535 limit, after a reserve of 1000 and the most
// that switch padding can grow. A method of 60000 bytes without switches has 4535 left; at or over
// the limit the answer is 0, so the subtraction cannot wrap.
uint32_t remainingCapacity(const Code& c) {
  uint64_t total = c.codeLength + 1000;
  for (const Insn& x : c.insns)
    if (x.op == 170 || x.op == 171) total += x.pc & 3;  // growth of the padding: 3 - (3 - pc%4)
  return total >= 65535 ? 0 : uint32_t(65535 - total);
}

bool systemClass(const std::string& name) {
  for (const char* p : {"java/", "sun/", "javax/", "com/sun/"})
    if (name.compare(0, strlen(p), p) == 0) return true;
  return false;
}

void putU2(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
}  // namespace

// The agent is started once per process; later calls change only the instrumentation bits and the
// VM state. It has to run before instrument.
void setUp(Form form, bool vmInitialized) {
  static bool started = false;
  if (!started) {
    started = true;
    services.vmKind = QVAPI_VM_JAVA2;
    services.instrumentationClassName = agentClass;
    AG_Initialize("", &services);
    setDefaultFilter(0x1);
  }
  int bits = INSTR_COVERAGE | INSTR_LINE_RECORD | INSTR_LINE_TABLES;
  howInstrumenting = bits | (form == FULL ? INSTR_KBIX_METHODS : INSTR_JVMPI_METHODS);
  profile_value_set = vmInitialized ? 1 : 0;
}

Result instrument(const std::vector<uint8_t>& in, bool wantRecord) {
  // A copy the VM might keep: the model must never write into it.
  std::vector<uint8_t> vm(in);
  QVAPI_ClassBytes record{};
  record.classData = vm.data();
  record.length = int32_t(vm.size());
  // newData starts out equal to the input pointer, so a different pointer afterwards is the sign
  // that the class was rewritten.
  record.newData = vm.data();
  record.newLength = record.length;
  record.flags = wantRecord ? 1 : 0;
  record.allocate = allocate;
  ClassBytesReceived(&record);
  Result r;
  r.perClass = record.perClass;
  if (vm != in) abort();  // the VM's bytes were written
  if (record.newData != vm.data()) {
    r.changed = true;
    // The bytes are copied before the buffer from allocate is freed, so the result owns its data.
    r.bytes.assign(record.newData, record.newData + record.newLength);
    free(const_cast<unsigned char*>(record.newData));
  } else {
    r.bytes = in;
  }
  return r;
}

// Returns an empty string when the output is right, else the first difference. It derives from the
// input which calls each method should have, records them as a CodeEdit, and in a second pass lets
// checkCodeEdit compare the real code with that plan.
std::string check(const std::vector<uint8_t>& inBytes, const std::vector<uint8_t>& outBytes,
                  Form form, Counts& counts) {
  ClassFile in, out;
  if (!in.parse(inBytes.data(), inBytes.size())) return "input: " + in.error();
  if (!out.parse(outBytes.data(), outBytes.size())) return "output: " + out.error();
  uint16_t self = in.u2(in.classInfoStart + 2);
  // The index and its tag are checked before the entry is used to look up the class name.
  if (self >= in.tags.size() || in.tags[self] != 7) return "this class is no Class entry";
  std::string name = in.utf8[in.u2(in.offsets[self] + 1)];
  bool isInterface = in.accessFlags & 0x0200;
  bool isAgent = name == AGENT_CLASS;
  // Line calls are left out of interfaces, the agent's own class and system classes, while entry
  // and exit calls are left out of interfaces alone.
  bool lines = !isInterface && !isAgent && !systemClass(name);
  bool full = form == FULL && !isInterface;
  std::string why;
  if (isAgent) {
    // Its own members as read, then the nine natives and profile.
    if (out.methods.size() != in.methods.size() + 9) return "the natives were not added";
    if (out.fields.size() != in.fields.size() + 1) return "profile was not added";
    for (int i = 0; i < 9; i++) {
      // The natives must follow the class's own methods in the order of KBIX_InterfaceNames.
      // Access 0x0109 is public static native, and a native has no Code attribute, hence the empty
      // list.
      const Member& m = out.methods[in.methods.size() + size_t(i)];
      if (out.utf8[m.nameIndex] != KBIX_InterfaceNames[i].name ||
          out.utf8[m.descIndex] != KBIX_InterfaceNames[i].descriptor || m.access != 0x0109 ||
          !m.attrs.empty())
        return "native " + std::string(KBIX_InterfaceNames[i].name) + " wrong";
    }
    const Member& f = out.fields.back();
    if (out.utf8[f.nameIndex] != "profile" || out.utf8[f.descIndex] != "Z" || f.access != 0x0009)
      return "profile wrong";
    if (!full) return std::string();
  }
  if (!lines && !full) {
    if (!kbcheck::sameUpToAttributeOrder(in, out, why)) return "a class without calls changed: " + why;
    return std::string();
  }
  if (!isAgent && out.methods.size() != in.methods.size()) return "methods added or lost";
  // Pool: the input's entries unchanged, new ones only appended.
  if (out.tags.size() < in.tags.size() || memcmp(in.data, out.data, 8) != 0 ||
      memcmp(in.data + 10, out.data + 10, in.poolEnd - 10) != 0)
    return "constant pool of the input changed";
  Refs refs = findRefs(in, out);
  if ((lines && refs.line == 0) || (full && (refs.entry == 0 || refs.exit == 0 || refs.handler == 0)))
    return "calls of the natives missing from the pool";

  // The catch-all of every method with entry code starts right after the entry call. The check
  // tool's layout puts an added range at the entry code's start: the copy gets that start once
  // the real one has been checked.
  std::vector<uint8_t> patched(outBytes);
  struct Plan {
    CodeEdit edit;
    bool changed;
  };
  // These run parallel to the input's methods. The decoded code is kept because the comparison
  // comes only after every method has been planned and the copy patched.
  std::vector<Plan> plans(in.methods.size());
  std::vector<Code> ins(in.methods.size()), outs(in.methods.size());
  for (size_t i = 0; i < in.methods.size(); i++) {
    const Member& mi = in.methods[i];
    const Member& mo = out.methods[i];
    std::string where = in.methodName(mi) + ": ";
    if (mi.access != mo.access || mi.nameIndex != mo.nameIndex || mi.descIndex != mo.descIndex)
      return where + "header changed";
    if (in.codeAttr(mi) == nullptr) {
      if (out.codeAttr(mo) != nullptr) return where + "code added";
      plans[i].changed = false;
      continue;
    }
    Code& ci = ins[i];
    Code& co = outs[i];
    if (!in.decodeCode(mi, ci)) return where + "input: " + in.error();
    if (!out.decodeCode(mo, co)) return where + "output: " + out.error();
    counts.methods++;
    plans[i].changed = true;
    CodeEdit& edit = plans[i].edit;
    std::string mname = in.utf8[mi.nameIndex];
    bool entry = full;
    uint32_t entryPc = 0;
    // A constructor's entry call goes after the call that initialises this; other methods have
    // theirs at pc 0.
    if (entry && mname == "<init>") entryPc = afterThisInit(in, ci);
    if (entry && mname == "<init>" && co.handlers.size() == ci.handlers.size()) {
      // The library found no call initialising this where the walk here did not either: no calls.
      entry = false;
      counts.unwalked++;
    }
    std::vector<LineStart> starts = lineStarts(ci);
    uint32_t returns = 0;
    for (const Insn& x : ci.insns) returns += kbcheck::isReturn(x.op);
    uint64_t capacity = remainingCapacity(ci);
    // 3 bytes for the entry call, 3 for each exit call and 12 for the handler at its longest: two
    // wide local accesses of 4, a call of 3 and an athrow of 1. Two returns need 3 + 6 + 12 = 21.
    uint64_t need = entry ? 3 + 3ull * returns + 12 : 0;
    bool withLines = lines;
    bool raiseStack = true;
    // If the entry code does not fit, the method gets no line calls either and its stack limit
    // stays as it was.
    if (entry && need > capacity) {
      entry = false;
      withLines = false;
      raiseStack = false;
      counts.tooLarge++;
    }
    // Without entry code a back edge to the start gets a nop to land on, before the line call.
    bool startMark = withLines && !entry && !starts.empty() && starts[0].pc == 0 &&
                     branchesToStart(in, ci);
    // A line call is 6 bytes, a sipush and an invokestatic. If these do not fit beside the entry
    // code, they alone are dropped and the entry code stays.
    if (withLines && need + 6ull * starts.size() + startMark > capacity) {
      withLines = false;
      counts.tooLarge++;
    }
    // The exception is kept in a new slot behind the method's own: with max_locals 4 that is slot
    // 4, and the limit becomes 5. At 65535 there is no room for another, so slot 1 is used and the
    // limit stays.
    uint32_t slot = ci.maxLocals <= 65534 ? ci.maxLocals : 1;
    if (co.maxLocals != (ci.maxLocals <= 65534 ? ci.maxLocals + 1 : ci.maxLocals))
      return where + "max_locals not raised for the exception slot";
    if (co.maxStack != ci.maxStack + (raiseStack ? 1 : 0)) return where + "max_stack wrong";
    if (entry) {
      counts.entries++;
      edit.entryPc = entryPc;
      edit.entryLength = 3;
      edit.before[entryPc].push_back(call(refs.entry));
    }
    if (withLines && startMark) {
      edit.entryLength = 1;
      edit.before[0].push_back(bytes({0}));
    }
    if (withLines) {
      for (const LineStart& s : starts) {
        edit.before[s.pc].push_back(bytes({17, uint8_t(s.line >> 8), uint8_t(s.line)}));
        edit.before[s.pc].push_back(call(refs.line));
        counts.lineCalls++;
      }
    }
    if (entry) {
      // Added after the line calls, so a return that starts a line reports the line first and the
      // exit second.
      for (const Insn& x : ci.insns)
        if (kbcheck::isReturn(x.op)) edit.before[x.pc].push_back(call(refs.exit));
      // The handler goes behind the last instruction: store the exception, call the native, load
      // the exception again and rethrow it.
      std::vector<Inserted>& h = edit.after[ci.insns.back().pc];
      h.push_back(local(58, slot));
      h.push_back(call(refs.handler));
      h.push_back(local(25, slot));
      h.push_back(bytes({191}));
      uint16_t end = uint16_t(ci.codeLength);
      // The range runs from the entry pc to the old end of the code, where the handler begins.
      // Type 0 catches everything.
      edit.added.push_back(kbcheck::Handler{uint16_t(entryPc), end, end, 0});
      // The real start: right after the only entry call.
      if (co.handlers.size() != ci.handlers.size() + 1) return where + "no catch-all added";
      int32_t callAt = -1;
      // Looks for the entry call in the output itself, since the catch-all's start is checked
      // against its real pc. Exactly one is allowed.
      for (const Insn& x : co.insns)
        if (x.op == 0xb8 && out.u2(co.codeStart + x.pc + 1) == refs.entry) {
          if (callAt >= 0) return where + "two entry calls";
          callAt = int32_t(x.pc);
        }
      if (callAt < 0) return where + "no entry call";
      const kbcheck::Handler& last = co.handlers.back();
      if (last.start != uint32_t(callAt) + 3)
        return where + "catch-all does not start right after the entry call";
      // The exception table follows the code: a two-byte count, then 8 bytes per handler beginning
      // with the start pc. This is the address of the last handler's start.
      size_t at = co.codeStart + co.codeLength + 2 + 8 * (co.handlers.size() - 1);
      putU2(patched, at, uint16_t(callAt));
    }
  }
  ClassFile view;
  // Parsed again because the decoded output still has the handler starts from before the patch.
  if (!view.parse(patched.data(), patched.size())) return "patched copy: " + view.error();
  for (size_t i = 0; i < in.methods.size(); i++) {
    if (!plans[i].changed) continue;
    Code cv;
    if (!view.decodeCode(view.methods[i], cv)) return "patched copy: " + view.error();
    std::string e = kbcheck::checkCodeEdit(in, ins[i], view, cv, plans[i].edit);
    if (!e.empty()) return in.methodName(in.methods[i]) + ": " + e;
  }
  return std::string();
}

}  // namespace instrcheck
