// The error exit, its per-thread guards, and the lists of coded messages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "kb_classinfo.h"
#include "kbix_test_util.h"

using kbtest::runs;

TEST(ErrorExit, UnwindsToTheGuardAfterTheCheckLine) {
  KB_JumpEnv env;
  int reached = 0;
  testing::internal::CaptureStderr();
  bool ok = KB_guard(env, [&] {
    reached = 1;
    KB_CHECK(reached == 2, "reached == 2");
    reached = 3;
  });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ok);
  EXPECT_EQ(reached, 1);
  EXPECT_EQ(err.rfind("Internal qelvar error (reached == 2) at (tests/kbix/error_test.cpp:", 0), 0u)
      << err;
  EXPECT_NE(err.find(") may be caused by bad input file\n"), std::string::npos);
  EXPECT_EQ(err.find('\n'), err.size() - 1);  // one line and nothing else
  EXPECT_FALSE(env.isArmed());
  EXPECT_EQ(KB_getJumpenv(), nullptr);

  // A check without a text prints nothing.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(runs([] { KB_error_detected(); }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ErrorExit, GuardsNestAndRestoreTheOuterRegistration) {
  KB_JumpEnv outer, inner;
  bool innerResult = true, afterInner = false;
  bool outerOk = KB_guard(outer, [&] {
    EXPECT_EQ(KB_getJumpenv(), &outer);
    innerResult = KB_guard(inner, [] { KB_error_detected(); });
    afterInner = KB_getJumpenv() == &outer && KB_isJumpenvActive();
  });
  EXPECT_TRUE(outerOk);
  EXPECT_FALSE(innerResult);
  EXPECT_TRUE(afterInner);

  // An inner body that registers the outer guard again sends its failure there.
  bool innerFinished = false;
  bool outerFailed = !KB_guard(outer, [&] {
    KB_guard(inner, [&] {
      KB_setJumpenv(&outer);
      KB_error_detected();
    });
    innerFinished = true;
  });
  EXPECT_TRUE(outerFailed);
  EXPECT_FALSE(innerFinished);
}

TEST(ErrorExit, WithoutAGuardTheProcessEndsWithStatusOne) {
  EXPECT_EXIT(KB_error_detected(), ::testing::ExitedWithCode(1),
              "^Internal qelvar error \\(0\\) at \\(kbix_dll/Utilities/error.cpp:[0-9]+\\) may be "
              "caused by bad input file\n$");
  // A guard unregistered inside its body no longer catches.
  EXPECT_EXIT(
      {
        KB_JumpEnv env;
        KB_guard(env, [] {
          KB_setJumpenv(nullptr);
          KB_CHECK(false, "gone");
        });
        _exit(0);
      },
      ::testing::ExitedWithCode(1), "Internal qelvar error \\(gone\\)");
  // An env registered without a guard around it is no guard either.
  EXPECT_EXIT(
      {
        KB_JumpEnv env;
        KB_setJumpenv(&env);
        KB_error_detected();
      },
      ::testing::ExitedWithCode(1), "Internal qelvar error \\(0\\)");
}

TEST(ErrorExit, GuardsArePerThread) {
  KB_JumpEnv mine;
  bool otherCaught = false, otherSawNone = false;
  bool ok = KB_guard(mine, [&] {
    std::thread t([&] {
      otherSawNone = KB_getJumpenv() == nullptr && !KB_isJumpenvActive();
      KB_JumpEnv theirs;
      otherCaught = !KB_guard(theirs, [] { KB_error_detected(); });
    });
    t.join();
  });
  EXPECT_TRUE(ok);  // the other thread's failure never reached this guard
  EXPECT_TRUE(otherCaught);
  EXPECT_TRUE(otherSawNone);
}

TEST(ErrorExit, ClearsTheDescriptorCaches) {
  static const char method[] = "(IJ)V";
  static const char array[] = "[[I";
  KB_Signature m(method), a(array);
  EXPECT_EQ(m.getNumArguments(), 2u);
  a.parse();
  EXPECT_EQ(KB_Signature::currSig, method);
  EXPECT_EQ(KB_Signature::arraySig, array);
  EXPECT_FALSE(runs([] { KB_error_detected(); }));
  EXPECT_EQ(KB_Signature::currSig, nullptr);
  EXPECT_EQ(KB_Signature::arraySig, nullptr);
  EXPECT_EQ(m.getNumArguments(), 2u);  // parsed again
}

