#include <gtest/gtest.h>

#include <locale.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qvutil.h"
#include "scoped_env.h"

#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

TEST(Library, LoadsLazilyAndFindsFunctions) {
  void* lib = UT_LoadLibrary("qvtestplugin");
  ASSERT_NE(lib, nullptr) << UT_ErrorMessage();
  auto answer = reinterpret_cast<int (*)(void)>(UT_GetFunction(lib, "qv_test_plugin_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_NE(UT_GetFunction(lib, "qv_test_plugin_never_called"), nullptr);
  EXPECT_EQ(UT_GetFunction(lib, "qv_test_plugin_missing"), nullptr);
  EXPECT_EQ(UT_GetFunction(lib, nullptr), nullptr);
  UT_UnloadLibrary(lib);
}

TEST(Library, FailuresLeaveTheirReason) {
  EXPECT_EQ(UT_LoadLibrary("qv_no_such_library"), nullptr);
  std::string err = UT_ErrorMessage();
  EXPECT_EQ(err.rfind("Loading of library libqv_no_such_library.so failed::", 0), 0u) << err;
  EXPECT_NE(err.find("libqv_no_such_library.so"), std::string::npos);
  EXPECT_EQ(UT_LoadLibrary(nullptr), nullptr);
  EXPECT_EQ(UT_LoadLibrary(""), nullptr);
  // A null handle never searches the whole process.
  EXPECT_EQ(UT_GetFunction(nullptr, "UT_Spawn"), nullptr);
  UT_UnloadLibrary(nullptr);
}

namespace {

// UT_printf must print what the C library's printf prints for the same arguments.
template <typename... Args>
void expect_like_libc(const char* format, Args... args) {
  testing::internal::CaptureStdout();
  int n = UT_printf(format, args...);
  fflush(stdout);
  std::string got = testing::internal::GetCapturedStdout();
  int len = snprintf(nullptr, 0, format, args...);
  std::string want(static_cast<size_t>(len) + 1, '\0');
  snprintf(&want[0], want.size(), format, args...);
  want.resize(static_cast<size_t>(len));
  EXPECT_EQ(got, want) << "format \"" << format << "\"";
  EXPECT_EQ(n, len) << "format \"" << format << "\"";
}

std::string printed(const char* format, ...) {
  testing::internal::CaptureStdout();
  va_list ap;
  va_start(ap, format);
  UT_vprintf(format, ap);
  va_end(ap);
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(Printf, ConversionsLikeTheCLibrary) {
  int local = 0;
  expect_like_libc("plain text, no conversions");
  expect_like_libc("%5.2f|", 3.14159);
  expect_like_libc("%-8s|%8s|", "ab", "cd");
  expect_like_libc("%*d|%-*d|", 6, 42, 6, 42);
  expect_like_libc("%*d|", -6, 42);  // a negative width left-justifies
  expect_like_libc("%.*s|%.*s|", 3, "abcdef", -1, "abcdef");
  expect_like_libc("%*.*f|", 10, 3, 2.5);
  expect_like_libc("%ld %lu %lld %llu", LONG_MIN, ULONG_MAX, LLONG_MIN, ULLONG_MAX);
  expect_like_libc("%zu %zd %td %jd", SIZE_MAX, static_cast<ssize_t>(-5), static_cast<ptrdiff_t>(-7),
                   INTMAX_MIN);
  expect_like_libc("%hhd %hhu %hd %hu", 300, 300, 70000, 70000);
  expect_like_libc("%#x %X %#o %08x %i", 255u, 0xBEEFu, 8u, 0xabcu, -3);
  expect_like_libc("%+d % d %05d %-5d|", 7, 7, -7, 7);
  expect_like_libc("%e %E %g %G %a", 12345.678, 0.000123, 1e-10, 1e20, 1.0);
  expect_like_libc("%f %.0f %#.0f %F", DBL_MAX, 2.5, 2.0, 1.5);
  expect_like_libc("%Lf %Lg", 1.25L, 3.0L);
  expect_like_libc("%c%c%5c|", 'o', 'k', 'x');
  expect_like_libc("%p %p", static_cast<void*>(&local), static_cast<void*>(nullptr));
  expect_like_libc("100%% %5%|");
  expect_like_libc("%ls %lc", L"wide", static_cast<wint_t>(L'w'));
  expect_like_libc("back\\slash \\n and a trailing \\");
  expect_like_libc("%s", std::string(20000, 'y').c_str());
  expect_like_libc("%300d|", 1);
  expect_like_libc("x=%d y=%s z=%.1f w=%c", 1, "two", 3.0, '4');
}

TEST(Printf, NullStringsAndUnsupportedConversions) {
  EXPECT_EQ(printed("[%s]", static_cast<char*>(nullptr)), "[(null)]");
  EXPECT_EQ(printed("[%8s]", static_cast<char*>(nullptr)), "[  (null)]");
  testing::internal::CaptureStderr();
  EXPECT_EQ(printed("a%qb%dc", 7), "ab7c");  // the unknown letter consumes no argument
  int target = 12345;
  EXPECT_EQ(printed("x%ny%d", &target, 5), "xy5");  // %n passes over its pointer
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "UT_vprintf: unsupported format specifier q\n"
            "UT_vprintf: unsupported format specifier n\n");
  EXPECT_EQ(target, 12345);  // %n never writes
  EXPECT_EQ(printed("ends in %"), "ends in %");
  EXPECT_EQ(printed("ends in %5."), "ends in %5.");
  testing::internal::CaptureStdout();
  EXPECT_EQ(UT_printf(nullptr), 0);
  testing::internal::GetCapturedStdout();
}

namespace {

struct Info : UT_ComputerInfo {
  Info() : UT_ComputerInfo() { UT_GetComputerInfo(this); }
  ~Info() {
    free(host_name);
    free(machine);
    free(system_name);
    free(locale);
  }
};

}  // namespace

TEST(ComputerInfo, DescribesThisMachine) {
  Info info;
  struct utsname names;
  ASSERT_EQ(uname(&names), 0);
  char host[2001] = {};
  ASSERT_EQ(gethostname(host, 2000), 0);
  EXPECT_STREQ(info.host_name, host);
  EXPECT_STREQ(info.machine, names.machine);
  EXPECT_STREQ(info.system_name, "Linux");
  EXPECT_EQ(info.os_major_version, atoi(names.release));
  EXPECT_GT(info.os_major_version, 0);
  EXPECT_EQ(info.clock_rate, UT_GetClockRate());
  EXPECT_GT(info.clock_rate, 0u);
  EXPECT_EQ(info.supported_timings, UT_GetSupportedTimings());
}

// A tick counter faster than 4.29 GHz: the rate is held whole.
TEST(ComputerInfo, ClockRateAbove32Bits) {
  uint64_t measured = UT_GetClockRate();
  __atomic_store_n(&_qelvar_clock_speed, uint64_t{4500000000}, __ATOMIC_RELEASE);
  uint64_t held;
  {
    Info info;
    held = info.clock_rate;
  }
  __atomic_store_n(&_qelvar_clock_speed, measured, __ATOMIC_RELEASE);
  EXPECT_EQ(held, uint64_t{4500000000});
}

TEST(ComputerInfo, LocaleFromTheEnvironmentWithoutChangingOurs) {
  std::string before = setlocale(LC_CTYPE, nullptr);
  struct Case {
    const char* lc_all;
    const char* lc_ctype;
    const char* lang;
    const char* expected;
  } cases[] = {
      {nullptr, nullptr, nullptr, "C"},
      {nullptr, nullptr, "C.UTF-8", "C.UTF-8"},
      {nullptr, "POSIX", "C.UTF-8", "POSIX"},
      {"C", "C.UTF-8", "C.UTF-8", "C"},
      {"", "", "C.UTF-8", "C.UTF-8"},
      {"xx_NO.such-locale", nullptr, nullptr, "en.8859_1"},
  };
  for (const Case& c : cases) {
    ScopedEnv a("LC_ALL", c.lc_all), b("LC_CTYPE", c.lc_ctype), l("LANG", c.lang);
    Info info;
    EXPECT_STREQ(info.locale, c.expected) << (c.lang ? c.lang : "");
  }
  EXPECT_EQ(setlocale(LC_CTYPE, nullptr), before);
  UT_SetDebug(1);
}
