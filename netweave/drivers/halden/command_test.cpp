/*
 * Runs real host programs (sh, printf, cat, grep, head) through RunCommand and RunPipe and checks
 * the exact outputs and failure texts. Together the cases check what reaches the program, what
 * comes back, and how a failure reads for each way a command can go wrong.
 */
#include "netweave/drivers/halden/command.h"

#include <gtest/gtest.h>

#include <string>

namespace halden {
namespace {

TEST(RunCommand, CapturesStandardOutputAndDropsStandardError) {
  CommandResult run = RunCommand({"sh", "-c", "echo out; echo err >&2"});
  EXPECT_TRUE(run.Ok()) << run.failure;
  EXPECT_EQ(run.out, "out\n");
}

TEST(RunCommand, ArgumentsReachTheProgramUntouched) {
  // The format "%s|" is reused for every remaining argument, so each argument comes out followed
  // by a bar. "$(touch x)", ";" and "*" come out literally because no shell expands them, and the
  // empty last argument adds a final lone "|".
  CommandResult run = RunCommand({"printf", "%s|", "a b", "$(touch x)", ";", "*", ""});
  EXPECT_TRUE(run.Ok()) << run.failure;
  EXPECT_EQ(run.out, "a b|$(touch x)|;|*||");
}

TEST(RunCommand, StandardInputIsEmpty) {
  // With no file argument cat copies standard input, so an empty input gives empty output and cat
  // exits at once.
  CommandResult run = RunCommand({"cat"});
  EXPECT_TRUE(run.Ok()) << run.failure;
  EXPECT_EQ(run.out, "");
}

TEST(RunCommand, ReportsWhyItFailed) {
  // Each case pairs an argv with its exact failure text. A bare name is searched in PATH, an
  // absolute path is tried as it stands, and an empty argv cannot start at all.
  const std::pair<Argv, std::string> cases[] = {
      {{"sh", "-c", "echo partial; exit 3"}, "exit status 3"},
      {{"sh", "-c", "kill -KILL $$"}, "signal: killed"},
      {{"no-such-program-h4"}, "exec: \"no-such-program-h4\": executable file not found in $PATH"},
      {{"/no/such/program"}, "fork/exec /no/such/program: no such file or directory"},
      {{}, "exec: no command"},
  };
  for (const auto& [argv, failure] : cases) {
    CommandResult run = RunCommand(argv);
    EXPECT_FALSE(run.Ok());
    EXPECT_EQ(run.failure, failure);
  }
  // Output written before a failing exit is still kept in out.
  EXPECT_EQ(RunCommand({"sh", "-c", "echo partial; exit 3"}).out, "partial\n");
}

TEST(RunCommand, LargeOutputsOnBothStreamsDoNotBlock) {
  // Each stream carries 300000 bytes. The call returns only if neither stream is left to fill up
  // while the other is being read.
  CommandResult run =
      RunCommand({"sh", "-c", "head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero"});
  EXPECT_TRUE(run.Ok()) << run.failure;
  EXPECT_EQ(run.out.size(), 300000u);
}

TEST(RunPipe, FeedsTheFirstIntoTheSecond) {
  // The bracket expression matches only 'd', so the pattern matches "dhcpd_br" lines and drops
  // "other". printf turns each "\n" in its format into a newline.
  PipeResult run = RunPipe({"printf", "dhcpd_br0\\nother\\ndhcpd_br1\\n"}, {"grep", "[d]hcpd_br"});
  EXPECT_FALSE(run.pipeFailure);
  EXPECT_FALSE(run.firstFailure);
  EXPECT_TRUE(run.second.Ok()) << run.second.failure;
  EXPECT_EQ(run.second.out, "dhcpd_br0\ndhcpd_br1\n");
}

TEST(RunPipe, ReportsEachSideOnItsOwn) {
  PipeResult none = RunPipe({"printf", "a\\n"}, {"grep", "b"});
  // grep exits with status 1 when no line matches, and RunPipe reports this as the second
  // command's failure.
  EXPECT_EQ(none.second.failure, "exit status 1");

  PipeResult noFirst = RunPipe({"no-such-program-h4"}, {"grep", "b"});
  EXPECT_EQ(noFirst.firstFailure,
            "exec: \"no-such-program-h4\": executable file not found in $PATH");
  EXPECT_EQ(noFirst.second.failure, "exit status 1");  // the second read an empty input

  // A second that stops reading early does not leave the first hanging.
  PipeResult early = RunPipe({"sh", "-c", "while :; do echo y; done"}, {"head", "-n", "1"});
  // head exits after one line, so this line is reached only if the endless first command also
  // ended.
  EXPECT_EQ(early.second.out, "y\n");
}

}  // namespace
}  // namespace halden
