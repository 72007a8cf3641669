#include "netmender/cli/fatal.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace cli {

void FatalStop(std::string_view text) {
  std::fflush(stdout);
  std::string line(text);
  line += '\n';
  // One write, unbuffered: the line must be out before the process ends.
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // _Exit: no destructor may run on state the failure has left half-changed.
  std::_Exit(kFatalStatus);
}

}  // namespace cli
