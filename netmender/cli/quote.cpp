#include "netmender/cli/quote.h"

#include <cstdio>

namespace cli {
namespace {

// The length of the valid UTF-8 sequence at s[i] and its code point; length 0 when invalid
// (overlong, surrogate, beyond U+10FFFF, truncated).
std::size_t DecodeAt(std::string_view s, std::size_t i, char32_t& code) {
  // A read past the end gives 0, which fails the continuation test, so a truncated sequence counts
  // as invalid instead of reading out of range.
  auto b = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  unsigned b0 = b(0);
  // Starting at C2 refuses overlong two-byte forms, whose lead bytes would be C0 or C1.
  if (b0 >= 0xC2 && b0 < 0xE0 && cont(1)) {
    code = ((b0 & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 < 0xF0 && cont(1) && cont(2)) {
    code = ((b0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Values below U+0800 are overlong and D800 to DFFF are surrogates: ED A0 80 decodes to D800
    // and is refused.
    bool ok = code >= 0x800 && (code < 0xD800 || code > 0xDFFF);
    return ok ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 < 0xF5 && cont(1) && cont(2) && cont(3)) {
    code = ((b0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    return code >= 0x10000 && code <= 0x10FFFF ? 4 : 0;
  }
  return 0;
}

// Characters that would not show as themselves: controls, spaces other than the blank, and the
// invisible formatting characters.
bool Invisible(char32_t c) {
  // Below 0xA1 covers the C1 controls and the no-break space at 0xA0. Only decoded multibyte code
  // points, all at least 0x80, arrive here.
  return c < 0xA1 || c == 0xAD || c == 0x1680 || (c >= 0x2000 && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x2064) || c == 0x3000 ||
         c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xFFFE || c == 0xFFFF;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  char buf[16];
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\a':
          out += "\\a";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\v':
          out += "\\v";
          continue;
        default:
          break;
      }
      if (c < 0x20 || c == 0x7F) {
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    char32_t code = 0;
    std::size_t n = DecodeAt(text, i, code);
    // Only the lead byte is escaped, and i moves by one, so the following bytes are examined
    // again: a trailing E2 82 gives \xe2 then \x82.
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
    } else if (Invisible(code)) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(code));
      out += buf;
      i += n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out + "\"";
}

}  // namespace cli
