// Stack map frames, local-variable ranges and type annotations of edited code, read from the
// class-file format alone.
#include "frameCheck.h"

#include <string.h>

#include <algorithm>

namespace kbcheck {

namespace {
std::string_view className(const ClassFile& cf, uint16_t index) {
  if (index == 0 || index >= cf.tags.size() || cf.tags[index] != 7) return std::string_view();
  uint16_t n = cf.u2(cf.offsets[index] + 1);
  return n < cf.utf8.size() ? std::string_view(cf.utf8[n]) : std::string_view();
}

// The verification type of a field type at d[p], and the position after it.
bool argumentType(const std::string& d, size_t& p, VType& t) {
  size_t q = p;
  while (q < d.size() && d[q] == '[') q++;
  if (q >= d.size()) return false;
  size_t end = q + 1;
  if (d[q] == 'L') {
    end = d.find(';', q);
    if (end == std::string::npos) return false;
    end++;
  }
  t = VType();
  if (q > p) {
    t.tag = 7;
    t.name = std::string_view(d).substr(p, end - p);
  } else if (d[q] == 'L') {
    t.tag = 7;
    t.name = std::string_view(d).substr(q + 1, end - q - 2);
  } else {
    switch (d[q]) {
      case 'J': t.tag = 4; break;
      case 'D': t.tag = 3; break;
      case 'F': t.tag = 2; break;
      case 'B': case 'C': case 'I': case 'S': case 'Z': t.tag = 1; break;
      default: return false;
    }
  }
  p = end;
  return true;
}

std::string describe(const SFrame& f) {
  auto list = [](const std::vector<VType>& v) {
    std::string s;
    for (const VType& t : v) {
      if (!s.empty()) s += ",";
      s += std::to_string(t.tag);
      if (t.tag == 7) s += ":" + std::string(t.name);
      if (t.tag == 8) s += ":" + std::to_string(t.offset);
    }
    return s;
  };
  return "{pc " + std::to_string(f.pc) + " locals " + list(f.locals) + " stack " + list(f.stack) + "}";
}
}  // namespace

bool isCheckedCodeTable(const std::string& name) {
  return name == "StackMapTable" || name == "LocalVariableTable" ||
         name == "LocalVariableTypeTable" || name == "RuntimeVisibleTypeAnnotations" ||
         name == "RuntimeInvisibleTypeAnnotations";
}

int32_t methodOfCode(const ClassFile& cf, size_t attrStart) {
  for (size_t i = 0; i < cf.methods.size(); i++) {
    const Attr* a = cf.codeAttr(cf.methods[i]);
    if (a != nullptr && a->start == attrStart) return int32_t(i);
  }
  return -1;
}

bool decodeFrames(const ClassFile& cf, const Member& m, const Code& c, bool& present,
                  std::vector<SFrame>& out, std::string& error) {
  present = false;
  out.clear();
  const Attr* table = nullptr;
  for (const Attr& a : c.attrs)
    if (a.name == "StackMapTable") table = &a;
  if (table == nullptr) return true;
  present = true;

  // The first frame: this and the arguments.
  std::vector<VType> locals;
  const std::string& desc = cf.utf8[m.descIndex];
  std::string_view self = className(cf, cf.u2(cf.classInfoStart + 2));
  if (!(m.access & 0x0008)) {
    VType t;
    if (cf.utf8[m.nameIndex] == "<init>" && self != "java/lang/Object") {
      t.tag = 6;
    } else {
      t.tag = 7;
      t.name = self;
    }
    locals.push_back(t);
  }
  size_t p = 1;
  while (p < desc.size() && desc[p] != ')') {
    VType t;
    if (!argumentType(desc, p, t)) {
      error = "bad descriptor " + desc;
      return false;
    }
    locals.push_back(t);
  }

  size_t q = table->info(), end = q + table->length;
  auto need = [&](size_t n) { return q + n <= end; };
  auto readType = [&](VType& t) {
    if (!need(1)) return false;
    t = VType();
    t.tag = cf.data[q++];
    if (t.tag > 8) return false;
    if (t.tag >= 7) {
      if (!need(2)) return false;
      uint16_t v = cf.u2(q);
      q += 2;
      if (t.tag == 7) {
        t.name = className(cf, v);
        if (t.name.empty()) return false;
      } else {
        t.offset = v;
      }
    }
    return true;
  };
  if (!need(2)) {
    error = "frames cut";
    return false;
  }
  uint32_t count = cf.u2(q);
  q += 2;
  int64_t pc = -1;
  for (uint32_t i = 0; i < count; i++) {
    if (!need(1)) {
      error = "frames cut";
      return false;
    }
    uint8_t type = cf.data[q++];
    uint32_t delta;
    SFrame f;
    bool ok = true;
    if (type < 64) {
      delta = type;
      f.locals = locals;
    } else if (type < 128) {
      delta = type - 64;
      f.locals = locals;
      f.stack.resize(1);
      ok = readType(f.stack[0]);
    } else if (type < 247) {
      error = "reserved frame type";
      return false;
    } else {
      if (!need(2)) {
        error = "frames cut";
        return false;
      }
      delta = cf.u2(q);
      q += 2;
      if (type == 247) {
        f.locals = locals;
        f.stack.resize(1);
        ok = readType(f.stack[0]);
      } else if (type < 251) {
        size_t k = 251 - type;
        if (k > locals.size()) {
          error = "chop past the locals";
          return false;
        }
        f.locals.assign(locals.begin(), locals.end() - long(k));
      } else if (type == 251) {
        f.locals = locals;
      } else if (type < 255) {
        f.locals = locals;
        for (int k = 0; k < type - 251 && ok; k++) {
          VType t;
          ok = readType(t);
          f.locals.push_back(t);
        }
      } else {
        ok = need(2);
        uint32_t nl = ok ? cf.u2(q) : 0;
        q += 2;
        f.locals.resize(nl);
        for (uint32_t k = 0; k < nl && ok; k++) ok = readType(f.locals[k]);
        ok = ok && need(2);
        uint32_t ns = ok ? cf.u2(q) : 0;
        q += 2;
        f.stack.resize(ns);
        for (uint32_t k = 0; k < ns && ok; k++) ok = readType(f.stack[k]);
      }
    }
    if (!ok) {
      error = "bad verification type";
      return false;
    }
    pc += int64_t(delta) + 1;
    f.pc = uint32_t(pc);
    if (f.pc >= c.codeLength) {
      error = "frame past the code";
      return false;
    }
    locals = f.locals;
    out.push_back(std::move(f));
  }
  if (q != end) {
    error = "bytes after the frames";
    return false;
  }
  return true;
}

std::string checkCodeTables(const ClassFile& in, const Code& ci, const ClassFile& out,
                            const Code& co, const std::vector<Handler>& added, bool codeChanged,
                            const EditMapping& map) {
  int32_t mi = methodOfCode(in, ci.attrStart), mo = methodOfCode(out, co.attrStart);
  if (mi < 0 || mo < 0) return "Code of no method";

  // Frames: the input's, moved; one for every added handler.
  if (in.major >= 50) {
    std::vector<SFrame> fin, fout;
    bool pin = false, pout = false;
    std::string error;
    if (!decodeFrames(in, in.methods[size_t(mi)], ci, pin, fin, error)) return "input frames: " + error;
    if (!decodeFrames(out, out.methods[size_t(mo)], co, pout, fout, error))
      return "output frames: " + error;
    std::vector<SFrame> expected;
    expected.reserve(fin.size() + added.size());
    for (SFrame& f : fin) {
      uint32_t pc = f.pc;
      if (!map.target(pc, f.pc)) return "input frame inside an instruction at pc " + std::to_string(pc);
      for (std::vector<VType>* v : {&f.locals, &f.stack})
        for (VType& t : *v)
          if (t.tag == 8 && !map.instruction(t.offset, t.offset))
            return "Uninitialized of no instruction at pc " + std::to_string(pc);
      expected.push_back(std::move(f));
    }
    for (const Handler& h : added) {
      SFrame g;
      if (!map.rangeOffset(h.handler, g.pc)) return "added handler inside an instruction";
      VType t;
      t.tag = 7;
      t.name = h.type == 0 ? std::string_view("java/lang/Throwable") : className(out, h.type);
      g.stack.push_back(t);
      expected.push_back(std::move(g));
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const SFrame& a, const SFrame& b) { return a.pc < b.pc; });
    std::vector<SFrame> kept;
    kept.reserve(expected.size());
    for (SFrame& f : expected)
      if (kept.empty() || kept.back().pc != f.pc) kept.push_back(std::move(f));
    if (!kept.empty() && !pout) return "StackMapTable missing";
    if (kept.empty() && pin != pout) return "StackMapTable added or lost";
    if (kept.size() != fout.size())
      return "frames: " + std::to_string(fout.size()) + ", expected " + std::to_string(kept.size());
    for (size_t k = 0; k < kept.size(); k++)
      if (kept[k].pc != fout[k].pc || !(kept[k].locals == fout[k].locals) ||
          !(kept[k].stack == fout[k].stack))
        return "frame " + describe(fout[k]) + ", expected " + describe(kept[k]);
  }

