/*
 * Tests the logger from time formatting, line layout and value quoting through to where Info and
 * Error write and how a failed write is reported. It also tests LogAndGoOn, GoOnPast and
 * NetweaveError messages. Zone swaps the TZ variable for the length of a block. Capture points the
 * log output of a fresh driver at a non-blocking pipe and keeps that driver in place through
 * DriverScope while it lives, so Take returns what was logged since the last read.
 */
#include "netweave/drivers/halden/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "netweave/drivers/halden/driver.h"

namespace halden {
namespace {

// Sets the process's zone for one test and puts the previous one back.
class Zone {
 public:
  explicit Zone(const char* tz) {
    // An unset TZ is restored as unset, and so is an empty one, because only a non-empty old_ is
    // put back.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // tzset makes localtime_r in formatTime see the new zone.
    tzset();
  }
  ~Zone() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

// Collects what the logger writes through a pipe, with a driver of its own in place.
class Capture {
 public:
  Capture() {
    EXPECT_EQ(pipe2(fds_, O_NONBLOCK), 0);  // a line that never came reads as none
    driver_.logOutput = fds_[1];
    driver_.logOutputName = "capture";
  }
  ~Capture() {
    close(fds_[0]);
    close(fds_[1]);
  }
  std::string Take() {
    char buf[4096];
    ssize_t n = read(fds_[0], buf, sizeof buf);
    // One read of at most 4096 bytes; on the non-blocking pipe an empty pipe gives -1 and so an
    // empty result.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fds_[2];
  Driver driver_;
  // Declared after driver_, so the scope ends before driver_ is destroyed; the constructor body
  // fills in the output fields before anything logs.
  DriverScope inPlace_{driver_};
};

constexpr std::time_t kWhen = 1772600767;  // 2026-03-04T05:06:07Z

TEST(Log, TimeCarriesTheLocalZone) {
  {
    // "UTC0" has zero offset, so formatTime appends Z.
    Zone utc("UTC0");
    EXPECT_EQ(formatTime(kWhen), "2026-03-04T05:06:07Z");
  }
  {
    // In POSIX TZ the sign is inverted: "ABC-8" is eight hours east, so 05:06:07 becomes
    // 13:06:07+08:00.
    Zone east("ABC-8");
    EXPECT_EQ(formatTime(kWhen), "2026-03-04T13:06:07+08:00");
  }
  {
    // Five and a half hours west: 05:06:07 minus 5:30 is 23:36:07 on the previous day, shown with
    // -05:30.
    Zone west("ABC+5:30");
    EXPECT_EQ(formatTime(kWhen), "2026-03-03T23:36:07-05:30");
  }
}

TEST(Log, LineLayout) {
  Zone utc("UTC0");
  // The message holds a bracket and a space, so it is quoted; "x" below stays bare.
  EXPECT_EQ(formatLine(kWhen, Level::Info, "[netweave]purge dns service: br0"),
            "time=\"2026-03-04T05:06:07Z\" level=info msg=\"[netweave]purge dns service: br0\"\n");
  EXPECT_EQ(formatLine(kWhen, Level::Fatal, "x"),
            "time=\"2026-03-04T05:06:07Z\" level=fatal msg=x\n");
}

TEST(Log, ValuesAreBareOnlyWhenSafe) {
  // Control bytes, non-breaking and separator code points are escaped, printable non-ASCII stays
  // literal, and bytes that are not valid UTF-8 are escaped one by one.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abcXYZ019-./_@^+", "abcXYZ019-./_@^+"},
      {"a b", "\"a b\""},
      {"[netweave]x", "\"[netweave]x\""},
      {"say \"hi\"\n", "\"say \\\"hi\\\"\\n\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"\a\b\f\r\t\v", "\"\\a\\b\\f\\r\\t\\v\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x1b[1m\x7f", "\"\\x1b[1m\\x7f\""},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},  // printable non-ASCII stays
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},
      {"c1\xc2\x85", "\"c1\\u0085\""},
      {"ls\xe2\x80\xa8", "\"ls\\u2028\""},
      {"pua\xf3\xb0\x80\x80", "\"pua\\U000f0000\""},
      {"bad\xff\xc3", "\"bad\\xff\\xc3\""},           // not UTF-8: byte by byte
      {"over\xc0\xaf", "\"over\\xc0\\xaf\""},         // overlong form
      {"sur\xed\xa0\x80", "\"sur\\xed\\xa0\\x80\""},  // encoded surrogate
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quoteValue(in), out) << in;
}

TEST(Log, JoinsValuesLikeTheMessageRules) {
  using logdetail::join;
  using logdetail::toPiece;
  EXPECT_EQ(join({toPiece("a"), toPiece("b")}), "[netweave]ab");
  EXPECT_EQ(join({}), "[netweave]");
  // Two adjacent numbers get a space; a text next to a number does not.
  EXPECT_EQ(join({toPiece(1), toPiece(2)}), "[netweave]1 2");
  EXPECT_EQ(join({toPiece("idx "), toPiece(3), toPiece("!")}), "[netweave]idx 3!");
  EXPECT_EQ(join({toPiece(Failure::Plain("x")), toPiece(-4)}), "[netweave]x -4");
  // A NetweaveError piece is its Message, which carries the fixed prefix.
  EXPECT_EQ(join({toPiece(NetweaveError{"y"})}),
            "[netweave]Cannot configure network by netweave: y");
}

TEST(Log, InfoAndErrorWriteOneLineEach) {
  Capture capture;
  Info("a", "b");
  std::string info = capture.Take();
  EXPECT_TRUE(std::regex_match(
      info, std::regex("time=\"[0-9T:+Z-]+\" level=info msg=\"\\[netweave\\]ab\"\n")))
      << info;

  Error("line\none \"quoted\"");
  std::string error = capture.Take();
  // The embedded line feed and quotes are escaped, so the record stays on one physical line; the
  // next check confirms that the only line feed is the last byte.
  EXPECT_NE(error.find(" level=error msg=\"[netweave]line\\none \\\"quoted\\\"\"\n"),
            std::string::npos)
      << error;
  EXPECT_EQ(error.find('\n'), error.size() - 1);
}

// Each run has its own driver: lines go to the driver in place, and once its scope ends to the one
// it replaced, which saw none of them.
TEST(Log, LinesGoToTheDriverInPlaceUntilItsScopeEnds) {
  // The inner Capture's scope takes over from the outer one's and hands back when it ends.
  Capture outer;
  {
    Capture inner;
    Info("inner");
    std::string lines = inner.Take();
    EXPECT_NE(lines.find("msg=\"[netweave]inner\""), std::string::npos) << lines;
  }
  Info("outer");
  std::string lines = outer.Take();
  EXPECT_EQ(lines.find("inner"), std::string::npos) << lines;
  EXPECT_NE(lines.find("msg=\"[netweave]outer\""), std::string::npos) << lines;
}

TEST(Log, AFailedWriteIsReportedOnStandardError) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Driver driver;
  // A write to a pipe's read end fails with EBADF, so logLine takes its failure path.
  driver.logOutput = fds[0];  // the read end refuses writes
  driver.logOutputName = "/var/log/boxyard/netweave.log";
  std::string err;
  {
    DriverScope inPlace(driver);
    // The failure report goes to stderr through fprintf, not through the driver, so gtest's
    // capture sees it.
    testing::internal::CaptureStderr();
    Info("lost");
    err = testing::internal::GetCapturedStderr();
  }
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(err,
            "Failed to write to log, write /var/log/boxyard/netweave.log: bad file descriptor\n");
}

