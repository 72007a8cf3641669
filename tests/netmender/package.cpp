/*
 * Builds a throwaway netmender package root for end-to-end tests and runs the built program from
 * it. The constructor lays out <root>/bin and links bin/netmender to the build output, so
 * `program()` only exists once construction finishes. Run and Call build the same argument vector,
 * with the program path first and the package root as the default working directory. Run passes it
 * to `testsupport::Run`, while Call passes it to `testsupport::RunEntry`, which reaches
 * `netmender::Main` through the launcher registered with gtest below.
 */
#include "package.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "netmender/run.h"
#include "tests/support/entry_launcher.h"

namespace nmtest {

std::string ProgramPath() {
  return testsupport::BuildDir() + "/netmender/netmender";
}

Package::Package() {
  // The bin directory must exist before the link is made, since `create_symlink` does not create
  // parents.
  std::filesystem::create_directories(root() + "/bin");
  // The link points at the build output, so each Package runs whatever the build produced.
  // `create_symlink` throws `filesystem_error` if `program()` already exists.
  std::filesystem::create_symlink(ProgramPath(), program());
}

std::string Package::storeFile(bool systemDocker) const {
  return root() + (systemDocker ? "/system-docker" : "/var/lib/docker") +
         "/network/files/local-kv.db";
}

testsupport::RunResult Package::Run(const std::vector<std::string>& args,
                                    testsupport::RunOptions options) const {
  std::vector<std::string> argv{program()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The package root is only a default: a working directory set by the caller is kept as given.
  if (options.cwd.empty()) options.cwd = root();
  return testsupport::Run(argv, options);
}

testsupport::RunResult Package::Call(const std::vector<std::string>& args,
                                     testsupport::RunOptions options) const {
  std::vector<std::string> argv{program()};
  argv.insert(argv.end(), args.begin(), args.end());
  if (options.cwd.empty()) options.cwd = root();
  return testsupport::RunEntry(argv, options);
}

namespace {

// Package::Call's children come from a process forked before the first case.
[[maybe_unused]] ::testing::Environment* const kEntryLauncher =
    testsupport::AddEntryLauncher(&netmender::Main);

}  // namespace

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace nmtest
