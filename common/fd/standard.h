// Keeps the standard streams' numbers from being handed out to files the program opens.
// A program started with descriptor 0, 1 or 2 closed would get that number for the next file it
// opens, and whatever it then prints to that stream (a result, an error line) would be written
// into the file: a store, a log. Call TakeStandardDescriptors first thing in main, before
// anything is opened.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace sys {

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed. False when that cannot
// be done; the caller ends the run without opening anything.
[[nodiscard]] inline bool TakeStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lower ones are open by now, so /dev/null lands on this very number.
    int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened != fd) {
      if (opened >= 0) ::close(opened);
      return false;
    }
  }
  return true;
}

}  // namespace sys
