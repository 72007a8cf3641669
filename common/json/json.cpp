/*
 * Implements the lookups, decoders and encoder declared in json.h. Decode runs the internal Parser
 * over the whole text, and DecodeInto builds on Decode. DecodeMembers and DecodeElementMembers
 * first try the quick reader; when it declines, they fall back to the Parser or to Decode, so
 * every error comes from the same code. The encoder is a recursive walk, AppendValue, that passes
 * texts to the shared JSON string writer and numbers to AppendNumber. AppendNumber reshapes the
 * output of to_chars into the stored number form.
 */
#include "common/json/json.h"

#include <charconv>
#include <cmath>

#include "common/json/parser.h"
#include "common/json/quick.h"
#include "common/text/text.h"

namespace json {

const Value* Value::Find(std::string_view name) const {
  const Object* o = AsObject();
  if (!o) return nullptr;
  auto it = o->find(name);
  return it == o->end() ? nullptr : &it->second;
}

// The non-const overload reuses the const lookup and casts the result back. This is sound because
// the object the pointer comes from is itself non-const.
Value* Value::Find(std::string_view name) {
  return const_cast<Value*>(static_cast<const Value*>(this)->Find(name));
}

std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kNumber:
      return "number";
    case Value::Kind::kText:
      return "string";
    case Value::Kind::kList:
      return "array";
    case Value::Kind::kObject:
      return "object";
  }
  // Reached only for a Kind value outside the enumerators, since every enumerator returns inside
  // the switch.
  return "value";
}

tl::expected<Value, Error> Decode(std::string_view text) {
  internal::Parser p(text);
  Value v;
  // The top-level value starts at depth 1, and ParseEnd refuses anything but blanks after it.
  // failed() is checked as well as the two results. On any failure, the Error the parser recorded
  // is returned.
  if (p.ParseValue(v, 1) && p.ParseEnd() && !p.failed()) return v;
  return tl::unexpected(*p.error());
}

tl::expected<void, Error> DecodeInto(std::string_view text, Value& target) {
  // The whole text is decoded before target is touched, so a syntax error or a refused kind leaves
  // target as it was.
  auto decoded = Decode(text);
  if (!decoded) return tl::unexpected(decoded.error());
  if (decoded->IsNull()) {
    target = Value();
    return {};
  }
  Object* members = decoded->AsObject();
  if (!members) {
    return tl::unexpected(
        Error{"cannot decode " + std::string(KindName(decoded->kind())) + " into an object", 0});
  }
  // A target holding any other kind is replaced by an empty object, so it is treated as null
  // before the merge.
  if (!target.IsObject()) target = Value(Object{});
  // insert_or_assign replaces members of the same name and adds the rest. For example, target
  // {"a":1,"b":2} with text {"b":{"x":3},"c":4} becomes {"a":1,"b":{"x":3},"c":4}. Values are
  // moved out of the decoded tree, which is discarded afterwards.
  for (auto& [name, value] : *members) target.AsObject()->insert_or_assign(name, std::move(value));
  return {};
}

tl::expected<void, Error> DecodeMembers(std::string_view text,
                                        std::span<const std::string_view> names,
                                        std::span<std::optional<Value>> out) {
  // Cleared first so that members the text lacks stay empty.
  for (std::optional<Value>& member : out) member.reset();
  if (internal::QuickMembers(text, names, out)) return {};
  // Cleared again because the quick reader may have filled entries before it declined.
  for (std::optional<Value>& member : out) member.reset();
  internal::Parser p(text);
  // Only an object has members to build. Any other value is skipped at depth 1, which still checks
  // its syntax and depth.
  int first = p.Peek();
  bool read;
  if (first == '{') {
    // Each member name goes to the callback. A wanted name is built into its slot at depth 2, and
    // emplace discards a value from an earlier occurrence, so the last occurrence wins. An
    // unwanted name is only skipped. When names lists a name twice, only its first index is
    // filled.
    read = p.ParseMemberViews(1, [&](std::string_view name) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return p.ParseValue(out[i].emplace(), 2);
      }
      return p.SkipValue(2);
    });
  } else {
    read = p.SkipValue(1);
  }
  // The parser's error wins over the kind refusal below, as it does in DecodeInto.
  if (!read || !p.ParseEnd() || p.failed()) return tl::unexpected(*p.error());
  // Well formed, so the first byte tells the kind.
  Value::Kind kind = Value::Kind::kNumber;
  // An object or null succeeds, and null leaves every entry empty. A '-' or a digit keeps the
  // number default. The refusal carries offset 0, as DecodeInto's does.
  switch (first) {
    case '{':
    case 'n':
      return {};
    case '[':
      kind = Value::Kind::kList;
      break;
    case '"':
      kind = Value::Kind::kText;
      break;
    case 't':
    case 'f':
      kind = Value::Kind::kBool;
      break;
  }
  return tl::unexpected(
      Error{"cannot decode " + std::string(KindName(kind)) + " into an object", 0});
}

