// Error values of the page-file engine and the one exception it raises.
// Expected failures are returned as `Error` values (inside tl::expected); a broken invariant or a
// damaged page raises `ConsistencyFailure`, which unwinds and rolls back a managed transaction.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace tome {

// An error value: a fixed message text. Two errors are equal when their texts are equal, so
// callers compare against the named values below (`err == ErrTimeout`).
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  bool operator==(const Error& other) const { return message_ == other.message_; }

 private:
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

// Raised for a violated internal invariant or a damaged page. what() is the message text, e.g.
// "assertion failed: tx closed" or "page 7: element 3 out of bounds".
class ConsistencyFailure : public std::exception {
 public:
  explicit ConsistencyFailure(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// Raises a ConsistencyFailure with a printf-style message.
[[noreturn]] void Raise(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A page id, txid or count as printf's %llu takes it.
inline unsigned long long ull(std::uint64_t v) {
  return static_cast<unsigned long long>(v);
}

// printf-style formatting into a std::string (for error texts).
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tome
