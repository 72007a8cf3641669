#include "common/json/quick.h"

#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/json/parser.h"

namespace json::internal {

unsigned EscapedBytes(unsigned backslashes, unsigned& carry) {
  // A run of backslashes escapes every other byte from its start: a run that starts on an even
  // byte escapes the odd bytes after it, one that starts on an odd byte the even ones. Adding
  // the run to its start bit carries through the run; the odd-bit masks sort the two kinds.
  constexpr unsigned kOdd = 0xaaaau;
  unsigned starts = backslashes & ~carry;
  unsigned codesAndEscapes = (((starts << 1) | kOdd) - starts) ^ kOdd;
  unsigned codes = (codesAndEscapes ^ (backslashes | carry)) & 0xffffu;
  carry = (codesAndEscapes & backslashes) >> 15 & 1u;
  return codes;
}

namespace {

// Deeper nesting than this is left to the full reader, which knows the real limit.
constexpr int kQuickDepth = 64;
// A number this long without an exponent may be too large for a double.
constexpr std::ptrdiff_t kQuickNumber = 300;

bool isBlank(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The bytes from `s` on, sixteen at a time, that may end a text or need a look: a quote, a
// backslash, a control byte, and (for `kNames`) a byte from 0x80 up; one bit per byte.
template <bool kNames>
unsigned specialBits(const char* s) {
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

// The quotes, backslashes and control bytes of sixteen bytes of a text, one bit per byte each.
struct TextBits {
  unsigned quotes, backslashes, controls;
};

TextBits valueBits(const char* s) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  const __m128i lastControl = _mm_set1_epi8(0x1f);
  auto bits = [](__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); };
  return {bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))), bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
          bits(_mm_cmpeq_epi8(_mm_max_epu8(v, lastControl), lastControl))};
#else
  TextBits b{0, 0, 0};
  for (unsigned k = 0; k < 16; ++k) {
    unsigned char c = static_cast<unsigned char>(s[k]);
    if (c == '"') b.quotes |= 1u << k;
    if (c == '\\') b.backslashes |= 1u << k;
    if (c < 0x20) b.controls |= 1u << k;
  }
  return b;
#endif
}

// The steps of a quick read. Each takes the position of what it reads and the end of the text,
// and returns the position after it, or nullptr when the full reader must take over. Positions
// are passed along, not kept in an object, so that they stay in registers.

const char* skipMoreBlanks(const char* p, const char* end) {
  while (p < end && isBlank(*p)) ++p;
  return p;
}

// Stored records have no blanks: one look at a byte above the space is the usual case.
inline const char* skipBlanks(const char* p, const char* end) {
  return p < end && static_cast<unsigned char>(*p) <= ' ' ? skipMoreBlanks(p, end) : p;
}

// Reads past a name whose opening quote is at `p`: plain ASCII up to the closing quote.
const char* plainName(const char* p, const char* end) {
  const char* s = p + 1;
  for (; end - s >= 16; s += 16) {
    if (unsigned bits = specialBits<true>(s); bits != 0) {
      unsigned k = static_cast<unsigned>(__builtin_ctz(bits));
      return s[k] == '"' ? s + k + 1 : nullptr;
    }
  }
  for (; s < end; ++s) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (c == '"') return s + 1;
    if (c == '\\' || c < 0x20 || c >= 0x80) return nullptr;
  }
  return nullptr;
}

// Whether the escape whose code (the byte after the backslash) is at `code` is one the reader
// accepts, for codes other than a quote or a backslash.
bool otherEscape(const char* code, const char* end) {
  switch (*code) {
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return true;
    case 'u':
      return end - code >= 5 && isHex(code[1]) && isHex(code[2]) && isHex(code[3]) &&
             isHex(code[4]);
    default:
      return false;
  }
}

