#include "common/json/quick.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/json/parser.h"

namespace json::internal {
namespace {

// Deeper nesting than this is left to the full reader, which knows the real limit.
constexpr int kQuickDepth = 64;
// A number this long without an exponent may be too large for a double.
constexpr std::ptrdiff_t kQuickNumber = 300;

bool IsBlank(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The bytes from `s` on, sixteen at a time, that may end a text or need a look: a quote, a
// backslash, a control byte, and (for `kNames`) a byte from 0x80 up; one bit per byte.
template <bool kNames>
unsigned SpecialBits(const char* s) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  __m128i hits =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  if constexpr (kNames) {
    // Compared as signed bytes, everything from 0x80 up is below 0x20 too.
    hits = _mm_or_si128(hits, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  } else {
    const __m128i lastControl = _mm_set1_epi8(0x1f);
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(_mm_max_epu8(v, lastControl), lastControl));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(hits));
#else
  unsigned bits = 0;
  for (unsigned k = 0; k < 16; ++k) {
    unsigned char c = static_cast<unsigned char>(s[k]);
    if (c == '"' || c == '\\' || c < 0x20 || (kNames && c >= 0x80)) bits |= 1u << k;
  }
  return bits;
#endif
}

// The steps of a quick read. Each takes the position of what it reads and the end of the text,
// and returns the position after it, or nullptr when the full reader must take over. Positions
// are passed along, not kept in an object, so that they stay in registers.

const char* MoreBlanks(const char* p, const char* end) {
  while (p < end && IsBlank(*p)) ++p;
  return p;
}

// Stored records have no blanks: one look at a byte above the space is the usual case.
inline const char* Blanks(const char* p, const char* end) {
  return p < end && static_cast<unsigned char>(*p) <= ' ' ? MoreBlanks(p, end) : p;
}

// The length of the escape at `s` (its backslash), or 0 when it is none the reader accepts.
std::size_t Escape(const char* s, const char* end) {
  if (end - s < 2) return 0;
  switch (s[1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return 2;
    case 'u':
      if (end - s < 6 || !IsHex(s[2]) || !IsHex(s[3]) || !IsHex(s[4]) || !IsHex(s[5])) return 0;
      return 6;
    default:
      return 0;
  }
}

// Reads past a text whose opening quote is at `p`; with `kNames` it must be plain ASCII.
// `plain`, when given, is cleared when the text holds an escape. Each block of sixteen bytes is
// searched once: the escapes in it are passed over bit by bit.
template <bool kNames>
const char* Text(const char* p, const char* end, bool* plain) {
  const char* s = p + 1;
  while (end - s >= 16) {
    unsigned bits = SpecialBits<kNames>(s);
    unsigned skipTo = 0;  // the first byte of the block not yet passed over
    while (bits != 0) {
      unsigned k = static_cast<unsigned>(__builtin_ctz(bits));
      if (s[k] == '"') return s + k + 1;
      if (kNames || s[k] != '\\') return nullptr;
      std::size_t length = Escape(s + k, end);
      if (length == 0) return nullptr;
      if (plain) *plain = false;
      skipTo = k + static_cast<unsigned>(length);
      if (skipTo >= 16) break;
      bits &= ~0u << skipTo;
    }
    s += skipTo > 16 ? skipTo : 16;
  }
  for (;;) {
    if (s == end) return nullptr;
    unsigned char c = static_cast<unsigned char>(*s);
    if (c == '"') return s + 1;
    if (c >= 0x20 && c != '\\' && !(kNames && c >= 0x80)) {
      ++s;
      continue;
    }
    if (kNames || c != '\\') return nullptr;
    std::size_t length = Escape(s, end);
    if (length == 0) return nullptr;
    if (plain) *plain = false;
    s += length;
  }
}

const char* Word(const char* p, const char* end, std::string_view word) {
  if (static_cast<std::size_t>(end - p) < word.size() ||
      std::memcmp(p, word.data(), word.size()) != 0) {
    return nullptr;
  }
  return p + word.size();
}

const char* Number(const char* p, const char* end) {
  const char* s = p;
  if (*s == '-') ++s;
  if (s == end || !IsDigit(*s)) return nullptr;
  if (*s == '0') {
    ++s;
  } else {
    while (s < end && IsDigit(*s)) ++s;
  }
  if (s < end && *s == '.') {
    ++s;
    if (s == end || !IsDigit(*s)) return nullptr;
    while (s < end && IsDigit(*s)) ++s;
  }
  // An exponent, or very many digits, may put the number out of range, which fails the read.
  if (s < end && (*s == 'e' || *s == 'E')) return nullptr;
  if (s - p > kQuickNumber) return nullptr;
  return s;
}

// Reads past a member's name and the ':' after it, with the name's bytes in `name`.
template <bool kCompared>
inline const char* Name(const char* p, const char* end, std::string_view& name) {
  if (p == end || *p != '"') return nullptr;
  const char* after = Text<kCompared>(p, end, nullptr);
  if (!after) return nullptr;
  name = std::string_view(p + 1, static_cast<std::size_t>(after - 1 - (p + 1)));
  after = Blanks(after, end);
  if (after == end || *after != ':') return nullptr;
  return Blanks(after + 1, end);
}

// Reads past the value at `p`, at nesting depth `depth`, building nothing. One loop with the
// open containers kept as bits (1 for an object), since records are many small tokens.
const char* Skip(const char* p, const char* end, int depth) {
  std::uint64_t open = 0;
  int nested = 0;
value:
  if (p == end) return nullptr;
  switch (*p) {
    case '"':
      p = Text<false>(p, end, nullptr);
      break;
    case '{':
    case '[': {
      if (depth + nested >= kQuickDepth) return nullptr;
      bool object = *p == '{';
      open = open << 1 | (object ? 1 : 0);
      ++nested;
      p = Blanks(p + 1, end);
      if (p < end && *p == (object ? '}' : ']')) {
        ++p;
        open >>= 1;
        --nested;
        break;
      }
      if (!object) goto value;
      goto member;
    }
    case 't':
      p = Word(p, end, "true");
      break;
    case 'f':
      p = Word(p, end, "false");
      break;
    case 'n':
      p = Word(p, end, "null");
      break;
    default:
      p = Number(p, end);
      break;
  }
  if (!p) return nullptr;
  // After a value: the end of the skipped value, or what follows it in its container.
  while (nested > 0) {
    p = Blanks(p, end);
    if (p == end) return nullptr;
    bool object = (open & 1) != 0;
    if (*p == ',') {
      p = Blanks(p + 1, end);
      if (!object) goto value;
      goto member;
    }
    if (*p != (object ? '}' : ']')) return nullptr;
    ++p;
    open >>= 1;
    --nested;
  }
  return p;
member : {
  std::string_view name;
  if (!(p = Name<false>(p, end, name))) return nullptr;
  goto value;
}
}

bool Ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Builds the value at `p` into `out`. A text of plain ASCII is taken as it is; anything else is
// built by the full reader, so that it comes out as the full decoder makes it.
const char* Build(std::string_view text, const char* p, int depth, Value& out) {
  const char* end = text.data() + text.size();
  if (p < end && *p == '"') {
    bool plain = true;
    const char* after = Text<false>(p, end, &plain);
    if (!after) return nullptr;
    std::string_view body(p + 1, static_cast<std::size_t>(after - 1 - (p + 1)));
    if (plain && Ascii(body)) {
      out = Value(body);
      return after;
    }
  }
  Parser full(text, static_cast<std::size_t>(p - text.data()));
  if (!full.ParseValue(out, depth) || full.failed()) return nullptr;
  return text.data() + full.pos();
}

// Reads the object at `p`, building the members named in `names` into `out`.
const char* ReadObject(std::string_view text, const char* p, int depth,
                       std::span<const std::string_view> names, std::optional<Value>* out) {
  const char* end = text.data() + text.size();
  if (depth > kQuickDepth) return nullptr;
  p = Blanks(p + 1, end);
  if (p < end && *p == '}') return p + 1;
  for (bool more = true; more;) {
    std::string_view name;
    if (!(p = Name<true>(p, end, name))) return nullptr;
    std::size_t i = 0;
    while (i < names.size() && names[i] != name) ++i;
    p = i < names.size() ? Build(text, p, depth + 1, out[i].emplace()) : Skip(p, end, depth + 1);
    if (!p) return nullptr;
    p = Blanks(p, end);
    if (p == end) return nullptr;
    more = *p == ',';
    if (!more && *p != '}') return nullptr;
    p = Blanks(p + 1, end);
  }
  return p;
}

}  // namespace

bool QuickMembers(std::string_view text, std::span<const std::string_view> names,
                  std::span<std::optional<Value>> out) {
  const char* end = text.data() + text.size();
  const char* p = Blanks(text.data(), end);
  if (p == end || *p != '{') return false;
  p = ReadObject(text, p, 1, names, out.data());
  return p && Blanks(p, end) == end;
}

bool QuickElementMembers(std::string_view text, std::span<const std::string_view> names,
                         std::vector<std::optional<Value>>& out, std::size_t& count) {
  const char* end = text.data() + text.size();
  const char* p = Blanks(text.data(), end);
  if (p == end || *p != '[') return false;
  out.clear();
  count = 0;
  p = Blanks(p + 1, end);
  if (p < end && *p == ']') return Blanks(p + 1, end) == end;
  for (bool more = true; more;) {
    out.resize(out.size() + names.size());
    ++count;
    if (p < end && *p == '{') {
      p = ReadObject(text, p, 2, names, out.data() + out.size() - names.size());
    } else {
      p = Skip(p, end, 2);
    }
    if (!p) return false;
    p = Blanks(p, end);
    if (p == end) return false;
    more = *p == ',';
    if (!more && *p != ']') return false;
    p = Blanks(p + 1, end);
  }
  return Blanks(p, end) == end;
}

}  // namespace json::internal