TEST(ErrorLists, NewestFirstClearedOneByOne) {
  while (HasError()) KB_ClearLastError();
  EXPECT_FALSE(HasError());
  SignalError(-1, "text");
  EXPECT_TRUE(HasError());
  EXPECT_EQ(KB_GetLastError().code, -1);
  EXPECT_STREQ(KB_GetLastError().message, "text");
  SignalError(-2, "other");
  KB_ErrorEntry last = KB_GetLastError();
  EXPECT_EQ(last.code, -2);
  KB_ErrorEntry cleared = KB_ClearLastError();
  EXPECT_EQ(cleared.code, -2);
  EXPECT_STREQ(cleared.message, "other");
  EXPECT_EQ(KB_GetLastError().code, -1);
  KB_Enumeration* e = KB_GetError();
  EXPECT_EQ(static_cast<KB_ErrorEntry*>(e->nextElement())->code, -1);
  EXPECT_FALSE(e->hasMoreElements());
  KB_ClearLastError();
  EXPECT_FALSE(runs([] { KB_GetLastError(); }));
  EXPECT_FALSE(runs([] { KB_ClearLastError(); }));

  while (HasWarning()) KB_ClearLastWarning();
  SignalWarning(4, "w");
  EXPECT_EQ(KB_GetLastWarning().code, 4);
  EXPECT_EQ(KB_ClearLastWarning().code, 4);
  EXPECT_FALSE(HasWarning());
  EXPECT_FALSE(runs([] { KB_GetLastWarning(); }));
}

TEST(ErrorLists, WrongSignsFailAndRecordNothing) {
  while (HasError()) KB_ClearLastError();
  while (HasWarning()) KB_ClearLastWarning();
  struct Case { bool error; int32_t code; } cases[] = {{true, 0}, {true, 3}, {false, 0}, {false, -3}};
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(runs([&] { c.error ? SignalError(c.code, "x") : SignalWarning(c.code, "x"); }));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.error ? "(err < 0)" : "(warnno > 0)"), std::string::npos) << err;
  }
  EXPECT_FALSE(HasError());
  EXPECT_FALSE(HasWarning());
}

TEST(ErrorLists, KeepTheNewestWithinABound) {
  while (HasError()) KB_ClearLastError();
  static const char* texts[] = {"a", "b"};
  for (uint32_t i = 0; i < 10 * KB_MAX_ERROR_ENTRIES; i++) SignalError(-int32_t(i) - 1, texts[i % 2]);
  uint32_t n = 0;
  int32_t expect = -int32_t(10 * KB_MAX_ERROR_ENTRIES);
  while (HasError()) {
    EXPECT_EQ(KB_ClearLastError().code, expect++);
    n++;
  }
  EXPECT_EQ(n, KB_MAX_ERROR_ENTRIES);
}

TEST(ErrorLists, RepeatedWalksDoNotPileUpEnumerations) {
  while (HasError()) KB_ClearLastError();
  SignalError(-1, "one");
  SignalError(-2, "two");
  for (int i = 0; i < 1000; i++) {
    KB_Enumeration* e = KB_GetError();
    int n = 0;
    while (e->hasMoreElements()) {
      e->nextElement();
      n++;
    }
    ASSERT_EQ(n, 2);
  }
  // Two walks at once are two enumerations; the finished ones serve later walks.
  KB_Enumeration* a = KB_GetError();
  KB_Enumeration* b = KB_GetError();
  EXPECT_NE(a, b);
  EXPECT_EQ(a->nextElement(), b->nextElement());
  while (HasError()) KB_ClearLastError();
}

TEST(ErrorExit, OtherExceptionsLeaveNoGuardBehind) {
  KB_JumpEnv env;
  EXPECT_THROW(KB_guard(env, [] { throw 7; }), int);
  EXPECT_FALSE(env.isArmed());
  EXPECT_EQ(KB_getJumpenv(), nullptr);
  EXPECT_FALSE(runs([] { KB_error_detected(); }));  // a later failure finds a live guard
}
