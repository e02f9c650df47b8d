// Snapshot record encodings and the record writers of the client.
#include <cstdlib>
#include <cstring>

#include "qvutil.h"

namespace {

inline void put16le(char* p, unsigned v) {
  p[0] = static_cast<char>(v & 0xFF);
  p[1] = static_cast<char>((v >> 8) & 0xFF);
}

inline void put32le(char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

inline unsigned get16(const char* p, int order) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
  return order == 1 ? (u[0] | (u[1] << 8)) : ((u[0] << 8) | u[1]);
}

inline uint32_t get32(const char* p, int order) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
  if (order == 1)
    return u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<uint32_t>(u[3]) << 24);
  return (static_cast<uint32_t>(u[0]) << 24) | (u[1] << 16) | (u[2] << 8) | u[3];
}

inline size_t string_length(const char* s) {
  if (!s) return 0;
  size_t n = strlen(s);
  return n > UT_STRING_MAX ? UT_STRING_MAX : n;
}

// Fixed-width record fields cannot carry more than their width: clamp, never wrap.
inline unsigned clamp_u16(int v) { return v < 0 ? 0 : v > 0xFFFF ? 0xFFFF : static_cast<unsigned>(v); }
inline unsigned clamp_u8(int v) { return v < 0 ? 0 : v > 0xFF ? 0xFF : static_cast<unsigned>(v); }

inline int write_time64(char* p, int64_t t) {
  uint64_t u = static_cast<uint64_t>(t);
  return UT_WriteJTime(p, static_cast<uint32_t>(u >> 32), static_cast<uint32_t>(u));
}

}  // namespace

