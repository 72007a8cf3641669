// Physical bridges and the interface queries, run for real in the sandbox: the stand-in host has
// eth0 (DHCP, holding a lease), eth1 (STATIC), eth2 and eth3 (members of bond0) and bond0 (DHCP
// without an address). The queries print what the host library holds; a physical bridge takes
// over its port's addressing and the port itself.
#include <gtest/gtest.h>

#include <string>

#include "sandbox.h"
#include "steps.h"

namespace {

using namespace nwsteps;
using nwtest::RunNetweave;
using nwtest::Sandbox;

// Prefix of the messages logged by the driver's host operations; the failure cases add an
// operation name and reason to it, giving for example "/libnetweave/drivers/halden.GetBondingConf
// failed: Empty interface config!".
const std::string kOps = "/libnetweave/drivers/halden.";

// The "result" of a query's output line.
json::Value resultOf(const std::string& out) {
  // This is EXPECT rather than ASSERT because gtest's ASSERT macros only compile in functions that
  // return void; a malformed line still goes on to be decoded and checked below.
  EXPECT_TRUE(out.ends_with("}\n")) << out;
  json::Value answer = decode(out);
  const json::Value* result = answer.Find("result");
  // The answer must be an object whose one member is "result". A missing result or any extra
  // member throws, which fails the calling test with the whole output line.
  if (!result || answer.AsObject()->size() != 1) throw std::runtime_error("no lone result: " + out);
  return *result;
}

TEST(GetIfaceConf, ReportsThePortsOwnConfiguration) {
  struct Case {
    const char* ifname;
    const char* entry;  // the host entry point that is read
    const char* display;
    const char* bonding;  // "bonding_name", nullptr when the object has none
  };
  // eth0 is in no bond and reports an empty bonding_name. eth2 names its bond. The bond object
  // itself has no bonding_name member at all.
  for (const Case& c :
       {Case{"eth0", "Get_ethernet_config_wrapper", "Adapter 1", ""},
        Case{"eth2", "Get_ethernet_config_wrapper", "Adapter 3", "bond0"},
        Case{"bond0", "Get_bonding_config_wrapper", "Adapter 3+4 (Balance-alb)", nullptr}}) {
    // Each case gets a fresh sandbox. The after-command reads the kernel's index of the interface,
    // so the expected host call can be built from it.
    Sandbox box;
    box.after = std::string("cat /sys/class/net/") + c.ifname + "/ifindex";
    auto run = RunNetweave({"-act", "get_iface_conf", "-ifname", c.ifname}, box);
    ASSERT_EQ(run.status, 0) << c.ifname << "\n" << run.log;
    // This drops the newline that cat leaves, so an output of "3\n" becomes "3".
    const std::string idx = run.after.substr(0, run.after.size() - 1);
    json::Value conf = resultOf(run.out);
    EXPECT_EQ(*conf.Find("display_name"), json::Value(c.display)) << c.ifname;
    if (c.bonding) {
      EXPECT_EQ(*conf.Find("bonding_name"), json::Value(c.bonding)) << c.ifname;
    } else {
      EXPECT_EQ(conf.Find("bonding_name"), nullptr) << c.ifname;
    }
    // Exactly one host call is made. Its tab-separated fields are the entry point, the ifindex
    // read above, and 4096.
    EXPECT_EQ(hostCalls(run), (Lines{std::string(c.entry) + "\t" + idx + "\t4096"}));
    // This is checked before back(), which must not be called on an empty list.
    ASSERT_FALSE(run.Messages().empty());
    EXPECT_EQ(run.Messages().back(),
              std::string("[netweave]successfully get ifname config: ") + c.ifname);
  }
}

TEST(GetIfaceConf, AllPortsGiveOneEntryPerBondAtThePositionOfItsFirstPort) {
  Sandbox box;
  // What each port and the bond report alone, kept aside for the comparison.
  box.setup = "for i in eth0 eth1 bond0; do " + nwtest::NetweaveBinary() +
              " -act get_iface_conf -ifname $i >>/var/run/each; done;" + kForget;
  box.after = "cat /var/run/each";
  auto run = RunNetweave({"-act", "get_iface_conf"}, box);
  ASSERT_EQ(run.status, 0) << run.log;

  json::List expected;
  size_t at = 0;
  // Each slice keeps its newline, because resultOf expects a line that ends in "}\n".
  while (at < run.after.size()) {
    size_t end = run.after.find('\n', at);
    expected.push_back(resultOf(run.after.substr(at, end + 1 - at)));
    at = end + 1;
  }
  // There are three entries, though the host has four ports: eth2 and eth3 together give a single
  // bond0 entry.
  ASSERT_EQ(expected.size(), 3u) << run.after;
  // The listing equals the lone answers in order. bond0 takes the place of eth2, its first port,
  // and eth3 adds nothing.
  EXPECT_EQ(resultOf(run.out), json::Value(expected)) << run.out;

  // The bond is read once for each of its ports; nothing is logged on success but the shim lines.
  Lines calls;
  // Only the first field, the entry point, is compared, since the interface indices differ from
  // host to host.
  for (const std::string& line : hostCalls(run)) calls.push_back(fields(line)[0]);
  // The interface count comes first, then one ethernet read per port. A bond read follows each of
  // eth2 and eth3.
  EXPECT_EQ(calls, (Lines{"Get_interface_count", "Get_ethernet_config_wrapper",
                          "Get_ethernet_config_wrapper", "Get_ethernet_config_wrapper",
                          "Get_bonding_config_wrapper", "Get_ethernet_config_wrapper",
                          "Get_bonding_config_wrapper"}));
  // Every log line must be at level "shim"; any other line fails and is printed.
  for (const nwtest::LogLine& line : run.LogLines()) EXPECT_EQ(line.level, "shim") << line.msg;
}

TEST(GetIfaceConf, FailuresPrintNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    Lines args;
    std::string message;  // the end of the logged failure
  };
  const Lines all = {"-act", "get_iface_conf"};
  // Only the end of each message is fixed here. The loop below separately checks the common
  // "[netweave]get_iface_conf failed: " prefix, so a kFailed or kOps text can follow it.
  const Case cases[] = {
      {"lo",
       {},
       {"-act", "get_iface_conf", "-ifname", "lo"},
       kFailed + "Not supported interface type!"},
      {"no such interface",
       {},
       {"-act", "get_iface_conf", "-ifname", "eth9"},
       kFailed + "Ifname eth9 does not exist!"},
      {"no ports",
       {"--fail", "Get_interface_count=code=0"},
       all,
       kFailed + "The ethernet count less than 0!"},
      {"bond unreadable",
       {"--fail", "Get_bonding_config_wrapper=empty"},
       all,
       kOps + "GetBondingConf failed: Empty interface config!"},
      {"port unreadable",
       {"--fail", "Get_ethernet_config_wrapper=empty times=1"},
       all,
       kOps + "GetEthernetConf failed: Empty interface config!"},
  };
  // Each case runs in its own sandbox built from its options. The loop below pairs runs[i] with
  // cases[i], so it relies on the results coming back in case order.
  auto runs = nwtest::RunCases(cases, [&](const Case& c) {
    return nwtest::NetweaveJob(c.args, Sandbox::WithOptions(c.options));
  });
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const nwtest::SandboxRun& run = runs[i];
    EXPECT_EQ(run.status, 1) << c.name;
    // A failure prints no partial result on standard output.
    EXPECT_EQ(run.out, "") << c.name;
    ASSERT_FALSE(run.Messages().empty()) << c.name;
    EXPECT_TRUE(run.Messages().back().starts_with("[netweave]get_iface_conf failed: ")) << c.name;
    EXPECT_TRUE(run.Messages().back().ends_with(c.message))
        << c.name << ": " << run.Messages().back();
  }
}

