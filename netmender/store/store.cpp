#include "netmender/store/store.h"

#include <algorithm>
#include <map>

namespace store {
namespace {

std::map<Backend, Initialize>& backends() {
  static std::map<Backend, Initialize> registry;
  return registry;
}

std::string sortedNames(const std::map<Backend, Initialize>& registry) {
  std::string names;
  for (const auto& [name, init] : registry) {  // std::map walks in ascending order
    if (!names.empty()) names += ", ";
    names += name;
  }
  return names;
}

// The choice offered in the "not supported" message is the registry as the layer found it
// when the program started, before any backend registered itself.
const std::string kSupportedAtStart = sortedNames(backends());

}  // namespace

Result<void> Store::ForEach(const std::string& prefix, const PairVisitor& visit) {
  auto pairs = List(prefix);
  if (!pairs) return tl::unexpected(pairs.error());
  for (const KVPair& pair : *pairs) visit(PairView{pair.Key, pair.Value, pair.LastIndex});
  return {};
}

void AddStore(const Backend& backend, Initialize init) {
  backends()[backend] = std::move(init);
}

Result<std::unique_ptr<Store>> NewStore(const Backend& backend,
                                        const std::vector<std::string>& addrs,
                                        const Config* options) {
  auto it = backends().find(backend);
  if (it == backends().end()) {
    return tl::unexpected(Error(ErrBackendNotSupported.code(),
                                ErrBackendNotSupported.Text() + " " + kSupportedAtStart));
  }
  return it->second(addrs, options);
}

}  // namespace store
