/*
 * Turns the text of `ip -o -4 addr show` into interface and subnet pairs. hostSubnets runs the
 * command and, if it succeeds, passes its output to interfaceSubnets. interfaceSubnets splits each
 * line into blank-separated words and keeps only the lines whose third word is "inet".
 */
#include "netweave/libnetweave/subnets.h"

#include "netweave/drivers/halden/command.h"
#include "netweave/drivers/halden/util.h"

namespace libnetweave {

namespace {

// The words of a line, split at blanks and tabs.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  constexpr std::string_view kBlank = " \t";
  size_t at = line.find_first_not_of(kBlank);
  while (at != std::string_view::npos) {
    size_t end = line.find_first_of(kBlank, at);
    // When no blank follows, npos as the length takes the rest of the line; finding from npos at
    // the next step then yields npos and ends the loop.
    out.push_back(line.substr(at, end == std::string_view::npos ? end : end - at));
    at = line.find_first_not_of(kBlank, end);
  }
  return out;
}

}  // namespace

std::vector<InterfaceSubnet> interfaceSubnets(std::string_view output) {
  std::vector<InterfaceSubnet> found;
  for (std::string_view line : halden::Split(output, '\n')) {
    std::vector<std::string_view> w = words(line);
    if (w.size() < 4 || w[2] != "inet") continue;
    std::string_view name = w[1];
    if (name.ends_with(':')) name.remove_suffix(1);
    std::string address(w[3]);
    if (address.find('/') == std::string::npos) address += "/32";
    if (auto subnet = net::ParseIpv4Subnet(address)) {
      found.push_back(InterfaceSubnet{std::string(name), *subnet});
    }
  }
  return found;
}

halden::Result<std::vector<InterfaceSubnet>> hostSubnets() {
  const halden::Argv command = {"/bin/ip", "-o", "-4", "addr", "show"};
  auto listed = halden::RunCommand(command);
  if (!listed.Ok()) {
    return halden::Fail(halden::Failure::Plain("/bin/ip -o -4 addr show: " + listed.failure));
  }
  return interfaceSubnets(listed.out);
}

}  // namespace libnetweave
