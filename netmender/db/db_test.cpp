/*
 * Tests the store queries, the subnet change and the CIDR helpers against a store::FakeStore
 * seeded with JSON records under the keys that Key builds. The Queries fixture seeds network and
 * bridge records by id. Change extends it by seeding network n1 and bridge n1 from the re-encode
 * fixture in SetUp, so every change test starts from those two records. Assertions compare exact
 * failure texts, since the run stops with those texts. They also check the fake's counters (gets,
 * lists, puts) to show what was read or written before a stop.
 */
#include "netmender/db/db.h"

#include <gtest/gtest.h>

#include "netmender/db/cidr.h"
#include "netmender/db/record.h"
#include "netmender/db/reencode_fixture.h"
#include "netmender/store/fake_store.h"

namespace db {
namespace {

// The value of a query that must succeed; a failure is reported with its text.
template <typename T>
T valueOf(Result<T> result) {
  // A failed result is reported as a test failure, but the test goes on with a default-constructed
  // value, so later expectations still run and report what they see.
  if (!result) {
    ADD_FAILURE() << "failed: " << result.error().text;
    return T();
  }
  return std::move(*result);
}

// The text a query or the change failed with; empty when it succeeded.
template <typename T>
std::string failureOf(const Result<T>& result) {
  // An empty text stands for success, so comparing with "" asserts that the call succeeded.
  return result ? std::string() : result.error().text;
}

// Builds a record holding only the two members the id queries look at; name and type are pasted in
// unescaped, so tests pass only plain words.
std::string networkRecord(std::string_view name, std::string_view type) {
  return R"({"name":")" + std::string(name) + R"(","networkType":")" + std::string(type) + R"("})";
}

// Each test gets a fresh store; Network and Bridge put a record under the key the code reads for
// that kind and id, and seeding the same id again replaces it, which later tests rely on when they
// reseed n1.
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
  // idFromKey trims leading and trailing slashes first, so "/a/b//" reads as "a/b" and its last
  // element is "b".
  EXPECT_EQ(idFromKey("docker/network/v1.0/network/abc/"), "abc");
  EXPECT_EQ(idFromKey("/a/b//"), "b");
}

// The ids sort as a1, b2, c3, d4, so a1 is the first record named bridge even though c3 was seeded
// first.
TEST_F(Queries, NetworkIdIsTheFirstNamedBridgeInKeyOrder) {
  Network("c3", networkRecord("bridge", "bridge"));
  Network("b2", networkRecord("net1", "bridge"));
  Network("a1", networkRecord("bridge", "bridge"));
  Network("d4", networkRecord("host", "host"));
  EXPECT_EQ(valueOf(GetNetworkId(kv)), "a1");
}

// Only a networkType of exactly "bridge" qualifies, with a name that is not the text "bridge": 0b
// is the default network, 3h is another type, and 6z's type has a trailing space, while a missing
// or non-text name never equals "bridge".
TEST_F(Queries, AllNetworkIdsAreTheOtherBridgeNetworksInKeyOrder) {
  Network("0b", networkRecord("bridge", "bridge"));
  Network("2n", networkRecord("net2", "bridge"));
  Network("1n", networkRecord("net1", "bridge"));
  Network("3h", networkRecord("host", "host"));
  Network("4x", R"({"networkType":"bridge"})");           // no name: qualifies
  Network("5y", R"({"name":7,"networkType":"bridge"})");  // name not a text: qualifies
  Network("6z", R"({"name":"Bridge","networkType":"bridge "})");
  EXPECT_EQ(valueOf(GetAllNetworkId(kv)), (std::vector<std::string>{"1n", "2n", "4x", "5y"}));
}

TEST_F(Queries, AllNetworkIdsMayBeEmpty) {
  Network("0b", networkRecord("bridge", "bridge"));
  EXPECT_TRUE(valueOf(GetAllNetworkId(kv)).empty());
}

TEST_F(Queries, EachRecordIsReadOnItsOwn) {
  // A record lacking a member does not inherit it from the record before it.
  Network("1", networkRecord("net1", "bridge"));
  Network("2", R"({"name":"other"})");
  EXPECT_EQ(valueOf(GetAllNetworkId(kv)), (std::vector<std::string>{"1"}));
  Bridge("1", R"({"BridgeName":"br-1"})");
  Bridge("2", R"({"Mtu":1500})");
  // Bridge 2 has no BridgeName, so it gives empty text, which is kept because only docker0 and
  // lxcbr0 are skipped.
  EXPECT_EQ(valueOf(GetBridgeNames(kv)), (std::vector<std::string>{"br-1", ""}));
}

// Matching is exact: null becomes empty text and is kept, duplicates are kept, and "docker0 " with
// its space is kept; the bridge-endpoint record is not listed because Key ends the bridge prefix
// in a slash.
TEST_F(Queries, BridgeNamesSkipTheEngineDevicesAndKeepTheRest) {
  Bridge("1", R"({"BridgeName":"docker0"})");
  Bridge("2", R"({"BridgeName":"br-1a2b"})");
  Bridge("3", R"({"BridgeName":"lxcbr0"})");
  Bridge("4", R"({"BridgeName":null})");
  Bridge("5", R"({"BridgeName":"br-1a2b"})");
  Bridge("6", R"({"BridgeName":"docker0 "})");
  kv.Seed("docker/network/v1.0/bridge-endpoint/9/", R"({"BridgeName":"not-a-bridge"})");
  EXPECT_EQ(valueOf(GetBridgeNames(kv)),
            (std::vector<std::string>{"br-1a2b", "", "br-1a2b", "docker0 "}));
}

// GetBridgeNames turns the store's key-not-found error into an empty list, while the id queries
// return that same error's text as their failure.
TEST_F(Queries, NoRecordsGiveNoBridgesButStopTheIdQueries) {
  EXPECT_TRUE(valueOf(GetBridgeNames(kv)).empty());
  EXPECT_EQ(failureOf(GetNetworkId(kv)), "Key not found in store");
  EXPECT_EQ(failureOf(GetAllNetworkId(kv)), "Key not found in store");
}

TEST_F(Queries, StoreErrorsAndBadRecordsStop) {
  // With failList set every listing fails, and the store's text becomes the failure text
  // unchanged.
  kv.failList = true;
  EXPECT_EQ(failureOf(GetBridgeNames(kv)), "injected list failure");
  EXPECT_EQ(failureOf(GetNetworkId(kv)), "injected list failure");
  kv.failList = false;

  Network("1", networkRecord("net1", "bridge"));
  // Records exist but none is named bridge, so the query's own text is returned instead of a store
  // error.
  EXPECT_EQ(failureOf(GetNetworkId(kv)), "No network named \"bridge\" found in store");
  Network("0", "{\"name\":");
  Network("2", "nope");  // a second record that does not decode: the first one is reported
  // Record 0 sorts first and is cut off, so its decoder message is the one returned; no record
  // after it is read.
  EXPECT_EQ(failureOf(GetAllNetworkId(kv)), "unexpected end of JSON input");
  Network("0", "[1]");
  // Record 0 must decode as an object even though the query wants only one member of it.
  EXPECT_EQ(failureOf(GetNetworkId(kv)), "cannot decode array into an object");
  Bridge("1", "nope");
  EXPECT_EQ(failureOf(GetBridgeNames(kv)), "invalid character 'o' in literal null (expecting 'u')");
}

// Encodes ipamV4Info as a string whose content is itself JSON text, the nesting GetIpamPool
// unwraps in two more decodes.
std::string ipamRecord(std::string_view info) {
  json::Value record = json::Object{{"name", "net1"}, {"ipamV4Info", std::string(info)}};
  return json::Encode(record);
}

TEST_F(Queries, IpamPoolIsThePoolOfTheFirstInfo) {
  Network("n1", ipamRecord(R"([{"PoolID":"x","IPAMData":"{\"Pool\":\"172.18.0.0/16\"}"},)"
                           R"({"IPAMData":"{\"Pool\":\"10.0.0.0/8\"}"}])"));
  EXPECT_EQ(valueOf(GetIpamPool(kv, "n1")), "172.18.0.0/16");
  // The pool comes from a single Get of the network's own record, with no listing.
  EXPECT_EQ(kv.gets, 1);
}

