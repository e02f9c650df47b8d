#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "qvutil.h"

namespace {

struct Parsed {
  std::string name;
  std::vector<std::string> values;
};

Parsed parse(const char* option) {
  Parsed p;
  char* name = nullptr;
  int count = -1;
  char** values = UT_parseOption(option, &name, &count);
  p.name = name;
  free(name);
  for (int i = 0; i < count; ++i) {
    p.values.push_back(values[i]);
    free(values[i]);
  }
  EXPECT_EQ(values == nullptr, count == 0) << option;
  free(values);
  return p;
}

std::string value_of(const char* option) {
  char* v = UT_getOptionValue(option);
  std::string s = v ? v : "<null>";
  free(v);
  return s;
}

}  // namespace

TEST(Options, ParseSplitsNameAndValues) {
  struct Case {
    const char* option;
    const char* name;
    std::vector<std::string> values;
  } cases[] = {
      {"-qv_filter", "-qv_filter", {}},
      {"-qv_filter=", "-qv_filter", {}},
      {"-qv_filter=a,,b,", "-qv_filter", {"a", "b"}},
      {"-qv_filter=,a", "-qv_filter", {"a"}},
      {"-qv_x=a=b", "-qv_x", {"a=b"}},
      {"-qv_list=a, b", "-qv_list", {"a", " b"}},
      {"-qv_f=,,,", "-qv_f", {}},
      {"", "", {}},
      {"=", "", {}},
      {"=v", "", {"v"}},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.option);
    EXPECT_EQ(p.name, c.name) << c.option;
    EXPECT_EQ(p.values, c.values) << c.option;
  }
}

TEST(Options, NullOptionIsEmptyAndOutParametersAreOptional) {
  Parsed p = parse(nullptr);
  EXPECT_EQ(p.name, "");
  EXPECT_TRUE(p.values.empty());
  char** values = UT_parseOption("-qv_a=b", nullptr, nullptr);
  ASSERT_NE(values, nullptr);
  EXPECT_STREQ(values[0], "b");
  free(values[0]);
  free(values);
}

TEST(Options, SingleValueOnly) {
  EXPECT_EQ(value_of("-qv_function=profile"), "profile");
  EXPECT_EQ(value_of("-qv_function=profile,coverage"), "<null>");
  EXPECT_EQ(value_of("-qv_function="), "<null>");
  EXPECT_EQ(value_of("-qv_function"), "<null>");
  EXPECT_EQ(value_of(""), "<null>");
  EXPECT_EQ(value_of(nullptr), "<null>");
  EXPECT_EQ(value_of("-qv_x=a=b"), "a=b");
}

TEST(Options, ListValueTakesFirstMatchWithinCount) {
  char a[] = "-qv_quiet", b[] = "-QV_Output=first", c[] = "-qv_output=second", d[] = "-qv_two=x,y";
  char* list[] = {a, b, c, d, nullptr};
  auto get = [&](int count, const char* name) {
    char* v = UT_getOptionListValue(list, count, name);
    std::string s = v ? v : "<null>";
    free(v);
    return s;
  };
  EXPECT_EQ(get(-1, "-qv_output"), "first");
  EXPECT_EQ(get(1, "-qv_output"), "<null>");
  EXPECT_EQ(get(2, "-qv_output"), "first");
  EXPECT_EQ(get(-1, "-qv_quiet"), "<null>");  // no value
  EXPECT_EQ(get(-1, "-qv_two"), "<null>");    // two values
  EXPECT_EQ(get(-1, "-qv_missing"), "<null>");
  EXPECT_EQ(get(100, "-qv_missing"), "<null>");  // stops at the null entry
  EXPECT_EQ(UT_getOptionListValue(nullptr, -1, "-qv_output"), nullptr);
  EXPECT_EQ(UT_getOptionListValue(list, -1, nullptr), nullptr);
}

