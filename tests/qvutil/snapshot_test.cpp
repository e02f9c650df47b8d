#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qvutil.h"
#include "test_files.h"

namespace {

using Bytes = std::vector<unsigned char>;

uint32_t le32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t{b[at + 3]} << 24);
}

void put_be32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

void put_le32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// A performance file of symbol table, 88 node bytes and line info, closed again.
std::string write_performance(const TempDir& dir, const char* base, int sym = 13, int lines = 21) {
  std::vector<char> buf(static_cast<size_t>(sym + lines));
  for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<char>(i + 1);
  int id = 0;
  char* name = UT_GrabFile(dir.path().c_str(), nullptr, base, &id, UT_KIND_PERFORMANCE, 0);
  EXPECT_NE(name, nullptr) << UT_ErrorMessage();
  if (!name) return "";
  std::string path = name;
  EXPECT_EQ(UT_createSnapshot(UT_KIND_PERFORMANCE, id, buf.data(), sym, 88, lines), id);
  EXPECT_EQ(UT_CloseFile(id), 1);
  return path;
}

TEST(SnapshotWriter, FourSectionLayout) {
  TempDir dir;
  std::string path = write_performance(dir, "layout");
  EXPECT_EQ(path, dir.file("layout_1.qvp"));
  int id = UT_OpenFile(path.c_str(), 0, UT_SNAPSHOT_IDENTIFIER);
  ASSERT_GT(id, 0) << UT_ErrorMessage();
  struct Want { int type; uint32_t offset, size; const char* name; };
  // 60 + 4 * 36 = 204 rounds to 208; 13 bytes are followed by 3 zero bytes.
  const Want want[] = {{1, 208, 13, "SymbolTable"}, {3, 224, 88, "CCT Node"},
                       {2, 312, 21, "Line Info"},   {4, 336, 0, "Viewer Info"}};
  for (const Want& w : want) {
    uint32_t endian, version, offset, size;
    char name[12];
    ASSERT_EQ(UT_GetFileSectionInfo(id, w.type, &endian, &version, &offset, &size, name), 1);
    EXPECT_EQ(endian, 1u);  // written little-endian, and saying so
    EXPECT_EQ(version, 1u);
    EXPECT_EQ(offset, w.offset);
    EXPECT_EQ(size, w.size);
    EXPECT_EQ(std::string(name, strnlen(name, 12)), w.name);
    EXPECT_EQ(UT_FileSize(id, w.type), static_cast<int>(w.size));
  }
  uint32_t magic, ident, time, size, n;
  ASSERT_EQ(UT_GetFileHeaderInfo(id, &magic, &ident, &time, &size, &n), 1);
  EXPECT_EQ(magic, UT_SNAPSHOT_MAGIC);
  EXPECT_EQ(ident, 2u);
  EXPECT_EQ(size, 13u + 88 + 21);
  EXPECT_EQ(n, 4u);
  const char* sym = static_cast<const char*>(UT_Read(id, 1));
  const char* lines = static_cast<const char*>(UT_Read(id, 2));
  ASSERT_TRUE(sym && lines);
  EXPECT_EQ(sym[0], 1);
  EXPECT_EQ(sym[12], 13);
  EXPECT_EQ(sym[13], 0);  // padding
  EXPECT_EQ(lines[0], 14);
  EXPECT_EQ(UT_FileCheckSectionEndian(id, 1), 0);
  EXPECT_EQ(UT_Read(id, 7), nullptr);
  EXPECT_STREQ(UT_ErrorMessage(), "Read failed, Illegal file type 7");
  EXPECT_EQ(UT_FileSize(id, 7), -1);
  EXPECT_STREQ(UT_ErrorMessage(), "File Size failed, illegal file type 7");
  EXPECT_EQ(UT_FileSectionInfo(id, 7), nullptr);
  EXPECT_STREQ(UT_ErrorMessage(), "Could not get section 7 info");
  EXPECT_EQ(UT_CloseFile(id), 1);
  EXPECT_EQ(read_bytes(path).size(), 336u);
}