TEST_F(Queries, IpamPoolStops) {
  // Nothing is seeded yet, so the Get fails and the text names the key it tried.
  EXPECT_EQ(failureOf(GetIpamPool(kv, "N1")),
            "Error trying accessing value at key: docker/network/v1.0/network/N1/");
  struct Case {
    const char* info;
    const char* message;
  } cases[] = {
      {"[]", "\"ipamV4Info\" holds an empty array"},
      {"{}", "\"ipamV4Info\" holds an object, not an array"},
      {"[7]", "\"ipamV4Info\" starts with a number, not an object"},
      {"[{}]", "member \"IPAMData\" is missing"},
      {R"([{"IPAMData":"[]"}])", "\"IPAMData\" holds an array, not an object"},
      {R"([{"IPAMData":"{\"Pool\":1}"}])", "member \"Pool\" is a number, not a string"},
      {"[", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    Network("n1", ipamRecord(c.info));
    std::string malformed = "Malformed record at key docker/network/v1.0/network/n1/: ";
    // Decoder messages, the only ones here beginning with 'u', stand alone; the record checks'
    // messages carry the malformed-record prefix with the key.
    std::string want = c.message[0] == 'u' ? c.message : malformed + c.message;
    EXPECT_EQ(failureOf(GetIpamPool(kv, "n1")), want);
  }
  // Here ipamV4Info is a real JSON array rather than a text holding one, so requireText refuses it
  // before any nested decoding.
  Network("n1", R"({"ipamV4Info":["not","a","text"]})");
  EXPECT_EQ(failureOf(GetIpamPool(kv, "n1")),
            "Malformed record at key docker/network/v1.0/network/n1/: member \"ipamV4Info\" is an "
            "array, not a string");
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
    GatewayPool got = valueOf(getGateway(c.subnet));
    EXPECT_EQ(got.gateway, c.gateway);
    EXPECT_EQ(got.pool, c.pool);
  }
}

