// The format of a value as the key-value layer stores it in the page file: an 8-byte
// little-endian index (the modification index the layer hands out), then the caller's bytes.
// Everything that writes or reads a store's values uses these two functions; they are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tomedb {

inline constexpr std::size_t kIndexSize = 8;

// A stored value taken apart; `value` is a view into the stored bytes.
struct StoredValue {
  std::uint64_t index;
  std::string_view value;
};

inline std::string EncodeStored(std::uint64_t index, std::string_view value) {
  std::string stored;
  stored.reserve(kIndexSize + value.size());
  for (std::size_t i = 0; i < kIndexSize; ++i)
    stored.push_back(static_cast<char>(index >> (8 * i)));
  stored.append(value);
  return stored;
}

// Absent when the bytes are too short to hold the index: the layer always writes it, so such a
// value was damaged by someone else.
inline std::optional<StoredValue> DecodeStored(std::string_view stored) {
  if (stored.size() < kIndexSize) return std::nullopt;
  std::uint64_t index = 0;
  for (std::size_t i = 0; i < kIndexSize; ++i)
    index |= std::uint64_t(static_cast<unsigned char>(stored[i])) << (8 * i);
  return StoredValue{index, stored.substr(kIndexSize)};
}

}  // namespace tomedb