TEST(SnapshotWriter, ThirteenSectionsAndTheHeaderInMemory) {
  TempDir dir;
  UT_Header* h = UT_NewHeader(13);
  ASSERT_NE(h, nullptr);
  std::vector<std::vector<char>> data;
  int total = 0;
  for (int i = 0; i < 13; i++) {
    data.emplace_back(static_cast<size_t>(i * 3 + 1), static_cast<char>(i + 1));
    total = UT_AddSectionInfo(h, 0, i + 1, 1, "A-rather-long-section-name", i * 3 + 1, data.back().data());
  }
  EXPECT_EQ(total, 13 * 19);  // sum of 1, 4, ..., 37
  EXPECT_EQ(UT_AddSectionInfo(h, 0, 14, 1, "extra", 1, nullptr), -1);
  EXPECT_EQ(UT_CommitHeader(h), total);
  UT_HeaderSection* s = UT_GetSectionInfo(h, 5);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(memcmp(s->entry.name, "A-rather-lon", 12), 0);
  EXPECT_EQ(UT_GetSectionInfo(h, 99), nullptr);
  int id = 0;
  ASSERT_NE(UT_GrabFile(dir.path().c_str(), "heap", nullptr, &id, UT_KIND_HEAP, 0), nullptr);
  ASSERT_EQ(UT_CreateGenericSnapshot(id, h), id);
  EXPECT_EQ(UT_CreateGenericSnapshot(id, h), 0);  // a file is made once
  UT_FreeHeader(h);
  ASSERT_EQ(UT_CloseFile(id), 1);
  Bytes b = read_bytes(dir.file("heap_1.qvh"));
  EXPECT_EQ(le32(b, 24 + 12), 528u);  // 60 + 13 * 36 = 528
  uint32_t expect = 528;
  for (int i = 0; i < 13; i++) {
    EXPECT_EQ(le32(b, 24 + 36 * i + 12), expect);
    expect += (i * 3 + 1 + 7) & ~7u;
  }
  EXPECT_EQ(b.size(), expect);
}

TEST(SnapshotWriter, HeaderChecks) {
  UT_Header* h = UT_NewHeader(2);
  UT_AddSectionInfo(h, 0, 1, 1, "one", 5, "abcde");
  EXPECT_EQ(UT_CommitHeader(h), 0);  // one entry missing
  UT_AddSectionInfo(h, 0, 2, 1, "two", 0, nullptr);
  EXPECT_EQ(UT_CommitHeader(h), 0);  // an entry with neither size nor data
  EXPECT_EQ(UT_AddSectionInfo(h, 0, 3, 1, "neg", -1, nullptr), -1);
  testing::internal::CaptureStdout();
  UT_DumpHeader(h);
  std::string dump = testing::internal::GetCapturedStdout();
  EXPECT_EQ(dump.rfind("Header: \n.qelvar_magic = 0xcabe6dfe\n", 0), 0u) << dump;
  EXPECT_NE(dump.find(".sections[1]\n.endian = 1\n.type = 2\n"), std::string::npos) << dump;
  UT_FreeHeader(h);
  EXPECT_EQ(UT_NewHeader(-1), nullptr);
}

