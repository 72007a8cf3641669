#include "netmender/cmd/commands.h"

#include <cstdio>
#include <type_traits>
#include <vector>

#include "netmender/cli/fatal.h"
#include "netmender/db/db.h"

namespace cmd {
namespace {

std::string join(const std::vector<std::string>& items) {
  // Sized once: on a large store the line holds ten thousand ids.
  std::size_t size = items.size();
  for (const std::string& item : items) size += item.size();
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out;
}

// Opens the store and runs `fn` on it; a store that cannot be opened gives the connect-failure
// line and `fallback`. Damage the engine meets comes back from the store as a failure like any
// other, which `fn` makes a fatal stop with its text.
template <typename Fn, typename T = std::invoke_result_t<Fn, store::Store&>>
T withStore(const std::string& dataDir, Fn&& fn, T fallback = T()) {
  auto kv = db::NewStore(dataDir);
  if (!kv) {
    std::printf("Cannot connect to store tomedb: %s\n", (dataDir + "/local-kv.db").c_str());
    return fallback;
  }
  return fn(**kv);
}

// A repair must never make a damaged store worse: a store that fails the engine's consistency
// check is not written at all, and the user is pointed at the salvage tool.
void refuseDamagedStore(store::Store& kv, const std::string& dataDir) {
  auto report = kv.Check();
  if (!report) cli::FatalStop(report.error().Text());
  if (report->Sound()) return;
  std::string path = dataDir + "/local-kv.db";
  std::string text =
      "the store " + path + " is damaged, so nothing was changed: " + report->shown.front();
  if (report->total > 1) text += " (and " + std::to_string(report->total - 1) + " more findings)";
  text += "\nto copy what can still be read into a new store, run: tome salvage " + path + " NEW";
  cli::FatalStop(text);
}

// The value of a query or the change; its failure ends the run as a fatal stop.
template <typename T>
T orStop(db::Result<T> result) {
  if (!result) cli::FatalStop(result.error().text);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace

void BridgeList(const std::string& dataDir) {
  withStore(dataDir, [](store::Store& kv) {
    std::string line = join(orStop(db::GetBridgeNames(kv))) + "\n";
    std::fputs(line.c_str(), stdout);
    kv.Close();
    return 0;
  });
}

std::string GetIpamPool(const std::string& dataDir, const std::string& networkId) {
  return withStore(dataDir, [&](store::Store& kv) {
    std::string pool = orStop(db::GetIpamPool(kv, networkId));
    kv.Close();
    return pool;
  });
}

std::string GetNetworkId(const std::string& dataDir) {
  return withStore(dataDir, [](store::Store& kv) {
    std::string id = orStop(db::GetNetworkId(kv));
    kv.Close();
    return id;
  });
}

std::string GetBridgeNames(const std::string& dataDir) {
  return withStore(dataDir, [](store::Store& kv) {
    std::vector<std::string> names = orStop(db::GetBridgeNames(kv));
    kv.Close();
    return join(names);
  });
}

std::string GetAllNetworkId(const std::string& dataDir) {
  return withStore(dataDir, [](store::Store& kv) {
    std::vector<std::string> ids = orStop(db::GetAllNetworkId(kv));
    kv.Close();
    return join(ids);
  });
}

void ChangeSubnet(const std::string& dataDir, const std::string& networkId,
                  const std::string& newSubnet) {
  withStore(dataDir, [&](store::Store& kv) {
    // A subnet that cannot be used is refused before the store is read.
    orStop(db::CheckNewSubnet(newSubnet));
    refuseDamagedStore(kv, dataDir);
    orStop(db::ChangeSubnet(kv, networkId, newSubnet));
    kv.Close();
    return 0;
  });
}

}  // namespace cmd
