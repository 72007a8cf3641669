/*
 * Implements UTF-8 decoding, the printable test over a sorted range table, and the escaping
 * styles. Quote, QuoteRune and EscapeLine go through appendEscaped or appendRune and differ only
 * in which delimiter gets a backslash and whether backslashes are doubled. QuoteBytes and HexBytes
 * work byte by byte without decoding, and AppendJsonString has its own escape set. The C entry
 * point wraps EscapeLine and returns a malloc copy.
 */
#include "common/text/text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "common/text/escape_line.h"
#include "common/text/printable_ranges.h"

namespace text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, const char* prefix, char32_t value, int digits) {
  out += prefix;
  // Emits digits from the highest nibble down: value 0x7F with 2 digits uses shifts 4 then 0,
  // giving "7f".
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// The shared escapes of one valid character, or the character itself when it needs none.
// `quote` is the delimiter that gets a backslash (0 for none); with `backslash` a backslash is
// doubled.
void appendRune(std::string& out, char32_t c, char quote, bool backslash) {
  switch (c) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  // The quote != 0 test keeps a NUL from matching an absent delimiter, so NUL still reaches the
  // \x00 branch below.
  if ((c == '\\' && backslash) || (quote != 0 && c == static_cast<char32_t>(quote))) {
    out += '\\';
    out += static_cast<char>(c);
  } else if (c < 0x20 || c == 0x7F) {
    appendHex(out, "\\x", c, 2);
  } else if (IsPrint(c)) {
    AppendUtf8(out, c);
  } else if (c <= 0xFFFF) {
    appendHex(out, "\\u", c, 4);
  } else {
    appendHex(out, "\\U", c, 8);
  }
}

void appendEscaped(std::string& out, std::string_view s, char quote, bool backslash) {
  for (std::size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    // A byte that starts no valid sequence is shown alone and decoding resumes at the next byte: a
    // cut-off E2 82 prints \xe2 then \x82.
    if (r.length == 0) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      ++i;
    } else {
      appendRune(out, r.code, quote, backslash);
      i += r.length;
    }
  }
}

bool isLogBare(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '_' || c == '@' || c == '^' || c == '+';
}

}  // namespace

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Rune DecodeRune(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) -> unsigned {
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
    // E0 followed by 80 to 9F would encode values below U+0800, and ED followed by A0 to BF the
    // surrogates U+D800 to U+DFFF.
    if (byte(1) < lo || byte(1) > hi || !cont(2)) return {kReplacement, 0};
    return {((b0 & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F), 3};
  }
  if (b0 < 0xF5) {
    // Likewise overlong forms (F0) and code points above U+10FFFF (F4).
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
    // U+20AC gives 0xE0 | 0x2, then 0x80 | 0x02, then 0x80 | 0x2C, that is E2 82 AC.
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

bool IsPrint(char32_t code) {
  if (code < 0x80) return code >= 0x20 && code < 0x7F;
  const auto& table = generated::kPrintable;
  // The first range whose end is not below the code point is the only one that can hold it.
  auto it = std::lower_bound(std::begin(table), std::end(table), code,
                             [](const generated::CodeRange& r, char32_t c) { return r.last < c; });
  // lower_bound relies on the ranges being sorted and disjoint; the range it finds holds the code
  // only if it starts at or before it.
  return it != std::end(table) && it->first <= code;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  appendEscaped(out, s, '"', true);
  return out + "\"";
}

std::string QuoteBytes(std::string_view s, std::size_t limit) {
  return QuoteBytes(s, ByteQuoting{.limit = limit});
}

std::string QuoteBytes(std::string_view s, const ByteQuoting& how) {
  // A limit of 0 means no cut: a 10-byte value with limit 4 shows 4 bytes and, with noteLength,
  // then ...(10 bytes).
  const std::size_t shown = how.limit == 0 ? s.size() : std::min(s.size(), how.limit);
  std::string out = "\"";
  for (char byte : s.substr(0, shown)) {
    const auto c = static_cast<unsigned char>(byte);
    const bool delimiter = c == '"' || c == '\\';
    // With hexDelimiters a quote or backslash fails both this branch and the next, so it falls
    // through to \x22 or \x5c.
    if (delimiter && !how.hexDelimiters) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (!delimiter && c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      appendHex(out, "\\x", c, 2);
    }
  }
  out += '"';
  if (shown < s.size() && how.noteLength) out += "...(" + std::to_string(s.size()) + " bytes)";
  return out;
}

std::string HexBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (char byte : s) appendHex(out, "", static_cast<unsigned char>(byte), 2);
  return out;
}

std::string QuoteRune(char32_t code) {
  std::string out = "'";
  appendRune(out, code, '\'', true);
  return out + "'";
}

std::string LogValue(std::string_view s) {
  bool bare = std::all_of(s.begin(), s.end(),
                          [](char c) { return isLogBare(static_cast<unsigned char>(c)); });
  // An empty value passes all_of and so is written bare, as nothing at all.
  return bare ? std::string(s) : Quote(s);
}

std::string EscapeLine(std::string_view s) {
  std::string out;
  appendEscaped(out, s, 0, false);
  return out;
}

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.length == 0) {
      // Each invalid byte becomes its own replacement escape, then decoding resumes at the next
      // byte.
      out += "\\ufffd";
      ++i;
      continue;
    }
    i += r.length;
    char32_t c = r.code;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x2028 || c == 0x2029) {
      appendHex(out, "\\u", c, 4);
    } else {
      AppendUtf8(out, c);
    }
  }
  out += '"';
}

}  // namespace text

extern "C" char* text_escape_line(const char* text) {
  // Building the string can throw bad_alloc, which must not cross the C boundary, so it becomes
  // NULL just like a failed malloc.
  try {
    std::string escaped = text::EscapeLine(text);
    char* copy = static_cast<char*>(std::malloc(escaped.size() + 1));
    // Copies the terminating NUL too, hence size + 1.
    if (copy != nullptr) std::memcpy(copy, escaped.c_str(), escaped.size() + 1);
    return copy;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
