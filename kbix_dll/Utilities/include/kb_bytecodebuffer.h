/* Counted byte arrays with bounds-checked big-endian access, and the streams over them.
 *
 * Every access is checked before a byte is touched, in 64-bit arithmetic so that no offset or
 * count can wrap; a failed check takes the error exit and leaves a stream's position unchanged.
 * A buffer built over constant bytes without copying is read-only: its writers fail. */
#ifndef KB_BYTECODEBUFFER_H
#define KB_BYTECODEBUFFER_H

#include <stdint.h>

#include <iosfwd>

#include "kb_heap.h"

class ByteCodeIStream;

class KB_ByteCodeBuffer : public Finalizable {
 public:
  constexpr KB_ByteCodeBuffer() : owns(false), readOnly(false), length(0), bytes(nullptr) {}
  KB_ByteCodeBuffer(int32_t length, char* bytes, bool copy);
  KB_ByteCodeBuffer(int32_t length, const char* bytes, bool copy);
  ~KB_ByteCodeBuffer() override { finalize0(); }
  KB_ByteCodeBuffer(const KB_ByteCodeBuffer&) = delete;
  KB_ByteCodeBuffer& operator=(const KB_ByteCodeBuffer&) = delete;

  void initialize() override { initialize0(); }
  void finalize() override {
    finalize0();
    owns = false;
    bytes = nullptr;
  }
  void initialize0() {
    owns = false;
    readOnly = false;
    length = 0;
    bytes = nullptr;
  }
  void finalize0();

  int32_t getBufferLength() const { return length; }
  char* getBuffer() const { return bytes; }
  bool ownsBytes() const { return owns; }
  bool isReadOnly() const { return readOnly; }

  int8_t s1byte(int32_t pos) const { return int8_t(bytes[check(pos, 1)]); }
  uint8_t u1byte(int32_t pos) const { return uint8_t(bytes[check(pos, 1)]); }
  int16_t s2bytes(int32_t pos) const { return int16_t(u2bytes(pos)); }
  uint16_t u2bytes(int32_t pos) const {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes) + check(pos, 2);
    return uint16_t((p[0] << 8) | p[1]);
  }
  int32_t s4bytes(int32_t pos) const { return int32_t(get4(check(pos, 4))); }
  uint32_t u4bytes(int32_t pos) const {
    if (!fits(pos, 4)) KB_assertFailed("offset >= 0 && offset + 4 <= buflen", __FILE__, __LINE__);
    return get4(pos);
  }
  char* sNbytes(int32_t pos) const { return bytes + check(pos, 1); }
  unsigned char* uNbytes(int32_t pos) const {
    return reinterpret_cast<unsigned char*>(bytes + check(pos, 1));
  }

  void writes1byte(int32_t pos, int8_t v) { writable()[check(pos, 1)] = char(v); }
  void writeu1byte(int32_t pos, uint8_t v) { writable()[check(pos, 1)] = char(v); }
  void writes2bytes(int32_t pos, int16_t v) { writeu2bytes(pos, uint16_t(v)); }
  void writeu2bytes(int32_t pos, uint16_t v) {
    char* p = writable() + check(pos, 2);
    p[0] = char(v >> 8);
    p[1] = char(v);
  }
  void writes4bytes(int32_t pos, int32_t v) { writeu4bytes(pos, uint32_t(v)); }
  void writeu4bytes(int32_t pos, uint32_t v) {
    char* p = writable() + check(pos, 4);
    p[0] = char(v >> 24);
    p[1] = char(v >> 16);
    p[2] = char(v >> 8);
    p[3] = char(v);
  }
  void writesNbytes(int32_t pos, int64_t n, const char* src);
  void writeuNbytes(int32_t pos, int64_t n, const unsigned char* src) {
    writesNbytes(pos, n, reinterpret_cast<const char*>(src));
  }

  void mark(const ByteCodeIStream& in);
  void unmark(const ByteCodeIStream& in);

  void hexdump(std::ostream& os) const;
  void decdump(std::ostream& os) const;

 protected:
  bool fits(int64_t pos, int64_t n) const { return pos >= 0 && n >= 0 && pos + n <= length; }
  int32_t check(int32_t pos, int32_t n) const {
    KB_REQUIRE(fits(pos, n));
    return pos;
  }
  uint32_t get4(int32_t pos) const {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes) + pos;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  }
  char* writable() const {
    KB_REQUIRE(!readOnly);
    return bytes;
  }
  void setView(char* b, int32_t len, bool ro) {
    bytes = b;
    length = len;
    readOnly = ro;
  }

  bool owns;
  bool readOnly;
  int32_t length;
  char* bytes;
};

/* A read position over a buffer. */
class ByteCodeIStream : public KB_ByteCodeBuffer {
 public:
  ByteCodeIStream(int32_t length, const char* bytes, bool copy = false)
      : KB_ByteCodeBuffer(length, bytes, copy), position(0) {}
  ByteCodeIStream(int32_t length, char* bytes, bool copy = false)
      : KB_ByteCodeBuffer(length, bytes, copy), position(0) {}
  ~ByteCodeIStream() override = default;

  int32_t getPosition() const { return position; }
  void setPosition(int32_t pos) { position = pos; }
  int32_t remaining() const { return length - position; }
  bool atEnd() const { return position >= length; }

  int8_t gets1byte() { return int8_t(getu1byte()); }
  uint8_t getu1byte() {
    uint8_t v = u1byte(position);
    position += 1;
    return v;
  }
  int16_t gets2bytes() { return int16_t(getu2bytes()); }
  uint16_t getu2bytes() {
    uint16_t v = u2bytes(position);
    position += 2;
    return v;
  }
  int32_t gets4bytes() {
    int32_t v = s4bytes(position);
    position += 4;
    return v;
  }
  uint32_t getu4bytes() {
    uint32_t v = u4bytes(position);
    position += 4;
    return v;
  }
  /* The byte at the position; the position moves n on, which must not pass the end. */
  char* getsNbytes(int64_t n) {
    KB_REQUIRE(fits(position, n));
    char* p = bytes + position;
    position += int32_t(n);
    return p;
  }
  void skip(int64_t n) { getsNbytes(n); }

 protected:
  int32_t position;
};

/* A write position over the caller's buffer. */
class ByteCodeOStream : public KB_ByteCodeBuffer {
 public:
  ByteCodeOStream(int32_t length, char* bytes) : KB_ByteCodeBuffer(length, bytes, false), position(0) {}
  ~ByteCodeOStream() override = default;

  int32_t getPosition() const { return position; }
  void setPosition(int32_t pos) { position = pos; }
  int32_t remaining() const { return length - position; }

  void puts1byte(int8_t v) { putu1byte(uint8_t(v)); }
  void putu1byte(uint8_t v) {
    writeu1byte(position, v);
    position += 1;
  }
  void puts2bytes(int16_t v) { putu2bytes(uint16_t(v)); }
  void putu2bytes(uint16_t v) {
    writeu2bytes(position, v);
    position += 2;
  }
  void puts4bytes(int32_t v) { putu4bytes(uint32_t(v)); }
  void putu4bytes(uint32_t v) {
    writeu4bytes(position, v);
    position += 4;
  }
  void putsNbytes(int64_t n, const char* src) {
    writesNbytes(position, n, src);
    position += int32_t(n);
  }
  void putuNbytes(int64_t n, const unsigned char* src) {
    putsNbytes(n, reinterpret_cast<const char*>(src));
  }

 protected:
  int32_t position;
};

#endif
