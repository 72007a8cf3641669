/*
 * Runs the restart as a fixed sequence of host commands through one helper, which logs each
 * failure with the command's output and hands back the output without trailing line feeds. That
 * output lets the two gates compare a setting and lets a later step use the pid that pidof
 * printed.
 */
#include "netweave/libnetweave/service.h"

#include <string>

#include "netweave/drivers/halden/command.h"
#include "netweave/drivers/halden/log.h"
#include "netweave/drivers/halden/util.h"

namespace libnetweave {
namespace {

using halden::Argv;
using halden::RunCommand;

// Runs one step; on failure logs `what` followed by the command's output. Returns the output
// without its trailing line feeds, and whether the command succeeded.
std::string step(const Argv& argv, const char* what, bool& ok) {
  halden::CommandResult run = RunCommand(argv);
  ok = run.Ok();
  if (!ok) halden::Error(what, run.out);
  return std::string(halden::TrimTrailingNewlines(run.out));
}

// The form for steps whose output and outcome are not needed.
void step(const Argv& argv, const char* what) {
  bool ok;
  step(argv, what, ok);
}

}  // namespace

void RestartNetworkService() {
  halden::Info("restart network service");
  bool ok;
  std::string ipsec = step(
      {"/sbin/iniquery", "Network", "IP Security", "-f", "/etc/config/Halcyon.conf", "-d", "3"},
      "get ip security failed: ", ok);
  // Any other answer ends the restart before anything runs, including the empty output of a failed
  // query.
  if (ipsec != "1") return;

  std::string firewall =
      step({"/sbin/iniquery", "Global", "firewall_status", "-f", "/etc/config/Wallgate.conf"},
           "get firewall status failed: ", ok);
  // A failed firewall query does not stop the restart; only a successful read of "1" does.
  if (ok && firewall == "1") return;

  step({"/etc/init.d/network.sh", "restart"}, "restart network failed: ");
  step({"/sbin/pktwall"}, "execute ip filter failed: ");
  std::string pid = step({"pidof", "Aegix"}, "get Aegix pid failed: ", ok);
  // Only when pidof succeeds is its output handed to kill, as one argument, for the HUP signal.
  if (ok) step({"/bin/kill", "-HUP", pid}, "kill Aegix failed: ");
  step({"/etc/init.d/thttpd.sh", "reload"}, "reload http proxy failed: ");
  step({"/etc/init.d/stunnel.sh", "reload"}, "reload https proxy failed: ");
  step({"/etc/init.d/Webvane.sh", "reload_apache"}, "reload apache failed: ");
  halden::Info("restart network service done");
}

}  // namespace libnetweave
