/*
 * Turns the dispatcher's flag texts into checked Settings. parseSettings walks the flags an action
 * takes in a fixed order; each checker returns either the parsed value or a NetweaveError built by
 * invalid, and the first refusal is returned. The parsed -dhcprange fields are kept aside until
 * -dnsservers has been checked, so that the range's test against the subnet comes last.
 * checkSubnetFree compares the finished subnet with other interfaces' subnets as a separate step.
 */
#include "netweave/libnetweave/settings.h"

#include "common/text/text.h"
#include "netweave/drivers/halden/util.h"

namespace libnetweave {

using halden::NetweaveError;

namespace {

template <class T>
using Checked = tl::expected<T, NetweaveError>;

tl::unexpected<NetweaveError> refuse(NetweaveError error) {
  return tl::unexpected<NetweaveError>(std::move(error));
}

constexpr size_t kMaxIfName = 15;  // the kernel's limit, without the terminating zero

// Control bytes below 0x20, DEL, space, "/" and ":" are refused; bytes above 0x7f pass, so UTF-8
// names are taken.
bool unfitInName(unsigned char c) {
  return c < 0x20 || c == 0x7f || c == ' ' || c == '/' || c == ':';
}

Checked<void> checkIfName(std::string_view flag, std::string_view value) {
  if (value.empty() || value.size() > kMaxIfName) {
    return refuse(invalid(flag, value, "an interface name has 1 to 15 bytes"));
  }
  for (char c : value) {
    if (unfitInName(static_cast<unsigned char>(c))) {
      return refuse(
          invalid(flag, value,
                  "an interface name holds no \"/\", \":\", white space or control character"));
    }
  }
  if (value == "." || value == "..") {
    return refuse(invalid(flag, value, "\".\" and \"..\" are no interface names"));
  }
  // The earlier checks win: "-a/b" is refused for its "/" and not for its leading dash.
  if (value.front() == '-') {
    return refuse(invalid(flag, value, "an interface name does not begin with \"-\""));
  }
  return {};
}

Checked<uint32_t> parseAddress(std::string_view flag, std::string_view value) {
  auto addr = net::ParseIpv4(value);
  if (!addr) return refuse(invalid(flag, value, "not a dotted IPv4 address"));
  return *addr;
}

Checked<int> parseMask(std::string_view flag, std::string_view value) {
  auto mask = net::ParseIpv4(value);
  std::optional<int> bits = mask ? net::MaskPrefix(*mask) : std::nullopt;
  if (!bits || *bits == 0) {
    return refuse(invalid(flag, value, "not a dotted contiguous mask of 1 to 32 bits"));
  }
  return *bits;
}

Checked<std::vector<uint32_t>> parseAddressList(std::string_view flag, std::string_view value) {
  std::vector<uint32_t> addresses;
  // Every comma-separated field must parse, so an empty value, a lone comma or a trailing comma
  // gives an empty field that is refused; the message quotes both that field and the whole value.
  for (std::string_view field : halden::Split(value, ',')) {
    auto addr = net::ParseIpv4(field);
    if (!addr)
      return refuse(invalid(flag, value, text::Quote(field) + " is not a dotted IPv4 address"));
    addresses.push_back(*addr);
  }
  return addresses;
}

// The word a range's missing second field is refused with, for an action that needs it.
std::optional<std::string_view> secondFieldRole(RangeUse use) {
  // Gateway and RangeEnd need a second field; None and Addresses take a single one, so no role is
  // returned for them.
  switch (use) {
    case RangeUse::Gateway:
      return "gateway";
    case RangeUse::RangeEnd:
      return "range end";
    case RangeUse::None:
    case RangeUse::Addresses:
      break;
  }
  return std::nullopt;
}

// The lease range `fields` (every field of -dhcprange, parsed) against the subnet: each field in
// it, the start not after the end. A range of one field has no end.
Checked<std::optional<LeaseRange>> checkRange(const net::Ipv4Subnet& subnet,
                                              std::string_view dhcprange,
                                              const std::vector<uint32_t>& fields) {
  // The text is split again so a refusal quotes the field as given; fields[i] was parsed from
  // texts[i], in the same order.
  const std::vector<std::string_view> texts = halden::Split(dhcprange, ',');
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!subnet.Contains(fields[i])) {
      return refuse(invalid("-dhcprange", dhcprange,
                            text::Quote(texts[i]) + " lies outside " + subnet.Text() +
                                ", the subnet of -addr and -mask"));
    }
  }
  // Only Addresses reaches this with one field, because the other uses were refused earlier for
  // the missing comma; the result is no range.
  if (fields.size() < 2) return std::optional<LeaseRange>();
  // An equal start and end pass as a one-address range; a third field was checked against the
  // subnet above but is not kept.
  if (fields[0] > fields[1]) {
    return refuse(invalid("-dhcprange", dhcprange,
                          "the start " + net::FormatIpv4(fields[0]) + " comes after the end " +
                              net::FormatIpv4(fields[1])));
  }
  return std::optional<LeaseRange>(LeaseRange{fields[0], fields[1]});
}

}  // namespace

