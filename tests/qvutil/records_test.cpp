#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qvutil.h"
#include "snaprecords.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytes_of(const char* p, int n) { return Bytes(p, p + n); }

struct IntCase {
  int64_t value;
  Bytes bytes;
  int64_t reads_back;  // what a reader gets: the value, or the clamped one
};

TEST(Encoding, JIntTable) {
  const std::vector<IntCase> cases = {
      {0, {0x00, 0x00}, 0},
      {1, {0x01, 0x00}, 1},
      {32767, {0xFF, 0x7F}, 32767},
      {32768, {0x00, 0x80, 0x00, 0x80}, 32768},
      {-1, {0xFF, 0xFF}, -1},
      {65536, {0x01, 0x80, 0x00, 0x00}, 65536},
      {0x7FFEFFFF, {0xFE, 0xFF, 0xFF, 0xFF}, 0x7FFEFFFF},
      // Values a reader could not get back are clamped to the nearest one it can.
      {0x7FFF0000, {0xFE, 0xFF, 0xFF, 0xFF}, 0x7FFEFFFF},
      {INT_MAX, {0xFE, 0xFF, 0xFF, 0xFF}, 0x7FFEFFFF},
      {-2, {0xFF, 0xFF}, -1},
      {INT_MIN, {0xFF, 0xFF}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    char buf[8] = {};
    int n = UT_WriteJInt(buf, static_cast<int>(c.value));
    EXPECT_EQ(bytes_of(buf, n), c.bytes);
    int len = 0;
    EXPECT_EQ(UT_ConvertJInt(buf, 1, &len), c.reads_back);
    EXPECT_EQ(len, n);
  }
}

TEST(Encoding, JShortTable) {
  const std::vector<IntCase> cases = {
      {0, {0x00}, 0},         {127, {0x7F}, 127},           {128, {0x80, 0x80}, 128},
      {-1, {0xFF}, -1},       {1000, {0x83, 0xE8}, 1000},   {0x7EFF, {0xFE, 0xFF}, 0x7EFF},
      {0x7F00, {0xFE, 0xFF}, 0x7EFF}, {0x12345, {0xFE, 0xFF}, 0x7EFF}, {-5, {0xFF}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    char buf[4] = {};
    int n = UT_WriteJShort(buf, static_cast<int>(c.value));
    EXPECT_EQ(bytes_of(buf, n), c.bytes);
    int len = 0;
    EXPECT_EQ(UT_ConvertJShort(buf, &len), c.reads_back);
    EXPECT_EQ(len, n);
  }
}

TEST(Encoding, JTimeTable) {
  const std::vector<IntCase> cases = {
      {0, {0, 0, 0, 0}, 0},
      {0x7FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}, 0x7FFFFFFF},
      {0x80000000LL, {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x80}, 0x80000000LL},
      {0x100000000LL, {0x01, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00}, 0x100000000LL},
      {INT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, INT64_MAX},
      {-1, {0, 0, 0, 0}, 0},
      {INT64_MIN, {0, 0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    char buf[8] = {};
    uint64_t u = static_cast<uint64_t>(c.value);
    int n = UT_WriteJTime(buf, static_cast<uint32_t>(u >> 32), static_cast<uint32_t>(u));
    EXPECT_EQ(bytes_of(buf, n), c.bytes);
    int len = 0;
    EXPECT_EQ(UT_ConvertJTime(buf, 1, &len), c.reads_back);
    EXPECT_EQ(len, n);
  }
}

TEST(Encoding, BigEndianReaders) {
  const char jint[] = {'\x80', '\x00', '\x80', '\x00'};
  int len = 0;
  EXPECT_EQ(UT_ConvertJInt(jint, 0, &len), 32768);
  EXPECT_EQ(len, 4);
  const char jtime[] = {'\x80', 0, 0, 0x01, 0, 0, 0, 0x02};
  EXPECT_EQ(UT_ConvertJTime(jtime, 0, &len), (int64_t{1} << 32) | 2);
  const char word[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, '\x88'};
  EXPECT_EQ(UT_ConvertU2(word, 1), 0x0201u);
  EXPECT_EQ(UT_ConvertU2(word, 0), 0x0102u);
  EXPECT_EQ(UT_ConvertShort(word + 6, 1), static_cast<int16_t>(0x8807));
  EXPECT_EQ(UT_ConvertU4(word, 1), 0x04030201u);
  EXPECT_EQ(UT_ConvertU4(word, 0), 0x01020304u);
  EXPECT_EQ(UT_ConvertU8(word, 1), 0x8807060504030201ull);
  EXPECT_EQ(UT_ConvertU8(word, 0), 0x0102030405060788ull);
  EXPECT_EQ(UT_ConvertU1(word + 7), 0x88u);
  EXPECT_EQ(UT_ConvertChar(word + 7), -120);
  EXPECT_EQ(UT_ConvertID(word), 0x04030201u);  // this host is little-endian
  EXPECT_EQ(UT_GetEndian(), 1);
  EXPECT_EQ(UT_GetFirstByte(0xCABE6DFE), 0xCA);
}

TEST(Encoding, StringsAreCutAndNullIsEmpty) {
  std::vector<char> buf(70010);
  EXPECT_EQ(UT_WriteString(buf.data(), "abc"), 5);
  EXPECT_EQ(bytes_of(buf.data(), 5), (Bytes{0x03, 0x00, 'a', 'b', 'c'}));
  EXPECT_EQ(UT_WriteString(buf.data(), nullptr), 2);
  EXPECT_EQ(bytes_of(buf.data(), 2), (Bytes{0, 0}));

  std::string huge(70000, 'x');
  huge[65533] = 'y';
  huge[65534] = 'z';
  EXPECT_EQ(UT_WriteString(buf.data(), huge.c_str()), 65536);
  int len = 0;
  char* back = UT_ConvertString(buf.data(), 1, &len);
  EXPECT_EQ(len, 65536);
  EXPECT_EQ(std::string(back), huge.substr(0, 65534));
  free(back);
}

TEST(Records, ClassRecordBytesAndBound) {
  char buf[64] = {};
  char* p = buf;
  UT_SnapWriteClass(&p, 300, 0, 5, "A", "A.java", 200);
  EXPECT_EQ(bytes_of(buf, static_cast<int>(p - buf)),
            (Bytes{0x2C, 0x01, 5, 0, 0, 0, 1, 0, 'A', 6, 0, 'A', '.', 'j', 'a', 'v', 'a', 0, 0, 0x80, 0xC8}));
  EXPECT_EQ(UT_SnapGetWriteClassLength("A", "A.java"), 27);

  // The longest forms of every field stay within the bound.
  p = buf;
  UT_SnapWriteClass(&p, 70000, 0x40000000, 0, "N", nullptr, 100000);
  EXPECT_LE(p - buf, UT_SnapGetWriteClassLength("N", nullptr));
  EXPECT_EQ(UT_ConvertU2(buf, 1), 0xFFFFu);  // a 16-bit class id is clamped, not wrapped
}

TEST(Records, MethodLinesTimesAndBroadcast) {
  char buf[128] = {};
  char* p = buf;
  UT_SnapWriteMethod(&p, 40000, 7, "run", "()V");
  EXPECT_EQ(bytes_of(buf, static_cast<int>(p - buf)),
            (Bytes{0x00, 0x80, 0x40, 0x9C, 7, 0, 3, 0, 'r', 'u', 'n', 3, 0, '(', ')', 'V'}));
  EXPECT_LE(p - buf, UT_SnapGetWriteMethodLength("run", "()V"));

  p = buf;
  UT_SnapWriteMethodLines(&p, 1, 200, 70000);
  EXPECT_EQ(bytes_of(buf, static_cast<int>(p - buf)),
            (Bytes{1, 0, 0x80, 0xC8, 0x01, 0x80, 0x70, 0x11}));
  EXPECT_LE(p - buf, UT_SnapGetWriteMethodLinesLength());

  p = buf;
  UT_SnapWriteTimes(&p, 0, 1000, 0, 0, 0, 2000);
  char* q = buf;
  Snap_SnapshotTimes times(&q, 1);
  EXPECT_EQ(q, p);
  EXPECT_EQ(times.vmStartTime, 1000);
  EXPECT_EQ(times.clearTime, 1000);  // a clear time of 0 carries the start time
  EXPECT_EQ(times.currentTime, 2000);

  p = buf;
  int64_t before = UT_GetTimeMillisec();
  UT_SnapWriteSnapshotBroad(&p, "x.qvp", 1);
  int64_t after = UT_GetTimeMillisec();
  EXPECT_EQ(p - buf, UT_SnapGetWriteSnapshotBroadLength("x.qvp"));  // a real time takes 8 bytes
  EXPECT_EQ(UT_ConvertU1(buf + 7), 1u);
  int64_t when = UT_ConvertJTime(buf + 8, 1, nullptr);
  EXPECT_GE(when, before);
  EXPECT_LE(when, after);
  EXPECT_EQ(UT_SnapGetWriteSnapshotBroadLength(nullptr), 11);
}

TEST(RecordClasses, ParseClassMethodsAndLines) {
  char buf[256] = {};
  char* p = buf;
  UT_SnapWriteClass(&p, 12, 0, 0, "pkg/Main", "Main.java", 2);
  UT_SnapWriteMethod(&p, 5, 12, "main", "([Ljava/lang/String;)V");
  UT_SnapWriteMethodLines(&p, 5, 3, 10);
  UT_SnapWriteMethod(&p, 6, 12, "<init>", "()V");
  char* end = p;

  char* q = buf;
  Snap_Class* c = new Snap_Class(&q, 1);
  EXPECT_EQ(c->id, 12);
  EXPECT_STREQ(c->name, "pkg/Main");
  EXPECT_STREQ(c->source, "Main.java");
  EXPECT_EQ(c->methodCount, 2);
  EXPECT_EQ(c->capacity(), 20);
  Snap_Method* m = new Snap_Method(&q, 1);
  EXPECT_EQ(UT_ConvertJInt(q, 1, nullptr), 5);
  q += 2;
  m->addLine(&q, 1);
  Snap_Method* init = new Snap_Method(&q, 1);
  EXPECT_EQ(q, end);
  EXPECT_EQ(m->lineCount, 3);
  EXPECT_EQ(m->firstLine, 10);
  c->add(m);
  c->add(init);
  EXPECT_EQ(m->owner, c);

  Snap_Method probe;
  probe.name = strdup("<init>");
  probe.signature = strdup("()V");
  EXPECT_EQ(c->find(&probe), 1);
  free(probe.signature);
  probe.signature = nullptr;
  EXPECT_EQ(c->find(&probe), -1);  // a NULL never matches

  int next = 100;
  c->setId(40, &next);
  EXPECT_EQ(next, 102);
  EXPECT_EQ(m->id, 100);
  EXPECT_EQ(init->id, 101);
  EXPECT_EQ(init->classId, 40);

  // A deep copy survives the original and writes the same record.
  Snap_Class* copy = c->clone();
  char first[128], second[128];
  char* a = first;
  char* b = second;
  c->write(&a);
  delete c;
  copy->write(&b);
  ASSERT_EQ(a - first, b - second);
  EXPECT_EQ(memcmp(first, second, static_cast<size_t>(a - first)), 0);
  ASSERT_EQ(copy->numAdded, 2);
  EXPECT_STREQ(copy->methods[0]->signature, "([Ljava/lang/String;)V");
  EXPECT_EQ(copy->methods[1]->owner, copy);
  a = first;
  copy->methods[0]->writeLines(&a);
  EXPECT_EQ(bytes_of(first, static_cast<int>(a - first)), (Bytes{100, 0, 3, 10, 0}));
  delete copy;
}

TEST(RecordClasses, AddGrowsPastTheCount) {
  Snap_Class c;
  for (int i = 0; i < 3; i++) {
    Snap_Method* m = new Snap_Method();
    m->id = i;
    c.add(m);
  }
  EXPECT_EQ(c.numAdded, 3);
  EXPECT_EQ(c.methodCount, 3);
  int next = 7;
  c.setId(1, &next);
  EXPECT_EQ(next, 10);
}

// Class ids run past 32767 (and the rate of a fast tick counter past 2^31 Hz): each reads back
// as written, the method's class id still equal to its class's.
TEST(RecordClasses, IdsAndRatesAboveTheSignedRange) {
  Snap_Class c;
  Snap_Method* m = new Snap_Method();
  m->name = strdup("run");
  m->signature = strdup("()V");
  c.add(m);
  int next = 1;
  c.setId(40000, &next);
  EXPECT_EQ(m->classId, 40000);
  EXPECT_EQ(m->classId, c.id);
  char buf[64];
  char* p = buf;
  m->write(&p);
  p = buf;
  Snap_Method back(&p, 1);
  EXPECT_EQ(back.classId, 40000);
  p = buf;
  UT_SnapWriteMethod(&p, 2, 65535, "a", "()V");
  p = buf;
  Snap_Method top(&p, 1);
  EXPECT_EQ(top.classId, 65535);

  struct Rate { uint32_t speed; const char* printed; };
  const Rate rates[] = {
      {2596000000u, "speed=2596000000 "},  // this machine's rate
      {4294967295u, "speed=4294967295 "},  // the field's largest, where faster rates are clamped
  };
  for (const Rate& r : rates) {
    SCOPED_TRACE(r.speed);
    Snap_RunInfo run;
    run.speed = r.speed;
    p = buf;
    run.write(&p);
    char* q = buf;
    Snap_RunInfo read(&q, 1);
    EXPECT_EQ(q, p);
    EXPECT_EQ(read.speed, r.speed);
    testing::internal::CaptureStdout();
    read.print();
    EXPECT_NE(testing::internal::GetCapturedStdout().find(r.printed), std::string::npos);
  }
}

TEST(RecordClasses, RunInfoRoundTripAndPrint) {
  Snap_RunInfo run;
  run.version = strdup("2.8");
  run.locale = strdup("C");
  run.name = strdup("host");
  run.speed = 2100000000;
  run.os = strdup("Linux");
  run.os_version = 6;
  run.machine = strdup("x86_64");
  run.date = 1700000000123LL;
  run.unnamed2 = 1;
  run.application = strdup("Hello");
  char buf[256];
  char* p = buf;
  run.write(&p);
  char* q = buf;
  Snap_RunInfo back(&q, 1);
  EXPECT_EQ(q, p);
  testing::internal::CaptureStdout();
  back.print();
  Snap_SnapshotTimes t;
  t.vmStartTime = 1;
  t.clearTime = 2;
  t.currentTime = 3;
  t.print();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "version=2.8 locale=C name=host speed=2100000000 os=Linux os_version=6 machine=x86_64 "
            "date=1700000000123 application=Hello\n"
            "vmStartTime=1 clearTime=2 currentTime=3\n");
  p = buf;
  t.write(&p);
  EXPECT_LE(p - buf, t.getWriteLength());
}

}  // namespace
