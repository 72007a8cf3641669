/*
 * Keeps a process-wide pointer to the driver in place and runs the driver's start and stop steps
 * against it. DriverScope installs a driver and restores the previous pointer when it ends, so
 * scopes nest and must end in reverse order of creation. Start, Exit and LogFileDescriptor act on
 * whatever driver is in place at the moment of the call; each does nothing, or returns false or
 * -1, when none is. GetIfIdx reads sysfs and does not depend on the driver.
 */
#include "netweave/drivers/halden/wrapper.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "common/fd/fd.h"
#include "netweave/drivers/halden/cdriver.h"
#include "netweave/drivers/halden/driver.h"
#include "netweave/drivers/halden/log.h"
#include "netweave/drivers/halden/util.h"

namespace halden {
namespace {

// A name that could step out of /sys/class/net/<name>/ is no interface name.
bool isPlainName(std::string_view name) {
  return name.find('/') == std::string_view::npos && name != "." && name != "..";
}

// The driver in place, set only by DriverScope.
Driver* inPlace = nullptr;

}  // namespace

// The previous driver is kept in replaced_, and the destructor puts it back.
DriverScope::DriverScope(Driver& driver) : replaced_(inPlace) {
  inPlace = &driver;
}

DriverScope::~DriverScope() {
  inPlace = replaced_;
}

Driver* Context() {
  return inPlace;
}

bool Start() {
  if (inPlace == nullptr) return false;
  Driver& driver = *inPlace;
  // The shim is set up first. If it fails, no log file is opened.
  if (cdriver_init(&driver.shim) != 0) return false;
  sys::Fd& logfile = driver.logfile;
  // O_APPEND makes each write go to the end of the file, and O_CLOEXEC keeps the descriptor out of
  // child processes. The mode 0666 is reduced by the umask.
  logfile = sys::Fd(::open(NETWEAVE_LOG_PATH, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (!logfile.IsOpen()) {
    logLine(Level::Fatal, std::string("error opening file for logging: open ") + NETWEAVE_LOG_PATH +
                              ": " + SystemReason(errno));
    return false;
  }
  // From here on the logger writes to this descriptor, and failure texts use the name.
  driver.logOutput = logfile.Get();
  driver.logOutputName = NETWEAVE_LOG_PATH;
  return true;
}

void Exit() {
  if (inPlace == nullptr) return;
  Driver& driver = *inPlace;
  cdriver_exit(&driver.shim);
  sys::Fd& logfile = driver.logfile;
  if (logfile.IsOpen()) {
    // Output is switched back to stderr before the file is closed, so later log calls never write
    // to a closed descriptor.
    driver.logOutput = STDERR_FILENO;
    driver.logOutputName = "/dev/stderr";
    logfile.Close();
  }
}

int LogFileDescriptor() {
  return inPlace != nullptr ? inPlace->logfile.Get() : -1;
}

int GetIfIdx(std::string_view ifname) {
  // Names that could leave /sys/class/net are refused before any path is built.
  if (!isPlainName(ifname)) return -1;
  std::string path = "/sys/class/net/" + std::string(ifname) + "/ifindex";
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.IsOpen()) return -1;
  std::string content;
  char buf[256];
  ssize_t n;
  // Reads until end of file (0). An interrupted read is retried; any other read error gives -1.
  while ((n = ::read(fd.Get(), buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    content.append(buf, static_cast<size_t>(n));
  }
  std::string_view text = content;
  // Surrounding whitespace is trimmed, so the kernel's "7\n" parses as 7.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  // from_chars does not accept '+', so one '+' is removed first. A '-' right after it returns 0,
  // so "+-3" never passes as -3.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return 0;
  }
  int index = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
  // The whole text must be a number: "", "12x" and a value out of int range all give 0.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return index;
}

}  // namespace halden
