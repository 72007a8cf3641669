// A test fixture: a Docker network store with history. mkstore lays it out, then the engine
// changes it in several write transactions (networks moved to new subnets, one removed, one
// added each time), so that both meta pages name real trees that hold different values.
// Shared by the tests of tome's commands that must tell the newest commit from an older one.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tometool::testing {

// Key -> stored value (index prefix included) of the bucket "libnetwork".
using State = std::map<std::string, std::string>;

struct HistoryStore {
  std::string path;
  std::vector<State> states;     // after each commit, the newest last
  std::uint64_t newestMeta = 0;  // the meta page that names the newest commit
};

// Writes the store at `path` (which must not exist) with `networks` user networks and
// `commits` changing commits after the first; every commit changes some values.
HistoryStore BuildHistoryStore(const std::string& path, int networks = 40, int commits = 4);

// The bucket "libnetwork" of the page file at `path`, read through the engine; empty when the
// file has no such bucket.
State ReadState(const std::string& path);

}  // namespace tometool::testing
