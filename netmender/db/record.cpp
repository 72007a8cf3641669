#include "netmender/db/record.h"

#include "netmender/cli/fatal.h"

namespace db {

json::Value DecodeRecord(std::string_view text) {
  json::Value record;
  if (auto decoded = json::DecodeInto(text, record); !decoded) {
    cli::FatalStop(decoded.error().message);
  }
  return record;
}

json::Value DecodeNested(std::string_view text) {
  auto decoded = json::Decode(text);
  if (!decoded) cli::FatalStop(decoded.error().message);
  return std::move(*decoded);
}

const std::string* TextMember(const json::Value& record, std::string_view name) {
  const json::Value* member = record.Find(name);
  return member ? member->AsText() : nullptr;
}

const std::string& RequireText(const json::Value& record, std::string_view name,
                               const std::string& key) {
  const json::Value* member = record.Find(name);
  if (member == nullptr) {
    cli::FatalStop("Malformed record at key " + key + ": member \"" + std::string(name) +
                   "\" is missing");
  }
  if (!member->IsText()) {
    cli::FatalStop("Malformed record at key " + key + ": member \"" + std::string(name) +
                   "\" is a " + std::string(json::KindName(member->kind())) + ", not a string");
  }
  return *member->AsText();
}

json::Object& RequireFirstObject(json::Value& list, std::string_view name,
                                 const std::string& key) {
  json::List* elements = list.AsList();
  std::string where = "Malformed record at key " + key + ": \"" + std::string(name) + "\" ";
  if (elements == nullptr) {
    cli::FatalStop(where + "holds a " + std::string(json::KindName(list.kind())) +
                   ", not an array");
  }
  if (elements->empty()) cli::FatalStop(where + "holds an empty array");
  json::Object* first = elements->front().AsObject();
  if (first == nullptr) {
    cli::FatalStop(where + "starts with a " +
                   std::string(json::KindName(elements->front().kind())) + ", not an object");
  }
  return *first;
}

std::string IdFromKey(std::string_view key) {
  while (!key.empty() && key.front() == '/') key.remove_prefix(1);
  while (!key.empty() && key.back() == '/') key.remove_suffix(1);
  size_t slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

}  // namespace db
