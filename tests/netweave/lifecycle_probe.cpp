// Starts the driver as netweave does and reports what the process holds, and what a command it
// starts inherits; then runs Exit, and cdriver_exit once more, reporting again after each.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "netweave/drivers/halden/cdriver.h"
#include "netweave/drivers/halden/command.h"
#include "netweave/drivers/halden/driver.h"
#include "netweave/drivers/halden/wrapper.h"

namespace {

// Counts this process's open descriptors whose target is the log path. read_symlink with an
// error_code yields an empty path on failure, so entries that cannot be read count nothing.
int LogDescriptors() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == NETWEAVE_LOG_PATH) ++count;
  }
  return count;
}

// Looks for the host library's file name among the process's memory mappings.
bool LibraryMapped() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream content;
  content << maps.rdbuf();
  return content.str().find("liblinkcfg.so") != std::string::npos;
}

// One line per stage: the shim's library handle and stream, the driver's log descriptor, the raw
// log descriptor count, and whether the library is mapped.
void Report(const halden::Driver& driver, const char* when) {
  std::cout << when << ": lib=" << (driver.shim.library ? "loaded" : "none")
            << " stream=" << (driver.shim.stream ? "open" : "closed")
            << " driver=" << (halden::LogFileDescriptor() >= 0 ? "open" : "closed")
            << " log-fds=" << LogDescriptors() << " mapped=" << (LibraryMapped() ? "yes" : "no")
            << "\n";
}

}  // namespace

int main() {
  halden::Driver driver;
  // The scope stays alive for all of main, so Start, RunCommand and Exit below run while it holds
  // driver.
  halden::DriverScope inPlace(driver);
  if (!halden::Start()) return 1;
  Report(driver, "started");
  // The child lists its own descriptors. A link to netweave.log there means the log descriptor was
  // inherited.
  halden::CommandResult child = halden::RunCommand({"ls", "-l", "/proc/self/fd/"});
  std::cout << "child: "
            << (!child.Ok()                                           ? child.failure
                : child.out.find("netweave.log") != std::string::npos ? "holds the log"
                                                                      : "holds no log")
            << "\n";
  halden::Exit();
  Report(driver, "exited");
  // A second shim exit after Exit, so that the "again" report shows the state it leaves.
  cdriver_exit(&driver.shim);
  Report(driver, "again");
  return 0;
}
