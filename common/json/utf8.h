// UTF-8 helpers shared by the decoder, the encoder and the record matcher (library-internal).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace json::internal {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the character at s[i]: its code point and its length in bytes. A byte that does not
// start a valid, shortest-form sequence of a code point outside the surrogates and at most
// U+10FFFF gives the length 0 (the caller treats that one byte as invalid).
struct Rune {
  char32_t code;
  std::size_t length;
};
Rune DecodeRune(std::string_view s, std::size_t i);

void AppendUtf8(std::string& out, char32_t code);

}  // namespace json::internal
