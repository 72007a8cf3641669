// Small pure helpers of the driver: the qualified name of a driver operation for error texts, and
// the two mask conversions that the actions use around every host call. None logs or fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halden {

// The qualified name of the driver operation `operation` that failure texts start with: the tool's
// root path (fixed at build time), "/libnetweave/drivers/halden", a point and `operation`, e.g.
// "<root>/libnetweave/drivers/halden.SetBridgeUp". Each operation names itself in a literal, so
// that renaming a function never changes what the tool prints.
std::string funcName(std::string_view operation);

// The prefix length of a dotted IPv4 mask (or an IPv4-mapped IPv6 one) as decimal text:
// "255.255.255.0" gives "24". A mask that does not parse, is not IPv4, or is not contiguous gives
// "0".
std::string ToMaskBits(std::string_view mask);

// The dotted form of a mask written as 8 hexadecimal digits: "ffffff00" gives "255.255.255.0".
// Any other length, or a non-hexadecimal digit, gives the empty text.
std::string Ipv4MaskString(std::string_view mask);

// The system's reason for an error number as failure texts give it: "no space left on device".
std::string SystemReason(int error);

// `text` without its trailing "\n" characters (command outputs are compared this way).
std::string_view TrimTrailingNewlines(std::string_view text);

// The fields of `text` between each `separator`: "a,b" gives {"a", "b"}, "" gives {""}, "a," gives
// {"a", ""}. The views point into `text`.
std::vector<std::string_view> Split(std::string_view text, char separator);

}  // namespace halden
