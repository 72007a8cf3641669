// CreateVswitch and UpdateVswitch against a scripted host library (the shim's test double):
// a bridge text that is not a JSON object is refused before anything is stored or changed.
#include <gtest/gtest.h>

#include <string>

#include "netweave/drivers/halden/testdata/fake_host.h"
#include "netweave/libnetweave/libnetweave.h"

namespace libnetweave {
namespace {

class VswitchHostTest : public ::testing::Test {
 protected:
  halden::testdata::FakeHost host_;
};

TEST_F(VswitchHostTest, BridgeTextThatIsNoObjectIsRefusedBeforeStoring) {
  struct Case {
    const char* text;
    const char* reason;
  };
  for (const Case& c : {Case{"[1,2]", "a JSON array is not an object!"},
                        Case{"null", "a JSON null is not an object!"},
                        Case{"{\"ip\":", "unexpected end of JSON input!"}}) {
    host_.Reset();
    host_.SetText(c.text);
    // No such interface on a test machine, so creation goes ahead to the host library.
    auto created = CreateVswitch(Flags{.bridge = "nwtest-none0",
                                       .addr = "10.0.3.1",
                                       .mask = "255.255.255.0",
                                       .dhcprange = "10.0.3.2,10.0.3.254"});
    ASSERT_FALSE(created) << c.text;
    EXPECT_EQ(created.error().Message(),
              std::string("Cannot configure network by netweave: Invalid bridge "
                          "config of nwtest-none0: ") +
                  c.reason);
    EXPECT_EQ(host_.Calls(), 1) << "only NewBridge ran for " << c.text;

    // "lo" always exists; its stored text is read, refused, and no NAT rule is asked for.
    host_.Reset();
    host_.SetText(c.text);
    auto updated = UpdateVswitch(Flags{.bridge = "lo",
                                       .addr = "10.0.3.1",
                                       .mask = "255.255.255.0",
                                       .dhcprange = "10.0.3.2,10.0.3.254"});
    ASSERT_FALSE(updated) << c.text;
    EXPECT_NE(updated.error().Message().find("Invalid bridge config of lo: "), std::string::npos);
    EXPECT_EQ(host_.Calls(), 1) << "only GetBridgeConf ran for " << c.text;
  }
}

}  // namespace
}  // namespace libnetweave
