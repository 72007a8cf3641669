/*
 * Opens the engine's network store file through the tomedb backend and builds the keys its records
 * are stored under.
 */
#include <cstdio>

#include "netmender/db/db.h"
#include "netmender/store/tomedb/tomedb.h"

namespace db {
namespace {
const char* const defaultRootChain[] = {"docker", "network", "v1.0"};
}

store::Result<std::unique_ptr<store::Store>> NewStore(const std::string& dataDir) {
  store::AddStore(tomedb::kBackendName, tomedb::New);
  std::string path = dataDir + "/local-kv.db";
  store::Config config;
  config.Bucket = "libnetwork";
  config.ConnectionTimeout = std::chrono::seconds(3);
  config.PersistConnection = true;
  auto kv = store::NewStore(tomedb::kBackendName, {path}, &config);
  // The failure text goes to standard output, and the failure is still returned to the caller.
  if (!kv) {
    std::fputs(kv.error().Text().c_str(), stdout);
    std::fputc('\n', stdout);
  }
  return kv;
}

// Every element, the last included, ends in '/': Key({"network", "n1"}) gives
// "docker/network/v1.0/network/n1/".
std::string Key(std::initializer_list<std::string_view> elements) {
  std::string key;
  for (const char* part : defaultRootChain) {
    key += part;
    key += '/';
  }
  for (std::string_view part : elements) {
    key += part;
    key += '/';
  }
  return key;
}

}  // namespace db
