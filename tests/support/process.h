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

// A program's main as a function, for RunEntry.
using EntryPoint = int (*)(int argc, char** argv);

// Runs `entry` as Run runs a program, without starting one: the argument vector, the options'
// working directory, environment and standard input, both output streams captured whole, the
// status that `entry` returns or ends the process with. Each call runs in a fresh child of a small
// process forked from the test before its first case (StartEntryLauncher), so that neither the
// fork nor the leak check at the child's exit grows with what the test has allocated since.
// Cheaper than starting the program (no loading, no sanitiser start-up), where that start-up is
// not what a test is about.
testsupport::RunResult RunEntry(const std::vector<std::string>& argv,
                                const RunOptions& options = {});

// Forks the process that RunEntry's children come from; they call `entry`. Once per test binary,
// before its first case and while it runs one thread (a Google Test environment's SetUp).
void StartEntryLauncher(EntryPoint entry);
// Ends that process once the last case has run (the environment's TearDown).
void StopEntryLauncher();

// The source tree's root and the build tree's root, fixed when the tests are built.
std::string SourceDir();
std::string BuildDir();

}  // namespace testsupport
