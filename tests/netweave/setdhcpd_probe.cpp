// Calls SetDHCPd with any action text, which the dispatcher never passes:
//   setdhcpd_probe BRIDGE ADDR MASK DHCPRANGE DNSSERVERS ACTION
// Prints the failure's message and exits 1, or prints nothing and exits 0. The driver starts as
// netweave's does.
#include <iostream>

#include "netweave/drivers/halden/wrapper.h"
#include "netweave/libnetweave/libnetweave.h"

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: setdhcpd_probe BRIDGE ADDR MASK DHCPRANGE DNSSERVERS ACTION\n";
    return 2;
  }
  if (!halden::Start()) return 1;
  if (auto failed = libnetweave::SetDHCPd(argv[1], argv[2], argv[3], argv[4], argv[5], argv[6])) {
    std::cout << failed->Message() << "\n";
    return 1;
  }
  halden::Exit();
  return 0;
}
