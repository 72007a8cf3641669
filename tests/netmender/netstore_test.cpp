// netmender doing its job on real store files: the five queries, the subnet change, empty and
// missing stores, a store locked by another process, and damaged stores. The stores are laid out
// with mkstore through our own engine; results are read back from the file byte for byte. The
// program itself starts where its start-up and streams matter (every query once, closed standard
// streams, a lock held by another process); elsewhere a forked child runs its entry point
// (Package::Call), which is all of the program but its loading.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "netmender/db/reencode_fixture.h"
#include "netmender/tome/bucket.h"
#include "netmender/tome/db.h"
#include "package.h"
#include "tools/mkstore/layout.h"

namespace {

namespace fs = std::filesystem;
using mkstore::Network;
using mkstore::Record;
using nmtest::Package;
using testsupport::RunResult;

const std::string kRoot = "docker/network/v1.0/";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

void WriteStore(const Package& pkg, const std::vector<Record>& records, bool raw = false) {
  fs::create_directories(fs::path(pkg.storeFile()).parent_path());
  auto written = mkstore::Write(pkg.storeFile(), records, raw);
  ASSERT_TRUE(written) << written.error().message();
}

// The bytes stored under `key` in the store's bucket, index prefix included.
std::optional<std::string> Stored(const std::string& file, const std::string& key) {
  tome::Options options;
  options.Timeout = std::chrono::seconds(1);
  auto db = tome::Open(file, 0644, options);
  if (!db) {
    ADD_FAILURE() << db.error().message();
    return std::nullopt;
  }
  std::optional<std::string> out;
  (void)(*db)->View([&](tome::Tx& tx) -> tome::Status {
    if (tome::Bucket* bucket = tx.Bucket(mkstore::kBucket).value()) {
      if (auto value = bucket->Get(key).value()) out = std::string(*value);
    }
    return {};
  });
  return out;
}

// A stored record's JSON member `name` (a text), decoded from the file.
std::string StoredMember(const std::string& file, const std::string& key, const char* name) {
  auto stored = Stored(file, key);
  if (!stored) return "<absent>";
  auto record = json::Decode(stored->substr(8));
  if (!record || !record->Find(name) || !record->Find(name)->IsText()) return "<not a text>";
  return *record->Find(name)->AsText();
}

std::string Joined(std::vector<std::string> items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : " ") + item;
  return out;
}

void ExpectPrints(const RunResult& r, const std::string& out) {
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

void ExpectStops(const RunResult& r, const std::string& err) {
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.status, 2);
}

TEST(NetStore, EveryQueryOnADockerStore) {
  Package pkg;
  std::vector<Network> networks = mkstore::DockerNetworks(3);
  WriteStore(pkg, mkstore::StoreRecords(networks));
  std::string before = ReadFile(pkg.storeFile());

  std::vector<Network> byKey = networks;
  std::sort(byKey.begin(), byKey.end(), [](auto& a, auto& b) { return a.id < b.id; });
  std::vector<std::string> bridges, others;
  for (const Network& n : byKey) {
    if (!n.bridgeName.empty() && n.bridgeName != "docker0") bridges.push_back(n.bridgeName);
    if (n.type == "bridge" && n.name != "bridge") others.push_back(n.id);
  }
  ASSERT_EQ(bridges.size(), 3u);

  ExpectPrints(pkg.Run({"briding-devices"}), Joined(bridges) + "\n");
  ExpectPrints(pkg.Run({"get-bridge-names"}), Joined(bridges) + "\n");
  ExpectPrints(pkg.Run({"get-network-id"}), networks[0].id + "\n");
  ExpectPrints(pkg.Run({"get-all-network-id"}), Joined(others) + "\n");
  ExpectPrints(pkg.Run({"--network-id", networks[4].id, "get-ipam-pool"}),
               networks[4].subnet + "\n");
  ExpectPrints(pkg.Run({"--network-id=" + networks[0].id, "get-ipam-pool"}), "172.17.0.0/16\n");
  EXPECT_EQ(ReadFile(pkg.storeFile()), before);  // queries never write
}

// Runs `<pkg>/bin/netmender args...` through the shell with `redirections` applied, so that the
// program can be started with a standard stream closed or on a full device.
RunResult RunRedirected(const Package& pkg, const std::string& redirections,
                        std::vector<std::string> args) {
  args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirections, pkg.program()});
  testsupport::RunOptions options;
  options.cwd = pkg.root();
  return testsupport::Run(args, options);
}

