// The entry launcher (process.h) as a Google Test environment, started before a test binary's
// first case and stopped after its last. A binary whose cases call RunEntry registers its
// program's entry point once, at namespace scope in one of its files:
//
//   [[maybe_unused]] ::testing::Environment* const kLauncher =
//       testsupport::AddEntryLauncher(&netmender::Main);
#pragma once

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace testsupport {

class EntryLauncher : public ::testing::Environment {
 public:
  explicit EntryLauncher(EntryPoint entry) : entry_(entry) {}
  void SetUp() override { StartEntryLauncher(entry_); }
  void TearDown() override { StopEntryLauncher(); }

 private:
  EntryPoint entry_;
};

// Registers the launcher for `entry` with Google Test, which owns it.
inline ::testing::Environment* AddEntryLauncher(EntryPoint entry) {
  return ::testing::AddGlobalTestEnvironment(new EntryLauncher(entry));
}

}  // namespace testsupport
