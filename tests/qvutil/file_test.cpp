#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "qvutil.h"
#include "test_files.h"

namespace {

TEST(Files, LockFileIsExclusive) {
  TempDir dir;
  std::string name = dir.file("lock");
  int* h = RealLockFile(name.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(RealLockFile(name.c_str()), nullptr);
  EXPECT_STREQ(UT_ErrorMessage(), "Could not create lock file::File exists");
  EXPECT_EQ(UT_RealCloseFile(h, nullptr, 0, 0), 1);
}

TEST(Files, ReadWritePositionAndShortRead) {
  TempDir dir;
  // Backslashes are path separators too.
  std::string name = dir.path() + "\\data";
  int* h = UT_OpenFile_md(name.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(exists(dir.file("data")));
  char out[40];
  for (int i = 0; i < 40; i++) out[i] = static_cast<char>(i);
  ASSERT_EQ(UT_WriteFile_md(h, out, 40), 1);
  ASSERT_EQ(UT_PositionFile_md(h, 0), 1);
  char in[100] = {};
  EXPECT_EQ(UT_ReadFile_md(h, in, 100), 0);
  EXPECT_STREQ(UT_ErrorMessage(), "Read failed");
  ASSERT_EQ(UT_PositionFile_md(h, 0), 1);
  EXPECT_EQ(UT_ReadFile_md(h, in, 40), 1);
  EXPECT_EQ(memcmp(in, out, 40), 0);
  EXPECT_EQ(UT_PositionFile_md(h, -1), 0);
  EXPECT_EQ(UT_CloseFile_md(h), 1);

  EXPECT_EQ(UT_ReadFile_md(nullptr, in, 1), 0);
  EXPECT_STREQ(UT_ErrorMessage(), "Invalid file handle::Bad file descriptor");
  EXPECT_EQ(UT_WriteFile_md(nullptr, in, 1), 0);
  EXPECT_EQ(UT_PositionFile_md(nullptr, 0), 0);
  EXPECT_EQ(UT_CloseFile_md(nullptr), 0);
}

TEST(Files, CopyWholeEmptyAndOntoItself) {
  TempDir dir;
  std::vector<unsigned char> content(100000);
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<unsigned char>(i * 7);
  write_bytes(dir.file("src"), content);
  write_bytes(dir.file("empty"), {});
  write_bytes(dir.file("old"), std::vector<unsigned char>(200000, 1));

  EXPECT_EQ(UT_Copy(dir.file("src").c_str(), dir.file("dst").c_str()), 1);
  EXPECT_EQ(read_bytes(dir.file("dst")), content);
  EXPECT_EQ(UT_Copy(dir.file("src").c_str(), dir.file("old").c_str()), 1);  // a longer one is replaced
  EXPECT_EQ(read_bytes(dir.file("old")), content);
  EXPECT_EQ(UT_Copy(dir.file("empty").c_str(), dir.file("empty2").c_str()), 1);
  EXPECT_TRUE(exists(dir.file("empty2")));
  EXPECT_TRUE(read_bytes(dir.file("empty2")).empty());
  std::string same = dir.path() + "/./src";
  EXPECT_EQ(UT_Copy(dir.file("src").c_str(), same.c_str()), 1);
  EXPECT_EQ(read_bytes(dir.file("src")), content);

  EXPECT_EQ(UT_Copy(dir.file("missing").c_str(), dir.file("x").c_str()), 0);
  EXPECT_STREQ(UT_ErrorMessage(), "Unable to open copy input file::No such file or directory");
  EXPECT_EQ(UT_Copy(dir.file("src").c_str(), dir.file("no/such/dir").c_str()), 0);
  EXPECT_STREQ(UT_ErrorMessage(), "Unable to open copy output file::No such file or directory");
}

TEST(Files, TempNameIgnoresTmpdir) {
  TempDir dir;
  setenv("TMPDIR", "/nonexistent-tmpdir", 1);
  char name[4096];
  ASSERT_EQ(UT_GetTempFileName(dir.path().c_str(), name, sizeof name), 1);
  EXPECT_EQ(std::string(name).rfind(dir.path() + "/QVR", 0), 0u) << name;
  EXPECT_TRUE(exists(name));  // reserved, so no one else gets it
  EXPECT_STREQ(getenv("TMPDIR"), "/nonexistent-tmpdir");
  char second[4096];
  ASSERT_EQ(UT_GetTempFileName(dir.path().c_str(), second, sizeof second), 1);
  EXPECT_STRNE(name, second);
  unsetenv("TMPDIR");

  char tiny[8] = "x";
  EXPECT_EQ(UT_GetTempFileName(dir.path().c_str(), tiny, sizeof tiny), 0);
  EXPECT_STREQ(tiny, "");
  EXPECT_EQ(UT_GetTempFileName(dir.file("none").c_str(), name, sizeof name), 0);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(UT_KeepSame(), 1);
  EXPECT_EQ(UT_FlushViewFile(nullptr, 0), 1);
}

// A host program with its standard streams closed: our files must not take descriptors 0 to 2,
// and the functions still work on them.
TEST(Files, DescriptorsStayAboveTwo) {
  TempDir dir;
  std::string a = dir.file("a"), b = dir.file("b"), c = dir.file("c");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(0);
    close(1);
    close(2);
    int code = 0;
    int* h1 = UT_OpenFile_md(a.c_str());
    int* h2 = RealLockFile(b.c_str());
    if (!h1 || !h2 || *h1 <= 2 || *h2 <= 2) code |= 1;
    if (h1 && (!UT_WriteFile_md(h1, "abc", 3) || !UT_CloseFile_md(h1))) code |= 2;
    int id = UT_CreateFile(c.c_str(), "xyz", 3);
    if (!id || UT_CloseFile(id) != 1) code |= 4;
    if (h2) UT_RealCloseFile(h2, nullptr, 0, 1);
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_bytes(a), (std::vector<unsigned char>{'a', 'b', 'c'}));
  EXPECT_EQ(read_bytes(c), (std::vector<unsigned char>{'x', 'y', 'z'}));
}

TEST(Files, ErrorHandlerTakesErrno) {
  errno = ENOENT;
  UT_ErrorHandler("Could not open file");
  EXPECT_STREQ(UT_ErrorMessage(), "Could not open file::No such file or directory");
}

}  // namespace
