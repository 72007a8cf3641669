// The host-library operations against a scripted library (testdata/linkcfg_fake.c): the shim's
// log lines, the buffer and retry protocol, and the driver's failure texts.
#include "netweave/drivers/halden/linkcfg.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "netweave/drivers/halden/testdata/fake_host.h"

namespace halden {
namespace {

// Every failure text names its operation as this prefix followed by the operation's function name,
// such as the prefix then "NewBridge".
const std::string kPrefix = std::string(NW_NETWEAVE_ROOT) + "/libnetweave/drivers/halden.";

// The shim lines' texts, without their time stamps.
std::vector<std::string> shimTexts(const std::string& path) {
  // The log file is read from its start each time, so log() returns every shim line written so far
  // in the test.
  std::ifstream in(path);
  std::vector<std::string> texts;
  std::string line;
  const std::string tag = " [netweave-cdriver] ";
  while (std::getline(in, line)) {
    size_t at = line.find(tag);
    // A line without the tag is kept with a leading "?" so it shows up as a mismatch instead of
    // vanishing.
    texts.push_back(at == std::string::npos ? "?" + line : line.substr(at + tag.size()));
  }
  return texts;
}

// Each test gets a host_ of its own, and log() reads the lines written to that host's log path.
class LinkcfgTest : public ::testing::Test {
 protected:
  std::vector<std::string> log() { return shimTexts(host_.LogPath()); }

  testdata::FakeHost host_;
};

TEST_F(LinkcfgTest, BufferOperationsLogInputAndCodeAndTakeTheText) {
  host_.SetText(R"({"ifname":"br1"})");
  // -4110 appears in the shim log as the unsigned 0xffffeff2, its 32-bit two's complement.
  host_.SetCode(-4110);  // a filled buffer succeeds whatever the code
  auto made = NewBridge("br1");
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(*made, R"({"ifname":"br1"})");
  EXPECT_EQ(host_.LastName(), "br1");
  // The buffer size handed to the host is 4096 bytes.
  EXPECT_EQ(host_.LastSize(), 4096);

  host_.SetCode(0);
  auto got = GetBridgeConf(7);
  ASSERT_TRUE(got);
  EXPECT_EQ(host_.LastIdx(), 7);
  ASSERT_TRUE(GetEthernetConf(8));
  ASSERT_TRUE(GetBondingConf(9));
  ASSERT_TRUE(GetIfStatus(10));
  // Every call writes an input line and then a return line; the index reads log their index as the
  // input.
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "[New_bridge_config_wrapper] input=br1",
                       "[New_bridge_config_wrapper] return code=0xffffeff2",
                       "[AUTO_Get_bridge_config_wrapper] input=7",
                       "[AUTO_Get_bridge_config_wrapper] return code=0x0",
                       "[Get_ethernet_config_wrapper] input=8",
                       "[Get_ethernet_config_wrapper] return code=0x0",
                       "[Get_bonding_config_wrapper] input=9",
                       "[Get_bonding_config_wrapper] return code=0x0",
                       "[Get_iface_status] input=10",
                       "[Get_iface_status] return code=0x0",
                   }));
}

TEST_F(LinkcfgTest, EmptyBufferFailsWithTheOperationsText) {
  struct Case {
    std::function<Result<std::string>()> op;
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {[] { return NewBridge("br1"); }, "NewBridge", "Empty bridge config!"},
      {[] { return GetBridgeConf(3); }, "GetBridgeConf", "The bridge config not exists!"},
      {[] { return GetEthernetConf(3); }, "GetEthernetConf", "Empty interface config!"},
      {[] { return GetBondingConf(3); }, "GetBondingConf", "Empty interface config!"},
      {[] { return GetIfStatus(3); }, "GetIfStatus", "Empty interface config!"},
      {[] { return GetDHCPdConf(); }, "GetDHCPdConf", "Empty DHCPd config!"},
  };
  for (const Case& c : cases) {
    auto result = c.op();  // code 0, nothing written: an empty text fails whatever the code
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().IsNetweaveError());
    EXPECT_EQ(result.error().Message(),
              "Cannot configure network by netweave: " + kPrefix + c.name + " failed: " + c.text);
  }
}

