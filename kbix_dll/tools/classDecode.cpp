// An independent reading of class files and the checks of written classes against their input.
#include "classDecode.h"

#include "frameCheck.h"

#include <string.h>

#include <algorithm>
#include <map>

namespace kbcheck {

namespace {
// Bytes of every fixed-length instruction, from the class-file format; 0: no such opcode, -1:
// the switches and wide (their length depends on the code).
const int8_t FIXED_LENGTH[256] = {
    /*   0 */ 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    /*  16 */ 2, 3, 2, 3, 3, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1,
    /*  32 */ 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    /*  48 */ 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1,
    /*  64 */ 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    /*  80 */ 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    /*  96 */ 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    /* 112 */ 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    /* 128 */ 1, 1, 1, 1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    /* 144 */ 1, 1, 1, 1, 1, 1, 1, 1, 1, 3, 3, 3, 3, 3, 3, 3,
    /* 160 */ 3, 3, 3, 3, 3, 3, 3, 3, 3, 2, -1, -1, 1, 1, 1, 1,
    /* 176 */ 1, 1, 3, 3, 3, 3, 3, 3, 3, 5, 5, 3, 2, 3, 1, 1,
    /* 192 */ 3, 3, 1, 1, -1, 4, 3, 3, 5, 5, 0, 0, 0, 0, 0, 0,
};

int32_t s4(const uint8_t* p) {
  return int32_t((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]);
}
int16_t s2(const uint8_t* p) { return int16_t((p[0] << 8) | p[1]); }

bool widenable(uint8_t op) {
  return (op >= 21 && op <= 25) || (op >= 54 && op <= 58) || op == 132 || op == 169;
}

std::string blob(const ClassFile& c, const Attr& a) {
  return std::string(reinterpret_cast<const char*>(c.data + a.start), a.length + 6);
}

bool sameAttrs(const ClassFile& a, const std::vector<Attr>& x, const ClassFile& b,
               const std::vector<Attr>& y, const std::string& where, std::string& why,
               const char* skip = nullptr) {
  std::vector<std::string> bx, by;
  for (const Attr& t : x)
    if (skip == nullptr || t.name != skip) bx.push_back(blob(a, t));
  for (const Attr& t : y)
    if (skip == nullptr || t.name != skip) by.push_back(blob(b, t));
  std::sort(bx.begin(), bx.end());
  std::sort(by.begin(), by.end());
  if (bx != by) {
    why = "attributes of " + where + " differ";
    return false;
  }
  return true;
}

bool sameBytes(const ClassFile& a, size_t as, size_t ae, const ClassFile& b, size_t bs, size_t be) {
  return ae - as == be - bs && memcmp(a.data + as, b.data + bs, ae - as) == 0;
}

bool sameHeader(const Member& x, const Member& y) {
  return x.access == y.access && x.nameIndex == y.nameIndex && x.descIndex == y.descIndex;
}
}  // namespace

uint32_t instructionLength(const uint8_t* code, uint32_t codeLength, uint32_t pc) {
  if (pc >= codeLength) return 0;
  uint8_t op = code[pc];
  uint64_t n;
  if (op == 170 || op == 171) {
    uint32_t pad = 3 - (pc & 3);
    uint64_t base = uint64_t(pc) + 1 + pad;
    if (base + (op == 170 ? 12 : 8) > codeLength) return 0;
    if (op == 170) {
      int64_t low = s4(code + base + 4), high = s4(code + base + 8);
      if (high < low) return 0;
      n = 1 + pad + 12 + 4 * uint64_t(high - low + 1);
    } else {
      int64_t pairs = s4(code + base + 4);
      if (pairs < 0) return 0;
      n = 1 + pad + 8 + 8 * uint64_t(pairs);
    }
  } else if (op == 196) {
    if (pc + 1 >= codeLength || !widenable(code[pc + 1])) return 0;
    n = code[pc + 1] == 132 ? 6 : 4;
  } else {
    n = uint64_t(FIXED_LENGTH[op] > 0 ? FIXED_LENGTH[op] : 0);
    if (n == 0) return 0;
  }
  return uint64_t(pc) + n <= codeLength ? uint32_t(n) : 0;
}

bool isBranch(uint8_t op) { return (op >= 153 && op <= 168) || (op >= 198 && op <= 201); }
bool isReturn(uint8_t op) { return op >= 172 && op <= 177; }

int32_t Code::at(uint32_t pc) const {
  auto it = std::lower_bound(insns.begin(), insns.end(), pc,
                             [](const Insn& i, uint32_t p) { return i.pc < p; });
  return it != insns.end() && it->pc == pc ? int32_t(it - insns.begin()) : -1;
}

bool ClassFile::readAttrs(size_t& p, std::vector<Attr>& out) {
  if (p + 2 > size) return fail("attribute count cut");
  uint16_t n = u2(p);
  p += 2;
  for (unsigned i = 0; i < n; i++) {
    if (p + 6 > size) return fail("attribute cut");
    Attr a;
    a.start = p;
    uint16_t name = u2(p);
    a.length = u4(p + 2);
    if (name >= tags.size() || tags[name] != 1) return fail("attribute name is no Utf8 entry");
    a.name = utf8[name];
    if (a.length > size - p - 6) return fail("attribute cut");
    p += 6 + a.length;
    out.push_back(a);
  }
  return true;
}

bool ClassFile::parse(const uint8_t* d, size_t n) {
  data = d;
  size = n;
  if (n < 10 || u4(0) != 0xCAFEBABE) return fail("no class file");
  major = u2(6);
  unsigned count = u2(8);
  tags.assign(count, 0);
  offsets.assign(count, 0);
  utf8.assign(count, std::string());
  size_t p = 10;
  static const int SIZE[21] = {-1, -1, -1, 4, 4, 8, 8, 2, 2, 4, 4, 4, 4, -1, -1, 3, 2, 4, 4, 2, 2};
  for (unsigned i = 1; i < count; i++) {
    if (p >= n) return fail("constant pool cut");
    uint8_t t = data[p];
    tags[i] = t;
    offsets[i] = p;
    if (t == 1) {
      if (p + 3 > n) return fail("constant pool cut");
      size_t len = u2(p + 1);
      if (p + 3 + len > n) return fail("constant pool cut");
      utf8[i].assign(reinterpret_cast<const char*>(data + p + 3), len);
      p += 3 + len;
    } else if (t < 21 && SIZE[t] > 0) {
      if (p + 1 + size_t(SIZE[t]) > n) return fail("constant pool cut");
      p += 1 + size_t(SIZE[t]);
      if (t == 5 || t == 6) i++;
    } else {
      return fail("unknown constant-pool tag");
    }
  }
  poolEnd = p;
  classInfoStart = p;
  if (p + 8 > n) return fail("class info cut");
  accessFlags = u2(p);
  size_t interfaces = u2(p + 6);
  p += 8 + 2 * interfaces;
  if (p > n) return fail("interfaces cut");
  classInfoEnd = p;
  for (std::vector<Member>* list : {&fields, &methods}) {
    if (p + 2 > n) return fail("member count cut");
    unsigned count2 = u2(p);
    p += 2;
    for (unsigned m = 0; m < count2; m++) {
      if (p + 8 > n) return fail("member cut");
      Member mem;
      mem.start = p;
      mem.access = u2(p);
      mem.nameIndex = u2(p + 2);
      mem.descIndex = u2(p + 4);
      p += 6;
      if (!readAttrs(p, mem.attrs)) return false;
      mem.end = p;
      list->push_back(mem);
    }
  }
  attrsStart = p;
  if (!readAttrs(p, attrs)) return false;
  if (p != n) return fail("bytes after the class");
  return true;
}

const Attr* ClassFile::codeAttr(const Member& m) const {
  for (const Attr& a : m.attrs)
    if (a.name == "Code") return &a;
  return nullptr;
}

std::string ClassFile::methodName(const Member& m) const {
  std::string s = m.nameIndex < utf8.size() ? utf8[m.nameIndex] : "?";
  return s + (m.descIndex < utf8.size() ? utf8[m.descIndex] : "?");
}

bool ClassFile::decodeCode(const Member& m, Code& c) {
  const Attr* a = codeAttr(m);
  if (a == nullptr) return fail("no Code attribute");
  size_t p = a->info(), end = a->info() + a->length;
  if (a->length < 12) return fail("Code attribute cut");
  c = Code();
  c.attrStart = a->start;
  c.maxStack = u2(p);
  c.maxLocals = u2(p + 2);
  c.codeLength = u4(p + 4);
  c.codeStart = p + 8;
  if (c.codeLength == 0 || c.codeLength > 65535 || c.codeLength > a->length - 12)
    return fail("bad code length");
  const uint8_t* code = data + c.codeStart;
  for (uint32_t pc = 0; pc < c.codeLength;) {
    uint32_t len = instructionLength(code, c.codeLength, pc);
    if (len == 0) return fail("malformed instruction at " + std::to_string(pc));
    if (code[pc] == 196) {
      c.insns.push_back(Insn{pc, 1, 196, false});
      c.insns.push_back(Insn{pc + 1, len - 1, code[pc + 1], true});
    } else {
      c.insns.push_back(Insn{pc, len, code[pc], false});
    }
    pc += len;
  }
  p = c.codeStart + c.codeLength;
  if (p + 2 > end) return fail("exception table cut");
  unsigned n = u2(p);
  p += 2;
  if (p + 8 * size_t(n) + 2 > end) return fail("exception table cut");
  for (unsigned i = 0; i < n; i++, p += 8)
    c.handlers.push_back(Handler{u2(p), u2(p + 2), u2(p + 4), u2(p + 6)});
  unsigned na = u2(p);
  p += 2;
  for (unsigned i = 0; i < na; i++) {
    if (p + 6 > end) return fail("Code attribute cut");
    Attr at;
    at.start = p;
    uint16_t name = u2(p);
    at.length = u4(p + 2);
    if (name >= tags.size() || tags[name] != 1) return fail("Code attribute name");
    at.name = utf8[name];
    if (at.length > end - p - 6) return fail("Code attribute cut");
    if (at.name == "LineNumberTable") {
      if (at.length < 2 || u2(p + 6) * 4u + 2 != at.length) return fail("bad LineNumberTable");
      std::vector<LineEntry> t;
      for (unsigned k = 0; k < u2(p + 6); k++)
        t.push_back(LineEntry{u2(p + 8 + 4 * k), u2(p + 10 + 4 * k)});
      c.lineTables.push_back(t);
    }
    p += 6 + at.length;
    c.attrs.push_back(at);
  }
  if (p != end) return fail("bytes after the Code's attributes");
  return true;
}

bool ClassFile::memberRef(uint16_t index, std::string& cls, std::string& name,
                          std::string& desc) const {
  if (index == 0 || index >= tags.size() || tags[index] < 9 || tags[index] > 11) return false;
  uint16_t ci = u2(offsets[index] + 1), nt = u2(offsets[index] + 3);
  if (ci >= tags.size() || tags[ci] != 7 || nt >= tags.size() || tags[nt] != 12) return false;
  uint16_t cn = u2(offsets[ci] + 1), nn = u2(offsets[nt] + 1), dn = u2(offsets[nt] + 3);
  if (cn >= tags.size() || nn >= tags.size() || dn >= tags.size()) return false;
  if (tags[cn] != 1 || tags[nn] != 1 || tags[dn] != 1) return false;
  cls = utf8[cn];
  name = utf8[nn];
  desc = utf8[dn];
  return true;
}

bool sameUpToAttributeOrder(const ClassFile& a, const ClassFile& b, std::string& why) {
  if (!sameBytes(a, 0, a.poolEnd, b, 0, b.poolEnd)) {
    why = "header or constant pool differs";
    return false;
  }
  if (!sameBytes(a, a.classInfoStart, a.classInfoEnd, b, b.classInfoStart, b.classInfoEnd)) {
    why = "class info differs";
    return false;
  }
  for (int list = 0; list < 2; list++) {
    const std::vector<Member>& x = list ? a.methods : a.fields;
    const std::vector<Member>& y = list ? b.methods : b.fields;
    if (x.size() != y.size()) {
      why = list ? "method count differs" : "field count differs";
      return false;
    }
    for (size_t i = 0; i < x.size(); i++) {
      std::string where = (list ? "method " : "field ") + a.methodName(x[i]);
      if (!sameHeader(x[i], y[i])) {
        why = where + " differs";
        return false;
      }
      if (!sameAttrs(a, x[i].attrs, b, y[i].attrs, where, why)) return false;
    }
  }
  return sameAttrs(a, a.attrs, b, b.attrs, "the class", why);
}

// The check of an edited Code.

namespace {
const char AGENT_CLASS[] = "com/wmq/qelvar/agentinfo/AgentInfo";

void putCall(std::vector<uint8_t>& v, uint16_t ref) {
  v.push_back(184);
  v.push_back(uint8_t(ref >> 8));
  v.push_back(uint8_t(ref));
}

void putLocal(std::vector<uint8_t>& v, uint8_t op, uint32_t slot) {
  if (slot >= 256) {
    v.push_back(196);
    v.push_back(op);
    v.push_back(uint8_t(slot >> 8));
    v.push_back(uint8_t(slot));
  } else {
    v.push_back(op);
    v.push_back(uint8_t(slot));
  }
}

Inserted plain(std::vector<uint8_t> bytes) {
  Inserted i;
  i.bytes = std::move(bytes);
  return i;
}

std::string at(const std::string& what, uint32_t pc) { return what + " at pc " + std::to_string(pc); }

uint32_t insertedLength(const std::vector<Inserted>* v) {
  uint32_t n = 0;
  if (v != nullptr)
    for (const Inserted& i : *v) n += uint32_t(i.bytes.size());
  return n;
}
}  // namespace

std::string checkCodeEdit(const ClassFile& in, const Code& ci, const ClassFile& out, const Code& co,
                          const CodeEdit& edit) {
  const size_t n = ci.insns.size();
  const uint8_t* oldCode = in.data + ci.codeStart;
  const uint8_t* newCode = out.data + co.codeStart;
  for (const auto& e : edit.before)
    if (ci.at(e.first) < 0) return at("code placed before no instruction", e.first);
  for (const auto& e : edit.after)
    if (ci.at(e.first) < 0) return at("code placed after no instruction", e.first);
  auto find = [](const std::map<uint32_t, std::vector<Inserted>>& m, uint32_t pc) {
    auto it = m.find(pc);
    return it == m.end() ? nullptr : &it->second;
  };

  // The layout asked for, from the input alone: the block at each instruction holds the code
  // placed after the instruction before it, then the code placed before it.
  std::vector<uint32_t> blockStart(n + 1), newPc(n);
  uint32_t pos = 0;
  for (size_t i = 0; i < n; i++) {
    const Insn& x = ci.insns[i];
    blockStart[i] = pos;
    if (i > 0) pos += insertedLength(find(edit.after, ci.insns[i - 1].pc));
    pos += insertedLength(find(edit.before, x.pc));
    newPc[i] = pos;
    uint32_t len = x.length;
    if (x.op == 170 || x.op == 171) len = len - (3 - (x.pc & 3)) + (3 - (pos & 3));
    pos += len;
  }
  blockStart[n] = pos;
  if (n > 0) pos += insertedLength(find(edit.after, ci.insns[n - 1].pc));
  if (co.codeLength != pos)
    return "code length " + std::to_string(co.codeLength) + ", expected " + std::to_string(pos);

  // A branch of the code as read to t lands at the start of the block at t, a branch to the
  // entry point after the entry code; an inserted branch lands on the instruction it names.
  auto target = [&](uint32_t t, uint32_t& r) {
    int32_t k = ci.at(t);
    if (k < 0) return false;
    r = blockStart[size_t(k)] + (t == edit.entryPc ? edit.entryLength : 0);
    return true;
  };
  auto rangeOffset = [&](uint32_t x, uint32_t& r) {
    if (x == 0) {
      r = 0;
      return true;
    }
    if (x == ci.codeLength) {
      r = blockStart[n];
      return true;
    }
    int32_t k = ci.at(x);
    if (k < 0) return false;
    r = blockStart[size_t(k)];
    return true;
  };
  auto checkInserted = [&](const std::vector<Inserted>* v, uint32_t p, uint32_t oldPc) {
    if (v == nullptr) return std::string();
    for (const Inserted& x : *v) {
      const uint8_t* w = newCode + p;
      if (!x.branch) {
        if (memcmp(w, x.bytes.data(), x.bytes.size()) != 0)
          return at("inserted code missing or wrong at the instruction", oldPc);
      } else {
        int32_t k = ci.at(x.target);
        if (k < 0) return at("inserted branch to no instruction", oldPc);
        int64_t off = x.bytes.size() == 5 ? s4(w + 1) : s2(w + 1);
        if (*w != x.bytes[0] || int64_t(p) + off != int64_t(newPc[size_t(k)]))
          return at("inserted branch lands wrong at the instruction", oldPc);
      }
      p += uint32_t(x.bytes.size());
    }
    return std::string();
  };

  for (size_t i = 0; i <= n; i++) {
    uint32_t p = blockStart[i];
    if (i > 0) {
      const std::vector<Inserted>* a = find(edit.after, ci.insns[i - 1].pc);
      std::string e = checkInserted(a, p, ci.insns[i - 1].pc);
      if (!e.empty()) return e;
      p += insertedLength(a);
    }
    if (i == n) break;
    const Insn& x = ci.insns[i];
    std::string e = checkInserted(find(edit.before, x.pc), p, x.pc);
    if (!e.empty()) return e;
    const uint8_t* o = oldCode + x.pc;
    const uint8_t* w = newCode + newPc[i];
    if (*w != x.op) return at("instruction not in its place", x.pc);
    if (isBranch(x.op) && !x.wide) {
      bool longForm = x.op >= 200;
      int32_t oldOff = longForm ? s4(o + 1) : s2(o + 1);
      int32_t newOff = longForm ? s4(w + 1) : s2(w + 1);
      uint32_t expected;
      if (!target(uint32_t(int32_t(x.pc) + oldOff), expected))
        return at("branch of the input into no instruction", x.pc);
      if (int64_t(newPc[i]) + newOff != int64_t(expected))
        return at("branch lands on the wrong instruction", x.pc);
    } else if (x.op == 170 || x.op == 171) {
      const uint8_t* of = o + 1 + (3 - (x.pc & 3));
      const uint8_t* nf = w + 1 + (3 - (newPc[i] & 3));
      uint32_t count = x.op == 170 ? uint32_t(s4(of + 8) - s4(of + 4) + 1) : uint32_t(s4(of + 4));
      size_t fixed = x.op == 170 ? 12 : 8, entry = x.op == 170 ? 4 : 8, offAt = x.op == 170 ? 0 : 4;
      if (memcmp(of + 4, nf + 4, fixed - 4) != 0) return at("switch bounds changed", x.pc);
      auto lands = [&](int32_t oldOff, int32_t newOff) {
        uint32_t expected;
        return target(uint32_t(int32_t(x.pc) + oldOff), expected) &&
               int64_t(newPc[i]) + newOff == int64_t(expected);
      };
      if (!lands(s4(of), s4(nf))) return at("switch default lands wrong", x.pc);
      for (uint32_t k = 0; k < count; k++) {
        const uint8_t* oe = of + fixed + k * entry;
        const uint8_t* ne = nf + fixed + k * entry;
        if (x.op == 171 && memcmp(oe, ne, 4) != 0) return at("switch key changed", x.pc);
        if (!lands(s4(oe + offAt), s4(ne + offAt)))
          return at("switch case " + std::to_string(k) + " lands wrong", x.pc);
      }
    } else if (memcmp(o, w, x.length) != 0) {
      return at("instruction changed", x.pc);
    }
  }

  // The handlers as read, then the added ones, every offset mapped.
  if (co.handlers.size() != ci.handlers.size() + edit.added.size()) return "exception table size";
  for (size_t k = 0; k < co.handlers.size(); k++) {
    const Handler& h = k < ci.handlers.size() ? ci.handlers[k] : edit.added[k - ci.handlers.size()];
    const Handler& g = co.handlers[k];
    uint32_t s, e, hp;
    if (!rangeOffset(h.start, s) || !rangeOffset(h.end, e) || !rangeOffset(h.handler, hp))
      return "exception entry " + std::to_string(k) + " inside an instruction";
    if (g.start != s || g.end != e || g.handler != hp || g.type != h.type)
      return "exception entry " + std::to_string(k) + " maps wrong";
  }

  // Line entries: each starts at its own instruction, after the code placed before it.
  if (co.lineTables.size() != ci.lineTables.size()) return "line tables lost";
  std::vector<std::vector<LineEntry>> mapped;
  for (const std::vector<LineEntry>& t : ci.lineTables) {
    std::vector<LineEntry> m;
    for (const LineEntry& e : t) {
      int32_t k = ci.at(e.pc);
      if (k < 0) return at("line entry of the input inside an instruction", e.pc);
      m.push_back(LineEntry{uint16_t(newPc[size_t(k)]), e.line});
    }
    mapped.push_back(m);
  }
  auto less = [](const std::vector<LineEntry>& a, const std::vector<LineEntry>& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const LineEntry& x, const LineEntry& y) {
                                          return x.pc != y.pc ? x.pc < y.pc : x.line < y.line;
                                        });
  };
  std::vector<std::vector<LineEntry>> got = co.lineTables;
  std::sort(mapped.begin(), mapped.end(), less);
  std::sort(got.begin(), got.end(), less);
  for (size_t k = 0; k < got.size(); k++) {
    if (got[k].size() != mapped[k].size()) return "line table changed size";
    for (size_t j = 0; j < got[k].size(); j++)
      if (got[k][j].pc != mapped[k][j].pc || got[k][j].line != mapped[k][j].line)
        return at("line entry maps wrong", got[k][j].pc);
  }
  // Frames, local-variable ranges and type annotations follow the code.
  EditMapping mapping;
  mapping.target = target;
  mapping.rangeOffset = rangeOffset;
  mapping.instruction = [&](uint32_t pc, uint32_t& r) {
    int32_t k = ci.at(pc);
    if (k < 0) return false;
    r = newPc[size_t(k)];
    return true;
  };
  std::string e = checkCodeTables(in, ci, out, co, edit.added,
                                  !edit.before.empty() || !edit.after.empty(), mapping);
  if (!e.empty()) return e;
  // Every other attribute of the Code as it was.
  std::vector<Attr> oa, na;
  for (const Attr& a : ci.attrs)
    if (a.name != "LineNumberTable" && !isCheckedCodeTable(a.name)) oa.push_back(a);
  for (const Attr& a : co.attrs)
    if (a.name != "LineNumberTable" && !isCheckedCodeTable(a.name)) na.push_back(a);
  std::string why;
  if (!sameAttrs(in, oa, out, na, "the Code", why)) return why;
  return std::string();
}

