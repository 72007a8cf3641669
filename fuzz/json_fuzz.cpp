// Decoding any bytes must end in a tree or a message, never a crash; and the encoder's output is
// the stored form: decoding it and encoding again gives the same bytes. The typed record decoders
// ride along on the same input, since they share the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = json::Decode(text)) CheckFixedPoint(*v);

  json::Value merged = json::Object{{"kept", 1}};
  (void)json::DecodeInto(text, merged);
  CheckFixedPoint(merged);

  std::string a, b;
  json::TextField fields[] = {{"ifname", &a}, {"DNS_primary", &b}};
  (void)json::DecodeTextRecord(text, fields);
  std::map<std::string, Rule> table;
  (void)json::DecodeRecordTable<Rule>(text, "data", table, RuleFields);
  return 0;
}