TEST(CreatePhyBridge, TakesOverThePortsAddressingAndThePort) {
  struct Case {
    const char* port;
    json::Object copied;  // the members taken over, as stored
    bool statusRead;      // a DHCP port's current address comes from its status
  };
  const Case cases[] = {
      {"eth1",
       {{"ip", "172.17.1.5"},
        {"ip4_type", "STATIC"},
        {"subnet_mask", "255.255.0.0"},
        {"default_gateway", "172.17.0.1"},
        {"iptables_forward", "0"},
        {"domain_name_server_1", "172.17.0.53"},
        {"domain_name_server_2", "9.9.9.9"},
        {"domain_name_server_type", "MANUAL"}},
       false},
      {"eth0",
       {{"ip", "192.168.10.23"},
        {"ip4_type", "DHCP"},
        {"subnet_mask", "255.255.255.0"},
        {"default_gateway", "192.168.10.1"},
        {"iptables_forward", "0"},
        {"domain_name_server_1", ""},
        {"domain_name_server_2", ""},
        {"domain_name_server_type", "AUTO"}},
       true},
      // A port without the DNS members: they are stored as null. (Taken out of its bond by the
      // setup: a bond's member port is refused.)
      {"eth2",
       {{"ip", ""},
        {"ip4_type", "DISABLED"},
        {"subnet_mask", ""},
        {"default_gateway", ""},
        {"iptables_forward", "0"},
        {"domain_name_server_1", nullptr},
        {"domain_name_server_2", nullptr},
        {"domain_name_server_type", nullptr}},
       false},
  };
  // The probe prints what the host library gives for a new bridge br9. The stored configuration is
  // expected to be that object with the port's members laid over it.
  auto reference = nwtest::RunProgram({NWTEST_LINKCFG_PROBE, "new_bridge", "br9"});
  ASSERT_EQ(reference.status, 0) << reference.out;
  const json::Value fresh = decode(reference.out);

  auto runs = nwtest::RunCases(cases, [&](const Case& c) {
    Sandbox box;
    // Clears eth2's bond membership in the host configuration, since a bond's member port is
    // refused.
    box.setup = "sed -i 's/^bonding_name = bond0$/bonding_name =/' /etc/config/nm.conf";
    box.after = std::string("readlink /sys/class/net/") + c.port + "/master";
    return nwtest::NetweaveJob(
        {"-act", "create_physical_bridge", "-ifname", c.port, "-bridge", "br9"}, box);
  });
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const nwtest::SandboxRun& run = runs[i];
    ASSERT_EQ(run.status, 0) << c.port << "\n" << run.log;
    // The port's master link points at the new bridge only after the port has been enslaved.
    EXPECT_EQ(run.after, "../br9\n") << c.port << " is a port of the new bridge";

    auto stored = callsOf(run, "Set_bridge_config_by_ifname_wrapper");
    ASSERT_EQ(stored.size(), 1u) << run.journal;
    json::Object expected = *fresh.AsObject();
    // The port's addressing members overwrite the fresh bridge's. The fields below are then set
    // for every case.
    for (const auto& [name, value] : c.copied) expected[name] = value;
    expected["physical_nic"] = c.port;
    expected["number_of_physical_nic"] = 1;
    expected["ip6_type"] = "DISABLED";
    EXPECT_EQ(decode(stored[0][2]), json::Value(expected)) << c.port << ": " << stored[0][2];
    // Only the DHCP port, eth0, has its status read, once, for its current lease address.
    EXPECT_EQ(callsOf(run, "Get_iface_status").size(), c.statusRead ? 1u : 0u) << c.port;
    EXPECT_EQ(callsOf(run, "Setup_by_config").size(), 1u) << c.port;
    EXPECT_EQ(run.Messages().back(), "[netweave]successfully created physical bridge: br9");
  }
}

