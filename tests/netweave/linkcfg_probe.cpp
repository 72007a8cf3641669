// Drives one host-library operation of the driver from the command line, so that the end-to-end
// tests can reach those no action of this tool calls alone:
//   linkcfg_probe dhcpd                prints GetDHCPdConf's text
//   linkcfg_probe new_bridge NAME      prints NewBridge's text
//   linkcfg_probe count                prints GetIfCount's result
// A failure prints its message and exits 1. The driver starts as netweave's does.
#include <iostream>
#include <string>
#include <vector>

#include "netweave/drivers/halden/driver.h"
#include "netweave/drivers/halden/linkcfg.h"
#include "netweave/drivers/halden/wrapper.h"

int main(int argc, char** argv) {
  halden::Driver driver;
  halden::DriverScope inPlace(driver);
  if (!halden::Start()) return 1;
  std::vector<std::string> args(argv + 1, argv + argc);
  halden::Result<std::string> text = std::string();
  if (args.size() == 1 && args[0] == "dhcpd") {
    text = halden::GetDHCPdConf();
  } else if (args.size() == 2 && args[0] == "new_bridge") {
    text = halden::NewBridge(args[1]);
  } else if (args.size() == 1 && args[0] == "count") {
    text = halden::GetIfCount().map([](int count) { return std::to_string(count); });
  } else {
    std::cerr << "usage: linkcfg_probe dhcpd | new_bridge NAME | count\n";
    return 2;
  }
  if (!text) {
    std::cout << text.error().Message() << "\n";
    return 1;
  }
  std::cout << *text << "\n";
  halden::Exit();
  return 0;
}
