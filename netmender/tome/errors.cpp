/*
 * Builds printf-style texts into std::string and converts between thrown consistency failures and
 * Damage errors. Format and Raise share one helper that sizes the text, then writes it; Raise
 * throws the text and DamageOf returns it as an error.
 */
#include "netmender/tome/errors.h"

#include <cstdarg>
#include <cstdio>

namespace tome {
namespace {

std::string vformat(const char* format, va_list args) {
  va_list copy;
  // The sizing pass consumes a va_list, so it runs on a copy and the original stays usable for the
  // real write.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  // The size plus one lets vsnprintf's terminating NUL fall on the string's own terminator; a
  // negative n yields an empty string.
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

}  // namespace

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = vformat(format, args);
  va_end(args);
  return out;
}

tl::unexpected<Error> DamageOf(const ConsistencyFailure& e) {
  return Fail(Damaged(e.message()));
}

void Raise(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = vformat(format, args);
  va_end(args);
  throw ConsistencyFailure(std::move(out));
}

}  // namespace tome
