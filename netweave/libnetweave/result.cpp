/*
 * Wraps the value as {"result":<value>}, encodes it with a trailing line feed and writes it to
 * standard output in one call.
 */
#include "netweave/libnetweave/result.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "netweave/drivers/halden/util.h"

namespace libnetweave {

halden::Result<void> printResult(json::Value result) {
  json::Object answer;
  answer["result"] = std::move(result);
  std::string line = json::Encode(json::Value(std::move(answer))) + "\n";
  // errno is cleared first so a stale value is not reported; a failure that sets none is reported
  // as EIO.
  errno = 0;
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    int error = errno != 0 ? errno : EIO;
    return halden::Fail(
        halden::NetweaveError{"Failed to write the result: " + halden::SystemReason(error) + "!"});
  }
  return {};
}

}  // namespace libnetweave
