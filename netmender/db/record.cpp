/*
 * Implements the record helpers: decoding a nested JSON text, checking the kind of a member or
 * element, naming a value's kind for messages, and taking an id from a key. A checking helper
 * returns either a pointer into the value it was given or a Failure whose text starts with
 * "Malformed record at key", then the key, the member and what it holds. The pointer is valid only
 * while that value lives. Nested-decode failures carry the decoder's message alone.
 */
#include "netmender/db/record.h"

#include <cstring>

namespace db {

// The failure is the decoder's own message with no key prefix, so callers report bare JSON
// messages.
Result<json::Value> decodeNested(std::string_view text) {
  auto decoded = json::Decode(text);
  if (!decoded) return fail(decoded.error().message);
  return std::move(*decoded);
}

const std::string* textMember(const json::Value& record, std::string_view name) {
  const json::Value* member = record.Find(name);
  return member ? member->AsText() : nullptr;
}

Result<const std::string*> requireText(const json::Value& record, std::string_view name,
                                       const std::string& key) {
  // A record lacking the member reaches the pointer overload as nullptr and is reported missing.
  return requireText(record.Find(name), name, key);
}

Result<const std::string*> requireText(const json::Value* member, std::string_view name,
                                       const std::string& key) {
  if (member == nullptr) {
    return fail("Malformed record at key " + key + ": member \"" + std::string(name) +
                "\" is missing");
  }
  if (!member->IsText()) {
    return fail("Malformed record at key " + key + ": member \"" + std::string(name) + "\" is " +
                describe(*member) + ", not a string");
  }
  return member->AsText();
}

Result<json::Object*> requireObject(json::Value& value, std::string_view name,
                                    const std::string& key) {
  json::Object* object = value.AsObject();
  if (object == nullptr) {
    return fail("Malformed record at key " + key + ": \"" + std::string(name) + "\" holds " +
                describe(value) + ", not an object");
  }
  return object;
}

Result<json::Object*> requireFirstObject(json::Value& list, std::string_view name,
                                         const std::string& key) {
  json::List* elements = list.AsList();
  std::string where = "Malformed record at key " + key + ": \"" + std::string(name) + "\" ";
  // A member holding {} fails with "holds an object, not an array" after the key and name.
  if (elements == nullptr) return fail(where + "holds " + describe(list) + ", not an array");
  if (elements->empty()) return fail(where + "holds an empty array");
  json::Object* first = elements->front().AsObject();
  if (first == nullptr) {
    return fail(where + "starts with " + describe(elements->front()) + ", not an object");
  }
  return first;
}

// Null is named bare, lists and objects take "an", every other kind "a", giving texts such as
// "null", "an array", "a number".
std::string describe(const json::Value& value) {
  std::string_view name = json::KindName(value.kind());
  if (value.IsNull()) return std::string(name);
  return (value.IsList() || value.IsObject() ? "an " : "a ") + std::string(name);
}

std::string idFromKey(std::string_view key) {
  while (!key.empty() && key.front() == '/') key.remove_prefix(1);
  while (!key.empty() && key.back() == '/') key.remove_suffix(1);
  // Every listed key's last element is a 64-digit id: search for the slash before it word-wise.
  const void* slash = key.empty() ? nullptr : ::memrchr(key.data(), '/', key.size());
  // No slash is left when the trimmed key is one element, which is returned whole; an all-slash
  // key gives empty text.
  if (slash == nullptr) return std::string(key);
  return std::string(
      key.substr(static_cast<std::size_t>(static_cast<const char*>(slash) - key.data()) + 1));
}

}  // namespace db