// Each text must fail with the same message naming it whole: octets over 255, a missing, signed,
// spaced, zero-led or too large prefix, zero-led octets, three octets, and malformed IPv6 groups.
TEST(Gateway, RefusesWhatIsNoCidr) {
  for (const char* bad : {"300.1.1.1/24", "1.2.3.256/24", "10.0.0.0", "10.0.0.0/33", "10.0.0.0/",
                          "/8", "01.2.3.4/8", "1.2.3/8", "1.2.3.4/-1", "1.2.3.4/ 8", "::1/129",
                          "1::2::3/64", "12345::/16", "1.2.3.4/08", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(failureOf(getGateway(bad)), "invalid CIDR address: " + std::string(bad));
  }
}

// Of two equal zero runs the first is compressed to "::", and a single zero group stays written as
// 0.
TEST(FormatIP, CompressesTheLongestZeroRun) {
  auto v6 = [](const char* text) {
    // A /128 prefix keeps every bit, so the network printed is the address itself.
    return FormatIP(ParseCidr(std::string(text) + "/128")->network);
  };
  EXPECT_EQ(v6("::"), "::");
  EXPECT_EQ(v6("1:0:0:2:0:0:0:3"), "1:0:0:2::3");
  EXPECT_EQ(v6("1:0:0:2:0:0:3:4"), "1::2:0:0:3:4");
  EXPECT_EQ(v6("1:2:3:4:5:6:7:0"), "1:2:3:4:5:6:7:0");
  EXPECT_EQ(v6("::1.2.3.4"), "::102:304");
  EXPECT_EQ(v6("::ffff:1.2.3.4"), "1.2.3.4");  // an IPv4-mapped address reads as IPv4
}

using db::testdata::kBridgeIn;
using db::testdata::kBridgeOut;
using db::testdata::kNetworkIn;
using db::testdata::kNetworkOut;

// Tests that call SetUp again restore n1's two records between cases.
class Change : public Queries {
 protected:
  void SetUp() override {
    Network("n1", kNetworkIn);
    Bridge("n1", kBridgeIn);
  }
};

TEST_F(Change, RewritesBothRecordsReEncoded) {
  EXPECT_EQ(failureOf(ChangeSubnet(kv, "n1", "172.20.0.5/16")), "");
  const store::KVPair& network = kv.pairs.at(Key({"network", "n1"}));
  const store::KVPair& bridge = kv.pairs.at(Key({"bridge", "n1"}));
  EXPECT_EQ(network.Value, kNetworkOut);
  EXPECT_EQ(bridge.Value, kBridgeOut);
  // The store's indices show the order: the network record is put before the bridge record.
  EXPECT_EQ(network.LastIndex, 1u);  // written first
  EXPECT_EQ(bridge.LastIndex, 2u);
  EXPECT_EQ(kv.puts, 2);
}

TEST_F(Change, AddsMembersThatAreMissing) {
  Network("n2", R"({"ipamV4Config":"[{}]","ipamV4Info":"[{\"IPAMData\":\"{}\"}]"})");
  Bridge("n2", "{}");
  EXPECT_EQ(failureOf(ChangeSubnet(kv, "n2", "10.0.0.255/30")), "");
  EXPECT_EQ(
      kv.pairs.at(Key({"network", "n2"})).Value,
      R"({"ipamV4Config":"[{\"Gateway\":\"10.0.0.253\",\"PreferredPool\":\"10.0.0.255/30\"}]",)"
      R"("ipamV4Info":"[{\"IPAMData\":\"{\\\"Gateway\\\":\\\"10.0.0.253/30\\\",)"
      R"(\\\"Pool\\\":\\\"10.0.0.252/30\\\"}\",\"PoolID\":\"LocalDefault/10.0.0.255/30\"}]"})");
  EXPECT_EQ(kv.pairs.at(Key({"bridge", "n2"})).Value, R"({"AddressIPv4":"10.0.0.253/30"})");
}

TEST_F(Change, ABadSubnetStopsBeforeTheStoreIsRead) {
  EXPECT_EQ(failureOf(ChangeSubnet(kv, "n1", "300.1.1.1/24")),
            "invalid CIDR address: 300.1.1.1/24");
  // Neither a Get nor a List ran, so the subnet is parsed before the store is touched.
  EXPECT_EQ(kv.gets + kv.lists, 0);
}

// The reasons a parsed subnet cannot carry a bridge network, by the text after the subnet.
const std::string kNotIPv4 = "is not an IPv4 address with a prefix length of 0 to 32";
const std::string kPrefix0 = "has a prefix length of 0, which takes in every IPv4 address";
// A /31 or /32 holds at most two addresses, too few for a gateway and a container.
std::string noRoomRefusal(int bits) {
  return "has a prefix length of " + std::to_string(bits) +
         ", which leaves no room for the gateway and a container";
}
std::string reservedRefusal(const std::string& range, const std::string& use) {
  return "overlaps " + range + ", which is reserved for " + use;
}

TEST_F(Change, RefusesWhatCannotBeAnIPv4NetworkBeforeTheStoreIsRead) {
  const std::pair<const char*, std::string> refused[] = {
      {"::/0", kNotIPv4},
      {"fd00::/8", kNotIPv4},
      {"::ffff:1.2.3.4/120", kNotIPv4},
      {"10.9.0.0/0", kPrefix0},
      {"0.0.0.0/0", kPrefix0},
      {"10.9.0.0/32", noRoomRefusal(32)},
      {"10.9.0.0/31", noRoomRefusal(31)},
      {"255.255.255.255/32", noRoomRefusal(32)},
      {"0.0.0.0/8", reservedRefusal("0.0.0.0/8", "the current network")},
      {"0.255.255.252/30", reservedRefusal("0.0.0.0/8", "the current network")},
      {"127.0.0.0/8", reservedRefusal("127.0.0.0/8", "loopback")},
      {"127.5.0.1/16", reservedRefusal("127.0.0.0/8", "loopback")},
      {"126.0.0.0/7", reservedRefusal("127.0.0.0/8", "loopback")},  // holds the range
      {"169.254.3.0/24", reservedRefusal("169.254.0.0/16", "link-local addresses")},
      {"224.0.0.0/4", reservedRefusal("224.0.0.0/4", "multicast")},
      {"239.255.255.0/24", reservedRefusal("224.0.0.0/4", "multicast")},
      {"240.0.0.0/4", reservedRefusal("240.0.0.0/4", "future use")},
      {"255.255.255.252/30", reservedRefusal("240.0.0.0/4", "future use")},
      {"128.0.0.0/1", reservedRefusal("169.254.0.0/16", "link-local addresses")},
  };
  for (const auto& [subnet, why] : refused) {
    SCOPED_TRACE(subnet);
    EXPECT_EQ(failureOf(ChangeSubnet(kv, "n1", subnet)),
              "invalid IPv4 subnet: " + std::string(subnet) + " " + why);
    EXPECT_EQ(failureOf(CheckNewSubnet(subnet)),
              "invalid IPv4 subnet: " + std::string(subnet) + " " + why);
  }
  EXPECT_EQ(kv.gets + kv.lists, 0);
  EXPECT_EQ(kv.puts, 0);
}

TEST_F(Change, TakesEveryOtherSubnetUpToTheEdgesOfTheRefusedOnes) {
  const std::pair<const char*, const char*> accepted[] = {
      // subnet, the bridge's address after the change
      {"10.9.0.0/30", "10.9.0.1/30"},
      {"172.20.0.5/16", "172.20.0.1/16"},  // a host address: the pool is its network
      {"1.0.0.0/8", "1.0.0.1/8"},
      {"8.0.0.0/5", "8.0.0.1/5"},
      {"126.255.255.252/30", "126.255.255.253/30"},
      {"128.0.0.0/16", "128.0.0.1/16"},
      {"169.253.255.0/24", "169.253.255.1/24"},
      {"169.255.0.0/16", "169.255.0.1/16"},
      {"223.255.255.252/30", "223.255.255.253/30"},
  };
  for (const auto& [subnet, address] : accepted) {
    SCOPED_TRACE(subnet);
    EXPECT_EQ(failureOf(ChangeSubnet(kv, "n1", subnet)), "");
    EXPECT_EQ(*json::Decode(kv.pairs.at(Key({"bridge", "n1"})).Value)->Find("AddressIPv4"),
              json::Value(address));
  }
}

// Other networks of the store hold pools that the change must not take a part of.
TEST_F(Change, RefusesAPoolThatAnotherNetworkHolds) {
  // Builds a network record whose ipamV4Info text holds one info per pool, each IPAMData text
  // naming only that pool.
  auto pools = [](std::initializer_list<const char*> list) {
    json::List info;
    for (const char* pool : list) {
      info.push_back(json::Object{{"IPAMData", json::Encode(json::Object{{"Pool", pool}})}});
    }
    return json::Encode(json::Object{{"ipamV4Info", json::Encode(info)}});
  };
  Network("a2", pools({"10.20.0.0/16"}));
  Network("b3", pools({"192.168.5.0/24", "10.30.0.0/24"}));  // every pool of a network counts
  // A pool that does not parse is passed over rather than stopping the change.
  Network("c4", R"({"ipamV4Info":"[{\"IPAMData\":\"{\\\"Pool\\\":\\\"nope\\\"}\"}]"})");
  Network("d5", "{broken");                                  // a record that cannot be read holds
  Network("e6", R"({"name":"host","networkType":"host"})");  // no pool we could name

  const std::pair<const char*, const char*> taken[] = {
      {"10.20.0.0/16", "10.20.0.0/16 of network a2"},
      {"10.20.7.1/24", "10.20.0.0/16 of network a2"},
      {"10.0.0.0/8", "10.20.0.0/16 of network a2"},  // the first in key order
      {"10.30.0.128/25", "10.30.0.0/24 of network b3"},
      {"192.168.0.0/16", "192.168.5.0/24 of network b3"},
  };
  // Each overlap is refused before any put, and the reason names the pool and the network holding
  // it.
  for (const auto& [subnet, pool] : taken) {
    SCOPED_TRACE(subnet);
    EXPECT_EQ(failureOf(ChangeSubnet(kv, "n1", subnet)),
              "invalid IPv4 subnet: " + std::string(subnet) + " overlaps the pool " + pool);
    EXPECT_EQ(kv.puts, 0);
  }
  // Neighbours are free, and so is the network's own pool, in part or in whole.
  for (const char* subnet : {"10.21.0.0/16", "10.30.1.0/24", "192.168.4.0/24", "172.18.0.0/16",
                             "172.18.3.0/24", "172.16.0.0/12"}) {
    SCOPED_TRACE(subnet);
    EXPECT_EQ(failureOf(ChangeSubnet(kv, "n1", subnet)), "");
  }
  // The network itself must exist before anything else is said.
  EXPECT_EQ(failureOf(ChangeSubnet(kv, "n9", "10.20.0.0/16")),
            "Error trying accessing value at key: docker/network/v1.0/network/n9/");
}

// Each bad value is tried in both records, with the other left intact; both records are checked
// before the first write, so neither kind of bad record leads to a put.
TEST_F(Change, ARecordThatIsNoObjectStopsBeforeAnythingIsWritten) {
  const std::pair<const char*, const char*> records[] = {{"null", "null"},
                                                         {"7", "a number"},
                                                         {"[{}]", "an array"},
                                                         {"\"{}\"", "a string"},
                                                         {"true", "a bool"}};
  for (const auto& [value, holds] : records) {
    for (const char* kind : {"network", "bridge"}) {
      SCOPED_TRACE(std::string(kind) + " " + value);
      // SetUp restores both records before the bad one overwrites one of them.
      SetUp();
      kv.Seed(Key({kind, "n1"}), value);
      EXPECT_EQ(failureOf(ChangeSubnet(kv, "n1", "10.1.0.0/16")),
                "Malformed record at key docker/network/v1.0/" + std::string(kind) +
                    "/n1/: the record holds " + holds + ", not an object");
      EXPECT_EQ(kv.puts, 0);
    }
  }
  // So does a bridge record that does not decode; a missing one is reported after the network
  // record is written.
  SetUp();
  Bridge("n1", "{\"BridgeName\":");
  EXPECT_EQ(failureOf(ChangeSubnet(kv, "n1", "10.1.0.0/16")), "unexpected end of JSON input");
  EXPECT_EQ(kv.puts, 0);
  // With the bridge record gone, the network record is written first and only then is the bridge
  // found missing, so one put has happened.
  kv.pairs.erase(Key({"bridge", "n1"}));
  EXPECT_EQ(failureOf(ChangeSubnet(kv, "n1", "10.1.0.0/16")),
            "Error trying accessing value at key: docker/network/v1.0/bridge/n1/");
  EXPECT_EQ(kv.puts, 1);
}

// A store that fails to read the bridge record says nothing of whether the record exists: the
// change stops before its first write, and the network record stays as it was.
TEST_F(Change, AStoreErrorOnTheBridgeRecordStopsBeforeAnythingIsWritten) {
  kv.failGet.insert(Key({"bridge", "n1"}));
  EXPECT_EQ(failureOf(ChangeSubnet(kv, "n1", "10.1.0.0/16")),
            "Error trying accessing value at key: docker/network/v1.0/bridge/n1/");
  EXPECT_EQ(kv.puts, 0);
  // The network record keeps the text it was seeded with.
  EXPECT_EQ(kv.pairs.at(Key({"network", "n1"})).Value, kNetworkIn);
}

// A store call that fails stops the run with the fixed text; the store's own error stays with
// the failure as its cause. A record that is absent has no cause to keep.
TEST_F(Change, AStoreFailureKeepsTheStoresErrorAsItsCause) {
  kv.failGet.insert(Key({"bridge", "n1"}));
  auto read = ChangeSubnet(kv, "n1", "10.1.0.0/16");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text,
            "Error trying accessing value at key: docker/network/v1.0/bridge/n1/");
  EXPECT_EQ(read.error().cause, store::Error("injected get failure"));
  kv.failGet.clear();

  kv.failPut.insert(Key({"network", "n1"}));
  auto written = ChangeSubnet(kv, "n1", "10.1.0.0/16");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text,
            "Error trying to put value at key: docker/network/v1.0/network/n1/");
  EXPECT_EQ(written.error().cause, store::Error("injected put failure"));
  kv.failPut.clear();

  kv.pairs.erase(Key({"bridge", "n1"}));
  auto absent = ChangeSubnet(kv, "n1", "10.1.0.0/16");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text,
            "Error trying accessing value at key: docker/network/v1.0/bridge/n1/");
  // An absent record gives the same text as a read error, but with no cause.
  EXPECT_EQ(absent.error().cause, std::nullopt);
}

TEST_F(Change, Stops) {
  // Ids are matched exactly, so N1 finds no record.
  EXPECT_EQ(failureOf(ChangeSubnet(kv, "N1", "10.1.0.0/16")),
            "Error trying accessing value at key: docker/network/v1.0/network/N1/");
  kv.pairs.erase(Key({"bridge", "n1"}));
  EXPECT_EQ(failureOf(ChangeSubnet(kv, "n1", "10.1.0.0/16")),
            "Error trying accessing value at key: docker/network/v1.0/bridge/n1/");
  // The bridge record is still gone, yet the put failure stops the change, since the network
  // record is written before a missing bridge record is noticed.
  kv.failPut.insert(Key({"network", "n1"}));
  EXPECT_EQ(failureOf(ChangeSubnet(kv, "n1", "10.1.0.0/16")),
            "Error trying to put value at key: docker/network/v1.0/network/n1/");

  struct Case {
    const char* record;
    const char* message;
  } cases[] = {
      {R"({"ipamV4Info":"[{}]"})", "member \"ipamV4Config\" is missing"},
      {R"({"ipamV4Config":"[]","ipamV4Info":"[{}]"})", "\"ipamV4Config\" holds an empty array"},
      {R"({"ipamV4Config":"[{}]","ipamV4Info":"[null]"})",
       "\"ipamV4Info\" starts with null, not an object"},
      {R"({"ipamV4Config":"[{}]","ipamV4Info":"[{}]"})",
       "member \"IPAMData\" is missing or not a string"},
      {R"({"ipamV4Config":"[{}]","ipamV4Info":"[{\"IPAMData\":\"7\"}]"})",
       "\"IPAMData\" holds a number, not an object"},
      {R"({"ipamV4Config":"[{]","ipamV4Info":"[{}]"})",
       "invalid character ']' looking for beginning of object key string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    // n3 has no bridge record, but each case fails on the network record before anything is put,
    // so the put count stays where it was.
    Network("n3", c.record);
    int puts = kv.puts;
    std::string malformed = "Malformed record at key docker/network/v1.0/network/n3/: ";
    // Decoder messages, beginning with 'i' here, stand alone; the others carry the
    // malformed-record prefix with n3's key.
    std::string want = c.message[0] == 'i' ? c.message : malformed + c.message;
    EXPECT_EQ(failureOf(ChangeSubnet(kv, "n3", "10.1.0.0/16")), want);
    EXPECT_EQ(kv.puts, puts);
  }
}

}  // namespace
}  // namespace db
