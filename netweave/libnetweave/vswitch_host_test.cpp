// CreateVswitch and UpdateVswitch against a scripted host library (the shim's test double):
// a bridge text that is not a JSON object is refused before anything is stored or changed.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "netweave/drivers/halden/cdriver.h"
#include "netweave/libnetweave/libnetweave.h"

namespace libnetweave {
namespace {

class VswitchHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = dlopen(NW_LINKCFG_FAKE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(fake_, nullptr) << dlerror();
    fn<void (*)()>("fake_reset")();
    logfile = std::tmpfile();
    ASSERT_NE(logfile, nullptr);
    dlhandle = fake_;
  }
  void TearDown() override {
    std::fclose(logfile);
    logfile = nullptr;
    dlhandle = nullptr;
    dlclose(fake_);
  }
  template <class Fn>
  Fn fn(const char* name) {
    void* sym = dlsym(fake_, name);
    Fn f = nullptr;
    std::memcpy(&f, &sym, sizeof f);
    return f;
  }
  void* fake_ = nullptr;
};

TEST_F(VswitchHostTest, BridgeTextThatIsNoObjectIsRefusedBeforeStoring) {
  struct Case {
    const char* text;
    const char* reason;
  };
  for (const Case& c : {Case{"[1,2]", "a JSON array is not an object!"},
                        Case{"null", "a JSON null is not an object!"},
                        Case{"{\"ip\":", "unexpected end of JSON input!"}}) {
    fn<void (*)()>("fake_reset")();
    fn<void (*)(const char*)>("fake_set_text")(c.text);
    // No such interface on a test machine, so creation goes ahead to the host library.
    auto created =
        CreateVswitch("nwtest-none0", "10.0.3.1", "255.255.255.0", "10.0.3.2,10.0.3.254", false);
    ASSERT_TRUE(created) << c.text;
    EXPECT_EQ(created->Message(),
              std::string("Cannot configure network by netweave: Invalid bridge "
                          "config of nwtest-none0: ") +
                  c.reason);
    EXPECT_EQ(fn<int (*)()>("fake_calls")(), 1) << "only NewBridge ran for " << c.text;

    // "lo" always exists; its stored text is read, refused, and no NAT rule is asked for.
    fn<void (*)()>("fake_reset")();
    fn<void (*)(const char*)>("fake_set_text")(c.text);
    auto updated = UpdateVswitch("lo", "10.0.3.1", "255.255.255.0", "10.0.3.2,10.0.3.254", false);
    ASSERT_TRUE(updated) << c.text;
    EXPECT_NE(updated->Message().find("Invalid bridge config of lo: "), std::string::npos);
    EXPECT_EQ(fn<int (*)()>("fake_calls")(), 1) << "only GetBridgeConf ran for " << c.text;
  }
}

}  // namespace
}  // namespace libnetweave