// Reads past a text whose opening quote is at `p`. `plain`, when given, is cleared when the text
// holds an escape. Sixteen bytes at a time: which bytes are escaped is worked out for the whole
// block at once from its backslashes, so a text full of escapes (a JSON text held in a text)
// costs little more than one without.
const char* skipText(const char* p, const char* end, bool* plain) {
  const char* s = p + 1;
  unsigned carry = 0;  // 1 when the block's first byte is the code of an escape
  for (; end - s >= 16; s += 16) {
    TextBits b = valueBits(s);
    if ((b.backslashes | carry) == 0) {
      if (unsigned stops = b.quotes | b.controls; stops != 0) {
        unsigned k = static_cast<unsigned>(__builtin_ctz(stops));
        return (b.quotes >> k & 1) != 0 ? s + k + 1 : nullptr;
      }
      continue;
    }
    unsigned codes = EscapedBytes(b.backslashes, carry);
    unsigned quotes = b.quotes & ~codes;
    unsigned before = quotes != 0 ? (quotes & (0u - quotes)) - 1 : 0xffffu;
    if ((b.controls & before) != 0) return nullptr;
    codes &= before;
    if (codes != 0 && plain) *plain = false;
    for (unsigned other = codes & ~(b.quotes | b.backslashes); other != 0; other &= other - 1) {
      if (!otherEscape(s + __builtin_ctz(other), end)) return nullptr;
    }
    if (quotes != 0) return s + __builtin_ctz(quotes) + 1;
  }
  if (carry != 0) {
    // The block before ended in the backslash of an escape whose code is here.
    if (s == end || ((*s != '"' && *s != '\\') && !otherEscape(s, end))) return nullptr;
    if (plain) *plain = false;
    s += *s == 'u' ? 5 : 1;
  }
  for (;;) {
    if (s >= end) return nullptr;
    unsigned char c = static_cast<unsigned char>(*s);
    if (c == '"') return s + 1;
    if (c >= 0x20 && c != '\\') {
      ++s;
      continue;
    }
    if (c != '\\' || end - s < 2) return nullptr;
    if (s[1] != '"' && s[1] != '\\' && !otherEscape(s + 1, end)) return nullptr;
    if (plain) *plain = false;
    s += s[1] == 'u' ? 6 : 2;
  }
}

const char* skipWord(const char* p, const char* end, std::string_view word) {
  if (static_cast<std::size_t>(end - p) < word.size() ||
      std::memcmp(p, word.data(), word.size()) != 0) {
    return nullptr;
  }
  return p + word.size();
}

const char* skipNumber(const char* p, const char* end) {
  const char* s = p;
  if (*s == '-') ++s;
  if (s == end || !isDigit(*s)) return nullptr;
  if (*s == '0') {
    ++s;
  } else {
    while (s < end && isDigit(*s)) ++s;
  }
  if (s < end && *s == '.') {
    ++s;
    if (s == end || !isDigit(*s)) return nullptr;
    while (s < end && isDigit(*s)) ++s;
  }
  // An exponent, or very many digits, may put the number out of range, which fails the read.
  if (s < end && (*s == 'e' || *s == 'E')) return nullptr;
  if (s - p > kQuickNumber) return nullptr;
  return s;
}

// Reads past a member's name and the ':' after it, with the name's bytes in `name`.
template <bool kCompared>
inline const char* readName(const char* p, const char* end, std::string_view& name) {
  if (p == end || *p != '"') return nullptr;
  const char* after = kCompared ? plainName(p, end) : skipText(p, end, nullptr);
  if (!after) return nullptr;
  name = std::string_view(p + 1, static_cast<std::size_t>(after - 1 - (p + 1)));
  if (after < end && *after == ':') return skipBlanks(after + 1, end);
  after = skipMoreBlanks(after, end);
  if (after == end || *after != ':') return nullptr;
  return skipBlanks(after + 1, end);
}

// Whether `name` is `wanted`: the length and the first byte first, since most are not.
inline bool sameName(std::string_view wanted, std::string_view name) {
  return wanted.size() == name.size() && (name.empty() || wanted[0] == name[0]) &&
         std::memcmp(wanted.data(), name.data(), name.size()) == 0;
}

