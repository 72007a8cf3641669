// How the maintenance tool shows keys and values: printable bytes as they are, quotes and
// backslashes escaped, every other byte as \xHH, so that the text names the exact bytes.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace tometool {

// Long texts are cut after `limit` bytes with their length noted; limit 0 keeps them whole.
inline std::string Quote(std::string_view s, std::size_t limit = 64) {
  std::string out = "\"";
  const std::size_t shown = limit == 0 ? s.size() : std::min(s.size(), limit);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  out += '"';
  if (shown < s.size()) out += "...(" + std::to_string(s.size()) + " bytes)";
  return out;
}

}  // namespace tometool
