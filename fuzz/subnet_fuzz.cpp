// Runs netmender's read commands (the network ids, the bridge names, a network's pool) and then
// its subnet change on arbitrary bytes taken as its network store, the way the commands do: the
// store opened through the key-value layer's page-file backend; for the change, the full
// consistency check (a store with any finding is left alone), then db::ChangeSubnet, which
// rewrites the network record and then the bridge record in two write transactions. Any input
// may end in a failure value (damage included: the command's clean stop); none may crash, throw,
// trip a sanitizer or hang. And a store that passed the check must pass it again
// afterwards, whatever the change did: a damaged store may be refused, never made worse.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "netmender/db/db.h"
#include "netmender/db/record.h"
#include "netmender/store/store.h"

namespace {

const std::string kNewSubnet = "10.99.0.0/16";

// This process's store directory; the store file in it exists only while one input runs.
const std::string& StoreDir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string d = std::string(tmp && *tmp ? tmp : "/tmp") + "/subnet-fuzz-XXXXXX";
    if (::mkdtemp(d.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    return d;
  }();
  return dir;
}

// The check's findings on the store as it stands, through a fresh open as the next run of the
// tool would see it; a store that cannot be opened or checked counts as a finding.
std::vector<std::string> Check(const std::string& dir) {
  auto kv = db::NewStore(dir);
  if (!kv) return {"open: " + kv.error().Text()};
  auto findings = (*kv)->Check();
  (*kv)->Close();
  if (!findings) return {"check: " + findings.error().Text()};
  return findings->shown;
}

// The network to move: the one named "bridge" as get-network-id finds it, else (when some
// record does not decode) the first network listed, so that damaged records still get as far
// as the change.
std::string PickNetwork(store::Store& kv) {
  if (auto id = db::GetNetworkId(kv)) return *id;
  auto pairs = kv.List(db::Key({"network"}));
  if (!pairs || pairs->empty()) return {};
  return db::idFromKey(pairs->front().Key);
}

// The read commands on the store, which do not check it first: each reads what it can.
void Queries(store::Store& kv) {
  (void)db::GetAllNetworkId(kv);
  (void)db::GetBridgeNames(kv);
  std::string id = PickNetwork(kv);
  if (!id.empty()) (void)db::GetIpamPool(kv, id);
}

// The read commands, then change-subnet, on the store in `dir`; true when the store passed the
// check before the change.
bool ChangeSubnet(const std::string& dir) {
  auto kv = db::NewStore(dir);
  if (!kv) return false;
  // A query that meets a damaged page stops with a failure value, as the command would.
  Queries(**kv);
  auto findings = (*kv)->Check();
  if (!findings || !findings->Sound()) return false;  // refused: nothing is written
  std::string id = PickNetwork(**kv);
  if (!id.empty()) (void)db::ChangeSubnet(**kv, id, kNewSubnet);
  (*kv)->Close();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The store layer reports an open failure on standard output; libFuzzer speaks on standard
  // error, and a line per input would only fill the logs.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty file would be initialised as a new store: not the repair path.
  if (size == 0) return 0;
  const std::string& dir = StoreDir();
  const std::string path = dir + "/local-kv.db";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) return 0;
  }
  if (ChangeSubnet(dir)) {
    std::vector<std::string> after = Check(dir);
    if (!after.empty()) {
      std::fprintf(stderr,
                   "subnet_fuzz: the store passed the check, but not after the change: %s\n",
                   after.front().c_str());
      std::abort();
    }
  }
  ::unlink(path.c_str());
  return 0;
}
