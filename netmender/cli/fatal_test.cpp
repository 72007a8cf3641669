/*
 * Death tests for FatalStop, each run in a child process, checking exit status 2 and that standard
 * error holds exactly the text and one line feed.
 */
#include "netmender/cli/fatal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace cli {
namespace {

TEST(FatalStopTest, WritesTheLineOnStandardErrorAndExitsWithTwo) {
  EXPECT_EXIT(FatalStop("assertion failed: page 7 is damaged"), ::testing::ExitedWithCode(2),
              "^assertion failed: page 7 is damaged\n$");
  EXPECT_EXIT(FatalStop(""), ::testing::ExitedWithCode(kFatalStatus), "^\n$");
}

TEST(FatalStopTest, EndsTheProcessWithoutRunningDestructors) {
  struct Loud {
    ~Loud() { std::fputs("destructor ran\n", stderr); }
  };
  // Had the static's destructor run at exit, its extra line would break the exact match on
  // standard error.
  EXPECT_EXIT(
      {
        static Loud loud;
        FatalStop("stop");
      },
      ::testing::ExitedWithCode(2), "^stop\n$");
}

}  // namespace
}  // namespace cli
