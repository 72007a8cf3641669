// The failure values of netweave. `NetweaveError` is the tool's own failure: a text whose message
// reads "Cannot configure network by netweave: <text>". `Failure` is the one error type that every
// operation returns: it carries either a NetweaveError or a plain failure handed up from elsewhere
// (a JSON decoding error, an address parse error, a file error), each with its own message.
// Every operation returns `Result<T>` (`Result<void>` when it has no result), true exactly when it
// succeeded.
#pragma once

#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace halden {

struct NetweaveError {
  std::string text;

  // "Cannot configure network by netweave: " followed by the text.
  std::string Message() const;
};

class Failure {
 public:
  // A NetweaveError: Message() is the error's whole message.
  Failure(NetweaveError error);  // NOLINT(google-explicit-constructor): errors convert freely
  // A plain failure whose message is `text` unchanged.
  static Failure Plain(std::string text);
  // The end of the run: the host library could not be called and the shim has said why in the
  // log. It is passed up unlogged, also where other failures are logged and the work goes on, and
  // the dispatcher ends the run with status 1 without a line of its own. `why` is for tests.
  static Failure Stop(std::string why);

  const std::string& Message() const { return message_; }
  bool IsNetweaveError() const { return kind_ == Kind::Netweave; }
  bool Stops() const { return kind_ == Kind::Stop; }

 private:
  enum class Kind { Netweave, Plain, Stop };
  Failure(std::string message, Kind kind) : message_(std::move(message)), kind_(kind) {}
  std::string message_;
  Kind kind_;
};

// The outcome of an operation: its value (none for Result<void>) on success, the failure
// otherwise, so that it is true exactly when the operation succeeded
// (`if (auto done = Op(); !done) return done;`).
template <class T>
using Result = tl::expected<T, Failure>;

// Shorthands for returning a failure from a function that returns Result<T>.
inline tl::unexpected<Failure> Fail(Failure failure) {
  return tl::unexpected<Failure>(std::move(failure));
}
inline tl::unexpected<Failure> Fail(NetweaveError error) {
  return tl::unexpected<Failure>(Failure(std::move(error)));
}

// For a caller that goes on past a failed step: `handle` takes the failure (to log it, say) and
// nothing is given back. The end of the run is the one failure no caller goes on past: it is given
// back unhandled, for the caller to return at once, so going on can never swallow it:
//   if (auto went = GoOnPast(Step(), [](const Failure& failed) { ... }); !went) return went;
template <class Handle>
[[nodiscard]] Result<void> GoOnPast(Result<void> done, Handle&& handle) {
  if (done || done.error().Stops()) return done;
  handle(done.error());
  return {};
}

// The same for a step with a result: its value, or no value once `handle` took the failure; the
// end of the run is the error.
template <class T, class Handle>
[[nodiscard]] Result<std::optional<T>> GoOnPast(Result<T> result, Handle&& handle) {
  if (result) return std::optional<T>(std::move(*result));
  if (result.error().Stops()) return Fail(std::move(result.error()));
  handle(result.error());
  return std::optional<T>();
}

// A step whose failure the caller takes as no value, without a word.
template <class T>
[[nodiscard]] Result<std::optional<T>> GoOnPast(Result<T> result) {
  return GoOnPast(std::move(result), [](const Failure&) {});
}

}  // namespace halden
