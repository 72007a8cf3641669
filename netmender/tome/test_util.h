// Helpers shared by the engine's unit tests: the tests' temporary directory and raw file access.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "netmender/tome/db.h"
#include "tests/support/temp_dir.h"

namespace tome::testutil {

using testsupport::TempDir;

// Reads the whole file as raw bytes; if the file cannot be opened the stream yields nothing and
// the vector is empty.
inline std::vector<std::uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file's contents entirely with `bytes`, opening in binary mode so no byte is
// translated.
inline void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// On failure this records a non-fatal test failure and returns null, so callers must check the
// pointer before using it.
inline std::unique_ptr<DB> mustOpen(const std::string& path, const Options& o = DefaultOptions) {
  auto db = Open(path, 0644, o);
  if (!db) ADD_FAILURE() << "open " << path << ": " << db.error().message();
  return db ? std::move(*db) : nullptr;
}

}  // namespace tome::testutil
