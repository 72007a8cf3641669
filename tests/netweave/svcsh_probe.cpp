// Drives the service-shell operations of the driver from the command line, so that the end-to-end
// tests can run them against the sandbox's svcsh before any action uses them:
//   svcsh_probe show                       prints "<key> <source_IP> <incoming_if>" per NAT rule
//   svcsh_probe nat <operation> <addr> <bits> <bridge>
//   svcsh_probe dns <operation> <addr>
// A failure prints its message and exits 1. The driver starts as netweave's does.
#include <iostream>
#include <string>
#include <vector>

#include "netweave/drivers/halden/driver.h"
#include "netweave/drivers/halden/svcsh.h"
#include "netweave/drivers/halden/wrapper.h"

int main(int argc, char** argv) {
  halden::Driver driver;
  halden::DriverScope inPlace(driver);
  if (!halden::Start()) return 1;
  std::vector<std::string> args(argv + 1, argv + argc);
  halden::Result<void> done;
  if (args.size() == 1 && args[0] == "show") {
    auto rules = halden::SvcshShowIPTableRules();
    if (rules) {
      for (const auto& [key, rule] : rules->Data) {
        std::cout << key << " " << rule.SourceIP << " " << rule.Iface << "\n";
      }
    } else {
      done = halden::Fail(rules.error());
    }
  } else if (args.size() == 5 && args[0] == "nat") {
    done = halden::SvcshIPTableRule(args[1], args[2], args[3], args[4]);
  } else if (args.size() == 3 && args[0] == "dns") {
    done = halden::SvcshDNS(args[1], args[2]);
  } else {
    std::cerr << "usage: svcsh_probe show | nat OP ADDR BITS BRIDGE | dns OP ADDR\n";
    return 2;
  }
  if (!done) {
    std::cout << done.error().Message() << "\n";
    return 1;
  }
  halden::Exit();
  return 0;
}
