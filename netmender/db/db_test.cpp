#include "netmender/db/db.h"

#include <gtest/gtest.h>

#include "netmender/db/cidr.h"
#include "netmender/db/record.h"
#include "netmender/db/reencode_fixture.h"
#include "netmender/store/fake_store.h"

namespace db {
namespace {

using ::testing::ExitedWithCode;

std::string Net(std::string_view name, std::string_view type) {
  return R"({"name":")" + std::string(name) + R"(","networkType":")" + std::string(type) + R"("})";
}

class Queries : public ::testing::Test {
 protected:
  void Network(const std::string& id, const std::string& value) {
    kv.Seed(Key({"network", id}), value);
  }
  void Bridge(const std::string& id, const std::string& value) {
    kv.Seed(Key({"bridge", id}), value);
  }
  store::FakeStore kv;
};

TEST(Key, JoinsTheRootChainAndEndsInASlash) {
  EXPECT_EQ(Key({"network", "abc"}), "docker/network/v1.0/network/abc/");
  EXPECT_EQ(Key({"bridge"}), "docker/network/v1.0/bridge/");
  EXPECT_EQ(IdFromKey("docker/network/v1.0/network/abc/"), "abc");
  EXPECT_EQ(IdFromKey("/a/b//"), "b");
}

TEST_F(Queries, NetworkIdIsTheFirstNamedBridgeInKeyOrder) {
  Network("c3", Net("bridge", "bridge"));
  Network("b2", Net("net1", "bridge"));
  Network("a1", Net("bridge", "bridge"));
  Network("d4", Net("host", "host"));
  EXPECT_EQ(GetNetworkId(kv), "a1");
}

TEST_F(Queries, AllNetworkIdsAreTheOtherBridgeNetworksInKeyOrder) {
  Network("0b", Net("bridge", "bridge"));
  Network("2n", Net("net2", "bridge"));
  Network("1n", Net("net1", "bridge"));
  Network("3h", Net("host", "host"));
  Network("4x", R"({"networkType":"bridge"})");           // no name: qualifies
  Network("5y", R"({"name":7,"networkType":"bridge"})");  // name not a text: qualifies
  Network("6z", R"({"name":"Bridge","networkType":"bridge "})");
  EXPECT_EQ(GetAllNetworkId(kv), (std::vector<std::string>{"1n", "2n", "4x", "5y"}));
}

TEST_F(Queries, AllNetworkIdsMayBeEmpty) {
  Network("0b", Net("bridge", "bridge"));
  EXPECT_TRUE(GetAllNetworkId(kv).empty());
}

TEST_F(Queries, EachRecordIsReadOnItsOwn) {
  // A record lacking a member does not inherit it from the record before it.
  Network("1", Net("net1", "bridge"));
  Network("2", R"({"name":"other"})");
  EXPECT_EQ(GetAllNetworkId(kv), (std::vector<std::string>{"1"}));
  Bridge("1", R"({"BridgeName":"br-1"})");
  Bridge("2", R"({"Mtu":1500})");
  EXPECT_EQ(GetBridgeNames(kv), (std::vector<std::string>{"br-1", ""}));
}

TEST_F(Queries, BridgeNamesSkipTheEngineDevicesAndKeepTheRest) {
  Bridge("1", R"({"BridgeName":"docker0"})");
  Bridge("2", R"({"BridgeName":"br-1a2b"})");
  Bridge("3", R"({"BridgeName":"lxcbr0"})");
  Bridge("4", R"({"BridgeName":null})");
  Bridge("5", R"({"BridgeName":"br-1a2b"})");
  Bridge("6", R"({"BridgeName":"docker0 "})");
  kv.Seed("docker/network/v1.0/bridge-endpoint/9/", R"({"BridgeName":"not-a-bridge"})");
  EXPECT_EQ(GetBridgeNames(kv), (std::vector<std::string>{"br-1a2b", "", "br-1a2b", "docker0 "}));
}

TEST_F(Queries, NoRecordsGiveNoBridgesButStopTheIdQueries) {
  EXPECT_TRUE(GetBridgeNames(kv).empty());
  EXPECT_EXIT(GetNetworkId(kv), ExitedWithCode(2), "^Key not found in store\n$");
  EXPECT_EXIT(GetAllNetworkId(kv), ExitedWithCode(2), "^Key not found in store\n$");
}

TEST_F(Queries, StoreErrorsAndBadRecordsStop) {
  kv.failList = true;
  EXPECT_EXIT(GetBridgeNames(kv), ExitedWithCode(2), "^injected list failure\n$");
  EXPECT_EXIT(GetNetworkId(kv), ExitedWithCode(2), "^injected list failure\n$");
  kv.failList = false;

  Network("1", Net("net1", "bridge"));
  EXPECT_EXIT(GetNetworkId(kv), ExitedWithCode(2), "No network named \"bridge\"");
  Network("0", "{\"name\":");
  EXPECT_EXIT(GetAllNetworkId(kv), ExitedWithCode(2), "^unexpected end of JSON input\n$");
  Network("0", "[1]");
  EXPECT_EXIT(GetNetworkId(kv), ExitedWithCode(2), "cannot decode array");
  Bridge("1", "nope");
  EXPECT_EXIT(GetBridgeNames(kv), ExitedWithCode(2), "invalid character");
}

std::string IpamRecord(std::string_view info) {
  json::Value record = json::Object{{"name", "net1"}, {"ipamV4Info", std::string(info)}};
  return json::Encode(record);
}

TEST_F(Queries, IpamPoolIsThePoolOfTheFirstInfo) {
  Network("n1", IpamRecord(R"([{"PoolID":"x","IPAMData":"{\"Pool\":\"172.18.0.0/16\"}"},)"
                           R"({"IPAMData":"{\"Pool\":\"10.0.0.0/8\"}"}])"));
  EXPECT_EQ(GetIpamPool(kv, "n1"), "172.18.0.0/16");
  EXPECT_EQ(kv.gets, 1);
}

TEST_F(Queries, IpamPoolStops) {
  EXPECT_EXIT(GetIpamPool(kv, "N1"), ExitedWithCode(2),
              "^Error trying accessing value at key: docker/network/v1.0/network/N1/\n$");
  struct Case {
    const char* info;
    const char* message;
  } cases[] = {
      {"[]", "empty array"},
      {"{}", "not an array"},
      {"[7]", "not an object"},
      {"[{}]", "\"IPAMData\" is missing"},
      {R"([{"IPAMData":"[]"}])", "\"IPAMData\" holds an array, not an object"},
      {R"([{"IPAMData":"{\"Pool\":1}"}])", "\"Pool\" is a number"},
      {"[", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    Network("n1", IpamRecord(c.info));
    EXPECT_EXIT(GetIpamPool(kv, "n1"), ExitedWithCode(2), c.message);
  }
  Network("n1", R"({"ipamV4Info":["not","a","text"]})");
  EXPECT_EXIT(GetIpamPool(kv, "n1"), ExitedWithCode(2), "\"ipamV4Info\" is an array");
}

