/*
 * Runs App::Run end to end through a fixture whose output goes to a string and whose actions
 * record the quiet switch, the target text and the arguments into ran_. Each test feeds argument
 * lists through the fixture's Run, which puts a program path in front, and compares the whole
 * output with fixed help texts or the recorded calls. The program path's base name "tool-bin"
 * differs from the app name "tool", which shows where each name is used. A counter tracks how
 * often the before hook runs.
 */
#include "netmender/cli/app.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cli {
namespace {

// A small application with one option of each kind and two commands; it records what ran.
class AppTest : public ::testing::Test {
 protected:
  AppTest() {
    app_.name = "tool";
    app_.usage = "does things";
    app_.version = "1.2.3";
    app_.authors = {{"Ann Example", "ann@example.org"}};
    app_.flags = {{"quiet", "q", Flag::Kind::kSwitch, "say less"},
                  {"target", "", Flag::Kind::kText, "where to go"}};
    // stay-here has an empty usage and the alias s, which covers the unpadded table row and a " -
    // " with nothing after it.
    app_.commands = {{"go", {}, "go somewhere", "", [this](const Context& c) { Record("go", c); }},
                     {"stay-here", {"s"}, "", "", [this](const Context& c) { Record("stay", c); }}};
    app_.before = [this](const Context&) { ++befores_; };
    app_.out = &out_;
  }

  void Record(const std::string& name, const Context& c) {
    // An empty argument still adds a comma, which tells it apart from no argument at all.
    ran_ += name + "(quiet=" + (c.Switch("quiet") ? "1" : "0") + ",target=" + c.Text("target");
    for (const std::string& a : c.Args()) ran_ += "," + a;
    ran_ += ")";
  }

  std::string Run(std::vector<std::string> args) {
    // The base name of this path, "tool-bin", appears in the usage lines, while NAME, errors and
    // the version line use "tool".
    args.insert(args.begin(), "/some/dir/tool-bin");
    out_.clear();
    EXPECT_EQ(app_.Run(args), 0);
    return out_;
  }

  App app_;
  std::string out_;
  std::string ran_;
  int befores_ = 0;
};

// Column widths follow writeTable: commands pad to "stay-here, s" (12 characters) and options to
// "--target value" (14), each plus two blanks.
const char kAppHelp[] =
    "NAME:\n"
    "   tool - does things\n"
    "\n"
    "USAGE:\n"
    "   tool-bin [global options] command [command options] [arguments...]\n"
    "\n"
    "VERSION:\n"
    "   1.2.3\n"
    "\n"
    "AUTHOR:\n"
    "   Ann Example <ann@example.org>\n"
    "\n"
    "COMMANDS:\n"
    "   go            go somewhere\n"
    "   stay-here, s\n"
    "   help, h       Shows a list of commands or help for one command\n"
    "\n"
    "GLOBAL OPTIONS:\n"
    "   --quiet, -q     say less\n"
    "   --target value  where to go\n"
    "   --help, -h      show help\n"
    "   --version, -v   print the version\n";

const char kGoHelp[] =
    "NAME:\n"
    "   tool-bin go - go somewhere\n"
    "\n"
    "USAGE:\n"
    "   tool-bin go [arguments...]\n";

TEST_F(AppTest, ShowsTheAppHelp) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"help"}, {"h"}, {"--help"}, {"-h"}, {"-help"}, {"-h", "go"}, {"--help", "-v"}}) {
    EXPECT_EQ(Run(args), kAppHelp) << testing::PrintToString(args);
  }
  EXPECT_EQ(ran_, "");
}

TEST_F(AppTest, ShowsACommandsHelp) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"help", "go"}, {"h", "go", "more"}, {"go", "--help"}, {"go", "x", "-h"}}) {
    EXPECT_EQ(Run(args), kGoHelp) << testing::PrintToString(args);
  }
  EXPECT_EQ(Run({"help", "s"}),
            "NAME:\n   tool-bin stay-here - \n\nUSAGE:\n   tool-bin stay-here [arguments...]\n");
  EXPECT_EQ(Run({"help", "help"}),
            "NAME:\n   tool-bin help - Shows a list of commands or help for one command\n\n"
            "USAGE:\n   tool-bin help [command]\n");
  EXPECT_EQ(ran_, "");
}

TEST_F(AppTest, PrintsTheVersion) {
  EXPECT_EQ(Run({"-v"}), "tool version 1.2.3\n");
  // Version is handled before dispatch, so go does not run.
  EXPECT_EQ(Run({"--version", "go"}), "tool version 1.2.3\n");
  EXPECT_EQ(ran_, "");
}

