// The driver's state for one run, in one context: the native shim's (the loaded host library and
// its stream), the driver's own handle on the log file, and where the logger writes. The run owns
// it (main, or a test) and puts it in place with a DriverScope for as long as it lives; Start
// fills it, Exit empties it, and the host-library operations and the logger reach it through
// Context(). One flow of control; not thread-safe.
#pragma once

#include <unistd.h>

#include <string>

#include "common/fd/fd.h"
#include "netweave/drivers/halden/cdriver.h"

namespace halden {

struct Driver {
  cdriver shim{};  // what cdriver_init fills, or a test's host through cdriver_attach
  sys::Fd
      logfile;  // the driver's own descriptor of the log file, closed before Start and after Exit
  int logOutput = STDERR_FILENO;              // where log lines go; not owned
  std::string logOutputName = "/dev/stderr";  // names it in the text of a failed write
};

// Puts `driver` in place for the guard's lifetime and, when the guard goes, the one it replaced
// back: so a test has a driver of its own, whatever ran before it.
class DriverScope {
 public:
  explicit DriverScope(Driver& driver);
  ~DriverScope();
  DriverScope(const DriverScope&) = delete;
  DriverScope& operator=(const DriverScope&) = delete;

 private:
  Driver* replaced_;
};

// The driver in place; null outside every scope, where log lines go to standard error and no
// host library is loaded.
Driver* Context();

}  // namespace halden