TEST_F(LinkcfgTest, FullBufferWithoutZeroIsReadToItsEndOnly) {
  // SetFillAll makes the host fill the whole buffer with 'x' and write no zero byte.
  host_.SetFillAll();
  auto got = GetBridgeConf(1);
  ASSERT_TRUE(got);
  // The length comes from the no-zero branch of judgeText: all 4096 bytes and nothing more.
  EXPECT_EQ(*got, std::string(4096, 'x'));
}

TEST_F(LinkcfgTest, CodeOperationsPassTheirArgumentsAndJudgeTheCode) {
  // LastLen must equal this text's byte count, as SetBridgeConf passes the length explicitly.
  const std::string json = R"({"ip":"10.0.3.1","name":"a very long bridge configuration"})";
  EXPECT_TRUE(SetBridgeConf("br1", json));
  EXPECT_EQ(host_.LastName(), "br1");
  EXPECT_EQ(host_.LastJson(), json);
  EXPECT_EQ(host_.LastLen(), static_cast<int32_t>(json.size()));
  EXPECT_TRUE(SetBridgeUp("br1"));
  EXPECT_TRUE(DeleteBridge(12));
  EXPECT_EQ(host_.LastIdx(), 12);
  EXPECT_TRUE(CreateDHCPServer(4, "{}"));
  EXPECT_TRUE(UpdateDHCPServer(5, "{}"));
  EXPECT_EQ(host_.LastIdx(), 5);
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "[Set_bridge_config_by_ifname_wrapper] input=br1, " + json,
                       "[Set_bridge_config_by_ifname_wrapper] return code=0x0",
                       "[Setup_by_config] input=br1",
                       "[Setup_by_config] return code=0x0",
                       "[Del_bridge_config] input=12",
                       "[Del_bridge_config] return code=0x0",
                       "[Add_dhcpserver] input=4, {}",
                       "[Add_dhcpserver] return code=0x0",
                       "[Edit_dhcpserver] input=5, {}",
                       "[Edit_dhcpserver] return code=0x0",
                   }));
}

TEST_F(LinkcfgTest, NonZeroCodeFailsWithSignedHex) {
  struct Case {
    int32_t code;
    std::string hex;
  };
  // INT32_MIN checks the unsigned negation in signedHex, and -1 the smallest negative magnitude.
  for (const Case& c : {Case{-4110, "[-0x100e]"}, Case{5, "[0x5]"}, Case{-1, "[-0x1]"},
                        Case{INT32_MIN, "[-0x80000000]"}}) {
    host_.SetCode(c.code);
    auto failed = SetBridgeUp("br1");
    ASSERT_FALSE(failed) << c.code;
    EXPECT_EQ(failed.error().Message(),
              "Cannot configure network by netweave: " + kPrefix + "SetBridgeUp failed: " + c.hex);
  }
}

// Every operation that judges a code names itself in its failure text; the shim line keeps the
// code unsigned.
TEST_F(LinkcfgTest, NonZeroCodeFailsWithTheOperationsName) {
  struct Case {
    std::function<Result<void>()> op;
    std::string name;
    std::string shimLine;
  };
  const std::vector<Case> cases = {
      {[] { return SetBridgeConf("br1", "{}"); }, "SetBridgeConf",
       "[Set_bridge_config_by_ifname_wrapper] return code=0xffffeff2"},
      {[] { return SetBridgeUp("br1"); }, "SetBridgeUp",
       "[Setup_by_config] return code=0xffffeff2"},
      {[] { return DeleteBridge(3); }, "DeleteBridge",
       "[Del_bridge_config] return code=0xffffeff2"},
      {[] { return CreateDHCPServer(3, "{}"); }, "CreateDHCPServer",
       "[Add_dhcpserver] return code=0xffffeff2"},
      {[] { return UpdateDHCPServer(3, "{}"); }, "UpdateDHCPServer",
       "[Edit_dhcpserver] return code=0xffffeff2"},
  };
  // The code is set once, so all five operations fail with the same value.
  host_.SetCode(-4110);
  for (const Case& c : cases) {
    auto failed = c.op();
    ASSERT_FALSE(failed) << c.name;
    EXPECT_TRUE(failed.error().IsNetweaveError());
    EXPECT_EQ(failed.error().Message(),
              "Cannot configure network by netweave: " + kPrefix + c.name + " failed: [-0x100e]");
    // The last shim line is this operation's return line, logged with the code in unsigned form.
    EXPECT_EQ(log().back(), c.shimLine);
  }
}