// Refusals cover a missing lease, a malformed status, an unsupported or unknown interface, and a
// non-object new-bridge answer.
TEST(CreatePhyBridge, RefusedBeforeTheBridgeIsStored) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string setup;
    const char* port;
    std::string message;
  };
  const Case cases[] = {
      {"DHCP bond without a lease", {}, "", "bond0", "No IPv4 settings for interface bond0!"},
      {"DHCP port without a lease",
       {},
       "ip addr flush dev eth0;",
       "eth0",
       "No IPv4 settings for interface eth0!"},
      {"status without an IPv4 list",
       {"--fail", R"(Get_iface_status=print={"ifname":"eth0"})"},
       "",
       "eth0",
       "Invalid status of interface eth0: no IPv4 list!"},
      {"status entry no object",
       {"--fail", R"(Get_iface_status=print={"IPv4":["192.168.10.23"]})"},
       "",
       "eth0",
       "Invalid status of interface eth0: an IPv4 entry is no object!"},
      {"no port or bond", {}, "", "lo", "Not supported interface type!"},
      {"no such port", {}, "", "eth9", "Bridge eth9 does not exist!"},
      {"new bridge no object",
       {"--fail", "New_bridge_config_wrapper=print=[1]"},
       "",
       "eth1",
       "Invalid bridge config of br9: a JSON array is not an object!"},
  };
  auto runs = nwtest::RunCases(cases, [&](const Case& c) {
    Sandbox box;
    box.options = c.options;
    box.setup = c.setup;
    // Prints "0\n" when no br9 interface exists and no configuration line mentions br9. Anything
    // created shows up as extra output or a nonzero count.
    box.after = "test -e /sys/class/net/br9 && echo br9 exists; grep -c br9 /etc/config/nm.conf";
    return nwtest::NetweaveJob(
        {"-act", "create_physical_bridge", "-ifname", c.port, "-bridge", "br9"}, box);
  });
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const nwtest::SandboxRun& run = runs[i];
    EXPECT_EQ(run.status, 1) << c.name;
    ASSERT_FALSE(run.Messages().empty()) << c.name;
    EXPECT_EQ(run.Messages().back(),
              "[netweave]create_physical_bridge failed: " + kFailed + c.message)
        << c.name;
    // Nothing is stored for the bridge, whatever step refused.
    EXPECT_EQ(callsOf(run, "Set_bridge_config_by_ifname_wrapper").size(), 0u) << c.name;
    EXPECT_EQ(run.after, "0\n") << c.name;
  }
}

}  // namespace
