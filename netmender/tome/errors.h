// Error values of the page-file engine. Every public call of the engine (DB, Tx, Bucket, Cursor)
// returns its failures as `Error` values (inside tl::expected, or beside the result for a
// cursor); none throws. Inside the engine a broken invariant or a damaged page raises
// `ConsistencyFailure`, which unwinds to the public call that was running and comes out of it as
// an error of code Damage with the same text.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace tome {

// An error value: a code and a message text. Callers branch on the code or compare against the
// named values below (`err == ErrTimeout`), never on the text alone.
class Error {
 public:
  enum class Code {
    kFailure,  // an expected failure: one of the named values below, or an I/O error
    kDamage,   // a damaged page or a broken invariant; the text names what was found
  };

  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  Code code() const { return code_; }
  bool IsDamage() const { return code_ == Code::kDamage; }
  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  bool operator==(const Error& other) const = default;

 private:
  Code code_ = Code::kFailure;
  std::string message_;
};

// Success or an error, for operations that return nothing else.
using Status = tl::expected<void, Error>;

// Shorthand for returning an error from a function whose result is tl::expected.
inline tl::unexpected<Error> Fail(const Error& e) {
  return tl::unexpected<Error>(e);
}
inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}

// Opening and closing.
inline const Error ErrDatabaseNotOpen{"database not open"};
inline const Error ErrDatabaseOpen{"database already open"};
inline const Error ErrInvalid{"invalid database"};
inline const Error ErrVersionMismatch{"version mismatch"};
inline const Error ErrChecksum{"checksum error"};
inline const Error ErrTimeout{"timeout"};
inline const Error ErrFileSizeTooSmall{"file size too small"};

// Transactions.
inline const Error ErrTxNotWritable{"tx not writable"};
inline const Error ErrTxClosed{"tx closed"};
inline const Error ErrDatabaseReadOnly{"database is in read-only mode"};

// Buckets and keys.
inline const Error ErrBucketNotFound{"bucket not found"};
inline const Error ErrBucketExists{"bucket already exists"};
inline const Error ErrBucketNameRequired{"bucket name required"};
inline const Error ErrKeyRequired{"key required"};
inline const Error ErrKeyTooLarge{"key too large"};
inline const Error ErrValueTooLarge{"value too large"};
inline const Error ErrIncompatibleValue{"incompatible value"};

// Raised inside the engine for a violated internal invariant or a damaged page. what() is the
// message text, e.g. "assertion failed: tx closed" or "page 7: element 3 out of bounds".
class ConsistencyFailure : public std::exception {
 public:
  explicit ConsistencyFailure(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// The error of code Damage with `message`: what a damaged page or a broken invariant gives.
inline Error Damaged(std::string message) {
  return Error(Error::Code::kDamage, std::move(message));
}

// The error a caught ConsistencyFailure becomes. Out of line, so that the calls that catch keep
// their fast path small.
[[gnu::noinline, gnu::cold]] tl::unexpected<Error> DamageOf(const ConsistencyFailure& e);

// Runs one public call of the engine: a ConsistencyFailure raised inside comes out as the call's
// error of code Damage, which `onDamage` makes of it. `fn` returns a tl::expected<T, Error>.
template <class Fn, class OnDamage = decltype(&DamageOf)>
auto Guarded(Fn&& fn, OnDamage&& onDamage = DamageOf) -> decltype(fn()) {
  try {
    return fn();
  } catch (const ConsistencyFailure& e) {
    return onDamage(e);
  }
}

// Raises a ConsistencyFailure with a printf-style message.
[[noreturn]] void Raise(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A page id, txid or count as printf's %llu takes it.
inline unsigned long long ull(std::uint64_t v) {
  return static_cast<unsigned long long>(v);
}

// printf-style formatting into a std::string (for error texts).
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tome
