// Byte buffers and streams: bounds, signs, views and dumps.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "kb_bytecodebuffer.h"
#include "kbix_test_util.h"

using kbtest::runs;

TEST(ByteCodeBuffer, BoundsOfEveryAccessWidth) {
  char bytes[8] = {0};
  KB_ByteCodeBuffer b(8, bytes, false);
  struct Case { const char* what; std::function<void()> f; bool ok; } cases[] = {
      {"u1 last", [&] { b.u1byte(7); }, true},
      {"u1 past", [&] { b.u1byte(8); }, false},
      {"u1 negative", [&] { b.u1byte(-1); }, false},
      {"u2 last", [&] { b.u2bytes(6); }, true},
      {"u2 past", [&] { b.u2bytes(7); }, false},
      {"s4 last", [&] { b.s4bytes(4); }, true},
      {"s4 past", [&] { b.s4bytes(5); }, false},
      {"u4 near max", [&] { b.u4bytes(INT32_MAX - 1); }, false},
      {"u4 min", [&] { b.u4bytes(INT32_MIN); }, false},
      {"sN last", [&] { b.sNbytes(7); }, true},
      {"sN past", [&] { b.sNbytes(8); }, false},
      {"w4 short", [&] { b.writes4bytes(6, 1); }, false},
      {"w4 last", [&] { b.writes4bytes(4, 1); }, true},
      {"wN zero at end", [&] { b.writesNbytes(8, 0, "x"); }, true},
      {"wN one at end", [&] { b.writesNbytes(8, 1, "x"); }, false},
      {"wN negative", [&] { b.writesNbytes(0, -1, "x"); }, false},
      {"wN huge", [&] { b.writesNbytes(1, int64_t(UINT32_MAX) + 1, "x"); }, false},
  };
  for (const Case& c : cases) EXPECT_EQ(runs(c.f), c.ok) << c.what;
}