TEST(SnapshotWriter, CoverageAndCreateFile) {
  TempDir dir;
  const char buf[] = "SSSSMMMLL";
  int id = 0;
  ASSERT_NE(UT_GrabFile(dir.path().c_str(), "out", "", &id, UT_KIND_COVERAGE, 0), nullptr);
  ASSERT_EQ(UT_createSnapshot(UT_KIND_COVERAGE, id, buf, 4, 3, 2), id);
  EXPECT_EQ(memcmp(UT_Read(id, UT_SECTION_METHOD_DATA), "MMM", 3), 0);
  EXPECT_EQ(memcmp(UT_Read(id, UT_SECTION_LINE_INFO), "LL", 2), 0);
  ASSERT_EQ(UT_CloseFile(id), 1);
  EXPECT_TRUE(exists(dir.file("out_1.qvc")));

  std::string plain = dir.file("plain");
  int f = UT_CreateFile(plain.c_str(), "hello", 5);
  ASSERT_GT(f, 0);
  EXPECT_EQ(UT_Read(f, 1), nullptr);  // not a snapshot
  ASSERT_EQ(UT_CloseFile(f), 1);
  EXPECT_EQ(read_bytes(plain), (Bytes{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(UT_CreateFile(plain.c_str(), "x", 1), 0);
  EXPECT_STREQ(UT_ErrorMessage(), "Could not create lock file::File exists");
  int e = UT_CreateFile(dir.file("empty").c_str(), nullptr, 0);
  ASSERT_GT(e, 0);
  EXPECT_EQ(UT_CloseFile(e), 1);
  EXPECT_TRUE(read_bytes(dir.file("empty")).empty());
}

TEST(SnapshotNames, CountersKindsAndExact) {
  TempDir dir;
  const char* d = dir.path().c_str();
  int counter = 0;
  EXPECT_EQ(std::string(UT_MakeSnapshotName(d, "run", ".qvp", &counter, 0)), dir.file("run_1.qvp"));
  EXPECT_EQ(counter, 1);
  write_bytes(dir.file("run_1.qvp"), {});
  counter = 0;
  EXPECT_EQ(std::string(UT_MakeSnapshotName(d, "run", ".qvp", &counter, 0)), dir.file("run_2.qvp"));
  EXPECT_EQ(counter, 3);
  EXPECT_EQ(std::string(UT_MakeSnapshotName(d, "run", ".qvp", nullptr, 0)), dir.file("run_2.qvp"));
  counter = 0;
  EXPECT_EQ(std::string(UT_MakeSnapshotName(d, "run", ".qvp", &counter, 1)), dir.file("run.qvp"));
  EXPECT_EQ(std::string(UT_MakeSnapshotName(nullptr, "run", ".qvh", nullptr, 0)), "run_1.qvh");

  int ids[3];
  std::string names[3];
  const int kinds[] = {UT_KIND_PERFORMANCE, UT_KIND_HEAP, UT_KIND_COVERAGE};
  for (int i = 0; i < 3; i++) {
    char* n = UT_GrabFile(d, "base", nullptr, &ids[i], kinds[i], 0);
    ASSERT_NE(n, nullptr);
    names[i] = n;
  }
  EXPECT_EQ(names[0], dir.file("base_1.qvp"));
  EXPECT_EQ(names[1], dir.file("base_1.qvh"));
  EXPECT_EQ(names[2], dir.file("base_1.qvc"));
  for (int id : ids) EXPECT_EQ(UT_CloseFile(id), 1);
  char* again = UT_GrabFile(d, "base", nullptr, &ids[0], UT_KIND_PERFORMANCE, 0);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(std::string(again), dir.file("base_2.qvp"));
  UT_CloseFile(ids[0]);

  // Without a base the process-wide counter numbers the files.
  char* first = UT_GrabFile(d, nullptr, nullptr, &ids[0], UT_KIND_PERFORMANCE, 0);
  ASSERT_NE(first, nullptr);
  std::string a = first;
  char* second = UT_GrabFile(d, nullptr, nullptr, &ids[1], UT_KIND_PERFORMANCE, 0);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(a.rfind(dir.file("snapshot_"), 0), 0u);
  EXPECT_NE(a, std::string(second));
  UT_CloseFile(ids[0]);
  UT_CloseFile(ids[1]);
}

TEST(SnapshotNames, LongNamesStayInTheBuffer) {
  TempDir dir;
  std::string base(1010, 'b');
  char* n = UT_MakeSnapshotName(dir.path().c_str(), base.c_str(), ".qvp", nullptr, 0);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(std::string(n).rfind(dir.file("snapshot_"), 0), 0u) << n;
  std::string longdir = "/" + std::string(2000, 'd');
  EXPECT_EQ(UT_MakeSnapshotName(longdir.c_str(), "x", ".qvp", nullptr, 0), nullptr);
  EXPECT_EQ(UT_MakeSnapshotName(longdir.c_str(), nullptr, ".qvp", nullptr, 0), nullptr);
  // Room for a base of 4 but not of 5, nor for the fallback "snapshot".
  std::string nearly = "/" + std::string(1008, 'd');
  EXPECT_NE(UT_MakeSnapshotName(nearly.c_str(), "xxxx", ".qvp", nullptr, 0), nullptr);
  EXPECT_EQ(UT_MakeSnapshotName(nearly.c_str(), "xxxxx", ".qvp", nullptr, 0), nullptr);
  testing::internal::CaptureStderr();
  int id = 7;
  EXPECT_EQ(UT_GrabFile(longdir.c_str(), nullptr, "x", &id, UT_KIND_PERFORMANCE, 0), nullptr);
  EXPECT_EQ(id, 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Unable to open snapshot file"), std::string::npos);
}

TEST(SnapshotNames, RequestNamesStayInTheirFolder) {
  TempDir dir;
  for (const char* bad : {"../escape", "sub/name", "a\\b", ".."}) {
    SCOPED_TRACE(bad);
    int id = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(UT_GrabFile(dir.path().c_str(), nullptr, bad, &id, UT_KIND_HEAP, 0), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("refused"), std::string::npos);
    EXPECT_EQ(id, 0);
  }
  EXPECT_FALSE(exists(dir.path() + "/../escape_1.qvh"));
}

TEST(SnapshotNamesDeath, TooManySnapshotsExits) {
  TempDir dir;
  for (int i = 1; i <= 9999; i++) {
    std::string f = dir.file("full_" + std::to_string(i) + ".qvp");
    close(open(f.c_str(), O_CREAT | O_WRONLY, 0644));
  }
  int counter = 0;
  EXPECT_EXIT(UT_MakeSnapshotName(dir.path().c_str(), "full", ".qvp", &counter, 0),
              testing::ExitedWithCode(1), "Too many snapshots \\(10000\\) in working directory");
}

TEST(SnapshotFileIds, FiftyFilesAndNoMore) {
  TempDir dir;
  std::string path = write_performance(dir, "ids");
  std::vector<int> ids;
  for (int i = 0; i < 50; i++) {
    int id = UT_OpenFile(path.c_str(), 0, 2);
    ASSERT_GT(id, 0) << i << " " << UT_ErrorMessage();
    ids.push_back(id);
  }
  EXPECT_EQ(ids.front(), 1);
  EXPECT_EQ(ids.back(), 50);
  EXPECT_EQ(UT_OpenFile(path.c_str(), 0, 2), 0);
  EXPECT_STREQ(UT_ErrorMessage(), "Already have maximum 50 files open");
  EXPECT_EQ(UT_LockFile(dir.file("another").c_str()), 0);
  EXPECT_FALSE(exists(dir.file("another")));
  EXPECT_EQ(UT_CloseFile(ids[9]), 1);
  EXPECT_EQ(UT_OpenFile(path.c_str(), 0, 2), 10);  // the lowest free id
  for (int id : ids) EXPECT_EQ(UT_CloseFile(id), 1);

  struct Case { std::function<bool(int)> call; const char* message; };
  const Case cases[] = {
      {[](int id) { return UT_CloseFile(id) == 0; }, "Close failed, fileid %d has not been opened"},
      {[](int id) { return UT_Read(id, 1) == nullptr; }, "Read failed, fileid %d has not been opened"},
      {[](int id) { return UT_FileSize(id, 1) == -1; }, "File Size failed, fileid %d has not been opened"},
      {[](int id) { return UT_FileHeaderInfo(id) == nullptr; }, "FileHeaderInfo failed, fileid %d has not been opened"},
      {[](int id) { return UT_FileSectionInfo(id, 1) == nullptr; }, "FileSectionInfo failed, fileid %d has not been opened"},
      {[](int id) { return UT_createSnapshot(1, id, "", 0, 0, 0) == 0; }, "CreateSnapshot failed, fileid %d has not been opened"},
      {[](int id) { return UT_KeepFile(id, nullptr) == 0; }, "Keep failed, fileid %d has not been opened"},
      {[](int id) { return UT_WriteViewerInfoToFile(id, "x", 1) == 0; }, "Write to file failed, fileid %d has not been opened"},
  };
  for (const Case& c : cases) {
    for (int id : {0, -1, 3, 51, 1000}) {
      EXPECT_TRUE(c.call(id));
      char want[128];
      snprintf(want, sizeof want, c.message, id);
      EXPECT_STREQ(UT_ErrorMessage(), want);
    }
  }
}

TEST(SnapshotReader, IdentifierMustMatch) {
  TempDir dir;
  std::string path = write_performance(dir, "ident");
  Bytes b = read_bytes(path);
  put_le32(b, 4, 1);
  write_bytes(path, b);
  EXPECT_EQ(UT_OpenFile(path.c_str(), 0, 2), 0);
  EXPECT_STREQ(UT_ErrorMessage(),
               "The snapshot file was generated by an earlier release\nof Qelvar Profiler and cannot be read by this version");
  int id = UT_OpenFile(path.c_str(), 0, 3);
  EXPECT_GT(id, 0);
  UT_CloseFile(id);
}

// A big-endian file, as another machine writes it: header and entries in big-endian order.
Bytes big_endian_file() {
  Bytes b(208 + 8 + 8, 0);
  put_be32(b, 0, UT_SNAPSHOT_MAGIC);
  put_be32(b, 4, 2);
  put_be32(b, 12, 5 + 3);
  put_be32(b, 16, 4);
  put_be32(b, 20, 4);
  const uint32_t types[] = {1, 3, 2, 4}, offsets[] = {208, 216, 216, 224}, sizes[] = {5, 0, 3, 0};
  const char* names[] = {"SymbolTable", "CCT Node", "Line Info", "Viewer Info"};
  for (int i = 0; i < 4; i++) {
    size_t e = 24 + 36 * i;
    put_be32(b, e + 4, types[i]);
    put_be32(b, e + 8, 1);
    put_be32(b, e + 12, offsets[i]);
    put_be32(b, e + 16, sizes[i]);
    memcpy(&b[e + 20], names[i], strlen(names[i]));
  }
  memcpy(&b[208], "hello", 5);
  memcpy(&b[216], "abc", 3);
  return b;
}

TEST(SnapshotReader, ForeignByteOrderReadsAndTheFileStaysAsItWas) {
  TempDir dir;
  std::string path = dir.file("be.qvp");
  Bytes original = big_endian_file();
  write_bytes(path, original);
  int id = UT_OpenFile(path.c_str(), 0, 2);
  ASSERT_GT(id, 0) << UT_ErrorMessage();
  EXPECT_EQ(UT_FileHeaderInfo(id)->number_sections, 4u);
  EXPECT_EQ(UT_FileCheckSectionEndian(id, 1), 1);
  EXPECT_EQ(UT_FileSize(id, 2), 3);
  EXPECT_EQ(memcmp(UT_Read(id, 1), "hello", 5), 0);
  EXPECT_EQ(UT_FileConvertSectionEndian(id, 1), 1);
  EXPECT_EQ(UT_FileCheckSectionEndian(id, 1), 0);
  EXPECT_EQ(UT_FileSectionInfo(id, 1)->offset_tab, 208u);
  EXPECT_EQ(UT_FileConvertSectionEndian(id, 9), 0);
  EXPECT_EQ(read_bytes(path), original);  // reading never writes

  // Viewer information goes to disk in the file's own order.
  ASSERT_EQ(UT_WriteViewerInfoToFile(id, "VIEW", 4), 1) << UT_ErrorMessage();
  char* v = static_cast<char*>(UT_Read(id, 4));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(memcmp(v, "VIEW", 4), 0);
  free(v);
  EXPECT_EQ(UT_FileHeaderInfo(id)->size, 12u);
  EXPECT_EQ(UT_CloseFile(id), 1);
  Bytes after = read_bytes(path);
  ASSERT_EQ(after.size(), 232u);
  Bytes expect = original;
  expect.resize(232, 0);
  memcpy(&expect[224], "VIEW", 4);
  put_be32(expect, 12, 12);
  put_be32(expect, 24 + 3 * 36 + 16, 4);
  EXPECT_EQ(after, expect);
}

TEST(SnapshotReader, CorruptAndTruncatedFilesAreRefused) {
  TempDir dir;
  std::string path = write_performance(dir, "good");
  const Bytes good = read_bytes(path);
  std::string bad = dir.file("bad.qvp");

  // Every cut that loses part of a section is refused.
  for (size_t cut = 0; cut < good.size(); cut++) {
    write_bytes(bad, Bytes(good.begin(), good.begin() + static_cast<long>(cut)));
    EXPECT_EQ(UT_OpenFile(bad.c_str(), 0, 2), 0) << cut;
  }
  struct Corruption { const char* what; size_t at; uint32_t value; const char* message; };
  const Corruption cases[] = {
      {"magic", 0, 0x12345678, "Invalid snapshot file"},
      {"section count", 16, 0xFFFFFFFF, "Invalid snapshot file header"},
      {"section count past the file", 16, 9, "Invalid snapshot file header"},
      {"offset", 24 + 12, 0xFFFFFFF0, "Invalid snapshot file, section 1 lies outside the file"},
      {"size", 24 + 36 + 16, 0x7FFFFFFF, "Invalid snapshot file, section 2 lies outside the file"},
      {"end", 24 + 36 * 2 + 16, 25, "Invalid snapshot file, section 3 lies outside the file"},
      // A section placed over the header or the table: writing it would break the file.
      {"viewer info at 0", 24 + 36 * 3 + 12, 0, "Invalid snapshot file, section 4 overlaps the header"},
      {"symbols in the table", 24 + 12, 100, "Invalid snapshot file, section 1 overlaps the header"},
      {"lines at the table's last word", 24 + 36 * 2 + 12, 164,
       "Invalid snapshot file, section 3 overlaps the header"},
  };
  for (const Corruption& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = good;
    put_le32(b, c.at, c.value);
    write_bytes(bad, b);
    EXPECT_EQ(UT_OpenFile(bad.c_str(), 0, 2), 0);
    EXPECT_STREQ(UT_ErrorMessage(), c.message);
    EXPECT_EQ(read_bytes(bad), b);
  }
  // Any byte of header or table changed: refused, or every section it names can be read whole.
  for (size_t at = 0; at < 208; at++) {
    for (unsigned char value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
      Bytes b = good;
      b[at] = value;
      write_bytes(bad, b);
      int id = UT_OpenFile(bad.c_str(), 0, 2);
      if (!id) continue;
      for (int type = 0; type <= 17; type++) {
        int size = UT_FileSize(id, type);
        const char* p = static_cast<const char*>(UT_Read(id, type));
        if (!p) continue;
        unsigned sum = 0;
        for (int k = 0; k < size; k++) sum += static_cast<unsigned char>(p[k]);
        (void)sum;
        if (type == UT_SECTION_VIEWER_INFO) free(const_cast<char*>(p));
      }
      UT_WriteViewerInfoToFile(id, "view", 4);
      EXPECT_EQ(UT_CloseFile(id), 1);
      // The write changed no word of header or table but the size words it owns.
      Bytes after = read_bytes(bad);
      ASSERT_GE(after.size(), 168u);
      for (size_t k = 0; k < 168; k++) {
        bool size_word = (k >= 12 && k < 16) || (k >= 24 && (k - 24) % 36 >= 16 && (k - 24) % 36 < 20);
        if (!size_word) {
          EXPECT_EQ(after[k], b[k]) << "byte " << at << " = " << int(value) << ", at " << k;
        }
      }
    }
  }
  EXPECT_EQ(UT_OpenFile(dir.file("none").c_str(), 0, 2), 0);
  EXPECT_STREQ(UT_ErrorMessage(), "Could not open file::No such file or directory");
  EXPECT_EQ(UT_OpenFile(dir.path().c_str(), 0, 2), 0);
  // No refusal keeps a file id: all fifty are still free.
  std::vector<int> ids;
  for (int i = 0; i < 50; i++) ids.push_back(UT_OpenFile(path.c_str(), 0, 2));
  EXPECT_EQ(ids.back(), 50);
  for (int id : ids) UT_CloseFile(id);
}

TEST(SnapshotViewerInfo, GrowsTheLastSectionAndUpdatesTheHeader) {
  TempDir dir;
  std::string path = write_performance(dir, "view");
  int id = UT_OpenFile(path.c_str(), 0, 2);
  ASSERT_GT(id, 0);
  std::string info(100, 'v');
  ASSERT_EQ(UT_WriteViewerInfoToFile(id, info.data(), 100), 1);
  EXPECT_EQ(UT_FileSize(id, 4), 100);
  ASSERT_EQ(UT_WriteViewerInfoToFile(id, "short", 5), 1);
  UT_CloseFile(id);
  Bytes b = read_bytes(path);
  ASSERT_EQ(b.size(), 336u + 104);  // never shrunk, the rest zero
  EXPECT_EQ(memcmp(&b[336], "short", 5), 0);
  EXPECT_EQ(b[341], 0);
  EXPECT_EQ(b[400], 0);
  EXPECT_EQ(le32(b, 12), 13u + 88 + 21 + 5);
  EXPECT_EQ(le32(b, 24 + 3 * 36 + 16), 5u);
  id = UT_OpenFile(path.c_str(), 0, 2);
  ASSERT_GT(id, 0);
  char* v = static_cast<char*>(UT_ReadFile(id, 4));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(memcmp(v, "short", 5), 0);
  free(v);
  UT_CloseFile(id);
}

TEST(SnapshotViewerInfo, NeverOverwritesALaterSection) {
  TempDir dir;
  UT_Header* h = UT_NewHeader(3);
  UT_AddSectionInfo(h, 0, 1, 1, "SymbolTable", 4, "SYMS");
  UT_AddSectionInfo(h, 0, 4, 1, "Viewer Info", 10, "0123456789");
  UT_AddSectionInfo(h, 0, 2, 1, "Line Info", 4, "LINE");
  int id = 0;
  ASSERT_NE(UT_GrabFile(dir.path().c_str(), "mid", nullptr, &id, UT_KIND_HEAP, 0), nullptr);
  ASSERT_EQ(UT_CreateGenericSnapshot(id, h), id);
  UT_FreeHeader(h);
  std::string big(17, 'x');
  EXPECT_EQ(UT_WriteViewerInfoToFile(id, big.data(), 17), 0);  // 16 bytes of room
  EXPECT_NE(std::string(UT_ErrorMessage()).find("do not fit"), std::string::npos);
  ASSERT_EQ(UT_WriteViewerInfoToFile(id, big.data(), 16), 1);
  EXPECT_EQ(memcmp(UT_Read(id, 2), "LINE", 4), 0);
  ASSERT_EQ(UT_WriteViewerInfoToFile(id, "ab", 2), 1);
  EXPECT_EQ(memcmp(UT_Read(id, 2), "LINE", 4), 0);
  char* v = static_cast<char*>(UT_Read(id, 4));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(memcmp(v, "ab", 2), 0);
  free(v);
  EXPECT_EQ(UT_FileHeaderInfo(id)->size, 10u);
  UT_CloseFile(id);
}

bool mapped(const void* p) {
  unsigned char vec;
  long page = sysconf(_SC_PAGESIZE);
  void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) & ~static_cast<uintptr_t>(page - 1));
  return mincore(start, 1, &vec) == 0;
}

TEST(SnapshotClose, UnmapsExactlyWhatWasMapped) {
  TempDir dir;
  std::string path = write_performance(dir, "map", 5000, 100);
  size_t len = read_bytes(path).size();
  long page = sysconf(_SC_PAGESIZE);
  int id = UT_OpenFile(path.c_str(), 0, 2);
  ASSERT_GT(id, 0);
  char* map = reinterpret_cast<char*>(UT_FileHeaderInfo(id));
  // Whatever lies right after the mapping (often another mapping) must survive the close.
  char* after = map + ((len + page - 1) / page) * page;
  bool ours = false;
  if (!mapped(after)) {
    ASSERT_EQ(mmap(after, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0), after);
    ours = true;
  }
  // The file grows past the mapping before it is closed.
  std::string info(3 * page, 'i');
  ASSERT_EQ(UT_WriteViewerInfoToFile(id, info.data(), static_cast<int>(info.size())), 1);
  ASSERT_EQ(UT_CloseFile(id), 1);
  EXPECT_FALSE(mapped(map));
  EXPECT_TRUE(mapped(after));
  if (ours) munmap(after, page);
}

TEST(SnapshotReader, ExtendGivesZeroedRoomWithoutGrowingTheFile) {
  TempDir dir;
  std::string path = write_performance(dir, "ext");
  size_t len = read_bytes(path).size();
  int id = UT_OpenFile(path.c_str(), 10000, 2);
  ASSERT_GT(id, 0) << UT_ErrorMessage();
  char* map = reinterpret_cast<char*>(UT_FileHeaderInfo(id));
  for (size_t i = len; i < len + 10000; i++) ASSERT_EQ(map[i], 0) << i;
  map[len + 9999] = 1;
  EXPECT_EQ(UT_CloseFile(id), 1);
  EXPECT_EQ(read_bytes(path).size(), len);
  EXPECT_FALSE(mapped(map));
  EXPECT_EQ(UT_OpenFile(path.c_str(), -1, 2), 0);
}

// A full disk, stood in for by a file-size limit: the writer reports it, nothing faults.
TEST(SnapshotWriter, FullDiskIsAnErrorNotAFault) {
  TempDir dir;
  std::string d = dir.path();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {65536, 65536};
    setrlimit(RLIMIT_FSIZE, &lim);
    std::vector<char> buf(1 << 20, 's');
    int id = 0;
    if (!UT_GrabFile(d.c_str(), "full", nullptr, &id, UT_KIND_PERFORMANCE, 0)) _exit(10);
    if (UT_createSnapshot(UT_KIND_PERFORMANCE, id, buf.data(), 1 << 20, 88, 0) != 0) _exit(11);
    if (strncmp(UT_ErrorMessage(), "Could not write to extend file::", 32) != 0) _exit(12);
    UT_CloseFile(id);
    int f = UT_CreateFile((d + "/big").c_str(), buf.data(), 1 << 20);
    if (f != 0) _exit(13);
    if (exists(d + "/big")) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_bytes(dir.file("full_1.qvp")).size(), 0u);  // left as it was
}

TEST(SnapshotKeep, CopiesToAnotherName) {
  TempDir dir;
  std::string path = write_performance(dir, "keep");
  int id = UT_OpenFile(path.c_str(), 0, 2);
  ASSERT_GT(id, 0);
  EXPECT_EQ(UT_KeepFile(id, path.c_str()), 1);
  EXPECT_EQ(UT_KeepFile(id, dir.file("kept.qvp").c_str()), 1);
  UT_CloseFile(id);
  EXPECT_EQ(read_bytes(dir.file("kept.qvp")), read_bytes(path));
}

TEST(SnapshotEndian, MagicAndSectionChecks) {
  EXPECT_EQ(UT_CheckMagicEndian(0xCABE6DFE), 0);
  EXPECT_EQ(UT_CheckMagicEndian(0xFE6DBECA), 1);
  UT_FileSection s = {};
  EXPECT_EQ(UT_CheckSectionEndian(&s), 1);  // big-endian on this little-endian host
  s.endian = 1;
  EXPECT_EQ(UT_CheckSectionEndian(&s), 0);
  memcpy(s.name, "TwelveChars!", 12);
  testing::internal::CaptureStdout();
  UT_DumpSection(&s);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(".name = TwelveChars!\n"), std::string::npos);
}

}  // namespace
