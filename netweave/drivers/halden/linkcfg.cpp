/*
 * Implements the host operations of linkcfg.h on top of the shim calls. Each operation copies its
 * string_view arguments into std::string for zero termination and calls the shim through shim().
 * It then hands the outcome to judgeText for buffer results or judgeCode for status codes. Both
 * turn a call the shim could not make into a Stop failure, and a host failure into a NetweaveError
 * named by funcName. The record helpers at the end build and convert bridge and DHCP records
 * without any host call.
 */
#include "netweave/drivers/halden/linkcfg.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/json/record.h"
#include "netweave/drivers/halden/cdriver.h"
#include "netweave/drivers/halden/cdriver_linkcfg.h"
#include "netweave/drivers/halden/driver.h"
#include "netweave/drivers/halden/util.h"

namespace halden {

namespace {

// Deleter for result buffers, which are released with std::free and not delete.
struct FreeBuffer {
  void operator()(char* buffer) const { std::free(buffer); }
};
using Buffer = std::unique_ptr<char, FreeBuffer>;

// Without a driver in place no library is loaded: the shim cannot make the call.
const cdriver* shim() {
  // kNone is static so the pointer returned here stays valid after the call.
  static const cdriver kNone{};
  return Context() != nullptr ? &Context()->shim : &kNone;
}

// The end of the run, for a call the shim could not make (it has logged why).
Failure notMade(const std::string& operation) {
  return Failure::Stop(operation + ": the host library could not be called");
}

// The text the host wrote: up to the first zero byte, never past the buffer's end. Takes the
// buffer over so that it is released however the caller leaves; no buffer is a call the shim
// could not make.
Result<std::string> judgeText(char* raw, const std::string& operation, const char* empty) {
  // Ownership is taken before any return, so every path below, the null one included, releases the
  // buffer.
  Buffer buffer(raw);
  if (!buffer) return Fail(notMade(operation));
  // memchr looks at no more than CDRIVER_BUFSIZE bytes. A buffer filled without any zero byte
  // therefore yields CDRIVER_BUFSIZE characters and is never read past its end.
  const void* zero = std::memchr(buffer.get(), '\0', CDRIVER_BUFSIZE);
  size_t length = zero ? static_cast<size_t>(static_cast<const char*>(zero) - buffer.get())
                       : size_t{CDRIVER_BUFSIZE};
  // A zero in the first byte is an empty text, which fails. The host's code is never seen here.
  if (length == 0) return Fail(NetweaveError{operation + " failed: " + empty});
  return std::string(buffer.get(), length);
}

// "[-0x100e]" for -4110, "[0x5]" for 5: the sign stays in front of the 0x.
std::string signedHex(int32_t code) {
  // The negation is done in unsigned arithmetic so INT32_MIN works: 0u - 0x80000000 is 0x80000000,
  // printed as "-0x80000000". Negating the int itself would overflow.
  uint32_t magnitude = code < 0 ? 0u - static_cast<uint32_t>(code) : static_cast<uint32_t>(code);
  // The longest text, "-0x80000000", is 11 characters plus its terminator, so 16 bytes is enough.
  char text[16];
  std::snprintf(text, sizeof text, "%s0x%x", code < 0 ? "-" : "", static_cast<unsigned>(magnitude));
  return text;
}

// `made` is what the shim call returned: 0 when the host was called and gave `code`.
Result<void> judgeCode(int made, int32_t code, const std::string& operation) {
  // When the call was not made, `code` is never looked at.
  if (made != 0) return Fail(notMade(operation));
  if (code == 0) return {};
  // For example, -4110 gives "... failed: [-0x100e]" and 5 gives "... failed: [0x5]".
  return Fail(NetweaveError{operation + " failed: [" + signedHex(code) + "]"});
}

// The three interface reads share this empty-text message.
constexpr const char* kEmptyInterface = "Empty interface config!";

}  // namespace

Result<std::string> NewBridge(std::string_view bridge) {
  // The copy gives the shim a zero-terminated name; the same holds for every other string_view
  // argument below.
  std::string name(bridge);
  return judgeText(new_bridge(shim(), name.c_str()), funcName("NewBridge"), "Empty bridge config!");
}

Result<std::string> GetBridgeConf(int idx) {
  return judgeText(get_bridge_conf(shim(), idx), funcName("GetBridgeConf"),
                   "The bridge config not exists!");
}

Result<void> SetBridgeConf(std::string_view bridge, std::string_view json) {
  std::string name(bridge);
  std::string text(json);
  // `code` starts at 0 and is judged only when the call was made.
  int32_t code = 0;
  int made =
      set_bridge_conf(shim(), name.c_str(), text.c_str(), static_cast<int32_t>(text.size()), &code);
  return judgeCode(made, code, funcName("SetBridgeConf"));
}

Result<void> SetBridgeUp(std::string_view bridge) {
  std::string name(bridge);
  int32_t code = 0;
  int made = set_bridge_up(shim(), name.c_str(), &code);
  return judgeCode(made, code, funcName("SetBridgeUp"));
}

Result<void> DeleteBridge(int idx) {
  int32_t code = 0;
  int made = delete_bridge(shim(), idx, &code);
  return judgeCode(made, code, funcName("DeleteBridge"));
}

Result<std::string> GetDHCPdConf() {
  return judgeText(get_dhcpd_conf(shim()), funcName("GetDHCPdConf"), "Empty DHCPd config!");
}

Result<void> CreateDHCPServer(int idx, std::string_view json) {
  std::string text(json);
  int32_t code = 0;
  int made = create_dhcp_server(shim(), idx, text.c_str(), &code);
  return judgeCode(made, code, funcName("CreateDHCPServer"));
}

Result<void> UpdateDHCPServer(int idx, std::string_view json) {
  std::string text(json);
  int32_t code = 0;
  int made = update_dhcp_server(shim(), idx, text.c_str(), &code);
  return judgeCode(made, code, funcName("UpdateDHCPServer"));
}

Result<std::string> GetEthernetConf(int idx) {
  return judgeText(get_ethernet_conf(shim(), idx), funcName("GetEthernetConf"), kEmptyInterface);
}

Result<std::string> GetBondingConf(int idx) {
  return judgeText(get_bounding_conf(shim(), idx), funcName("GetBondingConf"), kEmptyInterface);
}

Result<std::string> GetIfStatus(int idx) {
  return judgeText(get_if_status(shim(), idx), funcName("GetIfStatus"), kEmptyInterface);
}

Result<int> GetIfCount() {
  int32_t count = 0;
  // The count is returned as it came, negative values and 0 included.
  if (get_if_count(shim(), &count) != 0) return Fail(notMade(funcName("GetIfCount")));
  return count;
}

BridgeConfig& UpdateBridgeConf(BridgeConfig& conf, std::string_view bridge, std::string_view addr,
                               std::string_view mask, std::string_view gateway, bool display) {
  if (display)
    conf["display_name"] = json::Value("Container Network (" + std::string(bridge) + ")");
  conf["ip4_type"] = json::Value("STATIC");
  conf["ip"] = json::Value(std::string(addr));
  conf["subnet_mask"] = json::Value(std::string(mask));
  conf["default_gateway"] = json::Value(std::string(gateway));
  conf["ip6_type"] = json::Value("DISABLED");
  // Every value is a JSON text, even the numeric-looking "1".
  conf["iptables_forward"] = json::Value("1");
  return conf;
}

DHCPConf NewDHCPdConf(std::string_view bridge, std::string_view ipstart, std::string_view ipend,
                      std::string_view mask, std::string_view dnsfst, std::string_view dnssnd,
                      std::string_view addr) {
  // Designated initializers must follow the declaration order of DHCPConf. Status and lease time
  // are fixed at "enable" and "43200".
  return DHCPConf{.IfName = std::string(bridge),
                  .IPStart = std::string(ipstart),
                  .IPEnd = std::string(ipend),
                  .DHCPMask = std::string(mask),
                  .DHCPStatus = "enable",
                  .MaxLeaseTime = "43200",
                  .DNSFst = std::string(dnsfst),
                  .DNSSnd = std::string(dnssnd),
                  .Routers = std::string(addr)};
}

std::string EncodeDHCPConf(const DHCPConf& conf) {
  // The array keeps the members in declaration order, which the encoder keeps. The views point
  // into `conf`, which lives for the whole call.
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"ifname", conf.IfName},          {"dhcp_ip_range_s", conf.IPStart},
      {"dhcp_ip_range_e", conf.IPEnd},  {"dhcp_mask", conf.DHCPMask},
      {"dhcp_status", conf.DHCPStatus}, {"max_lease_time", conf.MaxLeaseTime},
      {"DNS_primary", conf.DNSFst},     {"DNS_secondary", conf.DNSSnd},
      {"option_routers", conf.Routers},
  };
  return json::EncodeTextRecord(fields);
}

Result<void> DecodeDHCPConf(std::string_view text, DHCPConf& conf) {
  // The pointers let the decoder write straight into `conf`. The names must stay in step with
  // EncodeDHCPConf's, or a round trip loses fields.
  const json::TextField fields[] = {
      {"ifname", &conf.IfName},          {"dhcp_ip_range_s", &conf.IPStart},
      {"dhcp_ip_range_e", &conf.IPEnd},  {"dhcp_mask", &conf.DHCPMask},
      {"dhcp_status", &conf.DHCPStatus}, {"max_lease_time", &conf.MaxLeaseTime},
      {"DNS_primary", &conf.DNSFst},     {"DNS_secondary", &conf.DNSSnd},
      {"option_routers", &conf.Routers},
  };
  auto decoded = json::DecodeTextRecord(text, fields);
  // A decoder error becomes a plain failure, so its message carries no "Cannot configure network"
  // prefix.
  if (!decoded) return Fail(Failure::Plain(decoded.error().message));
  return {};
}

}  // namespace halden
