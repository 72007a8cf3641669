// The driver's logger: one key=value line per call, `time="..." level=... msg="..."`, written with
// a single write to the logger's output (standard error until start-up hands it the log file).
// `Info` and `Error` build the message from the tag "[netweave]" and their values: texts as they
// are, failures by their message, integers in decimal, joined without separators except one space
// between two adjacent values of which neither is a text. One flow of control; not thread-safe.
#pragma once

#include <concepts>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "netweave/drivers/halden/errors.h"

namespace halden {

enum class Level { Info, Error, Fatal };

// Writes one line at `level` to the output of the driver in place (driver.h), standard error when
// there is none. A failed write prints "Failed to write to log, <reason>" on standard
// error; the line is lost and the caller goes on.
void logLine(Level level, std::string_view message);

// The pieces of a line, exposed for tests.
std::string formatTime(std::time_t when);        // local time, 2026-03-04T05:06:07+08:00 or ...Z
std::string quoteValue(std::string_view value);  // text::LogValue: bare when safe, else quoted
std::string formatLine(std::time_t when, Level level, std::string_view message);

// For an action that goes on past a failed step: logs the failure at level error, as `what`
// followed by its message, and gives nothing back; the end of the run is given back unlogged, to
// be returned at once (GoOnPast):
//   return LogAndGoOn(setIPsecRule(addr, mask), "CreateVswitch setIPsecRule failed: ");
[[nodiscard]] Result<void> LogAndGoOn(Result<void> done, std::string_view what);

namespace logdetail {

struct Piece {
  std::string text;
  bool isText;
};

inline Piece toPiece(std::string_view text) {
  return {std::string(text), true};
}
inline Piece toPiece(const std::string& text) {
  return {text, true};
}
inline Piece toPiece(const char* text) {
  return {text, true};
}
inline Piece toPiece(const Failure& failure) {
  return {failure.Message(), false};
}
inline Piece toPiece(const NetweaveError& error) {
  return {error.Message(), false};
}
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) Piece toPiece(T number) {
  return {std::to_string(number), false};
}

// "[netweave]" followed by the pieces, joined as described above.
std::string join(std::initializer_list<Piece> pieces);

}  // namespace logdetail

template <class... Values>
void Info(const Values&... values) {
  logLine(Level::Info, logdetail::join({logdetail::toPiece(values)...}));
}

template <class... Values>
void Error(const Values&... values) {
  logLine(Level::Error, logdetail::join({logdetail::toPiece(values)...}));
}

}  // namespace halden
