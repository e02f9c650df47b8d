// Class files written by hand for the tests: one class, its methods with code, handlers and
// attributes, everything big-endian as the class-file format has it.
#ifndef KBIX_CLASS_BUILDER_H
#define KBIX_CLASS_BUILDER_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "kbix_test_util.h"

namespace kbtest {

struct Attr {
  std::string name;
  Bytes info;
};

struct Handler {
  uint16_t start, end, handler;
  int32_t catchType;  // an index, or kFromEnd + k for the pool's slot count + k
};

const int32_t kFromEnd = 1 << 20;

struct MethodPlan {
  uint16_t access = 0x0009;  // public static
  std::string name = "m";
  std::string desc = "()V";
  bool hasCode = true;
  uint16_t maxStack = 2;
  uint16_t maxLocals = 1;
  std::vector<uint8_t> code = {0xb1};  // return
  int64_t codeLengthField = -1;        // written in place of the code's length when >= 0
  std::vector<Handler> handlers;
  std::vector<Attr> codeAttrs;
  Bytes codeTail;                      // bytes after the Code's attributes
  std::vector<Attr> attrsBefore;       // method attributes before the Code
  std::vector<Attr> attrsAfter;
  std::vector<int32_t> exceptions;     // an Exceptions attribute when not empty (kFromEnd allowed)
  int codeCount = 1;                   // Code attributes written
};

struct ClassPlan {
  uint32_t magic = 0xCAFEBABE;
  uint16_t minor = 0, major = 52;
  std::string name = "T";
  std::string super = "java/lang/Object";  // empty: super_class 0
  std::vector<std::string> interfaces;
  std::vector<MethodPlan> methods;
  std::vector<Attr> attrs;  // class attributes; a "SourceFile" attribute given with empty info
                            // gets the index of "T.java"
};

class Pool {
 public:
  uint16_t utf8(const std::string& s) {
    auto it = utf8s.find(s);
    if (it != utf8s.end()) return it->second;
    Bytes b;
    b.utf8(s);
    entries.push_back(b);
    return utf8s[s] = uint16_t(entries.size());
  }
  uint16_t cls(const std::string& s) {
    uint16_t n = utf8(s);
    auto it = classes.find(n);
    if (it != classes.end()) return it->second;
    Bytes b;
    b.u1(7).u2(n);
    entries.push_back(b);
    return classes[n] = uint16_t(entries.size());
  }
  uint16_t count() const { return uint16_t(entries.size() + 1); }
  Bytes bytes() const {
    Bytes b;
    b.u2(count());
    for (const Bytes& e : entries) b.append(e);
    return b;
  }

 private:
  std::vector<Bytes> entries;
  std::map<std::string, uint16_t> utf8s;
  std::map<uint16_t, uint16_t> classes;
};

inline void putAttr(Bytes& out, Pool& pool, const Attr& a) {
  out.u2(pool.utf8(a.name)).u4(uint32_t(a.info.b.size())).append(a.info);
}

// The class file of plan; every name the class uses is in the pool before anything refers to
// a slot count, so kFromEnd indexes are known while the body is written.
inline std::vector<uint8_t> buildClass(const ClassPlan& plan) {
  Pool pool;
  uint16_t thisClass = pool.cls(plan.name);
  uint16_t superClass = plan.super.empty() ? 0 : pool.cls(plan.super);
  std::vector<uint16_t> interfaces;
  for (const std::string& i : plan.interfaces) interfaces.push_back(pool.cls(i));
  pool.utf8("Code");
  pool.utf8("Exceptions");
  uint16_t sourceName = pool.utf8("T.java");
  for (const MethodPlan& m : plan.methods) {
    pool.utf8(m.name);
    pool.utf8(m.desc);
    for (const Attr& a : m.codeAttrs) pool.utf8(a.name);
    for (const Attr& a : m.attrsBefore) pool.utf8(a.name);
    for (const Attr& a : m.attrsAfter) pool.utf8(a.name);
  }
  for (const Attr& a : plan.attrs) pool.utf8(a.name);
  uint32_t slots = pool.count();
  auto resolve = [&](int32_t v) { return uint16_t(v >= kFromEnd / 2 ? int32_t(slots) + v - kFromEnd : v); };

  Bytes body;
  body.u2(0x0021).u2(thisClass).u2(superClass).u2(unsigned(interfaces.size()));
  for (uint16_t i : interfaces) body.u2(i);
  body.u2(0);  // fields
  body.u2(unsigned(plan.methods.size()));
  for (const MethodPlan& m : plan.methods) {
    body.u2(m.access).u2(pool.utf8(m.name)).u2(pool.utf8(m.desc));
    unsigned n = unsigned(m.attrsBefore.size() + m.attrsAfter.size() + (m.hasCode ? m.codeCount : 0) +
                          (m.exceptions.empty() ? 0 : 1));
    body.u2(n);
    for (const Attr& a : m.attrsBefore) putAttr(body, pool, a);
    for (int c = 0; m.hasCode && c < m.codeCount; c++) {
      Bytes code;
      code.u2(m.maxStack).u2(m.maxLocals);
      code.u4(m.codeLengthField >= 0 ? uint32_t(m.codeLengthField) : uint32_t(m.code.size()));
      code.b.insert(code.b.end(), m.code.begin(), m.code.end());
      code.u2(unsigned(m.handlers.size()));
      for (const Handler& h : m.handlers)
        code.u2(h.start).u2(h.end).u2(h.handler).u2(resolve(h.catchType));
      code.u2(unsigned(m.codeAttrs.size()));
      for (const Attr& a : m.codeAttrs) putAttr(code, pool, a);
      code.append(m.codeTail);
      putAttr(body, pool, Attr{"Code", code});
    }
    if (!m.exceptions.empty()) {
      Bytes e;
      e.u2(unsigned(m.exceptions.size()));
      for (int32_t x : m.exceptions) e.u2(resolve(x));
      putAttr(body, pool, Attr{"Exceptions", e});
    }
    for (const Attr& a : m.attrsAfter) putAttr(body, pool, a);
  }
  body.u2(unsigned(plan.attrs.size()));
  for (const Attr& a : plan.attrs) {
    Attr copy = a;
    if (a.name == "SourceFile" && a.info.b.empty()) copy.info.u2(sourceName);
    putAttr(body, pool, copy);
  }
  Bytes out;
  out.u4(plan.magic).u2(plan.minor).u2(plan.major).append(pool.bytes()).append(body);
  return out.b;
}

// A LineNumberTable body from (start pc, line) pairs.
inline Bytes lineTable(const std::vector<std::pair<uint16_t, uint16_t>>& entries) {
  Bytes b;
  b.u2(unsigned(entries.size()));
  for (auto& e : entries) b.u2(e.first).u2(e.second);
  return b;
}

}  // namespace kbtest

#endif