TEST(Options, CompareMatchesWholeNameCaseInsensitively) {
  struct Case {
    const char* option;
    const char* name;
    int expected;
  } cases[] = {
      {"-qv_quiet=true", "-qv_quiet", 1}, {"-QV_Quiet", "-qv_quiet", 1},
      {"-qv_quietly", "-qv_quiet", 0},    {"-qv_output_file=x", "-qv_outputfile", 0},
      {"-qv_q", "-qv_quiet", 0},          {"", nullptr, 1},
      {"=x", nullptr, 1},                 {"-qv_a", nullptr, 0},
      {nullptr, "-qv_a", 0},              {nullptr, nullptr, 1},
      {"", "", 1},                        {"-qv_a", "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UT_compareOption(c.option, c.name), c.expected)
        << (c.option ? c.option : "(null)") << " vs " << (c.name ? c.name : "(null)");
  }
}

TEST(Options, CaseInsensitiveComparisons) {
  EXPECT_EQ(UT_strcasecmp("Java", "jAVA"), 0);
  EXPECT_EQ(UT_strcasecmp("abc", "abd"), 'c' - 'd');
  EXPECT_EQ(UT_strcasecmp("ab", "abc"), -'c');
  EXPECT_EQ(UT_strcasecmp("abc", "AB"), 'c');
  EXPECT_EQ(UT_strncasecmp("-Xmx512m", "-XMX", 4), 0);
  EXPECT_EQ(UT_strncasecmp("abcx", "ABCy", 3), 0);
  EXPECT_EQ(UT_strncasecmp("abcx", "ABCy", 4), 'x' - 'y');
  EXPECT_EQ(UT_strncasecmp("a", "B", 1), 'a' - 'b');
  EXPECT_EQ(UT_strncasecmp("ab", "ab", 10), 0);
  EXPECT_EQ(UT_strncasecmp("ab", "ab", 0), 0);
}

class OptionFile : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/qv_options_XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = name;
  }
  void TearDown() override { unlink(path_.c_str()); }
  std::vector<std::string> read_all(const std::string& content) {
    FILE* f = fopen(path_.c_str(), "wb");
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    f = fopen(path_.c_str(), "r");
    std::vector<std::string> lines;
    while (char* line = UT_ReadFileLine(f)) lines.push_back(line);
    EXPECT_EQ(UT_ReadFileLine(f), nullptr);
    fclose(f);
    return lines;
  }
  std::string path_;
};

TEST_F(OptionFile, SkipsCommentsAndBlankLines) {
  std::string content =
      "// comment\n"
      "   \n"
      "\n"
      "  -qv_quiet=true\n"
      "\t\n"
      " // not a comment\n"
      "-qv_last";
  std::vector<std::string> expected = {"  -qv_quiet=true", "\t", " // not a comment", "-qv_last"};
  EXPECT_EQ(read_all(content), expected);
}

TEST_F(OptionFile, StripsCarriageReturnBeforeLineEnd) {
  std::vector<std::string> expected = {"-qv_a=1", "-qv_b=2", "-qv_c=3"};
  EXPECT_EQ(read_all("-qv_a=1\r\n  \r\n\r\n-qv_b=2\r\n-qv_c=3\r"), expected);
}

TEST_F(OptionFile, LongLineIsOneLine) {
  std::string longline = "-qv_filter=" + std::string(12000, 'x');
  std::vector<std::string> expected = {longline, "-qv_after"};
  EXPECT_EQ(read_all(longline + "\n-qv_after\n"), expected);
}

// Lines are bounded: one of 1 MB is read whole, a longer one ends the reading with EFBIG, and a
// file without line ends (a device) is refused after 1 MB instead of filling the memory.
TEST_F(OptionFile, LinesAboveOneMegabyteAreRefused) {
  std::string longest(UT_MAX_FILE_LINE, 'x');
  EXPECT_EQ(read_all("-qv_a\n" + longest + "\n-qv_b\n"), (std::vector<std::string>{"-qv_a", longest, "-qv_b"}));

  for (const std::string& text : {"-qv_a\n" + longest + "y\n-qv_b\n", "-qv_a\n" + longest + "y"}) {
    FILE* f = fopen(path_.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    f = fopen(path_.c_str(), "r");
    EXPECT_STREQ(UT_ReadFileLine(f), "-qv_a");
    EXPECT_EQ(UT_ReadFileLine(f), nullptr);
    EXPECT_EQ(errno, EFBIG);
    fclose(f);
  }
  FILE* zero = fopen("/dev/zero", "r");
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(UT_ReadFileLine(zero), nullptr);
  EXPECT_EQ(errno, EFBIG);
  EXPECT_LE(ftell(zero), static_cast<long>(UT_MAX_FILE_LINE) + 8192);
  fclose(zero);
  // A folder opens for reading but cannot be read: no lines, and the error is there to see.
  FILE* dir = fopen("/tmp", "r");
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(UT_ReadFileLine(dir), nullptr);
  EXPECT_NE(ferror(dir), 0);
  EXPECT_EQ(errno, EISDIR);
  fclose(dir);
}

TEST_F(OptionFile, EmptyFileAndNullFile) {
  EXPECT_TRUE(read_all("").empty());
  EXPECT_TRUE(read_all("\n\n   \n// only comments\n").empty());
  EXPECT_EQ(UT_ReadFileLine(nullptr), nullptr);
}
