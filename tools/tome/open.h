// How every command of the maintenance tool opens the file it reads, and says why it cannot: one
// rule for what is not a page file, one explanation of a lock another process holds.
#pragma once

#include <memory>
#include <string>

#include "netmender/tome/db.h"

namespace tometool {

// The status of a command that cannot run: a wrong command line, a file that cannot be opened or
// is held by another process, input that is not a page file.
inline constexpr int kCannotRun = 2;

// Why `path` cannot be read now: another process (the Docker engine) holds its lock. Every
// command says it with these words.
std::string HeldByAnother(const std::string& path);

// Why a file cannot be opened for reading. `damaged`: a page file the engine cannot open (no meta
// page validates), and `text` is the engine's finding, which the check reports like any other.
// Otherwise no command can run, and `text` names the file once ("FILE: no such file").
struct OpenFailure {
  std::string text;
  bool damaged = false;
  // The engine's code when the engine refused the file; kFailure when it never got to see it.
  tome::Error::Code code = tome::Error::Code::kFailure;
};

// Says on standard error that `command` met damage in `path` it cannot read past (`what`), and
// where to learn more; returns kCannotRun.
int SayDamaged(const char* command, const std::string& path, const std::string& what);

// Opens `path` read-only under a shared lock, waiting a second for a writer to let go.
tl::expected<std::unique_ptr<tome::DB>, OpenFailure> OpenForReading(const std::string& path);

}  // namespace tometool
