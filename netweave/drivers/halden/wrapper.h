// The driver's life cycle and the kernel's interface directory. `Start` runs once, first thing in
// main, on the driver in place (driver.h): the shim opens its log stream and loads liblinkcfg.so
// (cdriver_init), then the driver opens the log file (NETWEAVE_LOG_PATH) for the logger; on a
// failure, reported where the tool reports it, it returns false and main ends the run with status
// 1. Without a driver in place it does nothing and returns false. `Exit` releases both
// (cdriver_exit, then the driver's handle); nothing is logged after it.
#pragma once

#include <string_view>

namespace halden {

[[nodiscard]] bool Start();
void Exit();

// The driver's own descriptor of the log file, -1 when closed (before Start, after Exit).
int LogFileDescriptor();

// The kernel's index of interface `ifname` from /sys/class/net/<ifname>/ifindex; -1 when it cannot
// be read. A name with "/" in it, ".", or ".." names no interface and gives -1 without any file
// access. Content that is not a decimal number gives 0.
int GetIfIdx(std::string_view ifname);

}  // namespace halden