// Reads past the value at `p`, at nesting depth `depth`, building nothing. One loop with the
// open containers kept as bits (1 for an object), since records are many small tokens.
const char* skipValue(const char* p, const char* end, int depth) {
  std::uint64_t open = 0;
  int nested = 0;
value:
  if (p == end) return nullptr;
  switch (*p) {
    case '"':
      p = skipText(p, end, nullptr);
      break;
    case '{':
    case '[': {
      if (depth + nested >= kQuickDepth) return nullptr;
      bool object = *p == '{';
      open = open << 1 | (object ? 1 : 0);
      ++nested;
      p = skipBlanks(p + 1, end);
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
      p = skipWord(p, end, "true");
      break;
    case 'f':
      p = skipWord(p, end, "false");
      break;
    case 'n':
      p = skipWord(p, end, "null");
      break;
    default:
      p = skipNumber(p, end);
      break;
  }
  if (!p) return nullptr;
  // After a value: the end of the skipped value, or what follows it in its container.
  while (nested > 0) {
    p = skipBlanks(p, end);
    if (p == end) return nullptr;
    bool object = (open & 1) != 0;
    if (*p == ',') {
      p = skipBlanks(p + 1, end);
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
  if (!(p = readName<false>(p, end, name))) return nullptr;
  goto value;
}
}

bool isAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The contents of a checked text body of ASCII bytes whose escapes are all one-letter ones;
// false when it holds a \u escape, which the full reader decodes.
bool unescape(std::string_view body, std::string& out) {
  // Written in place: the escapes are short and close together, too close for a search per run.
  out.resize(body.size());
  char* w = out.data();
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c != '\\') {
      *w++ = c;
      continue;
    }
    char code = body[++i];  // the body was checked: every backslash has its code
    switch (code) {
      case 'b':
        c = '\b';
        break;
      case 'f':
        c = '\f';
        break;
      case 'n':
        c = '\n';
        break;
      case 'r':
        c = '\r';
        break;
      case 't':
        c = '\t';
        break;
      case 'u':
        return false;
      default:  // a quote, a backslash or a slash stands for itself
        c = code;
        break;
    }
    *w++ = c;
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  return true;
}

// Builds the value at `p` into `out`. A text of ASCII is taken as it is, or with its one-letter
// escapes undone (a JSON text held in a text is made of those); anything else is built by the
// full reader, so that it comes out as the full decoder makes it.
const char* buildValue(std::string_view text, const char* p, int depth, Value& out) {
  const char* end = text.data() + text.size();
  if (p < end && *p == '"') {
    bool plain = true;
    const char* after = skipText(p, end, &plain);
    if (!after) return nullptr;
    std::string_view body(p + 1, static_cast<std::size_t>(after - 1 - (p + 1)));
    if (isAscii(body)) {
      if (plain) {
        out = Value(body);
        return after;
      }
      std::string decoded;
      if (unescape(body, decoded)) {
        out = Value(std::move(decoded));
        return after;
      }
    }
  }
  Parser full(text, static_cast<std::size_t>(p - text.data()));
  if (!full.ParseValue(out, depth) || full.failed()) return nullptr;
  return text.data() + full.pos();
}

// Reads the object at `p`, building the members named in `names` into `out`.
const char* readObject(std::string_view text, const char* p, int depth,
                       std::span<const std::string_view> names, std::optional<Value>* out) {
  const char* end = text.data() + text.size();
  if (depth > kQuickDepth) return nullptr;
  p = skipBlanks(p + 1, end);
  if (p < end && *p == '}') return p + 1;
  for (bool more = true; more;) {
    std::string_view name;
    if (!(p = readName<true>(p, end, name))) return nullptr;
    std::size_t i = 0;
    while (i < names.size() && !sameName(names[i], name)) ++i;
    if (i < names.size()) {
      p = buildValue(text, p, depth + 1, out[i].emplace());
    } else {
      // Most members are texts: read past those here rather than through the general skip.
      p = p < end && *p == '"' ? skipText(p, end, nullptr) : skipValue(p, end, depth + 1);
    }
    if (!p) return nullptr;
    if (p == end) return nullptr;
    if (*p != ',' && *p != '}') p = skipMoreBlanks(p, end);
    if (p == end) return nullptr;
    more = *p == ',';
    if (!more && *p != '}') return nullptr;
    p = skipBlanks(p + 1, end);
  }
  return p;
}

}  // namespace

bool QuickMembers(std::string_view text, std::span<const std::string_view> names,
                  std::span<std::optional<Value>> out) {
  const char* end = text.data() + text.size();
  const char* p = skipBlanks(text.data(), end);
  if (p == end || *p != '{') return false;
  p = readObject(text, p, 1, names, out.data());
  return p && skipBlanks(p, end) == end;
}

bool QuickElementMembers(std::string_view text, std::span<const std::string_view> names,
                         std::vector<std::optional<Value>>& out, std::size_t& count) {
  const char* end = text.data() + text.size();
  const char* p = skipBlanks(text.data(), end);
  if (p == end || *p != '[') return false;
  out.clear();
  count = 0;
  p = skipBlanks(p + 1, end);
  if (p < end && *p == ']') return skipBlanks(p + 1, end) == end;
  for (bool more = true; more;) {
    out.resize(out.size() + names.size());
    ++count;
    if (p < end && *p == '{') {
      p = readObject(text, p, 2, names, out.data() + out.size() - names.size());
    } else {
      p = skipValue(p, end, 2);
    }
    if (!p) return false;
    p = skipBlanks(p, end);
    if (p == end) return false;
    more = *p == ',';
    if (!more && *p != ']') return false;
    p = skipBlanks(p + 1, end);
  }
  return skipBlanks(p, end) == end;
}

}  // namespace json::internal
