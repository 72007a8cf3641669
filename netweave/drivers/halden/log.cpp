/*
 * Builds and writes the driver's log lines. formatTime renders a time in local time with its UTC
 * offset. formatLine quotes that time and the message through quoteValue and puts the level word
 * between them. logLine sends the finished line to the output of the driver that Context()
 * returns, or to standard error when it returns none. join builds the tagged message text that
 * Info and Error hand to logLine. LogAndGoOn sends the failures that GoOnPast lets pass to Error.
 */
#include "netweave/drivers/halden/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "common/text/text.h"
#include "netweave/drivers/halden/driver.h"
#include "netweave/drivers/halden/util.h"

namespace halden {
namespace {

const char* levelWord(Level level) {
  switch (level) {
    case Level::Info:
      return "info";
    case Level::Error:
      return "error";
    case Level::Fatal:
      return "fatal";
  }
  // Reached only by a value outside the three enumerators, since the switch has no default.
  return "unknown";
}

}  // namespace

std::string formatTime(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = buf;
  // Seconds east of UTC. The sign is taken off first so that division and remainder work on a
  // positive value: 19800 gives +05:30 and -19800 gives -05:30.
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
  return out + buf;
}

std::string quoteValue(std::string_view value) {
  return text::LogValue(value);
}

std::string formatLine(std::time_t when, Level level, std::string_view message) {
  return "time=" + quoteValue(formatTime(when)) + " level=" + levelWord(level) +
         " msg=" + quoteValue(message) + "\n";
}

void logLine(Level level, std::string_view message) {
  int output = STDERR_FILENO;
  std::string_view outputName = "/dev/stderr";
  // A driver in place overrides the output and the name used in failure reports.
  if (const Driver* driver = Context()) {
    output = driver->logOutput;
    outputName = driver->logOutputName;
  }
  std::string line = formatLine(std::time(nullptr), level, message);
  size_t done = 0;
  // write may accept only part of the line, so writing resumes from done until every byte is out.
  while (done < line.size()) {
    ssize_t n = ::write(output, line.data() + done, line.size() - done);
    // Interrupted with nothing written: retry the same chunk.
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write would loop forever, so it is handled like an error; the rest of the line
    // is dropped.
    if (n <= 0) {
      std::string reason = n < 0 ? SystemReason(errno) : "short write";
      std::fprintf(stderr, "Failed to write to log, write %.*s: %s\n",
                   static_cast<int>(outputName.size()), outputName.data(), reason.c_str());
      return;
    }
    done += static_cast<size_t>(n);
  }
}

Result<void> LogAndGoOn(Result<void> done, std::string_view what) {
  // The handler logs what followed by the failure's message at error level; GoOnPast decides which
  // failures reach it.
  return GoOnPast(std::move(done),
                  [what](const Failure& failure) { Error(what, failure.Message()); });
}

namespace logdetail {

std::string join(std::initializer_list<Piece> pieces) {
  std::string message = "[netweave]";
  bool previousIsText = true;  // the tag
  for (const Piece& piece : pieces) {
    // The tag counts as text, so a leading number gets no space: {1, 2} gives "[netweave]1 2" and
    // {"idx ", 3, "!"} gives "[netweave]idx 3!".
    if (!previousIsText && !piece.isText) message += ' ';
    message += piece.text;
    previousIsText = piece.isText;
  }
  return message;
}

}  // namespace logdetail
}  // namespace halden
