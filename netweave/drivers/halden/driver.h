// The driver's state for one run, in one context: the native shim's (the loaded host library and
// its stream), the driver's own handle on the log file, and where the logger writes. Start fills
// it, Exit empties it; the host-library operations, the logger and the tests' fake host reach it
// through Context(). One flow of control; not thread-safe.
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

// The run's one driver context.
Driver& Context();

}  // namespace halden
