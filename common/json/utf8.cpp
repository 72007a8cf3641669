/*
 * Converts between UTF-8 bytes and code points: DecodeRune reads one character at a byte offset
 * and reports its length, or 0 for a byte that cannot start a valid shortest-form sequence, and
 * AppendUtf8 writes a code point back as one to four bytes.
 */
#include "common/json/utf8.h"

namespace json::internal {

Rune DecodeRune(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) -> unsigned {
    // Past the end of s this yields 0x100, which fails every range and continuation test, so a
    // sequence cut short by the end of the text gives length 0.
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100;
  };
  auto cont = [&](std::size_t k) { return (byte(k) & 0xC0) == 0x80 && byte(k) < 0x100; };
  unsigned b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  if (b0 < 0xC2) return {kReplacement, 0};  // continuation byte, or an overlong two-byte lead
  if (b0 < 0xE0) {
    if (!cont(1)) return {kReplacement, 0};
    return {((b0 & 0x1F) << 6) | (byte(1) & 0x3F), 2};
  }
  if (b0 < 0xF0) {
    // The second byte's range rules out overlong forms (E0) and surrogates (ED).
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    if (byte(1) < lo || byte(1) > hi || !cont(2)) return {kReplacement, 0};
    return {((b0 & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F), 3};
  }
  if (b0 < 0xF5) {
    // F0 needs a second byte of at least 0x90 so the value reaches U+10000, and F4 at most 0x8F so
    // it stays at or below U+10FFFF; leads from F5 up fall through to the refusal below.
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (byte(1) < lo || byte(1) > hi || !cont(2) || !cont(3)) return {kReplacement, 0};
    return {
        ((b0 & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F),
        4};
  }
  return {kReplacement, 0};
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace json::internal
