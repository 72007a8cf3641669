// The generic JSON tree, its decoder and its encoder, used for every JSON both tools read or write.
// Stored records and the host's objects are a compatibility contract, so the rules are fixed:
// numbers are doubles, a repeated member keeps its last value, bad UTF-8 decodes to U+FFFD, and
// the encoder writes compact text with members in byte order and the "<", ">", "&" escapes.
// A Value owns its whole subtree; values are plain data, safe to copy, not shared between threads.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <variant>
#include <vector>

namespace json {

class Value;

// A JSON array: elements in their order.
using List = std::vector<Value>;
// A JSON object: members sorted in ascending byte order of their names (std::string compares
// as unsigned bytes), one value per name. std::less<> allows lookup by std::string_view.
using Object = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kText, kList, kObject };

  Value() noexcept = default;  // null
  Value(std::nullptr_t) noexcept {}
  Value(bool b) : v_(b) {}
  // Any arithmetic type other than bool is held as a double, as a decoded number would be.
  template <class T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Value(T n) : v_(static_cast<double>(n)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Object o) : v_(std::move(o)) {}
  // A pointer that is not a text would silently become a bool; refuse it.
  Value(const void*) = delete;

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool IsNull() const noexcept { return kind() == Kind::kNull; }
  bool IsBool() const noexcept { return kind() == Kind::kBool; }
  bool IsNumber() const noexcept { return kind() == Kind::kNumber; }
  bool IsText() const noexcept { return kind() == Kind::kText; }
  bool IsList() const noexcept { return kind() == Kind::kList; }
  bool IsObject() const noexcept { return kind() == Kind::kObject; }

  // The held value, or nullptr when the value is of another kind.
  const bool* AsBool() const noexcept { return std::get_if<bool>(&v_); }
  const double* AsNumber() const noexcept { return std::get_if<double>(&v_); }
  const std::string* AsText() const noexcept { return std::get_if<std::string>(&v_); }
  std::string* AsText() noexcept { return std::get_if<std::string>(&v_); }
  const List* AsList() const noexcept { return std::get_if<List>(&v_); }
  List* AsList() noexcept { return std::get_if<List>(&v_); }
  const Object* AsObject() const noexcept { return std::get_if<Object>(&v_); }
  Object* AsObject() noexcept { return std::get_if<Object>(&v_); }

  // The member `name` of an object; nullptr when this is not an object or has no such member.
  const Value* Find(std::string_view name) const;
  Value* Find(std::string_view name);

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  // The order of the alternatives is the order of Kind.
  std::variant<std::monostate, bool, double, std::string, List, Object> v_;
};

// The name of a kind as messages write it: "null", "bool", "number", "string", "array", "object".
std::string_view KindName(Value::Kind kind);

// A failed decode. `message` says what was found and where, e.g.
// "invalid character 'x' looking for beginning of value" or "unexpected end of JSON input";
// `offset` is the byte offset in the input at which the decoder stopped.
struct Error {
  std::string message;
  std::size_t offset = 0;
};

// Objects and lists nested deeper than this are refused with "exceeded max depth".
inline constexpr int kMaxDepth = 1000;

// Decodes one JSON text (surrounding blanks allowed, nothing else after it).
// Every number becomes the correctly rounded double; a number beyond the double range is an
// error ("number 1e400 is out of range"), one too small becomes 0. A member name that occurs
// twice keeps its last value. Invalid UTF-8 bytes (each byte of a bad sequence) and lone
// surrogate escapes become U+FFFD; they do not fail the decode.
[[nodiscard]] tl::expected<Value, Error> Decode(std::string_view text);

// Decodes `text` into `target`, which holds an object or null, the way a record is read into a
// map that may already hold members: an object's members replace or join the target's members
// and the target's other members stay; `null` makes the target null. Any other kind is refused
// ("cannot decode array into an object"), as is a syntax error; a refused decode leaves the
// target as it was. A target of another kind is treated as null.
[[nodiscard]] tl::expected<void, Error> DecodeInto(std::string_view text, Value& target);

// Reads a record as DecodeInto reads it into a fresh target, building only the top-level members
// named in `names`: out[i] receives the value of member names[i] (the last one when the name
// occurs twice) and stays empty when the record lacks it or is null. The rest of the text is
// checked but not built, and malformed input fails with exactly DecodeInto's error: the syntax
// error, else a number out of range, else "cannot decode array into an object" and the like.
// On failure, what `out` holds is unspecified. `out` must be as long as `names`.
// Records of the usual shape are read at a few instructions per byte (texts are searched
// sixteen bytes at a time, and what is skipped is only checked); anything else is read by the
// full decoder, which also gives every error.
[[nodiscard]] tl::expected<void, Error> DecodeMembers(std::string_view text,
                                                      std::span<const std::string_view> names,
                                                      std::span<std::optional<Value>> out);

// Reads a JSON array as Decode reads it, building only the members named in `names` of each
// element that is an object: `out` receives names.size() entries per element, in element order
// (entry names.size() * k + i is member names[i] of element k, as Find gives it: the last of a
// repeated name, empty when the element lacks it or is no object). Returns the number of
// elements. Malformed input fails with exactly Decode's error; a well-formed text that is no
// array fails with "cannot decode object into an array" and the like.
[[nodiscard]] tl::expected<std::size_t, Error> DecodeElementMembers(
    std::string_view text, std::span<const std::string_view> names,
    std::vector<std::optional<Value>>& out);

// Encodes compactly: object members in ascending byte order at every level, lists in order.
// Texts: `"` and `\` escaped with a backslash; \n, \r, \t; the other controls below 0x20 and
// "<", ">", "&" as \u00xx (lower-case hex); U+2028 and U+2029 as \u2028 and \u2029; each byte
// that is not part of valid UTF-8 as \ufffd; everything else as it is.
// Numbers: the fewest significant digits that read back to the same double (the nearest such
// digits when there is a choice); plain for 0 and magnitudes in [1e-6, 1e21), padded with zeros
// (1500, 0.000001, 999999999999999900000 for the double 999999999999999868928), exponent form
// otherwise (1e+21, 1e-7, 1.5e-10); -0 for negative zero. NaN and infinities, which no decode
// yields, are written as null.
std::string Encode(const Value& value);

// The building blocks of Encode, for writers that lay out their own objects (a record with its
// members in a fixed order). Each appends one encoded token to `out`.
void AppendText(std::string& out, std::string_view text);
void AppendNumber(std::string& out, double number);
void AppendValue(std::string& out, const Value& value);

}  // namespace json
