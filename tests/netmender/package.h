// A package root for netmender end-to-end tests: <tmp>/pkg/bin/netmender (a symbolic link to
// the built program) in a fresh temporary directory that is removed with the object.
// Run executes the program as the product would, from the package root unless told otherwise;
// Call runs the same program's entry point in a child forked from the test.
#pragma once

#include <string>
#include <vector>

#include "process.h"
#include "tests/support/temp_dir.h"

namespace nmtest {

// The built netmender program.
std::string ProgramPath();

class Package {
 public:
  Package();
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;

  const std::string& tmp() const { return tmp_; }     // the temporary directory
  std::string root() const { return tmp_ + "/pkg"; }  // the package root
  std::string program() const { return root() + "/bin/netmender"; }
  // Where the store lives for this package, with or without --system-docker.
  std::string storeFile(bool systemDocker = false) const;

  // Runs `<pkg>/bin/netmender args...` with the package root as working directory.
  testsupport::RunResult Run(const std::vector<std::string>& args,
                             testsupport::RunOptions options = {}) const;
  // The same run through netmender's entry point (netmender::Main, what main calls) in a forked
  // child: the same argument vector (the program path first), working directory, streams and
  // status, without the program's start-up. For the tests of what the command line answers and
  // what a command does to a store; the tests of the program itself (its start-up, its
  // standard streams, its install) use Run.
  testsupport::RunResult Call(const std::vector<std::string>& args,
                              testsupport::RunOptions options = {}) const;

 private:
  testsupport::TempDir dir_;
  std::string tmp_ = dir_.Path().string();
};

bool Exists(const std::string& path);

}  // namespace nmtest
