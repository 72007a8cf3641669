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

// An error value: a code and a message text. Each named value below has a code of its own;
// callers branch on the code (`err.code() == Error::Code::kTimeout`, or `err == ErrTimeout`, which
// compares the codes), never on the text. Every other failure (an I/O error, a refused request)
// has code kFailure and is told apart by its text alone.
class Error {
 public:
  enum class Code {
    kFailure,  // an expected failure that has no name below, such as an I/O error
    kDamage,   // a damaged page or a broken invariant; the text names what was found
    // Opening and closing.
    kDatabaseNotOpen,
    kDatabaseOpen,
    kInvalid,
    kVersionMismatch,
    kChecksum,
    kTimeout,
    kFileSizeTooSmall,
    // Transactions.
    kTxNotWritable,
    kTxClosed,
    kDatabaseReadOnly,
    // Buckets and keys.
    kBucketNotFound,
    kBucketExists,
    kBucketNameRequired,
    kKeyRequired,
    kKeyTooLarge,
    kValueTooLarge,
    kIncompatibleValue,
  };

  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  Code code() const { return code_; }
  bool IsDamage() const { return code_ == Code::kDamage; }
  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  // A named error is the same error as another of its code, whatever the text; failures without
  // a name (kFailure, kDamage) are the same when their texts are.
  bool operator==(const Error& other) const {
    if (code_ != other.code_) return false;
    return named() || message_ == other.message_;
  }

 private:
  bool named() const { return code_ != Code::kFailure && code_ != Code::kDamage; }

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
inline const Error ErrDatabaseNotOpen{Error::Code::kDatabaseNotOpen, "database not open"};
inline const Error ErrDatabaseOpen{Error::Code::kDatabaseOpen, "database already open"};
inline const Error ErrInvalid{Error::Code::kInvalid, "invalid database"};
inline const Error ErrVersionMismatch{Error::Code::kVersionMismatch, "version mismatch"};
inline const Error ErrChecksum{Error::Code::kChecksum, "checksum error"};
inline const Error ErrTimeout{Error::Code::kTimeout, "timeout"};
inline const Error ErrFileSizeTooSmall{Error::Code::kFileSizeTooSmall, "file size too small"};

// Transactions.
inline const Error ErrTxNotWritable{Error::Code::kTxNotWritable, "tx not writable"};
inline const Error ErrTxClosed{Error::Code::kTxClosed, "tx closed"};
inline const Error ErrDatabaseReadOnly{Error::Code::kDatabaseReadOnly,
                                       "database is in read-only mode"};

// Buckets and keys.
inline const Error ErrBucketNotFound{Error::Code::kBucketNotFound, "bucket not found"};
inline const Error ErrBucketExists{Error::Code::kBucketExists, "bucket already exists"};
inline const Error ErrBucketNameRequired{Error::Code::kBucketNameRequired, "bucket name required"};
inline const Error ErrKeyRequired{Error::Code::kKeyRequired, "key required"};
inline const Error ErrKeyTooLarge{Error::Code::kKeyTooLarge, "key too large"};
inline const Error ErrValueTooLarge{Error::Code::kValueTooLarge, "value too large"};
inline const Error ErrIncompatibleValue{Error::Code::kIncompatibleValue, "incompatible value"};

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
