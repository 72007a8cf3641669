/*
 * Decodes and encodes records of text fields using the shared Parser. DecodeTextRecord and
 * DecodeRecordTable walk objects through ParseMembers and hand each record to readRecord and each
 * member to readMember. A member's value is always parsed before its field is looked up, so a
 * value of the wrong kind becomes a pending failure through Fail while reading goes on. Both
 * decoders stage their changes and commit them only when the parser saw no syntax error.
 */
#include "common/json/record.h"

#include <optional>

#include "common/json/parser.h"
#include "common/text/text.h"

namespace json {
namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The field that member `name` sets: the one of that exact name, else the first whose name
// differs only in letter case; nullptr when none does.
const TextField* fieldFor(std::string_view name, std::span<const TextField> fields) {
  // The exact pass runs first so an exact name wins over an earlier field that matches only by
  // case; with fields "Name" then "name", member "name" sets the second.
  for (const TextField& f : fields) {
    if (f.name == name) return &f;
  }
  for (const TextField& f : fields) {
    if (MemberMatches(name, f.name)) return &f;
  }
  return nullptr;
}

std::string kindMismatch(const Value& v, std::string_view into) {
  return "cannot decode " + std::string(KindName(v.kind())) + " into " + std::string(into);
}

// Reads one member's value into the field it matches, or past it when it matches none.
bool readMember(internal::Parser& p, std::span<const TextField> fields, const std::string& name,
                int depth) {
  Value v;
  // Parsing comes first so the parser moves past the value and checks its syntax even when no
  // field matches it.
  if (!p.ParseValue(v, depth)) return false;
  const TextField* field = fieldFor(name, fields);
  if (!field) return true;
  if (std::string* text = v.AsText()) {
    *field->value = std::move(*text);
  } else {
    // The field keeps its value and later members still apply; only the first such failure is
    // kept.
    p.Fail(kindMismatch(v, "the text member \"" + std::string(field->name) + "\""));
  }
  return true;
}

// Reads one record object into `fields`; `fresh` is called only when there is a record to read.
template <class Fresh>
bool readRecord(internal::Parser& p, int depth, Fresh&& fresh) {
  if (p.Peek() == '{') {
    // fresh is called before any member is read, so an empty object still resets the entry.
    std::vector<TextField> fields = fresh();
    return p.ParseMembers(depth,
                          [&](std::string name) { return readMember(p, fields, name, depth + 1); });
  }
  Value v;
  if (!p.ParseValue(v, depth)) return false;
  if (v.IsNull()) {
    fresh();
  } else {
    p.Fail(kindMismatch(v, "a record"));
  }
  return true;
}

}  // namespace

bool MemberMatches(std::string_view member, std::string_view field) {
  if (member == field) return true;
  std::size_t i = 0, j = 0;
  while (i < member.size() && j < field.size()) {
    unsigned char m = static_cast<unsigned char>(member[i]);
    // An ASCII byte of the member is compared without case against exactly one byte of the field.
    if (m < 0x80) {
      if (lower(member[i]) != lower(field[j])) return false;
      ++i, ++j;
      continue;
    }
    text::Rune r = text::DecodeRune(member, i);
    char f = lower(field[j]);
    if ((r.code == 0x017F && f == 's') || (r.code == 0x212A && f == 'k')) {
      i += r.length;
      ++j;
      continue;
    }
    // Any other non-ASCII byte must be equal to the field's byte.
    if (member[i] != field[j]) return false;
    ++i, ++j;
  }
  // Both names must be used up, so "ab" does not match "abc".
  return i == member.size() && j == field.size();
}

tl::expected<void, Error> DecodeTextRecord(std::string_view text,
                                           std::span<const TextField> fields) {
  // Decode into copies so that a syntax error found late changes nothing.
  std::vector<std::string> staged;
  std::vector<TextField> stagedFields;
  staged.reserve(fields.size());
  // The copies start from the current values, so fields without a member commit unchanged.
  for (const TextField& f : fields) staged.push_back(*f.value);
  for (std::size_t k = 0; k < fields.size(); ++k)
    stagedFields.push_back({fields[k].name, &staged[k]});

  internal::Parser p(text);
  if (p.Peek() == '{') {
    if (readRecord(p, 1, [&] { return stagedFields; })) p.ParseEnd();
  } else {
    Value v;
    if (p.ParseValue(v, 1) && p.ParseEnd() && !v.IsNull()) p.Fail(kindMismatch(v, "an object"));
  }
  // Only a syntax error skips the commit; after a pending failure the valid members are still
  // written back.
  if (p.syntaxFailed()) return tl::unexpected(*p.error());
  for (std::size_t k = 0; k < fields.size(); ++k) *fields[k].value = std::move(staged[k]);
  if (p.failed()) return tl::unexpected(*p.error());
  return {};
}

std::string EncodeTextRecord(
    std::span<const std::pair<std::string_view, std::string_view>> fields) {
  std::string out = "{";
  for (const auto& [name, value] : fields) {
    // A size above 1 means a member was already written after the "{".
    if (out.size() > 1) out += ',';
    AppendText(out, name);
    out += ':';
    AppendText(out, value);
  }
  out += '}';
  return out;
}

namespace detail {

tl::expected<void, Error> DecodeRecordTable(std::string_view text, std::string_view tableMember,
                                            TableSink& sink) {
  internal::Parser p(text);
  auto readTable = [&](int depth) {
    if (p.Peek() != '{') {
      Value v;
      if (!p.ParseValue(v, depth)) return false;
      if (v.IsNull()) {
        sink.clear();
      } else {
        p.Fail(kindMismatch(v, "the table \"" + std::string(tableMember) + "\""));
      }
      return true;
    }
    return p.ParseMembers(depth, [&](std::string key) {
      return readRecord(p, depth + 1, [&] { return sink.fresh(key); });
    });
  };
  if (p.Peek() == '{') {
    bool read = p.ParseMembers(1, [&](std::string name) {
      if (MemberMatches(name, tableMember)) return readTable(2);
      Value ignored;
      return p.ParseValue(ignored, 2);
    });
    if (read) p.ParseEnd();
  } else {
    Value v;
    if (p.ParseValue(v, 1) && p.ParseEnd() && !v.IsNull()) p.Fail(kindMismatch(v, "an object"));
  }
  // A pending failure keeps the staged table, so valid entries still apply.
  sink.keep = !p.syntaxFailed();
  if (p.failed()) return tl::unexpected(*p.error());
  return {};
}

}  // namespace detail
}  // namespace json