// A standard stream that is closed at start never lends its number to the store: whatever the
// run prints to it (the ids, a fatal stop) would otherwise be written over the store's first
// page. A result that cannot be written fails the run.
TEST(NetStore, StandardStreamsNeverReachTheStoreAndAnUnwrittenResultFails) {
  Package pkg;
  std::vector<Network> networks = mkstore::DockerNetworks(3);
  WriteStore(pkg, mkstore::StoreRecords(networks));
  const std::string before = ReadFile(pkg.storeFile());
  const std::string id = networks[4].id;
  struct Case {
    std::string redirections;
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {">&-", {"get-all-network-id"}, 0},
      {"<&- >&- 2>&-", {"briding-devices"}, 0},
      {"2>&-", {"--network-id", "nosuch", "get-ipam-pool"}, 2},
      {"2>&-", {"--network-id", "nosuch", "--new-subnet", "10.9.0.0/16", "change-subnet"}, 2},
      {"2>&-", {"--network-id", id, "--new-subnet", "fd00::/8", "change-subnet"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirections + " " + c.args.back());
    RunResult run = RunRedirected(pkg, c.redirections, c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(ReadFile(pkg.storeFile()) == before) << "the store changed";
  }
  ExpectPrints(pkg.Run({"--network-id", id, "get-ipam-pool"}), networks[4].subnet + "\n");

  for (const std::vector<std::string>& args : {std::vector<std::string>{"get-all-network-id"},
                                               {"--network-id", id, "get-ipam-pool"},
                                               {"help"}}) {
    SCOPED_TRACE(args.back());
    RunResult run = RunRedirected(pkg, ">/dev/full", args);
    EXPECT_EQ(run.err, "write /dev/stdout: No space left on device\n");
    EXPECT_EQ(run.status, 2);
  }
  EXPECT_TRUE(ReadFile(pkg.storeFile()) == before) << "the store changed";
}

TEST(NetStore, AFreshDockerStoreHasNothingToList) {
  // Only the engine's own networks: docker0 is skipped and no other bridge network exists.
  Package pkg;
  std::vector<Network> networks = mkstore::DockerNetworks(0);
  WriteStore(pkg, mkstore::StoreRecords(networks));
  ExpectPrints(pkg.Call({"briding-devices"}), "\n");
  ExpectPrints(pkg.Call({"get-all-network-id"}), "\n");
  ExpectPrints(pkg.Call({"get-network-id"}), networks[0].id + "\n");
}

TEST(NetStore, MissingAndEmptyStores) {
  mode_t old = umask(022);
  for (bool systemDocker : {false, true}) {
    for (bool created : {false, true}) {
      SCOPED_TRACE(std::string(created ? "bucket-less file" : "no file") +
                   (systemDocker ? ", system-docker" : ""));
      Package pkg;
      std::string file = pkg.storeFile(systemDocker);
      if (created) {
        fs::create_directories(fs::path(file).parent_path());
        ASSERT_TRUE(mkstore::CreateEmpty(file));
      }
      std::vector<std::string> global;
      if (systemDocker) global.push_back("--system-docker");
      auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), global.begin(), global.end());
        return pkg.Call(args);
      };

      ExpectPrints(run({"briding-devices"}), "\n");
      ExpectPrints(run({"get-bridge-names"}), "\n");
      ExpectStops(run({"get-network-id"}), "Key not found in store\n");
      ExpectStops(run({"get-all-network-id"}), "Key not found in store\n");
      ExpectStops(run({"--network-id", "abc", "get-ipam-pool"}),
                  "Error trying accessing value at key: " + kRoot + "network/abc/\n");
      ExpectStops(run({"--network-id", "abc", "--new-subnet", "10.1.0.0/16", "change-subnet"}),
                  "Error trying accessing value at key: " + kRoot + "network/abc/\n");

      struct stat st;
      ASSERT_EQ(stat(fs::path(file).parent_path().c_str(), &st), 0);
      if (!created) {
        EXPECT_EQ(st.st_mode & 07777, 0750u);
      }
      ASSERT_EQ(stat(file.c_str(), &st), 0);
      if (!created) {
        EXPECT_EQ(st.st_mode & 07777, 0644u);
      }
      EXPECT_FALSE(nmtest::Exists(pkg.storeFile(!systemDocker)));
    }
  }
  umask(old);
}

TEST(NetStore, StoresThatCannotBeOpened) {
  Package pkg;
  std::string file = pkg.storeFile();
  std::string dir = fs::path(file).parent_path();
  // The directory cannot be made: a file stands where it should be.
  fs::create_directories(fs::path(dir).parent_path());
  std::ofstream(dir) << "in the way";
  std::string cannot = "Cannot connect to store tomedb: " + file + "\n";
  ExpectPrints(pkg.Call({"get-network-id"}),
               "mkdir " + dir + ": Not a directory\n" + cannot + "\n");
  ExpectPrints(pkg.Call({"briding-devices"}), "mkdir " + dir + ": Not a directory\n" + cannot);
  ExpectPrints(pkg.Call({"--network-id", "x", "--new-subnet", "10.0.0.0/8", "change-subnet"}),
               "mkdir " + dir + ": Not a directory\n" + cannot);

  // Not a page file at all.
  fs::remove(dir);
  fs::create_directories(dir);
  std::ofstream(file) << std::string(3 * 4096, 'x');
  ExpectPrints(pkg.Call({"get-all-network-id"}), "invalid database\n" + cannot + "\n");
  ExpectPrints(pkg.Call({"--network-id", "x", "get-ipam-pool"}),
               "invalid database\n" + cannot + "\n");
}

Record Rec(const std::string& kind, const std::string& id, const std::string& value) {
  return Record{kRoot + kind + "/" + id + "/", value, 1};
}

TEST(NetStore, RecordsAreTakenInKeyOrder) {
  Package pkg;
  WriteStore(pkg, {
                      Rec("network", "b2", R"({"name":"bridge","networkType":"bridge"})"),
                      Rec("network", "a1", R"({"name":"bridge","networkType":"bridge"})"),
                      Rec("network", "d4", R"({"name":"host","networkType":"host"})"),
                      Rec("network", "c3", R"({"name":"net1","networkType":"bridge"})"),
                      Rec("network", "e5", R"({"networkType":"bridge"})"),
                      Rec("network", "C6", R"({"name":"net2","networkType":"bridge"})"),
                      Rec("bridge", "1", R"({"BridgeName":"docker0"})"),
                      Rec("bridge", "2", R"({"BridgeName":"br-1a2b"})"),
                      Rec("bridge", "3", R"({"BridgeName":"lxcbr0"})"),
                      Rec("bridge", "4", R"({"BridgeName":null,"Mtu":1500})"),
                      Rec("bridge", "5", R"({"BridgeName":"br-9f"})"),
                      Rec("bridge-endpoint", "6", R"({"BridgeName":"not-a-bridge"})"),
                      Rec("bridgeX", "7", R"({"BridgeName":"not-a-bridge"})"),
                  });
  ExpectPrints(pkg.Call({"get-network-id"}), "a1\n");
  ExpectPrints(pkg.Call({"get-all-network-id"}), "C6 c3 e5\n");
  ExpectPrints(pkg.Call({"briding-devices"}), "br-1a2b  br-9f\n");
  ExpectPrints(pkg.Call({"get-bridge-names"}), "br-1a2b  br-9f\n");
}

