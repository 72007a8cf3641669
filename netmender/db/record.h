// Reading the members of the network store's JSON records: each helper hands back what was
// asked for, or the failure that ends the run, whose text says which record and member failed.
#pragma once

#include <string>
#include <string_view>

#include "common/json/json.h"
#include "netmender/db/db.h"

namespace db {

// A failure with the text `text`, and the store's error behind it when there is one.
inline tl::unexpected<Failure> fail(std::string text) {
  return tl::unexpected(Failure{std::move(text)});
}
inline tl::unexpected<Failure> fail(std::string text, store::Error cause) {
  return tl::unexpected(Failure{std::move(text), std::move(cause)});
}
// The store's own failure: the run stops with its text.
inline tl::unexpected<Failure> fromStore(const store::Error& e) {
  return fail(e.Text(), e);
}

// Decodes a JSON text that a record holds inside one of its members.
[[nodiscard]] Result<json::Value> decodeNested(std::string_view text);

// The member `name` of `record` when it is a text; nullptr otherwise.
const std::string* textMember(const json::Value& record, std::string_view name);

// The member `name` of `record` (found at `key`), which must be a text.
[[nodiscard]] Result<const std::string*> requireText(const json::Value& record,
                                                     std::string_view name, const std::string& key);
// The same for a member already picked out of its record (nullptr when the record lacks it).
[[nodiscard]] Result<const std::string*> requireText(const json::Value* member,
                                                     std::string_view name, const std::string& key);
// A decoded nested text, which must be an object.
[[nodiscard]] Result<json::Object*> requireObject(json::Value& value, std::string_view name,
                                                  const std::string& key);
// The first element of a decoded list, which must be an object.
[[nodiscard]] Result<json::Object*> requireFirstObject(json::Value& list, std::string_view name,
                                                       const std::string& key);

// The kind of a value as a message names it: "null", "a number", "an array", ...
std::string describe(const json::Value& value);

// The identifier of a listed record: the last element of its key.
std::string idFromKey(std::string_view key);

}  // namespace db
