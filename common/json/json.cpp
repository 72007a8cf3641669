#include "common/json/json.h"

#include <charconv>
#include <cmath>

#include "common/json/parser.h"
#include "common/text/text.h"

namespace json {

const Value* Value::Find(std::string_view name) const {
  const Object* o = AsObject();
  if (!o) return nullptr;
  auto it = o->find(name);
  return it == o->end() ? nullptr : &it->second;
}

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
  return "value";
}

tl::expected<Value, Error> Decode(std::string_view text) {
  internal::Parser p(text);
  Value v;
  if (p.ParseValue(v, 1) && p.ParseEnd() && !p.failed()) return v;
  return tl::unexpected(*p.error());
}

tl::expected<void, Error> DecodeInto(std::string_view text, Value& target) {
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
  if (!target.IsObject()) target = Value(Object{});
  for (auto& [name, value] : *members) target.AsObject()->insert_or_assign(name, std::move(value));
  return {};
}

void AppendText(std::string& out, std::string_view s) {
  text::AppendJsonString(out, s);
}

void AppendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  double mag = std::fabs(v);
  bool exponent = mag != 0 && (mag < 1e-6 || mag >= 1e21);
  char buf[64];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, v,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view digits(buf, ec == std::errc() ? end - buf : 0);
  // Exponents of one digit are written without the leading zero: 1e-07 becomes 1e-7.
  std::size_t n = digits.size();
  if (exponent && n >= 4 && digits[n - 4] == 'e' && digits[n - 3] == '-' && digits[n - 2] == '0') {
    out.append(digits.substr(0, n - 2));
    out += digits[n - 1];
    return;
  }
  out.append(digits);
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