TEST_F(LinkcfgTest, DhcpdRetriesWhileBusy) {
  // The same text is set for every call of the retry case that follows.
  host_.SetText(R"({"br1":{}})");
  // Three busy calls followed by one that succeeds make four calls in all, each busy one logged
  // with 0xffffeff2.
  host_.SetBusy(3);
  auto got = GetDHCPdConf();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"br1":{}})");
  EXPECT_EQ(host_.Calls(), 4);
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "[Get_dhcpserver_conf] return code=0xffffeff2",
                       "[Get_dhcpserver_conf] return code=0xffffeff2",
                       "[Get_dhcpserver_conf] return code=0xffffeff2",
                       "[Get_dhcpserver_conf] return code=0x0",
                   }));
}

TEST_F(LinkcfgTest, DhcpdGivesUpAfterSixBusyCallsEvenWithText) {
  host_.SetText(R"({"br1":{}})");  // written by every busy call, and still not trusted
  host_.SetBusy(100);
  auto got = GetDHCPdConf();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "Cannot configure network by netweave: " + kPrefix +
                                       "GetDHCPdConf failed: Empty DHCPd config!");
  // The shim stops after six busy calls and gives back an empty text, which judgeText turns into
  // the failure.
  EXPECT_EQ(host_.Calls(), 6);
  EXPECT_EQ(log(), std::vector<std::string>(6, "[Get_dhcpserver_conf] return code=0xffffeff2"));
}

TEST_F(LinkcfgTest, IfCountPassesTheResultThrough) {
  // Each count is passed through unjudged: 3, 0 and -7, where -7 is logged as 0xfffffff9.
  for (int32_t count : {3, 0, -7}) {
    host_.SetCode(count);
    EXPECT_EQ(GetIfCount().value(), count);
    EXPECT_EQ(host_.LastIdx(), 1);  // the constant argument
  }
  auto texts = log();
  ASSERT_EQ(texts.size(), 6u);
  // This operation's input line carries no text.
  EXPECT_EQ(texts[0], "[Get_interface_count] input=");
  EXPECT_EQ(texts[1], "[Get_interface_count] return code=0x3");
  EXPECT_EQ(texts[5], "[Get_interface_count] return code=0xfffffff9");
}

TEST_F(LinkcfgTest, AMissingEntryPointStopsTheRunAfterTheLoadersLine) {
  // RTLD_NOLOAD returns a handle only for a library already loaded, without loading it, so a null
  // handle means libc was not found.
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(libc, nullptr);
  host_.Attach(libc);  // a library without any of the host's entry points
  auto failed = SetBridgeUp("br1");
  auto read = GetBridgeConf(3);
  // The fake host is attached back before any ASSERT can leave the test, so the later SetBridgeUp
  // reaches it.
  host_.Attach(testdata::FakeHost::Load());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Stops());
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Stops());
  EXPECT_EQ(host_.Calls(), 0);  // the host was never called
  // The next call that can be made is made.
  EXPECT_TRUE(SetBridgeUp("br1"));
  EXPECT_EQ(host_.Calls(), 1);
  auto texts = log();
  // The four lines are the loader's line for Setup_by_config, its line for
  // AUTO_Get_bridge_config_wrapper, and then the input and return lines of the call that was made.
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_NE(texts[0].find("Setup_by_config"), std::string::npos) << texts[0];
  EXPECT_NE(texts[0].find("undefined symbol"), std::string::npos) << texts[0];
  EXPECT_NE(texts[1].find("AUTO_Get_bridge_config_wrapper"), std::string::npos) << texts[1];
  EXPECT_EQ(texts[2], "[Setup_by_config] input=br1");
}