namespace {
std::string checkMethod(const ClassFile& in, const ClassFile& out, const MethodPlan& plan) {
  const Member& mi = in.methods[plan.method];
  const Member& mo = out.methods[plan.method];
  std::string name = in.methodName(mi);
  if (!sameHeader(mi, mo)) return name + ": method header differs";
  std::string why;
  if (!sameAttrs(in, mi.attrs, out, mo.attrs, name, why, "Code")) return why;
  Code ci, co;
  if (!const_cast<ClassFile&>(in).decodeCode(mi, ci)) return name + ": input: " + in.error();
  if (!const_cast<ClassFile&>(out).decodeCode(mo, co)) return name + ": output: " + out.error();
  name += ": ";

  // Header: one more stack slot, the exception in slot max_locals (slot 1 when it is full).
  if (co.maxStack != ci.maxStack + 1) return name + "max_stack not raised by 1";
  uint32_t slot = ci.maxLocals == 65535 ? 1 : ci.maxLocals;
  if (plan.slot != slot) return name + "exception slot not max_locals";
  if (co.maxLocals != (ci.maxLocals == 65535 ? 65535 : ci.maxLocals + 1))
    return name + "max_locals not raised for the exception slot";

  // The edit asked for: entry call, line calls, an exit call before every return, the handler
  // after the last instruction and the catch-all over all code before it.
  CodeEdit edit;
  edit.entryLength = 3;
  // In a constructor the entry call and the catch-all start after the call initialising this:
  // the first invokespecial <init> at which no new waits for its own call.
  if (in.utf8[mi.nameIndex] == "<init>") {
    int open = 0;
    for (size_t k = 0; k + 1 < ci.insns.size(); k++) {
      const Insn& x = ci.insns[k];
      if (x.op == 187) open++;
      std::string c, nm, d;
      if (x.op != 183 || !in.memberRef(in.u2(ci.codeStart + x.pc + 1), c, nm, d) || nm != "<init>")
        continue;
      if (open-- > 0) continue;
      edit.entryPc = ci.insns[k + 1].pc;
      break;
    }
  }
  if (plan.entryPc != edit.entryPc)
    return name + at("entry call planned elsewhere than after the call initialising this", plan.entryPc);
  std::vector<uint8_t> entry;
  putCall(entry, plan.entryRef);
  edit.before[edit.entryPc].push_back(plain(entry));
  for (const LineEntry& e : plan.lineCalls) {
    std::vector<uint8_t> push = {17, uint8_t(e.line >> 8), uint8_t(e.line)}, call;
    putCall(call, plan.lineRef);
    edit.before[e.pc].push_back(plain(push));
    edit.before[e.pc].push_back(plain(call));
  }
  for (const Insn& x : ci.insns) {
    if (!isReturn(x.op)) continue;
    std::vector<uint8_t> call;
    putCall(call, plan.exitRef);
    edit.before[x.pc].push_back(plain(call));
  }
  std::vector<uint8_t> store, call, load;
  putLocal(store, 58, slot);
  putCall(call, plan.handlerRef);
  putLocal(load, 25, slot);
  std::vector<Inserted>& handler = edit.after[ci.insns.back().pc];
  handler.push_back(plain(store));
  handler.push_back(plain(call));
  handler.push_back(plain(load));
  handler.push_back(plain({191}));
  uint16_t end = uint16_t(ci.codeLength);
  edit.added.push_back(Handler{uint16_t(edit.entryPc), end, end, 0});
  std::string e = checkCodeEdit(in, ci, out, co, edit);
  return e.empty() ? e : name + e;
}
}  // namespace

