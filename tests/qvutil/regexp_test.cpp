// Name patterns as filters and triggers use them on class and method names.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "qvutil.h"

namespace {

struct RegexpDeleter {
  void operator()(UT_Regexp* re) const { UT_RegexpDelRegexp(re); }
};
using Regexp = std::unique_ptr<UT_Regexp, RegexpDeleter>;

Regexp make(const char* pattern, int ignore_case = 0) {
  return Regexp(UT_RegexpMakeExpr(pattern, ignore_case));
}

struct MatchCase {
  const char* pattern;
  int ignore_case;
  const char* name;
  int expected;
};

std::ostream& operator<<(std::ostream& os, const MatchCase& c) {
  return os << "pattern '" << c.pattern << "' icase " << c.ignore_case << " name '"
            << (c.name ? c.name : "(null)") << "'";
}

class Match : public ::testing::TestWithParam<MatchCase> {};

TEST_P(Match, AgreesWithTable) {
  const MatchCase& c = GetParam();
  Regexp re = make(c.pattern, c.ignore_case);
  ASSERT_TRUE(re);
  EXPECT_EQ(UT_RegexpMatch(re.get(), c.name), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, Match,
    ::testing::Values(
        // Package separators compare equal either way.
        MatchCase{"java.*", 0, "java.lang.String", 1},
        MatchCase{"java.*", 0, "java/lang/String", 1},
        MatchCase{"java/*", 0, "java.lang.String", 1},
        MatchCase{"java.*", 0, "javax.naming.Context", 0},
        MatchCase{"java.*", 0, "java.", 1},
        MatchCase{"java.*", 0, "java", 0},
        MatchCase{"*Impl", 0, "com.x.FooImpl", 1},
        MatchCase{"*Impl", 0, "com.x.FooImp", 0},
        MatchCase{"*", 0, "a", 1},
        MatchCase{"*", 0, "any.Name", 1},
        // Middle pieces in order, between prefix and suffix.
        MatchCase{"a*b*c", 0, "axbyc", 1},
        MatchCase{"a*b*c", 0, "abc", 1},
        MatchCase{"a*b*c", 0, "acb", 0},
        MatchCase{"*ab*b", 0, "aab", 0},
        MatchCase{"*ab*b", 0, "aabb", 1},
        MatchCase{"a*bc*bc*d", 0, "abcbcd", 1},
        MatchCase{"a*bc*bc*d", 0, "abcd", 0},
        MatchCase{"*x*y*z*", 0, "..x..y..z..", 1},
        MatchCase{"*x*y*z*", 0, "..x..z..y..", 0},
        MatchCase{"com.*.*Test", 0, "com.wmq.util.StringTest", 1},
        MatchCase{"com.*.*Test", 0, "com.Test", 0},
        // Exact patterns.
        MatchCase{"Foo", 0, "Foo", 1},
        MatchCase{"Foo", 0, "Foox", 0},
        MatchCase{"Foo", 0, "Fo", 0},
        MatchCase{"a.b", 0, "a/b", 1},
        MatchCase{"", 0, "x", 0},
        // Runs of stars are one star.
        MatchCase{"a**b", 0, "ab", 1},
        MatchCase{"a***b", 0, "axyzb", 1},
        MatchCase{"a***b", 0, "a*b", 1},
        MatchCase{"a**b**c", 0, "abc", 1},
        MatchCase{"a**b**c", 0, "acb", 0},
        MatchCase{"***", 0, "x", 1},
        MatchCase{"x***", 0, "xyz", 1},
        MatchCase{"***z", 0, "xyz", 1},
        // Letter case.
        MatchCase{"JAVA.*", 1, "java.lang.String", 1},
        MatchCase{"JAVA.*", 0, "java.lang.String", 0},
        MatchCase{"*string", 1, "java.lang.STRING", 1},
        MatchCase{"a*B*c", 1, "AxbyC", 1},
        MatchCase{"Foo", 1, "fOO", 1},
        // The name "*" matches anything; no name matches nothing.
        MatchCase{"Foo", 0, "*", 1},
        MatchCase{"a*b*c", 0, "*", 1},
        MatchCase{"Foo", 0, "", 0},
        MatchCase{"*", 0, "", 0},
        MatchCase{"*", 0, nullptr, 0}));

TEST(Regexp, RecordHoldsPrefixSuffixAndPieces) {
  Regexp re = make("com.*util*Str*ing");
  ASSERT_TRUE(re);
  EXPECT_STREQ(re->pattern, "com.*util*Str*ing");
  EXPECT_FALSE(re->exact);
  EXPECT_STREQ(re->prefix, "com.");
  EXPECT_EQ(re->prefix_length, 4);
  EXPECT_STREQ(re->suffix, "ing");
  EXPECT_EQ(re->suffix_length, 3);
  ASSERT_EQ(re->piece_count, 2);
  EXPECT_STREQ(re->pieces[0], "util");
  EXPECT_STREQ(re->pieces[1], "Str");
  EXPECT_EQ(re->minimum_length, 4 + 3 + 4 + 3);

  Regexp open_end = make("java.*");
  EXPECT_STREQ(open_end->prefix, "java.");
  EXPECT_EQ(open_end->suffix, nullptr);
  EXPECT_EQ(open_end->suffix_length, 0);
  EXPECT_EQ(open_end->piece_count, 0);

  Regexp exact = make("Foo");
  EXPECT_TRUE(exact->exact);
  EXPECT_EQ(exact->minimum_length, 3);

  // The run keeps its text in the pattern but delimits no piece of its own.
  Regexp run = make("a***b**c");
  EXPECT_STREQ(run->pattern, "a***b**c");
  ASSERT_EQ(run->piece_count, 1);
  EXPECT_STREQ(run->pieces[0], "b");
  EXPECT_EQ(run->minimum_length, 3);
}

TEST(Regexp, SameComparesTextAndCaseSetting) {
  Regexp a = make("java.*");
  Regexp b = make("java.*");
  Regexp other = make("java/*");
  Regexp icase = make("java.*", 1);
  EXPECT_TRUE(UT_RegexpSame(a.get(), b.get()));
  EXPECT_FALSE(UT_RegexpSame(a.get(), other.get()));
  EXPECT_FALSE(UT_RegexpSame(a.get(), icase.get()));
  EXPECT_FALSE(UT_RegexpSame(a.get(), nullptr));

  EXPECT_TRUE(UT_RegexpSameString(a.get(), "java.*"));
  EXPECT_FALSE(UT_RegexpSameString(a.get(), "java/*"));
  EXPECT_FALSE(UT_RegexpSameString(icase.get(), "java.*"));
  EXPECT_FALSE(UT_RegexpSameString(a.get(), nullptr));
}

TEST(Regexp, NullPatternAndNullRecord) {
  EXPECT_EQ(UT_RegexpMakeExpr(nullptr, 0), nullptr);
  EXPECT_EQ(UT_RegexpMatch(nullptr, "x"), 0);
  UT_RegexpDelRegexp(nullptr);
}

// A long name with many near misses stays a linear scan per piece.
TEST(Regexp, LongNames) {
  std::string name(5000, 'a');
  name += "needle";
  name += std::string(5000, 'a');
  Regexp re = make("*needle*");
  EXPECT_TRUE(UT_RegexpMatch(re.get(), name.c_str()));
  Regexp missing = make("*needlf*");
  EXPECT_FALSE(UT_RegexpMatch(missing.get(), name.c_str()));
}

}  // namespace