// Going on past a failed step logs it; the end of the run is never logged nor got past.
TEST(Log, GoingOnPastAStepLogsItsFailureButNeverTheEndOfTheRun) {
  struct Case {
    const char* name;
    Result<void> outcome;
    const char* logged;  // the message, or nullptr for no line
  };
  const Case cases[] = {
      {"success", {}, nullptr},
      {"own failure", Fail(NetweaveError{"y"}),
       "[netweave]step failed: Cannot configure network by netweave: y"},
      {"plain failure", Fail(Failure::Plain("bad cidr")), "[netweave]step failed: bad cidr"},
      {"end of the run", Fail(Failure::Stop("no entry point")), nullptr},
  };
  for (const Case& c : cases) {
    Capture capture;
    Result<void> passed = LogAndGoOn(c.outcome, "step failed: ");
    Info("next");  // so that a missing line shows as this one, not as a read that waits
    std::string lines = capture.Take();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), c.logged ? 2 : 1) << c.name;
    if (c.logged) {
      EXPECT_TRUE(lines.starts_with("time=")) << c.name;
      EXPECT_NE(lines.find(std::string(" level=error msg=\"") + c.logged + "\"\n"),
                std::string::npos)
          << c.name << ": " << lines;
    }
    EXPECT_TRUE(lines.ends_with(" level=info msg=\"[netweave]next\"\n")) << c.name;
    // Only a Stop failure is passed back; success and other failures become an empty success.
    bool stops = !c.outcome && c.outcome.error().Stops();
    EXPECT_EQ(passed.has_value(), !stops) << c.name;
    if (stops) {
      EXPECT_EQ(passed.error().Message(), "no entry point");
    }
  }
}

TEST(GoOnPast, AResultGivesItsValueOrNoneAndKeepsTheEndOfTheRun) {
  int handled = 0;
  auto count = [&handled](const Failure&) { ++handled; };

  auto value = GoOnPast(Result<int>(7), count);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, std::optional<int>(7));

  auto none = GoOnPast(Result<int>(Fail(NetweaveError{"x"})), count);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_EQ(handled, 1);

  // A Stop failure is returned without reaching the handler, so handled stays 1.
  auto stop = GoOnPast(Result<int>(Fail(Failure::Stop("no entry point"))), count);
  ASSERT_FALSE(stop);
  EXPECT_TRUE(stop.error().Stops());
  EXPECT_EQ(handled, 1);

  // Without a handler, a failure is still turned into an empty value.
  auto silent = GoOnPast(Result<int>(Fail(Failure::Plain("x"))));
  ASSERT_TRUE(silent);
  EXPECT_EQ(*silent, std::nullopt);
}

TEST(NetweaveError, MessageAndKind) {
  EXPECT_EQ(NetweaveError{"x"}.Message(), "Cannot configure network by netweave: x");
  // Converting a NetweaveError to a Failure keeps its kind and its prefixed message.
  Failure own = NetweaveError{"x"};
  EXPECT_TRUE(own.IsNetweaveError());
  EXPECT_EQ(own.Message(), "Cannot configure network by netweave: x");
  Failure plain = Failure::Plain("set duplicate rule - addr: a, mask: m");
  EXPECT_FALSE(plain.IsNetweaveError());
  EXPECT_EQ(plain.Message(), "set duplicate rule - addr: a, mask: m");
}

}  // namespace
}  // namespace halden
