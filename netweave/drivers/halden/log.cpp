#include "netweave/drivers/halden/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

namespace halden {
namespace {

int outputFd = STDERR_FILENO;
std::string outputName = "/dev/stderr";

const char* LevelWord(Level level) {
  switch (level) {
    case Level::Info:
      return "info";
    case Level::Error:
      return "error";
    case Level::Fatal:
      return "fatal";
  }
  return "unknown";
}

bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '_' || c == '@' || c == '^' || c == '+';
}

// Decodes one UTF-8 sequence at `s[i]`; returns its length, or 0 when the byte starts no valid one.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t& rune) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  size_t len;
  char32_t min;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, min = 0x80, rune = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, min = 0x800, rune = b0 & 0x0f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, min = 0x10000, rune = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    rune = (rune << 6) | (byte(i + k) & 0x3f);
  }
  if (rune < min || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff)) return 0;
  return len;
}

// Non-ASCII characters that are not printable: controls, spaces other than the ASCII one, format
// characters, line and paragraph separators, private use and non-characters. Unassigned code
// points are not tracked and stay as they are.
bool IsPrintableNonAscii(char32_t r) {
  if (r <= 0xa0 || r == 0xad) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200f) || (r >= 0x2028 && r <= 0x202f)) return false;
  if ((r >= 0x205f && r <= 0x206f) || r == 0x3000 || r == 0xfeff) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;
  if ((r >= 0xfff9 && r <= 0xfffb) || (r & 0xfffe) == 0xfffe) return false;
  if (r >= 0xf0000) return false;
  return true;
}

void AppendHex(std::string& out, const char* prefix, uint32_t value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
  out += buf;
}

std::string Quote(std::string_view value) {
  std::string out = "\"";
  for (size_t i = 0; i < value.size();) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            AppendHex(out, "\\x", c, 2);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t rune = 0;
    size_t len = DecodeUtf8(value, i, rune);
    if (len == 0) {
      AppendHex(out, "\\x", c, 2);
      ++i;
    } else if (IsPrintableNonAscii(rune)) {
      out.append(value.substr(i, len));
      i += len;
    } else {
      if (rune > 0xffff) {
        AppendHex(out, "\\U", rune, 8);
      } else {
        AppendHex(out, "\\u", rune, 4);
      }
      i += len;
    }
  }
  out += '"';
  return out;
}

std::string Reason(int error) {
  std::string text = std::strerror(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace

void SetLogOutput(int fd, std::string name) {
  outputFd = fd;
  outputName = std::move(name);
}

std::string FormatTime(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = buf;
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
  return out + buf;
}

std::string QuoteValue(std::string_view value) {
  for (unsigned char c : value) {
    if (!IsBareChar(c)) return Quote(value);
  }
  return std::string(value);
}

std::string FormatLine(std::time_t when, Level level, std::string_view message) {
  return "time=" + QuoteValue(FormatTime(when)) + " level=" + LevelWord(level) +
         " msg=" + QuoteValue(message) + "\n";
}

void Log(Level level, std::string_view message) {
  std::string line = FormatLine(std::time(nullptr), level, message);
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(outputFd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string reason = n < 0 ? Reason(errno) : "short write";
      std::fprintf(stderr, "Failed to write to log, write %s: %s\n", outputName.c_str(),
                   reason.c_str());
      return;
    }
    done += static_cast<size_t>(n);
  }
}

namespace logdetail {

std::string Join(std::initializer_list<Piece> pieces) {
  std::string message = "[netweave]";
  bool previousIsText = true;  // the tag
  for (const Piece& piece : pieces) {
    if (!previousIsText && !piece.isText) message += ' ';
    message += piece.text;
    previousIsText = piece.isText;
  }
  return message;
}

}  // namespace logdetail
}  // namespace halden
