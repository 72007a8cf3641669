// Until the network store lands, every command that needs it says so and reads nothing.
#include <cstdio>

#include "netmender/cmd/commands.h"

namespace cmd {
namespace {
std::string Unavailable() {
  std::fputs("the network store is not available in this build yet\n", stdout);
  return {};
}
}  // namespace

void BridgeList(const std::string&) { Unavailable(); }
std::string GetIpamPool(const std::string&, const std::string&) { return Unavailable(); }
std::string GetNetworkId(const std::string&) { return Unavailable(); }
std::string GetBridgeNames(const std::string&) { return Unavailable(); }
std::string GetAllNetworkId(const std::string&) { return Unavailable(); }
void ChangeSubnet(const std::string&, const std::string&, const std::string&) { Unavailable(); }

}  // namespace cmd
