// Runs a program for an end-to-end test and collects what a user would see of it.
// The child gets an argument vector (no shell), the given working directory and extra
// environment, its standard input from `input`; both output streams are captured whole.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct RunOptions {
  std::string cwd;                                       // empty: the test's own
  std::vector<std::pair<std::string, std::string>> env;  // added to or replacing the test's
  std::string input;                                     // written to standard input
  std::optional<std::string> argv0;                      // what the child sees as argv[0]
};

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when the child did not exit normally
  int signal = 0;   // the signal that ended the child, 0 when it exited
};

// `argv[0]` is the program path to execute (searched on PATH when it has no slash). Safe to call
// from several threads at once.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {});

// The source tree's root and the build tree's root, fixed when the tests are built.
std::string SourceDir();
std::string BuildDir();

}  // namespace testsupport