NetweaveError invalid(std::string_view flag, std::string_view value, std::string_view why) {
  return NetweaveError{"Invalid " + std::string(flag) + " " + text::Quote(value) + ": " +
                       std::string(why) + "!"};
}

Checked<Settings> parseSettings(const Flags& flags, const Takes& takes) {
  Settings settings;
  settings.display = flags.display;
  if (takes.ifname) {
    if (auto fits = checkIfName("-ifname", flags.ifname); !fits) return refuse(fits.error());
    settings.ifname = flags.ifname;
  }
  if (takes.bridge) {
    if (auto fits = checkIfName("-bridge", flags.bridge); !fits) return refuse(fits.error());
    settings.bridge = flags.bridge;
  }
  if (takes.subnet) {
    auto addr = parseAddress("-addr", flags.addr);
    if (!addr) return refuse(addr.error());
    auto bits = parseMask("-mask", flags.mask);
    if (!bits) return refuse(bits.error());
    settings.subnet = net::Ipv4Subnet{*addr, *bits};
  }
  std::vector<uint32_t> rangeFields;
  if (takes.range != RangeUse::None) {
    if (auto role = secondFieldRole(takes.range);
        role && halden::Split(flags.dhcprange, ',').size() < 2) {
      return refuse(NetweaveError{"Invalid dhcp range \"" + flags.dhcprange + "\": no " +
                                  std::string(*role) + " after a comma!"});
    }
    auto fields = parseAddressList("-dhcprange", flags.dhcprange);
    if (!fields) return refuse(fields.error());
    rangeFields = std::move(*fields);
  }
  if (takes.dnsServers) {
    auto servers = parseAddressList("-dnsservers", flags.dnsservers);
    if (!servers) return refuse(servers.error());
    settings.dnsServers = std::move(*servers);
  }
  // Done after -dnsservers so that this refusal comes last in the flag order.
  if (takes.range != RangeUse::None) {
    auto range = checkRange(settings.subnet, flags.dhcprange, rangeFields);
    if (!range) return refuse(range.error());
    settings.range = *range;
  }
  return settings;
}

halden::Result<void> checkSubnetFree(const Settings& settings,
                                     const std::vector<InterfaceSubnet>& taken) {
  const net::Ipv4Subnet& subnet = settings.subnet;
  for (const InterfaceSubnet& other : taken) {
    // The switch's own entry is skipped, so updating br1 with its current subnet passes; of the
    // overlapping interfaces, the first in `taken` order is named.
    if (other.ifname == settings.bridge || !subnet.Overlaps(other.subnet)) continue;
    return halden::Fail(invalid("-addr", settings.Addr(),
                                "the subnet " + subnet.Text() + " of -addr and -mask overlaps " +
                                    other.subnet.WithPrefix() + " of interface " + other.ifname));
  }
  return {};
}

}  // namespace libnetweave