TEST(NetStore, QueriesStopOnBadRecords) {
  Package pkg;
  WriteStore(pkg, {
                      Rec("network", "n1",
                          R"({"name":"net1","networkType":"bridge",)"
                          R"("ipamV4Info":"[]"})"),
                      Rec("network", "n2", R"({"name":"net1","networkType":)"),
                  });
  ExpectStops(pkg.Call({"get-network-id"}), "unexpected end of JSON input\n");
  // A value too short to hold its index is named, never read past its end.
  ASSERT_TRUE(mkstore::Write(pkg.storeFile(), {Rec("network", "n0", "{}")}, /*rawValues=*/true));
  ExpectStops(pkg.Call({"get-all-network-id"}),
              "damaged record at key " + kRoot +
                  "network/n0/: the stored value has 2 bytes, fewer than its 8-byte index\n");
  RunResult pool = pkg.Call({"--network-id", "n1", "get-ipam-pool"});
  EXPECT_EQ(pool.status, 2);
  EXPECT_EQ(pool.out, "");
  EXPECT_NE(pool.err.find("ipamV4Info"), std::string::npos) << pool.err;
}

TEST(NetStore, ADamagedRecordAnywhereWinsOverABadRecordBeforeIt) {
  // The queries report what listing every record before decoding any would report first.
  Package pkg;
  fs::create_directories(fs::path(pkg.storeFile()).parent_path());
  ASSERT_TRUE(mkstore::Write(
      pkg.storeFile(),
      {Rec("network", "n1", mkstore::WithIndex(1, "{\"name\":")),
       Rec("network", "n2", mkstore::WithIndex(1, R"({"name":"bridge","networkType":"x"})")),
       Rec("network", "n9", "{}")},
      /*rawValues=*/true));
  std::string damaged = "damaged record at key " + kRoot +
                        "network/n9/: the stored value has 2 bytes, fewer than its 8-byte index\n";
  ExpectStops(pkg.Call({"get-all-network-id"}), damaged);
  ExpectStops(pkg.Call({"get-network-id"}), damaged);

  Package match;
  WriteStore(match,
             {Rec("network", "n1", R"({"name":"bridge"})"), Rec("network", "n2", "{\"name\":"),
              Rec("network", "n3", R"({"name":"net3","networkType":"bridge"})")});
  ExpectPrints(match.Call({"get-network-id"}),
               "n1\n");  // the bad record after the match is not read
  ExpectStops(match.Call({"get-all-network-id"}), "unexpected end of JSON input\n");
}

using db::testdata::kNetworkIn;
using db::testdata::kNetworkOut;

// The bridge record carries one more member than the unit tests' one, to show that members the
// change does not name pass through.
const char* kBridgeIn =
    R"({"BridgeName":"br-n1","Mtu":1500.0,"DefaultGatewayIPv4":"\u003cnil\u003e",)"
    R"("AddressIPv4":"172.18.0.1/16","ID":"n1","EnableICC":true})";
const char* kBridgeOut =
    R"({"AddressIPv4":"172.20.0.1/16","BridgeName":"br-n1",)"
    R"("DefaultGatewayIPv4":"\u003cnil\u003e","EnableICC":true,"ID":"n1","Mtu":1500})";

class ChangeSubnet : public ::testing::Test {
 protected:
  void SetUp() override {
    records = {Rec("network", "n1", kNetworkIn), Rec("bridge", "n1", kBridgeIn),
               Rec("network", "n0", R"({"name" : "bridge", "networkType":"bridge"})"),
               Rec("sandbox", "s1", R"({"ID" : "s1"})")};
    records[0].index = 41;
    records[1].index = 42;
    WriteStore(pkg, records);
    file = pkg.storeFile();
  }
  RunResult Change(const std::string& id, const std::string& subnet) {
    return pkg.Call({"--network-id", id, "--new-subnet", subnet, "change-subnet"});
  }
  Package pkg;
  std::vector<Record> records;
  std::string file;
};