TEST(ByteCodeBuffer, OnlyTheUnsignedFourByteReaderPrintsALine) {
  char bytes[4] = {0};
  KB_ByteCodeBuffer b(4, bytes, false);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(runs([&] { b.u4bytes(1); }));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("(offset >= 0 && offset + 4 <= buflen)"), std::string::npos) << err;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(runs([&] { b.s4bytes(1); }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ByteCodeBuffer, SignsAndByteOrder) {
  char bytes[8] = {char(0xFF), char(0xFE), char(0x80), 0, 0, 0, 0, 0};
  KB_ByteCodeBuffer b(8, bytes, false);
  EXPECT_EQ(b.s2bytes(0), -2);
  EXPECT_EQ(b.u2bytes(0), 65534);
  EXPECT_EQ(b.s1byte(2), -128);
  EXPECT_EQ(b.u1byte(2), 128);
  b.writes4bytes(4, int32_t(0x81020304));
  EXPECT_EQ(uint8_t(bytes[4]), 0x81);
  EXPECT_EQ(bytes[7], 4);
  EXPECT_EQ(b.s4bytes(4), int32_t(0x81020304));
  EXPECT_EQ(b.u4bytes(4), 0x81020304u);
  // A failed write touches nothing.
  EXPECT_FALSE(runs([&] { b.writes4bytes(6, 0); }));
  EXPECT_EQ(b.u2bytes(6), 0x0304);
}

TEST(ByteCodeBuffer, ConstructionAndOwnership) {
  EXPECT_FALSE(runs([] { KB_ByteCodeBuffer b(0, "x", false); }));
  EXPECT_FALSE(runs([] { KB_ByteCodeBuffer b(1, static_cast<const char*>(nullptr), false); }));
  EXPECT_FALSE(runs([] { KB_ByteCodeBuffer b(-1, "x", false); }));
  const char text[] = "abc";
  KB_ByteCodeBuffer copy(3, text, true);
  EXPECT_TRUE(copy.ownsBytes());
  EXPECT_NE(copy.getBuffer(), text);
  copy.writeu1byte(0, 'z');  // an own copy is writable
  EXPECT_EQ(text[0], 'a');
  copy.finalize();
  EXPECT_EQ(copy.getBuffer(), nullptr);
  // Bytes lent as constant are never written through.
  KB_ByteCodeBuffer lent(3, text, false);
  EXPECT_FALSE(lent.ownsBytes());
  EXPECT_TRUE(lent.isReadOnly());
  EXPECT_FALSE(runs([&] { lent.writeu1byte(0, 'z'); }));
  EXPECT_EQ(text[0], 'a');
}

TEST(ByteCodeStreams, PositionsNeverWrapOrMoveBack) {
  char bytes[6] = {0, 1, 0, 0, 0, 2};
  ByteCodeIStream in(6, bytes);
  EXPECT_EQ(in.getu2bytes(), 1);
  EXPECT_EQ(in.getu4bytes(), 2u);
  EXPECT_TRUE(in.atEnd());
  EXPECT_TRUE(runs([&] { in.getsNbytes(0); }));  // nothing to read at the end is fine
  EXPECT_EQ(in.getPosition(), 6);
  in.setPosition(2);
  struct Case { const char* what; int64_t n; } refused[] = {
      {"negative", -1}, {"past the end", 5}, {"u4 length near 2^32", int64_t(0xFFFFFFF0u)},
      {"past int32", int64_t(INT32_MAX) + 10}};
  for (const Case& c : refused) {
    EXPECT_FALSE(runs([&] { in.getsNbytes(c.n); })) << c.what;
    EXPECT_EQ(in.getPosition(), 2) << c.what;
  }
  in.setPosition(3);
  EXPECT_FALSE(runs([&] { in.getu4bytes(); }));
  EXPECT_EQ(in.getPosition(), 3);
  in.setPosition(2);
  EXPECT_EQ(in.getsNbytes(4), bytes + 2);

  char out[3];
  ByteCodeOStream os(3, out);
  os.putu2bytes(0x0102);
  EXPECT_FALSE(runs([&] { os.putu2bytes(0); }));
  EXPECT_EQ(os.getPosition(), 2);
  os.putu1byte(3);
  EXPECT_EQ(out[2], 3);
  EXPECT_TRUE(runs([&] { os.putsNbytes(0, "x"); }));
}

namespace {
struct View : KB_ByteCodeBuffer {};
}  // namespace

TEST(ByteCodeStreams, MarkAndUnmarkMakeAView) {
  char bytes[40];
  for (int i = 0; i < 40; i++) bytes[i] = char(i);
  ByteCodeIStream in(40, bytes);
  View v;
  in.setPosition(10);
  v.mark(in);
  in.getsNbytes(15);
  v.unmark(in);
  EXPECT_EQ(v.getBufferLength(), 15);
  EXPECT_EQ(v.getBuffer(), bytes + 10);
  EXPECT_EQ(v.u1byte(0), 10);
  EXPECT_FALSE(v.ownsBytes());

  View empty;
  in.setPosition(10);
  empty.mark(in);
  EXPECT_FALSE(runs([&] { empty.unmark(in); }));  // nothing read
  View past;
  in.setPosition(40);
  EXPECT_FALSE(runs([&] { past.mark(in); }));
}

TEST(ByteCodeBuffer, Dumps) {
  char bytes[17];
  for (int i = 0; i < 17; i++) bytes[i] = char(i + 240);
  KB_ByteCodeBuffer b(17, bytes, false);
  std::ostringstream hex;
  hex << std::dec;
  b.hexdump(hex);
  std::string h = hex.str();
  EXPECT_EQ(h.substr(0, 14), "       0:   f0");
  EXPECT_NE(h.find("\n      10:    0\n"), std::string::npos) << h;
  EXPECT_EQ(std::count(h.begin(), h.end(), '\n'), 2);
  EXPECT_TRUE(hex.flags() & std::ios_base::dec);  // flags restored

  KB_ByteCodeBuffer sixteen(16, bytes, false);
  std::ostringstream dec;
  sixteen.decdump(dec);
  std::string d = dec.str();
  EXPECT_EQ(d.substr(0, 14), "         0 240");
  EXPECT_EQ(d.substr(d.size() - 2), "\n\n");  // a full last line, then the empty one
}
