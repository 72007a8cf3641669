#include "netweave/libnetweave/validate.h"

#include <string>

#include "common/net/ipv4.h"
#include "common/text/text.h"
#include "netweave/drivers/halden/util.h"

namespace libnetweave {

using halden::NetweaveError;

namespace {

constexpr size_t kMaxIfName = 15;  // the kernel's limit, without the terminating zero

NetweaveError invalid(std::string_view flag, std::string_view value, std::string_view why) {
  return NetweaveError{"Invalid " + std::string(flag) + " " + text::Quote(value) + ": " +
                       std::string(why) + "!"};
}

bool unfitInName(unsigned char c) {
  return c < 0x20 || c == 0x7f || c == ' ' || c == '/' || c == ':';
}

}  // namespace

Refusal checkIfName(std::string_view flag, std::string_view value) {
  if (value.empty() || value.size() > kMaxIfName) {
    return invalid(flag, value, "an interface name has 1 to 15 bytes");
  }
  for (char c : value) {
    if (unfitInName(static_cast<unsigned char>(c))) {
      return invalid(flag, value,
                     "an interface name holds no \"/\", \":\", white space or control character");
    }
  }
  if (value == "." || value == "..") {
    return invalid(flag, value, "\".\" and \"..\" are no interface names");
  }
  if (value.front() == '-') {
    return invalid(flag, value, "an interface name does not begin with \"-\"");
  }
  return std::nullopt;
}

Refusal checkAddress(std::string_view flag, std::string_view value) {
  if (!net::ParseIpv4(value)) return invalid(flag, value, "not a dotted IPv4 address");
  return std::nullopt;
}

Refusal checkMask(std::string_view flag, std::string_view value) {
  auto mask = net::ParseIpv4(value);
  if (!mask || *mask == 0 || !net::MaskPrefix(*mask)) {
    return invalid(flag, value, "not a dotted contiguous mask of 1 to 32 bits");
  }
  return std::nullopt;
}

Refusal checkAddressList(std::string_view flag, std::string_view value) {
  for (std::string_view field : halden::Split(value, ',')) {
    if (!net::ParseIpv4(field)) {
      return invalid(flag, value, text::Quote(field) + " is not a dotted IPv4 address");
    }
  }
  return std::nullopt;
}

}  // namespace libnetweave
