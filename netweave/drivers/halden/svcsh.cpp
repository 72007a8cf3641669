/*
 * Runs the host's svcsh command and decodes what it prints. execsvcsh puts -w 60 before every
 * argument list, runs it through RunCommand, and logs the joined parameters and the output only on
 * success. The three operations build their argument lists and pass failures back unchanged. The
 * NAT listing then decodes the output with decodeNatRules.
 */
#include "netweave/drivers/halden/svcsh.h"

#include "common/json/record.h"
#include "netweave/drivers/halden/command.h"
#include "netweave/drivers/halden/log.h"

namespace halden {
namespace {

std::string joinSpaced(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& arg : args) {
    // A space goes only between arguments, never at the start or end.
    if (!out.empty()) out += ' ';
    out += arg;
  }
  return out;
}

}  // namespace

Result<NatRules> decodeNatRules(std::string_view text) {
  NatRules rules;
  // Each member of "data" becomes one keyed rule, with source_IP and incoming_if filling its two
  // fields.
  auto decoded = json::DecodeRecordTable<NatRule>(text, "data", rules.Data, [](NatRule& rule) {
    return std::vector<json::TextField>{{"source_IP", &rule.SourceIP},
                                        {"incoming_if", &rule.Iface}};
  });
  // A decoding error is a plain failure, unlike a failed run, which is a NetweaveError.
  if (!decoded) return Fail(Failure::Plain(decoded.error().message));
  return rules;
}

Result<std::string> execsvcsh(const std::vector<std::string>& args) {
  std::vector<std::string> full = {"-w", "60"};
  full.insert(full.end(), args.begin(), args.end());
  std::string parameters = joinSpaced(full);

  Argv argv = {"svcsh"};
  argv.insert(argv.end(), full.begin(), full.end());
  CommandResult run = RunCommand(argv);
  // Nothing is logged on failure; the error carries the parameters and RunCommand's failure text.
  if (!run.Ok()) {
    return Fail(NetweaveError{"svcsh failed! parameters: " + parameters +
                              " (response: " + run.failure + ")"});
  }
  std::string output = std::move(run.out);
  // Only one trailing line feed is removed: "done\n\n" becomes "done\n".
  if (!output.empty() && output.back() == '\n') output.pop_back();
  Info("[svcsh] ", "parameters: ", parameters);
  Info("[svcsh] ", "output: ", output);
  return output;
}

Result<void> SvcshIPTableRule(const std::string& action, const std::string& addr,
                              const std::string& maskbits, const std::string& bridge) {
  auto out = execsvcsh({action, "ip=" + addr, "netmask=" + maskbits, "incomingif=" + bridge,
                        "outgoingif=all", "isvpn=0"});
  if (!out) return Fail(out.error());
  return {};
}

Result<NatRules> SvcshShowIPTableRules() {
  auto out = execsvcsh({"NetworkService.firewall.nat.ShowNATrule"});
  if (!out) return Fail(out.error());
  return decodeNatRules(*out);
}

Result<void> SvcshDNS(const std::string& action, const std::string& addr) {
  auto out = execsvcsh({action, "ip=" + addr});
  if (!out) return Fail(out.error());
  return {};
}

}  // namespace halden
