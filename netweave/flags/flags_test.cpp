/*
 * Tests FlagSet through a Fixture that registers two text flags and one switch. Every case builds
 * a fresh Fixture, so no value carries over from one case to the next. The expected usage text is
 * compared byte for byte, including its name order and indentation.
 */
#include "netweave/flags/flags.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace flags {
namespace {

struct Fixture {
  FlagSet set{"./netweave"};
  std::string* act = set.String("act", "action list: a / b");
  std::string* bridge = set.String("bridge", "bridge name");
  bool* display = set.Bool("display", "display in Halden");
  std::ostringstream err;
  std::vector<std::string> args;  // Rest() points into these

  // The arguments are moved into a member before parsing, because Rest() is a view into them and
  // must stay valid after Parse returns.
  Outcome Parse(std::vector<std::string> given) {
    args = std::move(given);
    return set.Parse(args, err);
  }
};

// The flags appear in name order. The switch "display" has no " string" after its name.
const char* kUsage =
    "Usage of ./netweave:\n"
    "  -act string\n    \taction list: a / b\n"
    "  -bridge string\n    \tbridge name\n"
    "  -display\n    \tdisplay in Halden\n";

TEST(FlagSet, ReadsValuesInEveryWrittenForm) {
  struct Case {
    std::vector<std::string> args;
    std::string act, bridge;
    bool display;
  };
  // The rows cover both value forms, one or two dashes, a repeated flag, an empty value, and the
  // two stops. "--" is consumed as it stops parsing, while "-" stops it but stays in the rest; in
  // both cases the "-bridge br0" that follows is never applied.
  const Case cases[] = {
      {{}, "", "", false},
      {{"-act", "x", "-bridge", "br0"}, "x", "br0", false},
      {{"--act=x", "--bridge", "br0"}, "x", "br0", false},
      {{"-act=a=b", "-display"}, "a=b", "", true},
      {{"-act", "first", "-act", "second"}, "second", "", false},  // the last one wins
      {{"-act", "-bridge"}, "-bridge", "", false},                 // a value may start with a dash
      {{"-act="}, "", "", false},
      {{"-display=false", "-act", "x"}, "x", "", false},
      {{"-display=T"}, "", "", true},
      {{"-display", "false", "-act", "x"},
       "",
       "",
       true},  // "false" is no flag: parsing stops there
      {{"-act", "x", "--", "-bridge", "br0"}, "x", "", false},
      {{"-act", "x", "-", "-bridge", "br0"}, "x", "", false},
  };
  for (const Case& c : cases) {
    Fixture f;
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(f.Parse(c.args), Outcome::Parsed);
    EXPECT_EQ(*f.act, c.act);
    EXPECT_EQ(*f.bridge, c.bridge);
    EXPECT_EQ(*f.display, c.display);
    // A successful parse writes nothing to the error stream.
    EXPECT_EQ(f.err.str(), "");
  }
}

TEST(FlagSet, KeepsTheArgumentsAfterTheStop) {
  Fixture f;
  ASSERT_EQ(f.Parse({"-display", "false", "-act", "x"}), Outcome::Parsed);
  // The switch does not take "false", so parsing stops there and the rest starts with "false".
  EXPECT_EQ(std::vector<std::string>(f.set.Rest().begin(), f.set.Rest().end()),
            (std::vector<std::string>{"false", "-act", "x"}));
  Fixture g;
  // The "--" is consumed, so the rest is the single "-act", even though it looks like a flag.
  ASSERT_EQ(g.Parse({"--", "-act"}), Outcome::Parsed);
  EXPECT_EQ(std::vector<std::string>(g.set.Rest().begin(), g.set.Rest().end()),
            std::vector<std::string>{"-act"});
}

TEST(FlagSet, HelpPrintsTheUsageSortedByName) {
  for (const char* help : {"-h", "-help", "--help", "-h=1"}) {
    Fixture f;
    // Help stops the parse. "-act x" before it has already been applied, but "-bridge br0" after
    // it is never read, so bridge keeps its default "".
    EXPECT_EQ(f.Parse({"-act", "x", help, "-bridge", "br0"}), Outcome::Help) << help;
    EXPECT_EQ(f.err.str(), kUsage) << help;
    EXPECT_EQ(*f.bridge, "") << help;
  }
}

TEST(FlagSet, RejectsWithOneLineAndTheUsage) {
  // Besides unknown and misspelled names and a missing argument, the rows check how a bad switch
  // value is quoted. A control byte, an invalid byte and a non-breaking space are escaped; a valid
  // "é" is kept; a quote and a backslash are escaped.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-act", "a", "--nope=1"}, "flag provided but not defined: -nope"},
      {{"-Act", "a"}, "flag provided but not defined: -Act"},
      {{"-act"}, "flag needs an argument: -act"},
      {{"-display=maybe"}, "invalid boolean value \"maybe\" for -display: parse error"},
      {{"-display="}, "invalid boolean value \"\" for -display: parse error"},
      {{"-display=\a\xff\xc2\xa0"},
       R"(invalid boolean value "\a\xff\u00a0" for -display: parse error)"},
      {{"-display=\"caf\xc3\xa9\\"},
       "invalid boolean value \"\\\"caf\xc3\xa9\\\\\" for -display: parse error"},
      {{"---act", "x"}, "bad flag syntax: ---act"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, line] : cases) {
    Fixture f;
    EXPECT_EQ(f.Parse(args), Outcome::Failed) << line;
    // A failure writes exactly one error line followed by the usage text.
    EXPECT_EQ(f.err.str(), line + "\n" + kUsage);
  }
}

}  // namespace
}  // namespace flags
