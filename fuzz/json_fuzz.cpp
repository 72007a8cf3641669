// Decoding any bytes must end in a tree or a message, never a crash; and the encoder's output is
// the stored form: decoding it and encoding again gives the same bytes. The readers of selected
// members (what the queries use on stored records, of an object and of each element of an array)
// must agree with the full decoder on every input: the same acceptance, the same error text where
// the text is malformed, the same member values where it is not. Their quick path is held to the
// full decoder by itself too: whatever it reads whole, the full decoder reads, to the same values.
// The typed record decoders ride along on the same input, since they share the reader.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "common/json/quick.h"
#include "common/json/record.h"

namespace {

struct Rule {
  std::string source, iface;
};

std::vector<json::TextField> RuleFields(Rule& r) {
  return {{"source_IP", &r.source}, {"incoming_if", &r.iface}};
}

void CheckFixedPoint(const json::Value& v) {
  std::string once = json::Encode(v);
  auto again = json::Decode(once);
  if (!again) std::abort();  // the encoder wrote something the decoder refuses
  if (json::Encode(*again) != once) std::abort();
}

[[noreturn]] void Disagree(const char* what, const std::string& full, const std::string& members) {
  std::fprintf(stderr, "json_fuzz: %s: the full decoder gives %s, the member reader %s\n", what,
               full.c_str(), members.c_str());
  std::abort();
}

std::string Describe(const std::optional<json::Value>& v) {
  return v ? json::Encode(*v) : std::string("no value");
}

// The member reader against the full decoder, for the names of the decoded record's own members
// (escaped names included, as the decoder reads them) and a few it may lack.
void CompareMembers(std::string_view text) {
  json::Value full;
  auto fullResult = json::DecodeInto(text, full);

  std::vector<std::string> names = {"", "a", "Name", "AddressIPv4"};
  if (fullResult && full.IsObject()) {
    std::size_t taken = 0;
    for (const auto& member : *full.AsObject()) {
      if (taken++ == 8) break;
      bool known = false;
      for (const std::string& n : names) known = known || n == member.first;
      if (!known) names.push_back(member.first);
    }
  }
  std::vector<std::string_view> views(names.begin(), names.end());
  std::vector<std::optional<json::Value>> out(names.size());
  auto result = json::DecodeMembers(text, views, out);

  if (!fullResult || !result) {
    std::string a = fullResult ? "success" : "\"" + fullResult.error().message + "\"";
    std::string b = result ? "success" : "\"" + result.error().message + "\"";
    if (a != b) Disagree("decode result", a, b);
    return;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::optional<json::Value> want;
    if (const json::Value* v = full.Find(names[i])) want = *v;
    if (want != out[i])
      Disagree(("member \"" + names[i] + "\"").c_str(), Describe(want), Describe(out[i]));
  }
}

// The quick path alone: what it reads whole is an object the full decoder reads, member for
// member.
void CompareQuickMembers(std::string_view text) {
  std::vector<std::string_view> names = {"", "a", "name", "ipamV4Info"};
  std::vector<std::optional<json::Value>> quick(names.size());
  if (!json::internal::QuickMembers(text, names, quick)) return;
  auto full = json::Decode(text);
  if (!full) Disagree("quick read", "\"" + full.error().message + "\"", "success");
  if (!full->IsObject()) Disagree("quick read", "no object", "an object");
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::optional<json::Value> want;
    if (const json::Value* v = full->Find(names[i])) want = *v;
    if (want != quick[i]) {
      Disagree(("quick member \"" + std::string(names[i]) + "\"").c_str(), Describe(want),
               Describe(quick[i]));
    }
  }
}

// The members of each element of an array against the full decode of the array, and the quick
// path alone against it where it reads the text whole.
void CompareElementMembers(std::string_view text) {
  std::vector<std::string_view> names = {"a", "IPAMData", "Pool"};
  auto full = json::Decode(text);
  std::vector<std::optional<json::Value>> out;
  auto result = json::DecodeElementMembers(text, names, out);
  std::vector<std::optional<json::Value>> quick;
  std::size_t quickCount = 0;
  bool quickRead = json::internal::QuickElementMembers(text, names, quick, quickCount);

  std::string want =
      !full ? "\"" + full.error().message + "\""
      : full->IsList()
          ? "success"
          : "\"cannot decode " + std::string(json::KindName(full->kind())) + " into an array\"";
  std::string got = result ? "success" : "\"" + result.error().message + "\"";
  if (want != got) Disagree("element read", want, got);
  if (quickRead && want != "success") Disagree("quick element read", want, "success");
  if (!result) return;
  const json::List& elements = *full->AsList();
  if (*result != elements.size() || out.size() != elements.size() * names.size())
    Disagree("element count", std::to_string(elements.size()), std::to_string(*result));
  if (quickRead && (quickCount != elements.size() || quick != out))
    Disagree("quick element read", "the element read's members", "others");
  for (std::size_t k = 0; k < elements.size(); ++k) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::optional<json::Value> member;
      if (const json::Value* v = elements[k].Find(names[i])) member = *v;
      if (member != out[k * names.size() + i])
        Disagree("element member", Describe(member), Describe(out[k * names.size() + i]));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = json::Decode(text)) CheckFixedPoint(*v);

  json::Value merged = json::Object{{"kept", 1}};
  (void)json::DecodeInto(text, merged);
  CheckFixedPoint(merged);
  CompareMembers(text);
  CompareQuickMembers(text);
  CompareElementMembers(text);

  std::string a, b;
  json::TextField fields[] = {{"ifname", &a}, {"DNS_primary", &b}};
  (void)json::DecodeTextRecord(text, fields);
  std::map<std::string, Rule> table;
  (void)json::DecodeRecordTable<Rule>(text, "data", table, RuleFields);
  return 0;
}