tl::expected<std::size_t, Error> DecodeElementMembers(std::string_view text,
                                                      std::span<const std::string_view> names,
                                                      std::vector<std::optional<Value>>& out) {
  std::size_t count = 0;
  // On success, the quick reader sets count to the number of elements.
  if (internal::QuickElementMembers(text, names, out, count)) return count;
  auto decoded = Decode(text);
  if (!decoded) return tl::unexpected(decoded.error());
  const List* elements = decoded->AsList();
  if (!elements) {
    return tl::unexpected(
        Error{"cannot decode " + std::string(KindName(decoded->kind())) + " into an array", 0});
  }
  // Every entry starts empty, with names.size() entries per element. With 3 names, member names[2]
  // of element 1 lands at 1*3+2 = 5.
  out.assign(elements->size() * names.size(), std::nullopt);
  for (std::size_t k = 0; k < elements->size(); ++k) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Find returns nullptr for an element that is no object or lacks the name, and the entry
      // then stays empty. The member is copied because the decoded tree is reached through a const
      // pointer.
      if (const Value* member = (*elements)[k].Find(names[i])) out[k * names.size() + i] = *member;
    }
  }
  return elements->size();
}

void AppendText(std::string& out, std::string_view s) {
  text::AppendJsonString(out, s);
}

void AppendNumber(std::string& out, double v) {
  // NaN and infinities have no JSON form and are written as null.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The shortest digits that read back to v, from the scientific form "d.ddde+XX". The fixed
  // form of to_chars is not used: above 2^53 it writes the exact integer, which has as many
  // characters as the shortest digits padded with zeros, but more significant digits.
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back to v, in the form
  // d.ddde±XX.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // On a conversion error nothing is appended.
  if (ec != std::errc()) return;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  // The sign is written and then stripped. Negative zero prints as -0e+00, which yields digits 0
  // and exponent 0 and comes out as -0.
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits(1, sci[0]);
  // When e is 1 there is no point and the value has one significant digit, as in 1e+21.
  if (e > 1) digits.append(sci.substr(2, e - 2));  // after "d."
  int exp = 0;
  // The exponent digits follow the sign character at e+1. For example, 1.5e-10 gives digits 15 and
  // exp -10.
  for (char c : sci.substr(e + 2)) exp = exp * 10 + (c - '0');
  if (sci[e + 1] == '-') exp = -exp;

  double mag = std::fabs(v);
  // Zero is always written plain, although its magnitude is below 1e-6.
  if (mag != 0 && (mag < 1e-6 || mag >= 1e21)) {
    // d[.ddd]e+XX with at least two exponent digits, except that a negative exponent above -10
    // has one: 1e+21, 1e-7, 1.5e-10.
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    int absExp = exp < 0 ? -exp : exp;
    if (absExp < 10 && exp >= 0) out += '0';
    out += std::to_string(absExp);
    return;
  }
  // Plain: the digits with the point placed, padded with zeros on either side as needed.
  int point = exp + 1;  // digits before the point
  int n = static_cast<int>(digits.size());
  // Three layouts. 2.5e-6 (digits 25, exp -6, point -5) gives 0.0000025. 1500 (digits 15, exp 3,
  // point 4) gives 1500. 12.5 (digits 125, exp 1, point 2) gives 12.5.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
}

void AppendValue(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      out += "null";
      break;
    case Value::Kind::kBool:
      out += *value.AsBool() ? "true" : "false";
      break;
    case Value::Kind::kNumber:
      AppendNumber(out, *value.AsNumber());
      break;
    case Value::Kind::kText:
      AppendText(out, *value.AsText());
      break;
    case Value::Kind::kList: {
      out += '[';
      bool first = true;
      for (const Value& item : *value.AsList()) {
        // A comma goes before every element but the first.
        if (!first) out += ',';
        first = false;
        AppendValue(out, item);
      }
      out += ']';
      break;
    }
    case Value::Kind::kObject: {
      out += '{';
      bool first = true;
      // The map yields members in ascending byte order of their names, so the output needs no
      // sorting.
      for (const auto& [name, member] : *value.AsObject()) {
        if (!first) out += ',';
        first = false;
        AppendText(out, name);
        out += ':';
        AppendValue(out, member);
      }
      out += '}';
      break;
    }
  }
}

std::string Encode(const Value& value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

}  // namespace json
