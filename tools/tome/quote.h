// How the maintenance tool shows keys and values: common/text's byte quoting, cut after 64 bytes
// unless the caller asks for the whole text (limit 0). Kept for the salvage command's files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/text/text.h"

namespace tometool {

inline std::string Quote(std::string_view s, std::size_t limit = 64) {
  return text::QuoteBytes(s, limit);
}

}  // namespace tometool
