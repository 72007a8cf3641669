// netweave: one action per run, named by -act, with the other flags as its arguments. The driver
// starts before the command line is read (it needs the log file and the host library); an action's
// failure is logged as "<action> failed: <message>" and ends the run with status 1, a rejected
// command line ends it with status 2, anything else (an undefined action included) with 0.
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd/standard.h"
#include "netweave/drivers/halden/driver.h"
#include "netweave/drivers/halden/errors.h"
#include "netweave/drivers/halden/log.h"
#include "netweave/drivers/halden/wrapper.h"
#include "netweave/flags/flags.h"
#include "netweave/libnetweave/libnetweave.h"

namespace {

using halden::Result;
using libnetweave::Flags;

using Operation = std::function<Result<void>(const Flags&)>;

struct Action {
  std::string_view name;
  bool listed;  // named in the usage text of -act, in this order
  Operation run;
};

// An operation that cannot fail reports success once it has run.
template <class F>
Operation always(F f) {
  return [f](const Flags&) -> Result<void> {
    f();
    return {};
  };
}

// Every action the tool accepts, with the operation it runs.
const std::vector<Action> kActions = {
    {"create_vswitch", true, libnetweave::CreateVswitch},
    {"update_vswitch", true, libnetweave::UpdateVswitch},
    {"delete_vswitch", true, libnetweave::DeleteVswitch},
    {"list_vswitch", true, libnetweave::ListVswitch},
    {"create_dhcpd", true, [](const Flags& f) { return libnetweave::SetDHCPd(f, "create"); }},
    {"update_dhcpd", true, [](const Flags& f) { return libnetweave::SetDHCPd(f, "update"); }},
    {"create_physical_bridge", true, libnetweave::CreatePhyBridge},
    {"get_iface_conf", true,
     [](const Flags& f) {
       return f.ifname.empty() ? libnetweave::GetAllIfaceConf() : libnetweave::GetIfaceConf(f);
     }},
    {"purge_dns", false, libnetweave::PurgeDNSService},
    {"purge_network", false, always(libnetweave::PurgeNetwork)},
    {"repair_network", false, libnetweave::RepairNetwork},
    {"restart_network_service", false, always(libnetweave::RestartNetworkService)},
};

std::string actUsage() {
  std::string usage = "action list: ";
  std::string_view separator;
  for (const Action& action : kActions) {
    if (!action.listed) continue;
    usage += std::string(separator) + std::string(action.name);
    separator = " / ";
  }
  return usage;
}

}  // namespace

int main(int argc, char** argv) {
  halden::Driver driver;  // the run's driver state, opened by Start
  halden::DriverScope inPlace(driver);
  // Before anything is opened, so that the log never takes the number of a closed standard stream.
  if (!sys::TakeStandardDescriptors() || !halden::Start()) return 1;

  flags::FlagSet flagSet(argc > 0 ? argv[0] : "netweave");
  std::string* act = flagSet.String("act", actUsage());
  std::string* bridge = flagSet.String("bridge", "bridge name");
  std::string* addr = flagSet.String("addr", "IPv4 address");
  std::string* mask = flagSet.String("mask", "subnet mask");
  std::string* dhcprange =
      flagSet.String("dhcprange", "dhcp IP range splited by a comma without space");
  std::string* dnsservers =
      flagSet.String("dnsservers", "dhcp server list splited by a comma without space");
  bool* display = flagSet.Bool("display", "display in Halden");
  std::string* ifname = flagSet.String("ifname", "interface name");

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (flagSet.Parse(args, std::cerr)) {
    case flags::Outcome::Parsed:
      break;
    case flags::Outcome::Help:
      return 0;
    case flags::Outcome::Failed:
      return 2;
  }
  const Flags given{*bridge, *addr, *mask, *dhcprange, *dnsservers, *ifname, *display};

  for (const Action& action : kActions) {
    if (action.name != *act) continue;
    if (Result<void> done = action.run(given); !done) {
      // A stopped shim has logged the reason; the run ends as it is.
      if (!done.error().Stops())
        halden::Info(std::string(action.name) + " failed: " + done.error().Message());
      return 1;
    }
    halden::Exit();
    return 0;
  }
  halden::Info("Undefined action! ", *act);
  halden::Exit();
  return 0;
}
