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
#include "netweave/drivers/halden/errors.h"
#include "netweave/drivers/halden/log.h"
#include "netweave/drivers/halden/wrapper.h"
#include "netweave/flags/flags.h"
#include "netweave/libnetweave/libnetweave.h"

namespace {

using halden::MaybeFailure;

struct Args {
  std::string bridge, addr, mask, dhcprange, dnsservers, ifname;
  bool display = false;
};

using Operation = std::function<MaybeFailure(const Args&)>;

struct Action {
  std::string_view name;
  Operation run;
};

// The actions of the usage text, in their order.
const std::vector<std::string_view> kActList = {
    "create_vswitch", "update_vswitch", "delete_vswitch",         "list_vswitch",
    "create_dhcpd",   "update_dhcpd",   "create_physical_bridge", "get_iface_conf",
};

// An operation that cannot fail reports success once it has run.
template <class F>
Operation Always(F f) {
  return [f](const Args& a) -> MaybeFailure {
    f(a);
    return std::nullopt;
  };
}

// Every action the tool accepts, with the arguments its operation takes. The last four are not in
// the usage text.
const std::vector<Action> kActions = {
    {"create_vswitch",
     [](const Args& a) {
       return libnetweave::CreateVswitch(a.bridge, a.addr, a.mask, a.dhcprange, a.display);
     }},
    {"update_vswitch",
     [](const Args& a) {
       return libnetweave::UpdateVswitch(a.bridge, a.addr, a.mask, a.dhcprange, a.display);
     }},
    {"delete_vswitch", [](const Args& a) { return libnetweave::DeleteVswitch(a.bridge); }},
    {"list_vswitch", [](const Args& a) { return libnetweave::ListVswitch(a.bridge); }},
    {"create_dhcpd",
     [](const Args& a) {
       return libnetweave::SetDHCPd(a.bridge, a.addr, a.mask, a.dhcprange, a.dnsservers, "create");
     }},
    {"update_dhcpd",
     [](const Args& a) {
       return libnetweave::SetDHCPd(a.bridge, a.addr, a.mask, a.dhcprange, a.dnsservers, "update");
     }},
    {"create_physical_bridge",
     [](const Args& a) { return libnetweave::CreatePhyBridge(a.ifname, a.bridge); }},
    {"get_iface_conf",
     [](const Args& a) {
       return a.ifname.empty() ? libnetweave::GetAllIfaceConf()
                               : libnetweave::GetIfaceConf(a.ifname);
     }},
    {"purge_dns", [](const Args& a) { return libnetweave::PurgeDNSService(a.bridge); }},
    {"purge_network", Always([](const Args&) { libnetweave::PurgeNetwork(); })},
    {"repair_network",
     [](const Args& a) {
       return libnetweave::RepairNetwork(a.bridge, a.addr, a.mask, a.dhcprange, a.dnsservers);
     }},
    {"restart_network_service", Always([](const Args&) { libnetweave::RestartNetworkService(); })},
};

std::string ActUsage() {
  std::string usage = "action list: ";
  for (size_t i = 0; i < kActList.size(); ++i) usage += (i ? " / " : "") + std::string(kActList[i]);
  return usage;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened, so that the log never takes the number of a closed standard stream.
  if (!sys::TakeStandardDescriptors() || !halden::Start()) return 1;

  flags::FlagSet flagSet(argc > 0 ? argv[0] : "netweave");
  std::string* act = flagSet.String("act", ActUsage());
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
  const Args a{*bridge, *addr, *mask, *dhcprange, *dnsservers, *ifname, *display};

  for (const Action& action : kActions) {
    if (action.name != *act) continue;
    if (MaybeFailure failure = action.run(a)) {
      // A stopped shim has logged the reason; the run ends as it is.
      if (!failure->Stops())
        halden::Info(std::string(action.name) + " failed: " + failure->Message());
      return 1;
    }
    halden::Exit();
    return 0;
  }
  halden::Info("Undefined action! ", *act);
  halden::Exit();
  return 0;
}
