// Address/prefix-length notation for IPv4 and IPv6, as the subnet change reads it, through the
// one address parser of common/net. Addresses are held in their 16-byte form (IPv4 as the
// IPv4-mapped IPv6 address) and printed in the form the store's records hold: dotted decimal for
// an IPv4-mapped address, compressed hex groups otherwise (::102:304, never ::1.2.3.4).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace db {

using IP16 = std::array<uint8_t, 16>;

struct Cidr {
  IP16 network;     // the given address with its host bits cleared
  int prefix = 0;   // prefix length as written: out of 32 for IPv4, 128 for IPv6
  bool v4 = false;  // written as an IPv4 address
};

// Parses "address/prefix"; absent when the text is not one.
std::optional<Cidr> ParseCidr(std::string_view text);

// The record's text form of a 16-byte address.
std::string FormatIP(const IP16& ip);

}  // namespace db