extern "C" {

int UT_WriteJInt(char* p, int value) {
  // Below -1 a short form would read as a long one; above UT_JINT_MAX the long form's first
  // half would read as -1.
  if (value < -1) value = -1;
  if (value > UT_JINT_MAX) value = UT_JINT_MAX;
  if (value <= 32767) {
    put16le(p, static_cast<unsigned>(value) & 0xFFFF);
    return 2;
  }
  put16le(p, (static_cast<unsigned>(value) >> 16) | 0x8000);
  put16le(p + 2, static_cast<unsigned>(value) & 0xFFFF);
  return 4;
}

int UT_WriteJShort(char* p, int value) {
  if (value < -1) value = -1;
  if (value > UT_JSHORT_MAX) value = UT_JSHORT_MAX;
  if (value <= 127) {
    p[0] = static_cast<char>(value & 0xFF);
    return 1;
  }
  p[0] = static_cast<char>((value >> 8) | 0x80);
  p[1] = static_cast<char>(value & 0xFF);
  return 2;
}

int UT_WriteJTime(char* p, uint32_t high, uint32_t low) {
  if (high & 0x80000000u) {  // negative
    put32le(p, 0);
    return 4;
  }
  if (high == 0 && low <= 0x7FFFFFFFu) {
    put32le(p, low);
    return 4;
  }
  put32le(p, high | 0x80000000u);
  put32le(p + 4, low);
  return 8;
}

int UT_WriteString(char* p, const char* s) {
  size_t n = string_length(s);
  put16le(p, static_cast<unsigned>(n));
  if (n) memcpy(p + 2, s, n);
  return static_cast<int>(2 + n);
}

void UT_SnapWriteClass(char** cursor, int class_id, uint32_t time_high, uint32_t time_low,
                       const char* name, const char* source, int method_count) {
  char* p = *cursor;
  put16le(p, clamp_u16(class_id));
  p += 2;
  p += UT_WriteJTime(p, time_high, time_low);
  p += UT_WriteString(p, name);
  p += UT_WriteString(p, source);
  p += UT_WriteJInt(p, 0);
  p += UT_WriteJShort(p, method_count);
  *cursor = p;
}

int UT_SnapGetWriteClassLength(const char* name, const char* source) {
  return static_cast<int>(20 + string_length(name) + string_length(source));
}

void UT_SnapWriteMethod(char** cursor, int method_id, int class_id, const char* name,
                        const char* signature) {
  char* p = *cursor;
  p += UT_WriteJInt(p, method_id);
  put16le(p, clamp_u16(class_id));
  p += 2;
  p += UT_WriteString(p, name);
  p += UT_WriteString(p, signature);
  *cursor = p;
}

int UT_SnapGetWriteMethodLength(const char* name, const char* signature) {
  return static_cast<int>(10 + string_length(name) + string_length(signature));
}

void UT_SnapWriteMethodLines(char** cursor, int method_id, int line_count, int first_line) {
  char* p = *cursor;
  p += UT_WriteJInt(p, method_id);
  p += UT_WriteJShort(p, line_count);
  p += UT_WriteJInt(p, first_line);
  *cursor = p;
}

int UT_SnapGetWriteMethodLinesLength(void) { return 10; }

void UT_SnapWriteTimes(char** cursor, uint32_t start_high, uint32_t start_low,
                       uint32_t clear_high, uint32_t clear_low, uint32_t current_high,
                       uint32_t current_low) {
  char* p = *cursor;
  if (clear_high == 0 && clear_low == 0) {
    clear_high = start_high;
    clear_low = start_low;
  }
  p += UT_WriteJTime(p, start_high, start_low);
  p += UT_WriteJTime(p, clear_high, clear_low);
  p += UT_WriteJTime(p, current_high, current_low);
  *cursor = p;
}

void UT_SnapWriteSnapshotBroad(char** cursor, const char* name, int kind) {
  char* p = *cursor;
  p += UT_WriteString(p, name);
  *p++ = static_cast<char>(clamp_u8(kind));
  p += write_time64(p, UT_GetTimeMillisec());
  *cursor = p;
}

int UT_SnapGetWriteSnapshotBroadLength(const char* name) {
  return static_cast<int>(11 + string_length(name));
}

unsigned int UT_ConvertU1(const char* p) { return static_cast<unsigned char>(*p); }

int UT_ConvertChar(const char* p) { return static_cast<signed char>(*p); }

unsigned int UT_ConvertU2(const char* p, int order) { return get16(p, order); }

int UT_ConvertShort(const char* p, int order) { return static_cast<int16_t>(get16(p, order)); }

uint32_t UT_ConvertU4(const char* p, int order) { return get32(p, order); }

uint64_t UT_ConvertU8(const char* p, int order) {
  if (order == 1) return get32(p, 1) | (static_cast<uint64_t>(get32(p + 4, 1)) << 32);
  return (static_cast<uint64_t>(get32(p, 0)) << 32) | get32(p + 4, 0);
}

uint32_t UT_ConvertID(const char* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

int UT_ConvertJInt(const char* p, int order, int* len) {
  int16_t first = static_cast<int16_t>(get16(p, order));
  if (first < -1) {
    if (len) *len = 4;
    return static_cast<int>(((static_cast<uint32_t>(first) & 0x7FFF) << 16) | get16(p + 2, order));
  }
  if (len) *len = 2;
  return first;
}

int UT_ConvertJShort(const char* p, int* len) {
  signed char first = static_cast<signed char>(p[0]);
  if (first < -1) {
    if (len) *len = 2;
    return ((first & 0x7F) << 8) | static_cast<unsigned char>(p[1]);
  }
  if (len) *len = 1;
  return first;
}

int64_t UT_ConvertJTime(const char* p, int order, int* len) {
  uint32_t first = get32(p, order);
  if (first & 0x80000000u) {
    if (len) *len = 8;
    return static_cast<int64_t>((static_cast<uint64_t>(first & 0x7FFFFFFFu) << 32) | get32(p + 4, order));
  }
  if (len) *len = 4;
  return first;
}

char* UT_ConvertString(const char* p, int order, int* len) {
  unsigned n = get16(p, order);
  char* s = static_cast<char*>(malloc(n + 1));
  if (!s) MallocFailed(__FILE__, __LINE__);
  memcpy(s, p + 2, n);
  s[n] = '\0';
  if (len) *len = static_cast<int>(2 + n);
  return s;
}

int UT_GetFirstByte(uint32_t word) { return static_cast<int>((word >> 24) & 0xFF); }

int UT_GetEndian(void) {
  const uint16_t probe = 1;
  unsigned char first;
  memcpy(&first, &probe, 1);
  return first == 1 ? 1 : 0;
}

}  // extern "C"
