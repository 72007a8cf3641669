#include "common/json/parser.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/text/text.h"

namespace json::internal {
namespace {

bool isBlank(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(int c) {
  return c >= '0' && c <= '9';
}

// A byte as an error message shows it: the character of that number in single quotes, since the
// reader looks at bytes, not characters.
std::string quoteByte(unsigned char c) {
  return text::QuoteRune(c);
}

// Reads the four hex digits of a \u escape at s[i..i+4); -1 when they are not there.
long hex4At(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  long v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    int d = text::HexDigitValue(s[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Where a run of plain text bytes starting at `from` may end: the start of the first 8-byte word
// that holds a quote, a backslash, a control byte or (when `highEnds`) a byte from 0x80 up. The
// words are tested whole, eight bytes in one step; the byte loop after it finds the exact end.
std::size_t plainRunEnd(std::string_view s, std::size_t from, bool highEnds) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const std::uint64_t ends = highEnds ? kHigh : 0;
  while (from + 8 <= s.size()) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + from, 8);
    std::uint64_t quote = w ^ (kOnes * '"'), slash = w ^ (kOnes * '\\');
    // A byte below 0x20, a byte equal to zero after the xor: each sets its high bit here (the
    // borrows can mark bytes above a marked one too, which only ends the fast run early).
    std::uint64_t marks = ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
                          ((slash - kOnes) & ~slash) | (w & ends);
    if (marks & kHigh) break;
    from += 8;
  }
  return from;
}

}  // namespace

void Parser::SkipBlanks() {
  while (pos_ < text_.size() && isBlank(static_cast<unsigned char>(text_[pos_]))) ++pos_;
}

int Parser::Peek() {
  SkipBlanks();
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

void Parser::Fail(std::string message) {
  if (!error_) error_ = Error{std::move(message), pos_};
}

bool Parser::SyntaxError(std::string message) {
  // A syntax error replaces any pending failure: the text as a whole is not JSON.
  if (!syntaxError_) error_ = Error{std::move(message), pos_};
  syntaxError_ = true;
  return false;
}

bool Parser::UnexpectedByte(std::string_view context) {
  if (pos_ >= text_.size()) return SyntaxError("unexpected end of JSON input");
  return SyntaxError("invalid character " + quoteByte(static_cast<unsigned char>(text_[pos_])) +
                     " " + std::string(context));
}

bool Parser::Enter(int depth) {
  if (depth > kMaxDepth) return SyntaxError("exceeded max depth");
  return true;
}

bool Parser::ParseEnd() {
  if (Peek() == -1) return true;
  return UnexpectedByte("after top-level value");
}

bool Parser::ReadValue(Value* out, int depth) {
  switch (Peek()) {
    case '{':
      return ParseObject(out, depth);
    case '[':
      return ParseList(out, depth);
    case '"': {
      if (!out) return ParseText(nullptr);
      std::string s;
      if (!ParseText(&s)) return false;
      *out = Value(std::move(s));
      return true;
    }
    case 't':
      return ParseLiteral("true", Value(true), out);
    case 'f':
      return ParseLiteral("false", Value(false), out);
    case 'n':
      return ParseLiteral("null", Value(), out);
    default:
      if (Peek() == '-' || isDigit(Peek())) return ParseNumber(out);
      return UnexpectedByte("looking for beginning of value");
  }
}

bool Parser::ParseObject(Value* out, int depth) {
  if (!out) return ParseMemberViews(depth, [&](std::string_view) { return SkipValue(depth + 1); });
  Object members;
  bool ok = ParseMembers(depth, [&](std::string name) {
    Value v;
    if (!ParseValue(v, depth + 1)) return false;
    members.insert_or_assign(std::move(name), std::move(v));
    return true;
  });
  if (ok) *out = Value(std::move(members));
  return ok;
}

bool Parser::ParseList(Value* out, int depth) {
  if (!Enter(depth)) return false;
  ++pos_;  // '['
  List items;
  if (Peek() == ']') {
    ++pos_;
    if (out) *out = Value(std::move(items));
    return true;
  }
  for (;;) {
    if (out) {
      Value v;
      if (!ParseValue(v, depth + 1)) return false;
      items.push_back(std::move(v));
    } else if (!SkipValue(depth + 1)) {
      return false;
    }
    int c = Peek();
    if (c == ',') {
      ++pos_;
      continue;
    }
    if (c == ']') {
      ++pos_;
      if (out) *out = Value(std::move(items));
      return true;
    }
    return UnexpectedByte("after array element");
  }
}

bool Parser::ParseLiteral(std::string_view word, Value value, Value* out) {
  ++pos_;  // the first letter, already seen
  for (std::size_t k = 1; k < word.size(); ++k, ++pos_) {
    if (pos_ < text_.size() && text_[pos_] == word[k]) continue;
    return UnexpectedByte("in literal " + std::string(word) + " (expecting '" + word[k] + "')");
  }
  if (out) *out = std::move(value);
  return true;
}

bool Parser::ParseHex4(unsigned& out) {
  for (int k = 0; k < 4; ++k, ++pos_) {
    int d = pos_ < text_.size() ? text::HexDigitValue(text_[pos_]) : -1;
    if (d < 0) return UnexpectedByte("in \\u hexadecimal character escape");
    out = out * 16 + static_cast<unsigned>(d);
  }
  return true;
}

bool Parser::ParseName(std::string_view& out) {
  // Most names are plain ASCII up to their closing quote: hand out that part of the text.
  std::size_t start = pos_ + 1, end = plainRunEnd(text_, start, true);
  while (end < text_.size()) {
    unsigned char c = static_cast<unsigned char>(text_[end]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++end;
  }
  if (end < text_.size() && text_[end] == '"') {
    out = text_.substr(start, end - start);
    pos_ = end + 1;
    return true;
  }
  scratch_.clear();
  if (!ParseText(&scratch_)) return false;
  out = scratch_;
  return true;
}

bool Parser::ParseText(std::string* out) {
  ++pos_;  // the opening quote
  for (;;) {
    if (pos_ >= text_.size()) return UnexpectedByte("");
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return UnexpectedByte("in string literal");
    if (c >= 0x80 && !out) {
      // No byte from 0x80 up ends a text or fails it: bad UTF-8 only reads as U+FFFD.
      ++pos_;
      continue;
    }
    if (c >= 0x80) {
      text::Rune r = text::DecodeRune(text_, pos_);
      if (r.length == 0) {
        text::AppendUtf8(*out, text::kReplacement);
        ++pos_;
      } else {
        out->append(text_.substr(pos_, r.length));
        pos_ += r.length;
      }
      continue;
    }
    if (c != '\\') {
      // Most of a text is plain ASCII: take the whole run up to the next byte that needs a look
      // (when only checking, bytes from 0x80 up need none).
      std::size_t end = plainRunEnd(text_, pos_ + 1, out != nullptr);
      while (end < text_.size()) {
        unsigned char d = static_cast<unsigned char>(text_[end]);
        if (d == '"' || d == '\\' || d < 0x20 || (d >= 0x80 && out)) break;
        ++end;
      }
      if (out) out->append(text_.substr(pos_, end - pos_));
      pos_ = end;
      continue;
    }
    ++pos_;
    if (pos_ >= text_.size()) return UnexpectedByte("");
    char e = text_[pos_];
    const char* simple = nullptr;
    switch (e) {
      case '"':
        simple = "\"";
        break;
      case '\\':
        simple = "\\";
        break;
      case '/':
        simple = "/";
        break;
      case 'b':
        simple = "\b";
        break;
      case 'f':
        simple = "\f";
        break;
      case 'n':
        simple = "\n";
        break;
      case 'r':
        simple = "\r";
        break;
      case 't':
        simple = "\t";
        break;
      case 'u':
        break;
      default:
        return UnexpectedByte("in string escape code");
    }
    ++pos_;
    if (simple) {
      if (out) *out += simple;
      continue;
    }
    unsigned code = 0;
    if (!ParseHex4(code)) return false;
    if (code >= 0xD800 && code < 0xDC00 && pos_ + 1 < text_.size() && text_[pos_] == '\\' &&
        text_[pos_ + 1] == 'u') {
      long low = hex4At(text_, pos_ + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        pos_ += 6;
        if (out) {
          text::AppendUtf8(
              *out, 0x10000 + ((code - 0xD800) << 10) + (static_cast<unsigned>(low) - 0xDC00));
        }
        continue;
      }
    }
    // A surrogate that is not the first half of a pair stands for nothing it could decode to.
    if (out) text::AppendUtf8(*out, code >= 0xD800 && code < 0xE000 ? text::kReplacement : code);
  }
}

bool Parser::ParseNumber(Value* out) {
  std::size_t start = pos_;
  auto at = [&]() -> int {
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
  };
  if (at() == '-') ++pos_;
  if (at() == '0') {
    ++pos_;
  } else if (isDigit(at())) {
    while (isDigit(at())) ++pos_;
  } else {
    return UnexpectedByte("in numeric literal");
  }
  if (at() == '.') {
    ++pos_;
    if (!isDigit(at())) return UnexpectedByte("after decimal point in numeric literal");
    while (isDigit(at())) ++pos_;
  }
  if (at() == 'e' || at() == 'E') {
    ++pos_;
    if (at() == '+' || at() == '-') ++pos_;
    if (!isDigit(at())) return UnexpectedByte("in exponent of numeric literal");
    while (isDigit(at())) ++pos_;
  }
  std::string_view literal = text_.substr(start, pos_ - start);
  double v = 0;
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (ec == std::errc::result_out_of_range || end != literal.data() + literal.size()) {
    // Out of range either way: a value too small is rounded to zero or a subnormal, as the
    // correctly rounded reading gives it; a value too large has no double at all.
    std::string copy(literal);
    errno = 0;
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) {
      Fail("number " + copy + " is out of range");
      v = 0;
    }
  }
  if (out) *out = Value(v);
  return true;
}

}  // namespace json::internal
