// A test-only page-file reader that shares no code with the engine: it decodes a whole file
// into the logical description the scatter writer takes, and checks the layout rules on the
// way (current meta choice, checksums, page ids and types, element bounds, key order, inline
// bucket images, free-list form, page accounting, zeroed unused bytes). Used to check what the
// engine writes against the format, independently of the engine's own reader and check.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "netmender/tome/testing/scatter_writer.h"

namespace tome::testing {

struct ReadResult {
  Bucket top;                         // `inlined` set on children stored inline
  std::vector<std::string> problems;  // empty: the file follows every rule checked
  uint32_t pageSize = 0;
  uint64_t txid = 0;
  uint64_t highWater = 0;
  uint64_t metaPage = 0;  // which meta page is current
  std::vector<uint64_t> freeIds;
};

// Decodes a file image. Never reads outside `file`; damage becomes a problem.
ReadResult ReadImage(std::span<const uint8_t> file);
ReadResult ReadPageFile(const std::string& path);

// Human-readable differences between two descriptions ("" when equal); `inlined` compared too
// unless `ignoreInline`.
std::string Diff(const Bucket& want, const Bucket& got, bool ignoreInline = false);

}  // namespace tome::testing
