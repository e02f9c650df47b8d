#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "qvutil.h"
#include "ut_internal.h"

TEST(Message, FatalLineHasLocationAndText) {
  testing::internal::CaptureStderr();
  UT_Fatal("agent.cpp", 42, "something broke");
  UT_FatalParam("client.cpp", 7, "bad value %d", 12);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "agent.cpp::42 something broke\nclient.cpp::7 bad value 12\n");
}

TEST(Message, ErrorTextCarriesSystemReason) {
  ut_set_error_errno("Could not open file", ENOENT);
  EXPECT_STREQ(UT_ErrorMessage(), "Could not open file::No such file or directory");
  ut_set_error_errno("Could not open file", 99999);
  EXPECT_STREQ(UT_ErrorMessage(), "Could not open file::error number 99999");
}

TEST(Message, ErrorTextIsBoundedAndPerThread) {
  std::string huge(5000, 'x');
  ut_set_error_errno(huge.c_str(), ENOENT);
  EXPECT_EQ(std::string(UT_ErrorMessage()).size(), 999u);
  ut_set_error("main thread");
  std::thread([] { ut_set_error("other thread"); }).join();
  EXPECT_STREQ(UT_ErrorMessage(), "main thread");
}

TEST(MessageDeath, MallocFailedExitsWithOne) {
  EXPECT_EXIT(MallocFailed("pool.cpp", 9), testing::ExitedWithCode(1),
              "Internal error \\*\\* qvutil_dll malloc failed at pool.cpp 9\nThis was probably caused by a lack of memory.\n");
}
