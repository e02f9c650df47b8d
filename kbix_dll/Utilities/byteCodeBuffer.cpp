// Byte buffers: construction, copies, views and dumps.
#include <stdlib.h>
#include <string.h>

#include <iomanip>
#include <ostream>

#include "kb_bytecodebuffer.h"
#include "qvutil.h"

KB_ByteCodeBuffer::KB_ByteCodeBuffer(int32_t len, const char* b, bool copy)
    : owns(false), readOnly(!copy), length(len), bytes(const_cast<char*>(b)) {
  KB_REQUIRE(len > 0 && b != nullptr);
  if (copy) {
    bytes = static_cast<char*>(malloc(size_t(len)));
    if (bytes == nullptr) MallocFailed(__FILE__, __LINE__);
    memcpy(bytes, b, size_t(len));
    owns = true;
  }
}

KB_ByteCodeBuffer::KB_ByteCodeBuffer(int32_t len, char* b, bool copy)
    : KB_ByteCodeBuffer(len, static_cast<const char*>(b), copy) {
  readOnly = false;
}

void KB_ByteCodeBuffer::finalize0() {
  if (owns) free(bytes);
}

void KB_ByteCodeBuffer::writesNbytes(int32_t pos, int64_t n, const char* src) {
  KB_REQUIRE(fits(pos, n));
  if (n == 0) return;
  memcpy(writable() + pos, src, size_t(n));
}

void KB_ByteCodeBuffer::mark(const ByteCodeIStream& in) {
  int32_t pos = in.getPosition();
  KB_REQUIRE(pos >= 0 && pos < in.getBufferLength());
  setView(in.getBuffer() + pos, -pos, in.isReadOnly());
}

void KB_ByteCodeBuffer::unmark(const ByteCodeIStream& in) {
  KB_REQUIRE(bytes != nullptr && length <= 0);
  int64_t len = int64_t(length) + in.getPosition();
  KB_REQUIRE(len > 0);
  int64_t start = in.getPosition() - len;
  KB_REQUIRE(start >= 0 && start < in.getBufferLength());
  KB_REQUIRE(bytes == in.getBuffer() + start);
  length = int32_t(len);
}

namespace {
void dump(std::ostream& os, const KB_ByteCodeBuffer& b, bool hex) {
  std::ios_base::fmtflags saved = os.flags();
  os << (hex ? std::hex : std::dec);
  int32_t n = b.getBufferLength();
  for (int32_t i = 0; i < n; i++) {
    if (i % 16 == 0) {
      os << std::setw(hex ? 8 : 10) << i;
      if (hex) os << ": ";
    }
    os << std::setw(4) << unsigned(b.u1byte(i));
    if (i % 16 == 15) os << '\n';
  }
  os << '\n';
  os.flags(saved);
}
}  // namespace

void KB_ByteCodeBuffer::hexdump(std::ostream& os) const { dump(os, *this, true); }

void KB_ByteCodeBuffer::decdump(std::ostream& os) const { dump(os, *this, false); }
