// Calls SetDHCPd with any action text, which the dispatcher never passes:
//   setdhcpd_probe BRIDGE ADDR MASK DHCPRANGE DNSSERVERS ACTION
// Prints the failure's message and exits 1, or prints nothing and exits 0. The driver starts as
// netweave's does.
#include <iostream>

#include "netweave/drivers/halden/driver.h"
#include "netweave/drivers/halden/wrapper.h"
#include "netweave/libnetweave/libnetweave.h"

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: setdhcpd_probe BRIDGE ADDR MASK DHCPRANGE DNSSERVERS ACTION\n";
    return 2;
  }
  halden::Driver driver;
  halden::DriverScope inPlace(driver);
  if (!halden::Start()) return 1;
  const libnetweave::Flags flags{.bridge = argv[1],
                                 .addr = argv[2],
                                 .mask = argv[3],
                                 .dhcprange = argv[4],
                                 .dnsservers = argv[5]};
  if (auto done = libnetweave::SetDHCPd(flags, argv[6]); !done) {
    std::cout << done.error().Message() << "\n";
    return 1;
  }
  halden::Exit();
  return 0;
}