std::string checkInstrumented(const ClassFile& in, const ClassFile& out, const ClassPlan& plan) {
  // Pool: the input's entries unchanged, new ones only appended.
  if (out.tags.size() < in.tags.size() || !sameBytes(in, 0, 8, out, 0, 8) ||
      !sameBytes(in, 10, in.poolEnd, out, 10, 10 + (in.poolEnd - 10)))
    return "constant pool of the input changed";
  if (!sameBytes(in, in.classInfoStart, in.classInfoEnd, out, out.classInfoStart, out.classInfoEnd))
    return "class info changed";
  std::string why;
  if (in.fields.size() != out.fields.size()) return "fields changed";
  for (size_t i = 0; i < in.fields.size(); i++)
    if (!sameHeader(in.fields[i], out.fields[i]) ||
        !sameAttrs(in, in.fields[i].attrs, out, out.fields[i].attrs, "a field", why))
      return "fields changed";
  if (!sameAttrs(in, in.attrs, out, out.attrs, "the class", why)) return why;
  if (in.methods.size() != out.methods.size()) return "methods added or lost";

  struct Want {
    uint16_t MethodPlan::*ref;
    const char* name;
    const char* desc;
  };
  const Want wants[] = {{&MethodPlan::entryRef, "methodEntry", "()V"},
                        {&MethodPlan::exitRef, "methodExit", "()V"},
                        {&MethodPlan::handlerRef, "methodExitNative", "()V"},
                        {&MethodPlan::lineRef, "lineExecute", "(I)V"}};
  std::vector<bool> planned(in.methods.size(), false);
  for (const MethodPlan& m : plan.methods) {
    if (m.method >= in.methods.size()) return "plan names no method";
    planned[m.method] = true;
    for (const Want& w : wants) {
      std::string c, nm, d;
      if (!out.memberRef(m.*(w.ref), c, nm, d) || c != AGENT_CLASS || nm != w.name || d != w.desc)
        return std::string("call of ") + w.name + " refers to the wrong constant";
    }
    std::string e = checkMethod(in, out, m);
    if (!e.empty()) return e;
  }
  for (size_t i = 0; i < in.methods.size(); i++) {
    if (planned[i]) continue;
    std::string where = "method " + in.methodName(in.methods[i]);
    if (!sameHeader(in.methods[i], out.methods[i])) return where + " changed";
    if (!sameAttrs(in, in.methods[i].attrs, out, out.methods[i].attrs, where, why)) return why;
  }
  return std::string();
}

}  // namespace kbcheck