  // Local-variable ranges, table by table in order.
  for (const char* name : {"LocalVariableTable", "LocalVariableTypeTable"}) {
    std::vector<const Attr*> a, b;
    for (const Attr& t : ci.attrs)
      if (t.name == name) a.push_back(&t);
    for (const Attr& t : co.attrs)
      if (t.name == name) b.push_back(&t);
    if (a.size() != b.size()) return std::string(name) + " added or lost";
    for (size_t k = 0; k < a.size(); k++) {
      if (a[k]->length != b[k]->length || a[k]->length < 2) return std::string(name) + " changed size";
      size_t x = a[k]->info(), y = b[k]->info();
      uint32_t n = in.u2(x);
      if (out.u2(y) != n || a[k]->length != 2 + 10 * size_t(n)) return std::string(name) + " malformed";
      for (uint32_t e = 0; e < n; e++) {
        size_t ex = x + 2 + 10 * e, ey = y + 2 + 10 * e;
        uint32_t start = in.u2(ex), stop = start + in.u2(ex + 2), s, t;
        if (!map.rangeOffset(start, s) || !map.rangeOffset(stop, t))
          return std::string(name) + " range inside an instruction at pc " + std::to_string(start);
        if (out.u2(ey) != s || out.u2(ey) + out.u2(ey + 2) != t)
          return std::string(name) + " range maps wrong at pc " + std::to_string(start);
        if (memcmp(in.data + ex + 4, out.data + ey + 4, 6) != 0) return std::string(name) + " entry changed";
      }
    }
  }

  // Type annotations: gone where the code changed, else as they were.
  for (const char* name : {"RuntimeVisibleTypeAnnotations", "RuntimeInvisibleTypeAnnotations"}) {
    std::vector<std::string> a, b;
    for (const Attr& t : ci.attrs)
      if (t.name == name) a.push_back(std::string(reinterpret_cast<const char*>(in.data + t.start), t.length + 6));
    for (const Attr& t : co.attrs)
      if (t.name == name) b.push_back(std::string(reinterpret_cast<const char*>(out.data + t.start), t.length + 6));
    if (codeChanged ? !b.empty() : a != b) return std::string(name) + " of the Code wrong";
  }
  return std::string();
}

}  // namespace kbcheck