TEST(Gateway, FollowsTheNetworkAddress) {
  struct Case {
    const char* subnet;
    const char* gateway;
    const char* pool;
  } cases[] = {
      {"172.20.0.5/16", "172.20.0.1", "172.20.0.0/16"},
      {"10.0.0.255/32", "10.0.1.0", "10.0.0.255/32"},
      {"10.0.255.255/32", "10.1.0.0", "10.0.255.255/32"},
      {"192.168.7.130/25", "192.168.7.129", "192.168.7.128/25"},
      {"0.0.0.0/0", "0.0.0.1", "0.0.0.0/0"},
      // The carry runs on into the IPv4-mapped form, which then no longer is one.
      {"255.255.255.255/32", "::1:0:0:0", "255.255.255.255/32"},
      {"2001:db8::5/64", "2001:db8::1", "2001:db8::/64"},
      {"fd00::ffff/128", "fd00::1:0", "fd00::ffff/128"},
      {"2001:DB8:0:0:1:0:0:1/127", "2001:db8::1:0:0:1", "2001:db8:0:0:1::/127"},
      {"::ffff:10.1.2.3/120", "10.1.2.1", "10.1.2.0/120"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subnet);
    GatewayPool got = getGateway(c.subnet);
    EXPECT_EQ(got.gateway, c.gateway);
    EXPECT_EQ(got.pool, c.pool);
  }
}

