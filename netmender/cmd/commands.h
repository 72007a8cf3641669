// The command operations of netmender: each opens the store, runs one query or the subnet
// change, closes the store and hands back what the command prints. A failure of the query or
// the change (a missing record, a damaged store) is made the fatal stop here: status 2, and the
// operation does not return.
#pragma once

#include <string>

namespace cmd {

// Prints the bridge device names (other than docker0 and lxcbr0) joined by one blank.
void BridgeList(const std::string& dataDir);
std::string GetIpamPool(const std::string& dataDir, const std::string& networkId);
std::string GetNetworkId(const std::string& dataDir);
std::string GetBridgeNames(const std::string& dataDir);
std::string GetAllNetworkId(const std::string& dataDir);
void ChangeSubnet(const std::string& dataDir, const std::string& networkId,
                  const std::string& newSubnet);

}  // namespace cmd
