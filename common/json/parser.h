// The JSON reader shared by the generic decoder and the typed record decoders (library-internal).
// It walks the text once, left to right; the first syntax error stops it. Errors that are not
// syntax (a number out of range, a member of the wrong kind) are kept as a pending failure and
// reported only when the whole text turned out well formed, so a syntax error always wins.
// A Parser borrows the text, which must outlive it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.h"

namespace json::internal {

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}
  // A reader placed at byte `pos` of the text, for reading one value there.
  Parser(std::string_view text, std::size_t pos) : text_(text), pos_(pos) {}

  // Reads one value into `out`. False on a syntax error (see error()).
  bool ParseValue(Value& out, int depth) { return ReadValue(&out, depth); }
  // Reads past one value, building nothing, with exactly the errors ParseValue would find.
  bool SkipValue(int depth) { return ReadValue(nullptr, depth); }

  // Reads one object, calling `onMember(name)` with the reader placed on each member's value;
  // the callback must read that value (through ParseValue or ParseMembers) and return its result.
  template <class F>
  bool ParseMembers(int depth, F&& onMember) {
    return ReadMembers<false>(depth, onMember);
  }
  // The same with each name as a view, valid only until the member's value is read (a name
  // without escapes is a view into the text, others are decoded into the reader's scratch).
  template <class F>
  bool ParseMemberViews(int depth, F&& onMember) {
    return ReadMembers<true>(depth, onMember);
  }

  // Skips blanks and returns the next byte, or -1 at the end.
  int Peek();
  // Checks that nothing but blanks follows the value that was read.
  bool ParseEnd();

  // Where the reader stands: the byte after what it has read.
  std::size_t pos() const { return pos_; }

  // The syntax error, or else the first pending failure.
  const std::optional<Error>& error() const { return error_; }
  bool failed() const { return error_.has_value(); }
  bool syntaxFailed() const { return syntaxError_; }
  // Records a failure that is not a syntax error; the first one is kept.
  void Fail(std::string message);

 private:
  bool SyntaxError(std::string message);
  bool UnexpectedByte(std::string_view context);
  // Each reads into `out`, or only checks when `out` is null.
  bool ReadValue(Value* out, int depth);
  bool ParseObject(Value* out, int depth);
  bool ParseList(Value* out, int depth);
  bool ParseText(std::string* out);
  bool ParseName(std::string_view& out);
  template <bool kViews, class F>
  bool ReadMembers(int depth, F& onMember);
  bool ParseNumber(Value* out);
  bool ParseLiteral(std::string_view word, Value value, Value* out);
  bool ParseHex4(unsigned& out);
  bool Enter(int depth);
  void SkipBlanks();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::optional<Error> error_;
  bool syntaxError_ = false;
  std::string scratch_;  // a member name with escapes, as ParseName decoded it
};

template <bool kViews, class F>
bool Parser::ReadMembers(int depth, F& onMember) {
  if (!Enter(depth)) return false;
  ++pos_;  // '{'
  if (Peek() == '}') {
    ++pos_;
    return true;
  }
  for (;;) {
    if (Peek() != '"') return UnexpectedByte("looking for beginning of object key string");
    if constexpr (kViews) {
      std::string_view name;
      if (!ParseName(name)) return false;
      if (Peek() != ':') return UnexpectedByte("after object key");
      ++pos_;
      if (!onMember(name)) return false;
    } else {
      std::string name;
      if (!ParseText(&name)) return false;
      if (Peek() != ':') return UnexpectedByte("after object key");
      ++pos_;
      if (!onMember(std::move(name))) return false;
    }
    int c = Peek();
    if (c == ',') {
      ++pos_;
      continue;
    }
    if (c == '}') {
      ++pos_;
      return true;
    }
    return UnexpectedByte("after object key:value pair");
  }
}

}  // namespace json::internal
