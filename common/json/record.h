// Typed decoding and encoding of records whose fields are texts (a DHCP server's settings, a NAT
// rule) and of tables of such records keyed by name (the NAT rule table).
// A member is matched to a field by its exact name, or else by a name that differs only in letter
// case; members that match no field are ignored; members apply in input order, so of two members
// that match one field the later wins. A member whose value is not a text (null included) leaves
// its field unchanged and makes the decode report a failure, but the other members still apply.
// A syntax error changes nothing. The fields are pointers into the caller's record, which must
// outlive the call.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/json.h"

namespace json {

// One text field of a record: its member name and where its value lives.
struct TextField {
  std::string_view name;
  std::string* value;
};

// Whether member `member` matches field name `field`: equal, or equal ignoring letter case
// (ASCII letters, and the two non-ASCII letters that fold onto them: U+017F to s, U+212A to k).
bool MemberMatches(std::string_view member, std::string_view field);

// Decodes a JSON object into the fields. `null` changes nothing and succeeds; another kind of
// value fails ("cannot decode array into an object") and changes nothing. The first failure is
// reported, e.g. `cannot decode number into the text member "ifname"`.
[[nodiscard]] tl::expected<void, Error> DecodeTextRecord(std::string_view text,
                                                         std::span<const TextField> fields);

// Encodes the fields as one object with the members in the given order, every member present.
std::string EncodeTextRecord(std::span<const std::pair<std::string_view, std::string_view>> fields);

namespace detail {
// What a table decode does to the caller's (staged) table: the entry keyed `key` becomes a fresh
// record whose fields `fresh` returns; `clear` empties the table. `keep` is set to false when a
// syntax error means the staged table must be dropped.
struct TableSink {
  std::function<std::vector<TextField>(const std::string& key)> fresh;
  std::function<void()> clear;
  bool keep = true;
};
[[nodiscard]] tl::expected<void, Error> DecodeRecordTable(std::string_view text,
                                                          std::string_view tableMember,
                                                          TableSink& sink);
}  // namespace detail

// Decodes an object whose member `tableMember` (matched as above; other members ignored) holds an
// object that maps keys to records, into `table`. Each entry replaces the table's record of that
// key with a freshly decoded one (`null` gives an empty record); the table's other keys stay.
// A `null` table member empties the table. `fieldsOf` lists the text fields of one record.
// A record or table member of the wrong kind fails and leaves that entry (or the table) as it
// was; a syntax error leaves the whole table as it was.
template <class Record>
[[nodiscard]] tl::expected<void, Error> DecodeRecordTable(
    std::string_view text, std::string_view tableMember, std::map<std::string, Record>& table,
    const std::function<std::vector<TextField>(Record&)>& fieldsOf) {
  std::map<std::string, Record> work = table;
  detail::TableSink sink{[&](const std::string& key) {
                           Record& r = work[key];
                           r = Record{};
                           return fieldsOf(r);
                         },
                         [&] { work.clear(); }};
  auto result = detail::DecodeRecordTable(text, tableMember, sink);
  if (sink.keep) table = std::move(work);
  return result;
}

}  // namespace json
