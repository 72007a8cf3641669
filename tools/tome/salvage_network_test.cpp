// The network store's part of the salvage report: which networks lost their network or bridge
// record, and which records came back without their partner.
#include "tools/tome/salvage_network.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

using tometool::Copy;
using tometool::LostKey;
using tometool::RecoveredBucket;

const std::string kIndex(8, '\0');  // the key-value layer's index before every value

std::string NetworkKey(const std::string& id) {
  return "docker/network/v1.0/network/" + id + "/";
}
std::string BridgeKey(const std::string& id) {
  return "docker/network/v1.0/bridge/" + id + "/";
}

TEST(NetworkStore, NamesEveryNetworkThatLostARecord) {
  std::deque<std::string> values;  // the copies are views: their bytes stay where they are
  RecoveredBucket top;
  RecoveredBucket& net = top.Child("libnetwork");
  auto keep = [&](const std::string& key, const std::string& json) {
    values.push_back(kIndex + json);
    net.kept.emplace(key, Copy{values.back(), 3});
  };
  // whole: a bridge network with both records, a host network that has no bridge record
  keep(NetworkKey("whole"), R"({"name":"n1","networkType":"bridge"})");
  keep(BridgeKey("whole"), R"({"BridgeName":"br-1"})");
  keep(NetworkKey("host"), R"({"name":"host","networkType":"host"})");
  // a bridge network whose bridge record is missing, a bridge record without its network
  keep(NetworkKey("nobridge"), R"({"name":"n2","networkType":"bridge"})");
  keep(BridgeKey("nonetwork"), R"({"BridgeName":"br-3"})");
  // an endpoint record is no partner of anything
  keep("docker/network/v1.0/endpoint/x/y/", "{}");
  const std::vector<LostKey> lost = {{&net, "\"libnetwork\"", NetworkKey("gone")},
                                     {&net, "\"libnetwork\"", BridgeKey("gone")}};

  const tometool::AdapterReport got = tometool::NetworkStore().Explain(top, lost, false);
  EXPECT_EQ(got.details,
            (std::vector<std::string>{
                "network gone: network and bridge records did not come back",
                "network nobridge: bridge record did not come back; its network record came "
                "back without it",
                "network nonetwork: network record did not come back; its bridge record came "
                "back without it",
            }));
  ASSERT_EQ(got.summary.size(), 1u);
  EXPECT_NE(got.summary[0].find("networks: 3 network(s) whose network or bridge record did not "
                                "come back; 2 record(s) came back without their partner"),
            std::string::npos)
      << got.summary[0];
}

TEST(NetworkStore, SaysNothingWhenEveryPairCameBack) {
  RecoveredBucket top;
  const std::string value = kIndex + R"({"networkType":"bridge"})";
  top.Child("libnetwork").kept.emplace(NetworkKey("a"), Copy{value, 3});
  top.Child("libnetwork").kept.emplace(BridgeKey("a"), Copy{value, 3});
  const tometool::AdapterReport got = tometool::NetworkStore().Explain(top, {}, false);
  EXPECT_TRUE(got.summary.empty());
  EXPECT_TRUE(got.details.empty());
  EXPECT_EQ(tometool::NetworkStore().DefaultBucket(), "libnetwork");
}

}  // namespace