TEST(BridgeConfigTest, UpdateBridgeConfSetsTheSwitchMembersOnly) {
  auto decoded = json::Decode(
      R"({"zeta":1.0,"display_name":"Old","ip":"1.2.3.4","nested":{"b":[1,true,null],"a":"x"}})");
  ASSERT_TRUE(decoded);
  BridgeConfig conf = *decoded->AsObject();
  BridgeConfig kept = conf;
  // With `display` false the old "display_name" stays. The encoding sorts members by name, nested
  // ones too, and writes 1.0 as 1.
  UpdateBridgeConf(kept, "br0", "10.0.3.1", "255.255.255.0", "10.0.3.254", false);
  EXPECT_EQ(json::Encode(json::Value(kept)),
            R"({"default_gateway":"10.0.3.254","display_name":"Old","ip":"10.0.3.1",)"
            R"("ip4_type":"STATIC","ip6_type":"DISABLED","iptables_forward":"1",)"
            R"("nested":{"a":"x","b":[1,true,null]},"subnet_mask":"255.255.255.0","zeta":1})");

  BridgeConfig& same =
      UpdateBridgeConf(conf, "br0", "10.0.3.1", "255.255.255.0", "10.0.3.254", true);
  // The function returns the very object it was given, so calls can be chained.
  EXPECT_EQ(&same, &conf);
  EXPECT_EQ(*conf["display_name"].AsText(), "Container Network (br0)");

  BridgeConfig empty;
  UpdateBridgeConf(empty, "br0", "a", "m", "g", false);
  // On an empty object with `display` false, no "display_name" member appears.
  EXPECT_EQ(empty.count("display_name"), 0u);
}

TEST(DHCPConfTest, NewEncodesInFieldOrderAndDecodesBack) {
  // The empty DNS_secondary is still encoded, as "".
  DHCPConf conf =
      NewDHCPdConf("br1", "10.0.3.2", "10.0.3.254", "255.255.255.0", "8.8.8.8", "", "10.0.3.1");
  const std::string text = EncodeDHCPConf(conf);
  EXPECT_EQ(text, R"({"ifname":"br1","dhcp_ip_range_s":"10.0.3.2","dhcp_ip_range_e":"10.0.3.254",)"
                  R"("dhcp_mask":"255.255.255.0","dhcp_status":"enable","max_lease_time":"43200",)"
                  R"("DNS_primary":"8.8.8.8","DNS_secondary":"","option_routers":"10.0.3.1"})");
  DHCPConf back;
  EXPECT_TRUE(DecodeDHCPConf(text, back));
  // Decoding the encoded text gives back an equal record, all nine fields included.
  EXPECT_EQ(back, conf);
}

TEST(DHCPConfTest, DecodeMatchesCaseAndReportsNonTextMembers) {
  DHCPConf conf;
  conf.DNSSnd = "kept";
  // "IFNAME" matches by letter case only. The number 5 is not a text, so DHCPStatus stays "". "x"
  // is unknown and ignored, and DNS_secondary is missing, so DNSSnd keeps "kept".
  auto failed =
      DecodeDHCPConf(R"({"IFNAME":"br2","dhcp_status":5,"DNS_primary":"1.1.1.1","x":[]})", conf);
  ASSERT_FALSE(failed);
  // A decoder failure is a plain failure, not a NetweaveError.
  EXPECT_FALSE(failed.error().IsNetweaveError());
  EXPECT_EQ(conf.IfName, "br2");
  EXPECT_EQ(conf.DHCPStatus, "");
  EXPECT_EQ(conf.DNSFst, "1.1.1.1");
  EXPECT_EQ(conf.DNSSnd, "kept");
}

}  // namespace
}  // namespace halden
