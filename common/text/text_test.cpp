/*
 * Tests the text library's UTF-8 decoding, printability rule and its quoting and escaping forms:
 * command-line style quoting, byte quoting with a length limit, hex dumps, single-character
 * quoting, log values, one-line escaping and JSON strings. Each test runs a table of cases and
 * prints the expected output (or the quoted input) on failure, so that a mismatch stays readable
 * even when the bytes are not.
 */
#include "common/text/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "common/text/escape_line.h"

namespace text {
namespace {

TEST(TextTest, DecodesOnlyShortestFormUtf8) {
  struct Case {
    std::string in;
    char32_t code;
    std::size_t length;
  };
  // Every rejected input expects the replacement code with length 0, so a length of 0, not the
  // code, is what marks a failure to decode.
  const Case cases[] = {
      {"A", 'A', 1},
      {std::string(1, '\0'), 0, 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\x80", kReplacement, 0},              // continuation byte first
      {"\xC0\xAF", kReplacement, 0},          // overlong two bytes
      {"\xE0\x80\xAF", kReplacement, 0},      // overlong three bytes
      {"\xF0\x80\x80\xAF", kReplacement, 0},  // overlong four bytes
      {"\xED\xA0\x80", kReplacement, 0},      // surrogate
      {"\xF4\x90\x80\x80", kReplacement, 0},  // beyond U+10FFFF
      {"\xE2\x82", kReplacement, 0},          // cut short
      {"\xC3(", kReplacement, 0},             // not followed by a continuation byte
      {"\xFF", kReplacement, 0},
  };
  for (const auto& c : cases) {
    Rune r = DecodeRune(c.in, 0);
    // The input is passed through Quote for the failure message because most of these inputs are
    // not valid UTF-8 and would print as garbage.
    EXPECT_EQ(r.code, c.code) << Quote(c.in);
    EXPECT_EQ(r.length, c.length) << Quote(c.in);
  }
}

TEST(TextTest, PrintableIsLettersMarksNumbersPunctuationSymbolsAndTheAsciiSpace) {
  // Only the ASCII space among the separators counts as printable; the other spaces, the format
  // characters, private use, unassigned and noncharacter code points do not.
  const std::pair<char32_t, bool> cases[] = {
      {' ', true},       {'~', true}, {0x7F, false}, {0x1F, false}, {0xE9, true},  // Ll
      {0x0301, true},    // Mn, combining acute accent
      {0x0663, true},    // Nd, Arabic-Indic three
      {0x2014, true},    // Pd, em dash
      {0x20AC, true},    // Sc, euro sign
      {0x4E2D, true},    // Lo inside the CJK ideograph range given as First/Last
      {0x1D400, true},   // Lu above U+FFFF
      {0x1F600, true},   // So, emoji
      {0x85, false},     // Cc
      {0xA0, false},     // Zs other than the ASCII space
      {0x3000, false},   // Zs, ideographic space
      {0xAD, false},     // Cf, soft hyphen
      {0x200B, false},   // Cf, zero width space
      {0xFEFF, false},   // Cf, byte order mark
      {0x2028, false},   // Zl
      {0x2029, false},   // Zp
      {0xE000, false},   // Co
      {0xF0000, false},  // Co above U+FFFF
      {0x0378, false},   // Cn, unassigned in the Greek block
      {0xFFFF, false},   // noncharacter
      {0x10FFFF, false},
  };
  for (const auto& [code, printable] : cases) {
    EXPECT_EQ(IsPrint(code), printable) << std::hex << static_cast<unsigned>(code);
  }
}

TEST(TextTest, QuotesLikeTheCommandLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"foo bar", R"("foo bar")"},
      {"say \"hi\" \\ 'x'", R"("say \"hi\" \\ 'x'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      {"\a\xff\xc2\xa0", R"("\a\xff\u00a0")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xE2\x82", R"("\xe2\x82")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 e\xCC\x81",
       "\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 e\xCC\x81\""},
      {"\xC2\x85\xC2\xAD\xE2\x80\x8B\xE2\x80\xA8\xEF\xBB\xBF\xE3\x80\x80",
       R"("\u0085\u00ad\u200b\u2028\ufeff\u3000")"},
      {"\xEE\x80\x80\xCD\xB8\xEF\xBF\xBF", R"("\ue000\u0378\uffff")"},
      {"\xF3\xB0\x80\x80\xF4\x8F\xBF\xBF", R"("\U000f0000\U0010ffff")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Quote(in), out) << out;
}

TEST(TextTest, QuotesBytesByteForByteAndCutsAtTheLimit) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  };
  // A limit of 0 means no cut. With limit 3, "abcdef" keeps "abc" and notes the full size of 6
  // bytes. Each non-printable byte is written as hex, even a newline (\x0a) or a valid UTF-8
  // sequence (\xc3\xa9).
  const Case cases[] = {
      {"", 0, R"("")"},
      {"plain key/1", 0, R"("plain key/1")"},
      {"a\"b\\c", 0, R"("a\"b\\c")"},
      {std::string("\0\n\x1f\x7f", 4), 0, R"("\x00\x0a\x1f\x7f")"},
      {"caf\xC3\xA9\xff", 0, R"("caf\xc3\xa9\xff")"},
      {"abcdef", 6, R"("abcdef")"},
      {"abcdef", 3, R"("abc"...(6 bytes))"},
      {"\x01\x02\x03", 1, R"("\x01"...(3 bytes))"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteBytes(c.in, c.limit), c.out) << c.out;
}

// The engine's form of a bucket name: delimiters as hex, a cut without a note.
TEST(TextTest, QuotesBytesWithHexDelimitersAndASilentCut) {
  // With this form a quote becomes \x22 and a backslash \x5c, and a cut at 4 bytes adds no size
  // note.
  const ByteQuoting engine{.limit = 4, .noteLength = false, .hexDelimiters = true};
  EXPECT_EQ(QuoteBytes("a\"b\\", engine), R"("a\x22b\x5c")");
  EXPECT_EQ(QuoteBytes("abcdef", engine), R"("abcd")");
  EXPECT_EQ(QuoteBytes(std::string("\0\x7f~", 3), engine), R"("\x00\x7f~")");
  // The fields left unset keep the form of the two-argument QuoteBytes, size note included.
  EXPECT_EQ(QuoteBytes("abcdef", ByteQuoting{.limit = 4}), R"("abcd"...(6 bytes))");
}

TEST(TextTest, HexBytesAreTwoDigitsEach) {
  EXPECT_EQ(HexBytes(""), "");
  // The explicit length 4 keeps the trailing NUL, which appears as "00"; every digit is lowercase.
  EXPECT_EQ(HexBytes(std::string("k\x01\xff\0", 4)), "6b01ff00");
}

TEST(TextTest, QuotesOneCharacterInSingleQuotes) {
  const std::pair<char32_t, std::string> cases[] = {
      {'q', "'q'"},          {'\'', R"('\'')"},     {'"', R"('"')"},      {'\\', R"('\\')"},
      {'\n', R"('\n')"},     {0x01, R"('\x01')"},   {0x7F, R"('\x7f')"},  {0x80, R"('\u0080')"},
      {0xA0, R"('\u00a0')"}, {0xAD, R"('\u00ad')"}, {0xE9, "'\xC3\xA9'"}, {0xFF, "'\xC3\xBF'"},
  };
  for (const auto& [code, out] : cases) EXPECT_EQ(QuoteRune(code), out) << out;
}

TEST(TextTest, LogValuesAreBareOnlyWhenSafe) {
  // A value stays bare only if it is empty or made only of ASCII letters, digits and -./_@^+.
  // Anything else, a space, colon or bracket included, takes the quoted form of Quote.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abcXYZ019-./_@^+", "abcXYZ019-./_@^+"},
      {"a b", R"("a b")"},
      {"a:b", R"("a:b")"},
      {"[netweave]x", R"("[netweave]x")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},  // not ASCII: quoted, though printable
      {"line\nfeed \"q\"", R"("line\nfeed \"q\"")"},
      {"\a\xff\xc2\xa0", R"("\a\xff\u00a0")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(LogValue(in), out) << out;
}

TEST(TextTest, EscapesLinesWithoutQuotes) {
  // Quotes and backslashes pass through unchanged, unlike in Quote, while a newline becomes \n.
  // This keeps an injected second log line on the first line.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"[Setup_by_config] input=br0", "[Setup_by_config] input=br0"},
      {R"(input=br0, {"display_name":"a \"b\" \\ c"})",
       R"(input=br0, {"display_name":"a \"b\" \\ c"})"},
      {"br0\n2026-03-04T05:06:07 [netweave-cdriver] forged",
       R"(br0\n2026-03-04T05:06:07 [netweave-cdriver] forged)"},
      {"a\rb\tc\x1b[1m\x7f", R"(a\rb\tc\x1b[1m\x7f)"},
      {"nb\xC2\xA0sp\xE2\x80\xA8\xFF", R"(nb\u00a0sp\u2028\xff)"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(EscapeLine(in), out) << out;

  // The C entry point returns a heap string that the caller releases with free. The unique_ptr
  // does that even when an expectation fails.
  std::unique_ptr<char, decltype(&std::free)> c(text_escape_line("a\nb"), &std::free);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c.get(), R"(a\nb)");
}

TEST(TextTest, EscapesJsonStrings) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"say \"hi\" \\", R"("say \"hi\" \\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\b\f\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\x7F", "\"\x7F\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xC2\xA0\xEF\xBB\xBF caf\xC3\xA9 \xF0\x9F\x98\x80",
       "\"\xC2\xA0\xEF\xBB\xBF caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad\xFF\xC0\xAF\xED\xA0\x80", R"("bad\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& [in, out] : cases) {
    // The string is fresh for each case because AppendJsonString appends to what is already there.
    std::string json;
    AppendJsonString(json, in);
    EXPECT_EQ(json, out) << out;
  }
}

}  // namespace
}  // namespace text
