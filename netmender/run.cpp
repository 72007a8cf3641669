// The front end: application metadata, the global options, the command table, the store
// directory found from the program's own location, and the fatal stop at the top of the run.
#include "netmender/run.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/fd/standard.h"
#include "netmender/cli/app.h"
#include "netmender/cli/fatal.h"
#include "netmender/cli/paths.h"
#include "netmender/cmd/commands.h"

// Set when the program is built.
const char* const Version = NETMENDER_VERSION;

namespace {

// Filled once per run, before the command's action; main owns them and the command table's
// actions read them.
struct Settings {
  std::string dataDir;
  std::string networkId;
  std::string newSubnet;
};

void printLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

void changeSubnet(const Settings& settings) {
  if (settings.networkId.empty()) return printLine("missing network ID");
  if (settings.newSubnet.empty()) return printLine("missing new subnet");
  cmd::ChangeSubnet(settings.dataDir, settings.networkId, settings.newSubnet);
}

void getIpamPool(const Settings& settings) {
  if (settings.networkId.empty()) return printLine("missing network ID");
  printLine(cmd::GetIpamPool(settings.dataDir, settings.networkId));
}

// The application; its actions and the step before them use `settings`, which must outlive it.
cli::App makeApp(Settings& settings) {
  using Kind = cli::Flag::Kind;
  cli::App app;
  app.name = "netmender";
  app.usage = "netmender utilities";
  app.version = Version;
  app.authors = {{"Boxyard network team", "network@boxyard.example"}};
  app.flags = {{"system-docker", "", Kind::kSwitch, "using system-docker"},
               {"network-id", "", Kind::kText, "network ID"},
               {"new-subnet", "", Kind::kText, "new subnet"}};
  app.commands = {
      {"briding-devices",
       {},
       "list bridging device's name",
       "",
       [&settings](const cli::Context&) { cmd::BridgeList(settings.dataDir); }},
      {"get-ipam-pool", {}, "", "", [&settings](const cli::Context&) { getIpamPool(settings); }},
      {"get-network-id",
       {},
       "",
       "",
       [&settings](const cli::Context&) { printLine(cmd::GetNetworkId(settings.dataDir)); }},
      {"get-bridge-names",
       {},
       "",
       "",
       [&settings](const cli::Context&) { printLine(cmd::GetBridgeNames(settings.dataDir)); }},
      {"get-all-network-id",
       {},
       "",
       "",
       [&settings](const cli::Context&) { printLine(cmd::GetAllNetworkId(settings.dataDir)); }},
      {"change-subnet", {}, "", "", [&settings](const cli::Context&) { changeSubnet(settings); }},
  };
  app.before = [&settings](const cli::Context& c) {
    const char* searchPath = std::getenv("PATH");
    settings.dataDir = cli::StoreDirectory(
        cli::InvokedProgram(c.Program(), searchPath ? searchPath : "", cli::RunningProgram()),
        cli::WorkingDirectory(), c.Switch("system-docker"));
    settings.networkId = c.Text("network-id");
    settings.newSubnet = c.Text("new-subnet");
  };
  return app;
}

// The run's status once the command has returned: a result that did not reach standard output
// (a full disk, say) is a failure, not a success with nothing printed.
int finish(int status) {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
  cli::FatalStop(std::string("write /dev/stdout: ") + std::strerror(errno));
}

}  // namespace

namespace netmender {

int Main(int argc, char** argv) {
  // Before anything is opened: a store opened on the number of a closed standard stream would
  // receive what is printed to that stream.
  if (!sys::TakeStandardDescriptors()) return cli::kFatalStatus;
  std::vector<std::string> args(argv, argv + argc);
  Settings settings;
  return finish(makeApp(settings).Run(args));
}

}  // namespace netmender
