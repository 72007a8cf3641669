// Text as both tools read and print it: UTF-8 decoding, the printable-character rule, and each
// quoting style that reaches a user, a log or a peer. Every function is pure and thread-safe; views
// are read during the call only.
//
// Printable: a character whose Unicode general category is a letter, mark, number, punctuation
// or symbol (generated from the Unicode Character Database, see printable_ranges.h), and the ASCII
// space. Other spaces, controls, format characters, private use, surrogates and unassigned code
// points are not printable.
//
// Escapes shared by the styles below (the backslash forms of the command line and the log):
//   bell, backspace, form feed, line feed, carriage return, tab, vertical tab: \a \b \f \n \r \t \v
//   any other character below 0x20, and 0x7f:   \x and two lower-case hex digits
//   any other character that is not printable:  \u and four lower-case hex digits, or \U and eight
//                                                above U+FFFF
//   a byte that is not part of valid UTF-8:     \x and its two hex digits (each byte by itself)
// Valid UTF-8 is the shortest form of a code point up to U+10FFFF outside the surrogates.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

inline constexpr char32_t kReplacement = 0xFFFD;

// The character at s[i]: its code point and its length in bytes. A byte that does not start a
// valid sequence gives the length 0 and the code kReplacement; the caller treats that one byte as
// invalid and goes on with the next.
struct Rune {
  char32_t code;
  std::size_t length;
};
Rune DecodeRune(std::string_view s, std::size_t i);

// Appends the UTF-8 form of a code point up to U+10FFFF.
void AppendUtf8(std::string& out, char32_t code);

bool IsPrint(char32_t code);

// The value of a hexadecimal digit of either letter case; -1 for any other character.
int HexDigitValue(char c);

// The command line's quoted form, as messages show a user's input ("command %q not found", a bad
// flag value) and as the log quotes a value: in double quotes; a double quote and a backslash get
// a backslash in front; the shared escapes above; every printable character as it is.
// "\a\xff" followed by U+00A0 reads "\a\xff\u00a0".
std::string Quote(std::string_view s);

// Bytes as a page-file tool shows keys and values, naming the exact bytes whatever their encoding:
// in double quotes; a double quote and a backslash get a backslash in front; ASCII 0x20-0x7e as it
// is; every other byte as \x and two lower-case hex digits. With a `limit` other than 0 only the
// first `limit` bytes are shown, followed by "...(N bytes)" with the whole length.
std::string QuoteBytes(std::string_view s, std::size_t limit = 0);

// QuoteBytes with its choices spelled out, for the forms that differ from the tool's: the page-file
// engine names a bucket in its findings with a double quote and a backslash as \xHH too
// (`hexDelimiters`), and cuts a long name without a note.
struct ByteQuoting {
  std::size_t limit = 0;       // show only the first `limit` bytes; 0 shows all
  bool noteLength = true;      // after a cut, "...(N bytes)" with the whole length
  bool hexDelimiters = false;  // a double quote and a backslash as \x22 and \x5c
};
std::string QuoteBytes(std::string_view s, const ByteQuoting& how);

// Bytes as two lower-case hex digits each with nothing between, as the engine's failures name a
// key: "6b01ff".
std::string HexBytes(std::string_view s);

// One character in single quotes, as the JSON decoder's errors show an unexpected byte: a single
// quote and a backslash get a backslash in front, a double quote does not; otherwise as Quote.
std::string QuoteRune(char32_t code);

// A value of a key=value log line: bare when it consists only of ASCII letters, digits and the
// characters - . / _ @ ^ + (the empty value included), otherwise Quote.
std::string LogValue(std::string_view s);

// A text that ends up on a log line of its own without quotes (the shim's lines): the shared
// escapes above, so no control character, invisible character or invalid byte reaches the file;
// double quotes and backslashes stay as they are, so that the JSON texts on those lines read
// unchanged.
std::string EscapeLine(std::string_view s);

// A JSON string: in double quotes; a double quote and a backslash get a backslash in front; line
// feed, carriage return and tab become \n \r \t; the other characters below 0x20 and "<", ">",
// "&" become \u00 and two lower-case hex digits; U+2028 and U+2029 become \u2028 and \u2029; a
// byte that is not part of valid UTF-8 becomes \ufffd; every other character as it is.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace text