TEST_F(AppTest, ReportsAnUnknownCommand) {
  EXPECT_EQ(Run({"foo"}), "tool: command \"foo\" not found.\n");
  EXPECT_EQ(Run({"help", "foo"}), "tool: command \"foo\" not found.\n");
  // "--bad" is never parsed, because global parsing stopped at the unknown name. The expected text
  // shows how the name is escaped.
  EXPECT_EQ(Run({"a\"b\\c\n\x01\xff", "--bad"}),
            "tool: command \"a\\\"b\\\\c\\n\\x01\\xff\" not found.\n");
  EXPECT_EQ(ran_, "");
}

TEST_F(AppTest, RunsCommandsWithTheGlobalOptions) {
  // Traced cases: "-quiet=false" turns the switch off, the later of two targets wins, "-" is an
  // argument, "--" passes "-q" and "--nope" through unread, and an empty target and an empty
  // argument are both kept.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"go"}, "go(quiet=0,target=)"},
      {{"-q", "--target", "x", "go", "a", "b"}, "go(quiet=1,target=x,a,b)"},
      {{"--target=a=b", "-quiet=false", "s"}, "stay(quiet=0,target=a=b)"},
      {{"--target", "--quiet", "go"}, "go(quiet=0,target=--quiet)"},
      {{"--target", "1", "--target=2", "go"}, "go(quiet=0,target=2)"},
      {{"--quiet=T", "go", "-", "--", "-q", "--nope"}, "go(quiet=1,target=,-,-q,--nope)"},
      {{"--", "go"}, "go(quiet=0,target=)"},
      {{"-target", "", "go", ""}, "go(quiet=0,target=,)"},
  };
  for (const auto& [args, ran] : cases) {
    ran_.clear();
    EXPECT_EQ(Run(args), "") << testing::PrintToString(args);
    EXPECT_EQ(ran_, ran) << testing::PrintToString(args);
  }
}

TEST_F(AppTest, RefusesABadGlobalOptionWithTheAppHelp) {
  // Global errors use "Incorrect Usage." with a period, unlike the colon at command level, and are
  // followed by the whole app help.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--nope", "go"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"go2", "x"}, ""},  // not an option: handled as an unknown command below
      {{"--target"}, "flag needs an argument: -target"},
      {{"-q", "-target"}, "flag needs an argument: -target"},
      {{"---q", "go"}, "bad flag syntax: ---q"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--quiet=maybe", "go"}, "invalid boolean value \"maybe\" for -quiet: parse error"},
  };
  for (const auto& [args, reason] : cases) {
    if (reason.empty()) continue;
    EXPECT_EQ(Run(args), "Incorrect Usage. " + reason + "\n\n" + kAppHelp)
        << testing::PrintToString(args);
  }
  EXPECT_EQ(ran_, "");
  // Every one of these errors is found before dispatch, so the before hook never ran.
  EXPECT_EQ(befores_, 0);
}

TEST_F(AppTest, RefusesAnOptionAfterTheCommandWithItsHelp) {
  // "-h" does not hide a later unknown option: parsing goes on after it, and the error is shown
  // instead of the help.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"go", "--target", "abc"}, "flag provided but not defined: -target"},
      {{"go", "x", "-q"}, "flag provided but not defined: -q"},
      {{"go", "-h", "--nope"}, "flag provided but not defined: -nope"},
      {{"go", "---"}, "bad flag syntax: ---"},
  };
  for (const auto& [args, reason] : cases) {
    EXPECT_EQ(Run(args), "Incorrect Usage: " + reason + "\n\n" + kGoHelp)
        << testing::PrintToString(args);
  }
  EXPECT_EQ(ran_, "");
}

TEST_F(AppTest, RunsBeforeOnlyWhenDispatching) {
  Run({"-v"});
  Run({"-h"});
  Run({"--nope"});
  EXPECT_EQ(befores_, 0);
  Run({});
  Run({"help"});
  Run({"foo"});
  Run({"go"});
  // "-v", "-h" and a parse error return before the hook. No arguments, help, an unknown command
  // and a real command all reach it, which makes four calls.
  EXPECT_EQ(befores_, 4);
}

TEST_F(AppTest, SurvivesAnEmptyArgumentVector) {
  out_.clear();
  // With no program path, the help name falls back to the app name.
  EXPECT_EQ(app_.Run({}), 0);
  EXPECT_NE(out_.find("   tool [global options]"), std::string::npos) << out_;
}

}  // namespace
}  // namespace cli
