// Helpers shared by the bytecode library's tests: running code under a guard, class-file
// fixtures built by hand, an independent class-file walker and the JDK image folders.
#ifndef KBIX_TEST_UTIL_H
#define KBIX_TEST_UTIL_H

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "kbix.h"

namespace kbtest {

// True when f ran to its end, false when the library took its error exit inside it.
inline bool runs(const std::function<void()>& f) {
  KB_JumpEnv env;
  return KB_guard(env, f);
}

// Bytes of a class file, built big-endian.
struct Bytes {
  std::vector<uint8_t> b;
  Bytes& u1(unsigned v) {
    b.push_back(uint8_t(v));
    return *this;
  }
  Bytes& u2(unsigned v) { return u1(v >> 8).u1(v); }
  Bytes& u4(uint32_t v) { return u2(v >> 16).u2(v & 0xFFFF); }
  Bytes& utf8(const std::string& s) {
    u1(1).u2(unsigned(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& raw(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& append(const Bytes& o) {
    b.insert(b.end(), o.b.begin(), o.b.end());
    return *this;
  }
  const char* data() const { return reinterpret_cast<const char*>(b.data()); }
  int32_t size() const { return int32_t(b.size()); }
};

// A class model over a header and a pool written by hand (the rest of the class is not needed
// by the pool, member and attribute tests). The model keeps its own copy of the bytes.
struct ClassFixture {
  Bytes bytes;
  KB_ClassInfo* cls = nullptr;
  explicit ClassFixture(const Bytes& pool) {
    bytes.u4(0xCAFEBABE).u2(0).u2(61).append(pool);
    bytes.u2(0);  // something after the pool
    cls = new KB_ClassInfo(bytes.size(), bytes.data(), true);
  }
  ~ClassFixture() { delete cls; }
  KB_ConstantPool& pool() { return cls->getConstantPool(); }
  // Reads the pool; false when the library refused it.
  bool readPool() {
    return runs([&] {
      ByteCodeIStream in(cls->getBufferLength(), static_cast<const char*>(cls->getBuffer()));
      in.setPosition(8);
      in >> pool();
    });
  }
};

// Writes a pool; empty when the library refused to.
inline std::vector<uint8_t> writePool(const KB_ConstantPool& pool) {
  std::vector<uint8_t> out(size_t(pool.getWriteLength()));
  bool ok = runs([&] {
    ByteCodeOStream os(int32_t(out.size()), reinterpret_cast<char*>(out.data()));
    os << pool;
    KB_REQUIRE(os.getPosition() == int32_t(out.size()));
  });
  if (!ok) out.clear();
  return out;
}

inline bool readFile(const std::string& path, std::vector<uint8_t>& out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  out.resize(size_t(n));
  bool ok = n == 0 || fread(out.data(), 1, size_t(n), f) == size_t(n);
  fclose(f);
  return ok;
}

// Every file under dir whose name ends in .class, sorted.
inline void findClasses(const std::string& dir, std::vector<std::string>& out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      findClasses(path, out);
    else if (name.size() > 6 && name.compare(name.size() - 6, 6, ".class") == 0)
      out.push_back(path);
  }
  closedir(d);
}

// An independent reading of a class file's layout, from the class-file format alone.
struct ClassLayout {
  struct Attr {
    std::string name;
    size_t start;   // of the attribute header
    size_t length;  // of the info bytes
  };
  struct Member {
    size_t start, end;
    uint16_t access, nameIndex, descIndex;
    std::vector<Attr> attrs;
  };
  std::vector<uint8_t> tags;        // by slot
  std::vector<std::string> utf8;    // by slot, empty for other kinds
  std::vector<uint16_t> descriptorRefs;  // descriptor indexes of NameAndType and MethodType
  size_t poolStart = 8, poolEnd = 0;
  std::vector<Member> fields, methods;
  std::string error;

  bool parse(const std::vector<uint8_t>& c) {
    size_t p = 8;
    auto need = [&](size_t n) { return p + n <= c.size(); };
    auto u1 = [&]() { return c[p++]; };
    auto u2 = [&]() { unsigned v = (c[p] << 8) | c[p + 1]; p += 2; return uint16_t(v); };
    auto u4 = [&]() { uint32_t v = (uint32_t(c[p]) << 24) | (c[p + 1] << 16) | (c[p + 2] << 8) | c[p + 3]; p += 4; return v; };
    if (c.size() < 10) return fail("short");
    unsigned count = (c[8] << 8) | c[9];
    p = 10;
    tags.assign(count, 0);
    utf8.assign(count, std::string());
    for (unsigned i = 1; i < count; i++) {
      if (!need(1)) return fail("pool cut");
      uint8_t t = u1();
      tags[i] = t;
      static const int size[] = {-1, -1, -1, 4, 4, 8, 8, 2, 2, 4, 4, 4, 4, -1, -1, 3, 2, 4, 4, 2, 2};
      if (t == 1) {
        if (!need(2)) return fail("utf8 cut");
        uint16_t n = u2();
        if (!need(n)) return fail("utf8 cut");
        utf8[i].assign(reinterpret_cast<const char*>(&c[p]), n);
        p += n;
      } else if (t < 21 && size[t] > 0) {
        if (!need(size_t(size[t]))) return fail("entry cut");
        if (t == 12) descriptorRefs.push_back(uint16_t((c[p + 2] << 8) | c[p + 3]));
        if (t == 16) descriptorRefs.push_back(uint16_t((c[p] << 8) | c[p + 1]));
        p += size_t(size[t]);
        if (t == 5 || t == 6) i++;
      } else {
        return fail("bad tag");
      }
    }
    poolEnd = p;
    if (!need(8)) return fail("class info cut");
    p += 6;
    uint16_t ni = u2();
    if (!need(2u * ni)) return fail("interfaces cut");
    p += 2u * ni;
    for (std::vector<Member>* list : {&fields, &methods}) {
      if (!need(2)) return fail("member count cut");
      uint16_t n = u2();
      for (unsigned m = 0; m < n; m++) {
        Member mem;
        mem.start = p;
        if (!need(8)) return fail("member cut");
        mem.access = u2();
        mem.nameIndex = u2();
        mem.descIndex = u2();
        uint16_t na = u2();
        for (unsigned a = 0; a < na; a++) {
          if (!need(6)) return fail("attribute cut");
          Attr at;
          at.start = p;
          uint16_t nameIdx = u2();
          at.length = u4();
          if (nameIdx >= count) return fail("attribute name");
          at.name = utf8[nameIdx];
          if (!need(at.length)) return fail("attribute cut");
          p += at.length;
          mem.attrs.push_back(at);
        }
        mem.end = p;
        list->push_back(mem);
      }
    }
    return true;
  }
  bool fail(const char* e) {
    error = e;
    return false;
  }
};

// The folders the CTest fixtures jdk17_classes and jdk25_classes fill with the JDK images.
inline std::string jdkClassesDir(const char* env, const char* fallback) {
  const char* v = getenv(env);
  return v && *v ? v : std::string(QV_BINARY_DIR) + "/" + fallback;
}

}  // namespace kbtest

#endif