TEST_F(ChangeSubnet, RewritesBothRecordsExactly) {
  ExpectPrints(Change("n1", "172.20.0.5/16"), "");
  EXPECT_EQ(Stored(file, records[0].key), mkstore::WithIndex(1, kNetworkOut));
  EXPECT_EQ(Stored(file, records[1].key), mkstore::WithIndex(2, kBridgeOut));
  // Nothing else is touched, not even re-encoded.
  EXPECT_EQ(Stored(file, records[2].key), mkstore::WithIndex(1, records[2].value));
  EXPECT_EQ(Stored(file, records[3].key), mkstore::WithIndex(1, records[3].value));

  ExpectPrints(pkg.Call({"--network-id", "n1", "get-ipam-pool"}), "172.20.0.0/16\n");
  // A second run starts counting again.
  ExpectPrints(Change("n1", "10.0.0.255/30"), "");
  EXPECT_EQ(Stored(file, records[0].key)->substr(0, 8), std::string("\x01\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(Stored(file, records[1].key)->substr(0, 8), std::string("\x02\0\0\0\0\0\0\0", 8));
  ExpectPrints(pkg.Call({"--network-id", "n1", "get-ipam-pool"}), "10.0.0.252/30\n");
  EXPECT_EQ(StoredMember(file, records[1].key, "AddressIPv4"), "10.0.0.253/30");
}

TEST_F(ChangeSubnet, OnADockerStore) {
  Package docker;
  std::vector<Network> networks = mkstore::DockerNetworks(2);
  WriteStore(docker, mkstore::StoreRecords(networks));
  const Network& net = networks[3];
  ExpectPrints(
      docker.Call({"--network-id", net.id, "--new-subnet", "10.0.0.255/30", "change-subnet"}), "");
  std::string dockerFile = docker.storeFile();
  auto config = json::Decode(StoredMember(dockerFile, mkstore::NetworkKey(net.id), "ipamV4Config"));
  ASSERT_TRUE(config);
  const json::Value& first = config->AsList()->front();
  EXPECT_EQ(*first.Find("Gateway")->AsText(), "10.0.0.253");
  EXPECT_EQ(*first.Find("PreferredPool")->AsText(), "10.0.0.255/30");
  EXPECT_EQ(StoredMember(dockerFile, mkstore::BridgeKey(net.id), "AddressIPv4"), "10.0.0.253/30");
  EXPECT_EQ(StoredMember(dockerFile, mkstore::BridgeKey(net.id), "DefaultGatewayIPv4"), "<nil>");
  ExpectPrints(docker.Call({"--network-id", net.id, "get-ipam-pool"}), "10.0.0.252/30\n");
  // The other networks keep theirs.
  ExpectPrints(docker.Call({"--network-id", networks[4].id, "get-ipam-pool"}),
               networks[4].subnet + "\n");
}

TEST_F(ChangeSubnet, ABadSubnetStopsAndLeavesTheFileAlone) {
  std::string before = ReadFile(file);
  for (const char* bad : {"300.1.1.1/24", "10.0.0.0", "10.0.0.0/33", "banana"}) {
    SCOPED_TRACE(bad);
    ExpectStops(Change("n1", bad), "invalid CIDR address: " + std::string(bad) + "\n");
    EXPECT_EQ(ReadFile(file), before);
  }
  // An identifier is taken as it is written.
  ExpectStops(Change("N1", "10.1.0.0/16"),
              "Error trying accessing value at key: " + kRoot + "network/N1/\n");
  EXPECT_EQ(ReadFile(file), before);
}

TEST_F(ChangeSubnet, RefusesWhatCannotBeAnIPv4Network) {
  std::string before = ReadFile(file);
  const std::pair<const char*, const char*> refused[] = {
      {"::/0", " is not an IPv4 address with a prefix length of 0 to 32"},
      {"fd00::/8", " is not an IPv4 address with a prefix length of 0 to 32"},
      {"::ffff:1.2.3.4/120", " is not an IPv4 address with a prefix length of 0 to 32"},
      {"255.255.255.255/32",
       " has a prefix length of 32, which leaves no room for the gateway and a container"},
  };
  for (const auto& [subnet, why] : refused) {
    SCOPED_TRACE(subnet);
    ExpectStops(Change("n1", subnet), "invalid IPv4 subnet: " + std::string(subnet) + why + "\n");
    EXPECT_EQ(ReadFile(file), before);
  }
  // Even for a network the store does not hold: the subnet is refused before the store is read.
  ExpectStops(Change("nope", "fd00::/8"),
              "invalid IPv4 subnet: fd00::/8 is not an IPv4 address with a prefix length of 0 to "
              "32\n");
  EXPECT_EQ(ReadFile(file), before);
}

// On a store the engine wrote: what would leave the network unusable stops before anything is
// written, and the file stays byte for byte as it was; what it can use is written as before.
TEST(NetStore, ChangeSubnetRefusesASubnetTheNetworkCannotUse) {
  Package pkg;
  std::vector<Network> networks = mkstore::DockerNetworks(3);  // bridge 172.17/16, 172.18-20/16
  WriteStore(pkg, mkstore::StoreRecords(networks));
  const std::string file = pkg.storeFile();
  const Network& net = networks[3];
  auto change = [&](const std::string& subnet) {
    return pkg.Call({"--network-id", net.id, "--new-subnet", subnet, "change-subnet"});
  };
  auto noRoom = [](const std::string& bits) {
    return " has a prefix length of " + bits +
           ", which leaves no room for the gateway and a container";
  };
  auto reserved = [](const std::string& range, const std::string& use) {
    return " overlaps " + range + ", which is reserved for " + use;
  };
  const std::pair<std::string, std::string> refused[] = {
      {"10.9.0.0/0", " has a prefix length of 0, which takes in every IPv4 address"},
      {"10.9.0.0/32", noRoom("32")},
      {"10.9.0.0/31", noRoom("31")},
      {"0.1.0.0/16", reserved("0.0.0.0/8", "the current network")},
      {"127.0.0.0/8", reserved("127.0.0.0/8", "loopback")},
      {"169.254.0.0/16", reserved("169.254.0.0/16", "link-local addresses")},
      {"224.0.0.0/4", reserved("224.0.0.0/4", "multicast")},
      {"240.0.0.0/4", reserved("240.0.0.0/4", "future use")},
      {networks[4].subnet,
       " overlaps the pool " + networks[4].subnet + " of network " + networks[4].id},
      {"172.20.9.0/24",
       " overlaps the pool " + networks[5].subnet + " of network " + networks[5].id},
      {"172.17.5.0/24", " overlaps the pool 172.17.0.0/16 of network " + networks[0].id},
  };
  const std::string before = ReadFile(file);
  for (const auto& [subnet, why] : refused) {
    SCOPED_TRACE(subnet);
    ExpectStops(change(subnet), "invalid IPv4 subnet: " + subnet + why + "\n");
    EXPECT_EQ(ReadFile(file), before);
  }
  // The network's own pool is no conflict; a host address stands for its network.
  const std::pair<std::string, std::string> accepted[] = {
      {net.subnet, net.subnet},
      {"172.18.0.5/24", "172.18.0.0/24"},
      {"10.9.0.0/30", "10.9.0.0/30"},
      {"172.21.0.5/16", "172.21.0.0/16"},
  };
  for (const auto& [subnet, pool] : accepted) {
    SCOPED_TRACE(subnet);
    ExpectPrints(change(subnet), "");
    ExpectPrints(pkg.Call({"--network-id", net.id, "get-ipam-pool"}), pool + "\n");
  }
  EXPECT_EQ(StoredMember(file, mkstore::BridgeKey(net.id), "AddressIPv4"), "172.21.0.1/16");
}

TEST_F(ChangeSubnet, ARecordThatIsNoObjectStopsAndLeavesTheFileAlone) {
  const std::pair<const char*, const char*> values[] = {
      {"null", "null"}, {"1500", "a number"}, {"[{\"BridgeName\":\"br-n1\"}]", "an array"}};
  for (const auto& [value, holds] : values) {
    for (size_t which : {size_t{0}, size_t{1}}) {
      Package bad;
      std::vector<Record> damaged = records;
      damaged[which].value = value;
      WriteStore(bad, damaged);
      SCOPED_TRACE(damaged[which].key + " holding " + value);
      std::string before = ReadFile(bad.storeFile());
      ExpectStops(
          bad.Call({"--network-id", "n1", "--new-subnet", "172.20.0.5/16", "change-subnet"}),
          "Malformed record at key " + damaged[which].key + ": the record holds " + holds +
              ", not an object\n");
      EXPECT_EQ(ReadFile(bad.storeFile()), before);
    }
  }
}

TEST_F(ChangeSubnet, RewritesLargeIntegersInTheirShortestForm) {
  Package big;
  std::vector<Record> withNumbers = records;
  withNumbers[1].value =
      R"({"BridgeName":"br-n1","a":999999999999999868928,"b":16303226993965492224,)"
      R"("c":-736588605526145024,"d":9007199254740993})";
  WriteStore(big, withNumbers);
  ExpectPrints(big.Call({"--network-id", "n1", "--new-subnet", "172.20.0.5/16", "change-subnet"}),
               "");
  EXPECT_EQ(Stored(big.storeFile(), withNumbers[1].key),
            mkstore::WithIndex(2, R"({"AddressIPv4":"172.20.0.1/16","BridgeName":"br-n1",)"
                                  R"("a":999999999999999900000,"b":16303226993965492000,)"
                                  R"("c":-736588605526145000,"d":9007199254740992})"));
}

TEST_F(ChangeSubnet, AMissingBridgeRecordStopsAfterTheNetworkRecord) {
  Package lone;
  WriteStore(lone, {records[0]});
  ExpectStops(lone.Call({"--network-id", "n1", "--new-subnet", "172.20.0.5/16", "change-subnet"}),
              "Error trying accessing value at key: " + kRoot + "bridge/n1/\n");
  EXPECT_EQ(Stored(lone.storeFile(), records[0].key), mkstore::WithIndex(1, kNetworkOut));
  EXPECT_EQ(Stored(lone.storeFile(), kRoot + "bridge/n1/"), std::nullopt);
}

// A bridge record that the store cannot read (its value is too short to hold the index) says
// nothing of whether the record exists: the change stops before it writes anything.
TEST_F(ChangeSubnet, ABridgeRecordThatCannotBeReadStopsBeforeAnythingIsWritten) {
  Package damaged;
  fs::create_directories(fs::path(damaged.storeFile()).parent_path());
  ASSERT_TRUE(mkstore::Write(
      damaged.storeFile(),
      {Rec("network", "n1", mkstore::WithIndex(41, kNetworkIn)), Rec("bridge", "n1", "{}")},
      /*rawValues=*/true));
  std::string before = ReadFile(damaged.storeFile());
  ExpectStops(
      damaged.Call({"--network-id", "n1", "--new-subnet", "172.20.0.5/16", "change-subnet"}),
      "Error trying accessing value at key: " + kRoot + "bridge/n1/\n");
  EXPECT_EQ(ReadFile(damaged.storeFile()), before);
}

// The store's free-list page made to list `extra` as well (kept in ascending order), or, with
// `twice`, its first free page twice. Returns the page that was added.
uint64_t DamageFreeList(const std::string& file, bool twice) {
  uint64_t listPage = 0, livePage = 0;
  std::vector<uint64_t> ids;
  {
    auto db = tome::Open(file, 0644);
    if (!db) {
      ADD_FAILURE() << db.error().message();
      return 0;
    }
    listPage = (*db)->CurrentMeta().value().freelist;
    ids = (*db)->freelist().ids();
    (void)(*db)->View([&](tome::Tx& tx) -> tome::Status {
      livePage = tx.Bucket(mkstore::kBucket).value()->Root();
      return {};
    });
  }
  uint64_t extra = twice && !ids.empty() ? ids.front() : livePage;
  ids.insert(std::upper_bound(ids.begin(), ids.end(), extra), extra);
  std::string bytes = ReadFile(file);
  const size_t at = listPage * 4096;
  auto put = [&](size_t off, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) bytes[off + i] = static_cast<char>(v >> (8 * i));
  };
  put(at + 10, ids.size(), 2);
  for (size_t i = 0; i < ids.size(); ++i) put(at + 16 + 8 * i, ids[i], 8);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  return extra;
}

// A store that fails the consistency check is not written at all: the run stops with the first
// finding and points at the salvage tool; the queries still read it.
TEST_F(ChangeSubnet, ADamagedStoreIsRefusedAndLeftAlone) {
  struct Case {
    const char* name;
    bool twice;
    const char* finding;  // after "page <n>: "
  };
  for (const Case& c : {Case{"a live page listed as free", false, "reachable freed"},
                        Case{"a free page listed twice", true, "already freed"}}) {
    SCOPED_TRACE(c.name);
    Package damaged;
    // Enough records for the bucket to have pages of its own.
    std::vector<Record> many = records;
    many.push_back(Rec("sandbox", "s2", "{\"ID\":\"" + std::string(3000, 's') + "\"}"));
    WriteStore(damaged, many);
    // A few commits leave free pages on the list.
    for (const char* subnet : {"10.1.0.0/16", "10.2.0.0/16"}) {
      ExpectPrints(damaged.Call({"--network-id", "n1", "--new-subnet", subnet, "change-subnet"}),
                   "");
    }
    std::string store = damaged.storeFile();
    uint64_t page = DamageFreeList(store, c.twice);
    ASSERT_NE(page, 0u);
    std::string before = ReadFile(store);

    RunResult r =
        damaged.Call({"--network-id", "n1", "--new-subnet", "172.30.0.0/16", "change-subnet"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    std::string first = "the store " + store + " is damaged, so nothing was changed: page " +
                        std::to_string(page) + ": " + c.finding;
    EXPECT_EQ(r.err.rfind(first, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nto copy what can still be read into a new store, run: tome salvage " +
                         store + " NEW\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ReadFile(store), before);
    // A subnet that cannot be an IPv4 network is refused first: before the store is read.
    ExpectStops(damaged.Call({"--network-id", "n1", "--new-subnet", "fd00::/8", "change-subnet"}),
                "invalid IPv4 subnet: fd00::/8 is not an IPv4 address with a prefix length of 0 "
                "to 32\n");
    EXPECT_EQ(ReadFile(store), before);
    if (c.twice) {
      // The queries read no page that the damage touches: they answer.
      ExpectPrints(damaged.Call({"--network-id", "n1", "get-ipam-pool"}), "10.2.0.0/16\n");
      continue;
    }
    // The bucket's root, listed as free by the commit that names it: the queries read it and
    // stop there rather than trust it.
    ExpectStops(damaged.Call({"--network-id", "n1", "get-ipam-pool"}),
                "Error trying accessing value at key: " + kRoot + "network/n1/\n");
    ExpectStops(damaged.Call({"get-all-network-id"}),
                "page " + std::to_string(page) + ": in use by the tree but listed as free\n" +
                    "the store " + store +
                    " is damaged: to copy what can still be read into a new store, run: tome "
                    "salvage " +
                    store + " NEW\n");
    EXPECT_EQ(ReadFile(store), before);
  }
}

// A store whose current meta carries the last transaction id: the change's commit would wrap to
// id 0 and lose to it, reported done but never seen. It is refused and left alone.
TEST_F(ChangeSubnet, AStoreWithoutRoomForAnotherCommitIsRefused) {
  uint64_t current = 0;
  {
    auto db = tome::Open(file, 0644);
    ASSERT_TRUE(db);
    current = (*db)->CurrentMeta().value().txid;
  }
  std::string bytes = ReadFile(file);
  const size_t meta = (current % 2) * 4096 + 16;  // magic, version, page size, flags, root,
  const uint64_t last = ~uint64_t{0};             // sequence, free list, pgid, txid, checksum
  auto put = [&](size_t at, uint64_t v) {
    for (size_t i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
  };
  put(meta + 48, last);
  put(meta + 56, tome::fnv1a64(reinterpret_cast<const uint8_t*>(bytes.data() + meta), 56));
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

  RunResult r = Change("n1", "172.20.0.5/16");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("the store " + file +
                            " is damaged, so nothing was changed: meta: " + "transaction id " +
                            std::to_string(last) + " leaves no room for another commit\n",
                        0),
            0u)
      << r.err;
  EXPECT_TRUE(ReadFile(file) == bytes) << "the file was changed";
}

// A power cut during a commit's meta write leaves that meta failing its checksum over a tree that
// reads; the file reads as the commit before. A change then would write its meta into that page
// and its pages over that tree: it is refused, the file left as it was, and salvage named. So is
// a change over a newer meta whose root was damaged too, so that its tree no longer reads: the
// newer records are still in the pages for salvage to find. A damaged older meta names nothing
// newer: the change is taken and rewrites it.
TEST_F(ChangeSubnet, ANewerMetaThatDoesNotValidateIsNeverWrittenOver) {
  for (const char* subnet : {"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16"})
    ExpectPrints(Change("n1", subnet), "");
  uint64_t newest = 0;
  {
    auto db = tome::Open(file, 0644);
    ASSERT_TRUE(db);
    newest = (*db)->CurrentMeta().value().txid;
  }
  const std::string good = ReadFile(file);
  struct Case {
    const char* name;
    bool onNewest;
    size_t at;           // the byte of the meta record flipped at its top bit
    const char* judged;  // what the finding says of the tree, after "newer than the current N, "
  } cases[] = {
      {"the newest meta torn", true, 56 + 7, "and its tree reads (4 keys)\n"},
      {"the newest meta's root damaged", true, 16 + 7, "but its tree does not read: "},
      {"the older meta damaged", false, 56 + 7, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    const uint64_t page = c.onNewest ? newest % 2 : (newest + 1) % 2;
    bytes[page * 4096 + 16 + c.at] ^= static_cast<char>(0x80);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

    RunResult r = Change("n1", "172.20.0.0/16");
    if (c.onNewest) {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      std::string judged = c.judged;
      if (!judged.ends_with("\n")) {
        // The walk of the newer tree stops at the root page the damaged field names, past that
        // meta's own high-water mark.
        auto field = [&](size_t off) {
          uint64_t v = 0;
          for (size_t i = 0; i < 8; ++i)
            v |= uint64_t{static_cast<uint8_t>(bytes[page * 4096 + 16 + off + i])} << (8 * i);
          return v;
        };
        judged += "page " + std::to_string(field(16)) + ": beyond the high-water mark " +
                  std::to_string(field(40)) + "\n";
      }
      EXPECT_EQ(r.err, "the store " + file + " is damaged, so nothing was changed: meta page " +
                           std::to_string(page) + ": checksum error; it names transaction " +
                           std::to_string(newest) + ", newer than the current " +
                           std::to_string(newest - 1) + ", " + judged +
                           "to copy what can still be read into a new store, run: tome salvage " +
                           file + " NEW\n");
      EXPECT_TRUE(ReadFile(file) == bytes) << "the file was changed";
      // Reads see the commit before the newer one: the change writes the network record and the
      // bridge record in a commit each, and only the bridge record's meta is damaged.
      ExpectPrints(pkg.Call({"--network-id", "n1", "get-ipam-pool"}), "10.3.0.0/16\n");
      continue;
    }
    ExpectPrints(r, "");
    ExpectPrints(pkg.Call({"--network-id", "n1", "get-ipam-pool"}), "172.20.0.0/16\n");
    auto db = tome::Open(file, 0644);
    ASSERT_TRUE(db);
    EXPECT_TRUE((*db)->CheckFile().ok()) << "the commit rewrote the damaged meta page";
  }
}

// The damaged files that once crashed the engine in a write transaction (a stack overflow, a read
// past the end of the file) as the store: change-subnet refuses them and leaves them alone.
TEST(NetStore, ChangeSubnetRefusesTheFilesThatOnceCrashedIt) {
  for (const char* name :
       {"nested-bucket-cycle.tome", "spill-past-end.tome", "mixed-level-siblings.tome"}) {
    SCOPED_TRACE(name);
    Package pkg;
    fs::create_directories(fs::path(pkg.storeFile()).parent_path());
    fs::copy_file(std::string(TOME_TESTDATA) + "/" + name, pkg.storeFile());
    std::string before = ReadFile(pkg.storeFile());
    RunResult r = pkg.Call({"--network-id", "n1", "--new-subnet", "10.1.0.0/16", "change-subnet"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(
        r.err.rfind("the store " + pkg.storeFile() + " is damaged, so nothing was changed: ", 0),
        0u)
        << r.err;
    EXPECT_EQ(ReadFile(pkg.storeFile()), before);
  }
}

// Every leaf of the store's bucket gets keys that sort after the key its parent lists for the next
// leaf: a finding for nearly every record, far more than a check shows in words. The refusal
// counts them all, the ones not shown too.
TEST(NetStore, ARefusalCountsEveryFindingOfABadlyDamagedStore) {
  Package pkg;
  WriteStore(pkg, mkstore::StoreRecords(mkstore::DockerNetworks(1500)));
  std::string bytes = ReadFile(pkg.storeFile());
  const auto u16 = [&](size_t at) {
    return static_cast<unsigned>(static_cast<uint8_t>(bytes[at])) |
           static_cast<unsigned>(static_cast<uint8_t>(bytes[at + 1])) << 8;
  };
  const auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  for (size_t page = 2 * 4096; page + 4096 <= bytes.size(); page += 4096) {
    if (u16(page + 8) != 0x02) continue;  // leaves only
    for (size_t i = 0; i < u16(page + 10); ++i) {
      const size_t el = page + 16 + 16 * i;
      if (bytes[el + u32(el + 4)] == 'd') bytes[el + u32(el + 4)] = 'e';  // "docker/..."
    }
  }
  std::ofstream(pkg.storeFile(), std::ios::binary | std::ios::trunc) << bytes;
  size_t total = 0;
  {
    auto db = tome::Open(pkg.storeFile(), 0644);
    ASSERT_TRUE(db) << db.error().message();
    const tome::FileCheck check = (*db)->CheckFile();
    total = check.damage.total();
    ASSERT_GT(total, check.damage.shown().size());  // some are counted, not shown
  }

  RunResult r = pkg.Call({"--network-id", "n1", "--new-subnet", "10.1.0.0/16", "change-subnet"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find(" (and " + std::to_string(total - 1) + " more findings)\n"),
            std::string::npos)
      << r.err.substr(0, 400);
  EXPECT_EQ(ReadFile(pkg.storeFile()), bytes);
}

TEST(NetStore, AStoreLockedByAnotherProcessTimesOut) {
  Package pkg;
  WriteStore(pkg, mkstore::StoreRecords(mkstore::DockerNetworks(1)));
  std::string before = ReadFile(pkg.storeFile());
  auto holder = tome::Open(pkg.storeFile(), 0644);  // the lock belongs to this open file
  ASSERT_TRUE(holder);
  ExpectPrints(pkg.Run({"get-network-id"}),
               "timeout\nCannot connect to store tomedb: " + pkg.storeFile() + "\n\n");
  ASSERT_TRUE((*holder)->Close());
  EXPECT_EQ(ReadFile(pkg.storeFile()), before);
}

// A damaged file never takes the process down with a signal: either the store cannot be
// opened (the connect-failure line, status 0) or the run ends with a message (status 2).
void ExpectCleanEnd(const RunResult& r) {
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_TRUE(r.status == 0 || r.status == 2) << r.status << " " << r.err;
  if (r.status == 2) {
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
  }
  if (r.status == 0 && r.out.find("Cannot connect") == std::string::npos) {
    EXPECT_EQ(r.err, "");
  }
}

// The size of the part of the file that the current state uses (high-water mark x page size).
size_t UsedSize(const std::string& file) {
  auto db = tome::Open(file, 0644);
  size_t used = 0;
  if (db) {
    (void)(*db)->View([&](tome::Tx& tx) -> tome::Status {
      used = static_cast<size_t>(tx.Size());
      return {};
    });
  }
  return used;
}

TEST(NetStore, DamagedStoresEndCleanly) {
  Package pkg;
  std::vector<Network> networks = mkstore::DockerNetworks(6);
  WriteStore(pkg, mkstore::StoreRecords(networks));
  std::string good = ReadFile(pkg.storeFile());
  const size_t page = 4096;
  const size_t used = UsedSize(pkg.storeFile());
  ASSERT_GE(used, 6 * page);
  auto put = [&](const std::string& bytes) {
    std::ofstream(pkg.storeFile(), std::ios::binary | std::ios::trunc) << bytes;
  };

  // Cut short at several places, from within the first page to within the data.
  for (size_t size : {size_t{100}, page, 2 * page + 17, used / 2, used - page}) {
    SCOPED_TRACE("truncated to " + std::to_string(size));
    put(good.substr(0, size));
    ExpectCleanEnd(pkg.Call({"get-all-network-id"}));
  }
  put(good.substr(0, used - page));
  ExpectCleanEnd(
      pkg.Call({"--network-id", networks[3].id, "--new-subnet", "10.9.0.0/16", "change-subnet"}));

  // Each page in use overwritten with garbage in turn: some hold what the queries read.
  int stopped = 0;
  for (size_t at = 2 * page; at < used; at += page) {
    SCOPED_TRACE("garbage at page " + std::to_string(at / page));
    std::string bad = good;
    for (size_t i = 0; i < page; ++i) bad[at + i] = static_cast<char>((i * 7919 + at) % 251);
    put(bad);
    RunResult r = pkg.Call({"get-bridge-names"});
    ExpectCleanEnd(r);
    stopped += r.status == 2;
  }
  EXPECT_GT(stopped, 0);
}

// Fields of every page in use damaged in turn, the way a bad disk or a crashed writer leaves
// them: a page's type, count or overflow run, a branch naming itself, its bucket's root, a meta
// page or a page past the end, a nested bucket rooted at the top level's root, key and value
// sizes past the page. change-subnet either does its job on a store that stays sound or stops
// with a message and leaves the file byte for byte as it was; the queries read what they can
// and never end by a signal.
TEST(NetStore, DamagedPagesEndCleanlyInEveryCommand) {
  Package pkg;
  std::vector<Network> networks = mkstore::DockerNetworks(6);
  WriteStore(pkg, mkstore::StoreRecords(networks));
  const std::string file = pkg.storeFile();
  const std::string good = ReadFile(file);
  const uint64_t ps = 4096, hwm = UsedSize(file) / ps;
  ASSERT_GE(hwm, 6u);
  uint64_t top = 0, bucket = 0;
  {
    auto db = tome::Open(file, 0644);
    ASSERT_TRUE(db);
    top = (*db)->CurrentMeta().value().root.root;
    (void)(*db)->View([&](tome::Tx& tx) -> tome::Status {
      bucket = tx.Bucket(mkstore::kBucket).value()->Root();
      return {};
    });
  }
  auto get = [&](size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t i = width; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(good[at + i]);
    return v;
  };
  struct Damage {
    std::string what;
    size_t at;
    size_t width;
    uint64_t value;
  };
  std::vector<Damage> damages;
  for (uint64_t p = 2; p < hwm; p += 1 + get(p * ps + 12, 4)) {
    const size_t base = p * ps;
    const std::string page = "page " + std::to_string(p) + " ";
    const uint64_t flags = get(base + 8, 2), count = get(base + 10, 2);
    damages.push_back({page + "type", base + 8, 2, flags == 1 ? 2u : flags == 2 ? 1u : 2u});
    damages.push_back({page + "count", base + 10, 2, 0xFFFF});
    damages.push_back({page + "overflow past the end", base + 12, 4, 0xFFFFFFFF});
    damages.push_back({page + "overflow to the mark", base + 12, 4, hwm - p});
    if ((flags != 1 && flags != 2) || count == 0) continue;
    const size_t e = base + 16;
    if (flags == 1) {
      for (uint64_t child : {p, bucket, top, uint64_t{1}, hwm})
        damages.push_back({page + "child", e + 8, 8, child});
      continue;
    }
    damages.push_back({page + "key size", e + 8, 4, 0xFFFFFFFF});
    damages.push_back({page + "value size", e + 12, 4, 0xFFFFFFFF});
    if ((get(e, 4) & 1) != 0 && get(e + 12, 4) >= 16) {
      size_t value = e + get(e + 4, 4) + get(e + 8, 4);
      for (uint64_t root : {top, p, hwm}) damages.push_back({page + "bucket root", value, 8, root});
    }
  }
  ASSERT_GE(damages.size(), 30u);

  const std::string& id = networks[3].id;
  int refused = 0;
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what + " = " + std::to_string(d.value));
    std::string bad = good;
    for (size_t i = 0; i < d.width; ++i) bad[d.at + i] = static_cast<char>(d.value >> (8 * i));
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bad;
    // One of the queries in turn: each reads the whole bucket.
    const std::vector<std::string> queries[] = {
        {"get-all-network-id"}, {"briding-devices"}, {"--network-id", id, "get-ipam-pool"}};
    ExpectCleanEnd(pkg.Call(queries[static_cast<size_t>(&d - damages.data()) % 3]));
    RunResult r = pkg.Call({"--network-id", id, "--new-subnet", "10.9.0.0/16", "change-subnet"});
    ExpectCleanEnd(r);
    if (r.status == 2) {
      ++refused;
      EXPECT_TRUE(ReadFile(file) == bad) << "a refused change altered the file";
    } else {
      auto db = tome::Open(file, 0644);
      ASSERT_TRUE(db);
      EXPECT_EQ(Joined((*db)->Check()), "");
    }
  }
  EXPECT_GT(refused, 0);
}

// A leaf of the store's bucket whose first key starts with `prefix` and that holds at least
// `records` records, in the tree of the store's current commit; 0 when there is none.
uint64_t LeafUnder(const std::string& file, const std::string& prefix, size_t records) {
  uint64_t found = 0;
  auto db = tome::Open(file, 0644);
  if (!db) return 0;
  (void)(*db)->View([&](tome::Tx& tx) -> tome::Status {
    tx.Bucket(mkstore::kBucket)
        .value()
        ->forEachPageNode([&](tome::pgid id, const tome::PageRef& p, tome::node*, int) {
          if (found == 0 && p.isLeaf() && p.count() >= records && p.leafKey(0).starts_with(prefix))
            found = id;
        });
    return {};
  });
  return found;
}

// A leaf whose count dropped from 3 or more to 1 on a store with history: every query that lists
// its records stops, naming the page and the salvage step, instead of printing the records that
// still read as if they were all; the lookup of one network stops with its own words. No query
// writes.
TEST(NetStore, QueriesStopAtADamagedPageInsteadOfPrintingPartOfTheStore) {
  struct Case {
    const char* records;  // the kind of records on the damaged leaf
    std::vector<std::vector<std::string>> queries;
  } cases[] = {
      {"bridge/", {{"get-bridge-names"}, {"briding-devices"}}},
      {"network/", {{"get-all-network-id"}, {"get-network-id"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.records);
    Package pkg;
    std::vector<Network> networks = mkstore::DockerNetworks(20);
    WriteStore(pkg, mkstore::StoreRecords(networks));
    const std::string file = pkg.storeFile();
    for (const char* subnet : {"10.1.0.0/16", "10.2.0.0/16"}) {
      ExpectPrints(
          pkg.Call({"--network-id", networks[5].id, "--new-subnet", subnet, "change-subnet"}), "");
    }
    const uint64_t leaf = LeafUnder(file, kRoot + c.records, 3);
    ASSERT_NE(leaf, 0u);
    std::string bytes = ReadFile(file);
    // The records on the leaf, and the count that drops.
    std::string firstKey;
    {
      const size_t e = leaf * 4096 + 16;
      uint32_t pos = 0, ksize = 0;
      std::memcpy(&pos, bytes.data() + e + 4, 4);
      std::memcpy(&ksize, bytes.data() + e + 8, 4);
      firstKey = bytes.substr(e + pos, ksize);
    }
    bytes[leaf * 4096 + 10] = 1;
    bytes[leaf * 4096 + 11] = 0;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

    const std::string stop = "page " + std::to_string(leaf) +
                             ": element 0 is not packed after the one before it\nthe store " +
                             file +
                             " is damaged: to copy what can still be read into a new store, run: "
                             "tome salvage " +
                             file + " NEW\n";
    for (const auto& query : c.queries) {
      SCOPED_TRACE(query.front());
      ExpectStops(pkg.Call(query), stop);
    }
    if (std::string(c.records) == "network/") {
      const std::string id = firstKey.substr(kRoot.size() + 8, 64);
      ExpectStops(pkg.Call({"--network-id", id, "get-ipam-pool"}),
                  "Error trying accessing value at key: " + firstKey + "\n");
    }
    EXPECT_TRUE(ReadFile(file) == bytes) << "a query changed the file";
  }
}

}  // namespace