TEST(Gateway, RefusesWhatIsNoCidr) {
  for (const char* bad :
       {"300.1.1.1/24", "10.0.0.0", "10.0.0.0/33", "10.0.0.0/", "/8", "01.2.3.4/8", "1.2.3/8",
        "1.2.3.4/-1", "1.2.3.4/ 8", "::1/129", "1::2::3/64", "12345::/16", "1.2.3.4/08", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EXIT(getGateway(bad), ExitedWithCode(2),
                "^invalid CIDR address: " + std::string(bad) + "\n$");
  }
}

TEST(FormatIP, CompressesTheLongestZeroRun) {
  auto v6 = [](const char* text) {
    return FormatIP(ParseCidr(std::string(text) + "/128")->network);
  };
  EXPECT_EQ(v6("::"), "::");
  EXPECT_EQ(v6("1:0:0:2:0:0:0:3"), "1:0:0:2::3");
  EXPECT_EQ(v6("1:0:0:2:0:0:3:4"), "1::2:0:0:3:4");
  EXPECT_EQ(v6("1:2:3:4:5:6:7:0"), "1:2:3:4:5:6:7:0");
  EXPECT_EQ(v6("::1.2.3.4"), "::102:304");
}

using db::testdata::kBridgeIn;
using db::testdata::kBridgeOut;
using db::testdata::kNetworkIn;
using db::testdata::kNetworkOut;

class Change : public Queries {
 protected:
  void SetUp() override {
    Network("n1", kNetworkIn);
    Bridge("n1", kBridgeIn);
  }
};

TEST_F(Change, RewritesBothRecordsReEncoded) {
  ChangeSubnet(kv, "n1", "172.20.0.5/16");
  const store::KVPair& network = kv.pairs.at(Key({"network", "n1"}));
  const store::KVPair& bridge = kv.pairs.at(Key({"bridge", "n1"}));
  EXPECT_EQ(network.Value, kNetworkOut);
  EXPECT_EQ(bridge.Value, kBridgeOut);
  EXPECT_EQ(network.LastIndex, 1u);  // written first
  EXPECT_EQ(bridge.LastIndex, 2u);
  EXPECT_EQ(kv.puts, 2);
}

TEST_F(Change, AddsMembersThatAreMissing) {
  Network("n2", R"({"ipamV4Config":"[{}]","ipamV4Info":"[{\"IPAMData\":\"{}\"}]"})");
  Bridge("n2", "{}");
  ChangeSubnet(kv, "n2", "10.0.0.255/32");
  EXPECT_EQ(
      kv.pairs.at(Key({"network", "n2"})).Value,
      R"({"ipamV4Config":"[{\"Gateway\":\"10.0.1.0\",\"PreferredPool\":\"10.0.0.255/32\"}]",)"
      R"("ipamV4Info":"[{\"IPAMData\":\"{\\\"Gateway\\\":\\\"10.0.1.0/32\\\",)"
      R"(\\\"Pool\\\":\\\"10.0.0.255/32\\\"}\",\"PoolID\":\"LocalDefault/10.0.0.255/32\"}]"})");
  EXPECT_EQ(kv.pairs.at(Key({"bridge", "n2"})).Value, R"({"AddressIPv4":"10.0.1.0/32"})");
}

TEST_F(Change, ABadSubnetStopsBeforeTheStoreIsRead) {
  kv.exitOnRead = true;  // any read ends the child with status 3 instead
  EXPECT_EXIT(ChangeSubnet(kv, "n1", "300.1.1.1/24"), ExitedWithCode(2),
              "^invalid CIDR address: 300.1.1.1/24\n$");
}

TEST_F(Change, RefusesWhatCannotBeAnIPv4NetworkBeforeTheStoreIsRead) {
  kv.exitOnRead = true;  // any read ends the child with status 3 instead
  for (const char* v6 : {"::/0", "fd00::/8", "::ffff:1.2.3.4/120", "::ffff:1.2.3.4/24"}) {
    SCOPED_TRACE(v6);
    EXPECT_EXIT(ChangeSubnet(kv, "n1", v6), ExitedWithCode(2),
                "^invalid IPv4 subnet: " + std::string(v6) +
                    " is not an IPv4 address with a prefix length of 0 to 32\n$");
  }
  EXPECT_EXIT(ChangeSubnet(kv, "n1", "255.255.255.255/32"), ExitedWithCode(2),
              "^invalid IPv4 subnet: 255.255.255.255/32 leaves no IPv4 address for the gateway\n$");
}

TEST_F(Change, TheLastIPv4NetworksStillHaveAGateway) {
  ChangeSubnet(kv, "n1", "255.255.255.255/31");
  EXPECT_EQ(*json::Decode(kv.pairs.at(Key({"bridge", "n1"})).Value)->Find("AddressIPv4"),
            json::Value("255.255.255.255/31"));
  ChangeSubnet(kv, "n1", "0.0.0.0/0");
  EXPECT_EQ(*json::Decode(kv.pairs.at(Key({"bridge", "n1"})).Value)->Find("AddressIPv4"),
            json::Value("0.0.0.1/0"));
}

TEST_F(Change, ARecordThatIsNoObjectStopsBeforeAnythingIsWritten) {
  // Every write fails: a stop for any other reason than the record would name the write.
  kv.failPut = {Key({"network", "n1"}), Key({"bridge", "n1"})};
  const std::pair<const char*, const char*> records[] = {{"null", "null"},
                                                         {"7", "a number"},
                                                         {"[{}]", "an array"},
                                                         {"\"{}\"", "a string"},
                                                         {"true", "a bool"}};
  for (const auto& [value, holds] : records) {
    for (const char* kind : {"network", "bridge"}) {
      SCOPED_TRACE(std::string(kind) + " " + value);
      SetUp();
      kv.Seed(Key({kind, "n1"}), value);
      EXPECT_EXIT(ChangeSubnet(kv, "n1", "10.1.0.0/16"), ExitedWithCode(2),
                  "^Malformed record at key docker/network/v1.0/" + std::string(kind) +
                      "/n1/: the record holds " + holds + ", not an object\n$");
    }
  }
  // So does a bridge record that does not decode; a missing one is reported after the network
  // record is written.
  SetUp();
  Bridge("n1", "{\"BridgeName\":");
  EXPECT_EXIT(ChangeSubnet(kv, "n1", "10.1.0.0/16"), ExitedWithCode(2),
              "^unexpected end of JSON input\n$");
  kv.pairs.erase(Key({"bridge", "n1"}));
  EXPECT_EXIT(ChangeSubnet(kv, "n1", "10.1.0.0/16"), ExitedWithCode(2),
              "^Error trying to put value at key: docker/network/v1.0/network/n1/\n$");
}

TEST_F(Change, Stops) {
  EXPECT_EXIT(ChangeSubnet(kv, "N1", "10.1.0.0/16"), ExitedWithCode(2),
              "^Error trying accessing value at key: docker/network/v1.0/network/N1/\n$");
  kv.pairs.erase(Key({"bridge", "n1"}));
  EXPECT_EXIT(ChangeSubnet(kv, "n1", "10.1.0.0/16"), ExitedWithCode(2),
              "^Error trying accessing value at key: docker/network/v1.0/bridge/n1/\n$");
  kv.failPut.insert(Key({"network", "n1"}));
  EXPECT_EXIT(ChangeSubnet(kv, "n1", "10.1.0.0/16"), ExitedWithCode(2),
              "^Error trying to put value at key: docker/network/v1.0/network/n1/\n$");

  struct Case {
    const char* record;
    const char* message;
  } cases[] = {
      {R"({"ipamV4Info":"[{}]"})", "\"ipamV4Config\" is missing"},
      {R"({"ipamV4Config":"[]","ipamV4Info":"[{}]"})", "\"ipamV4Config\" holds an empty array"},
      {R"({"ipamV4Config":"[{}]","ipamV4Info":"[null]"})", "\"ipamV4Info\" starts with null"},
      {R"({"ipamV4Config":"[{}]","ipamV4Info":"[{}]"})", "\"IPAMData\" is missing"},
      {R"({"ipamV4Config":"[{}]","ipamV4Info":"[{\"IPAMData\":\"7\"}]"})",
       "\"IPAMData\" holds a number"},
      {R"({"ipamV4Config":"[{]","ipamV4Info":"[{}]"})", "invalid character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    Network("n3", c.record);
    EXPECT_EXIT(ChangeSubnet(kv, "n3", "10.1.0.0/16"), ExitedWithCode(2), c.message);
  }
}

}  // namespace
}  // namespace db
