// The one line that the listing actions print on standard output: {"result":<value>} in the JSON
// encoder's form and a line feed. A result that cannot be written fails the action, so that a
// caller reading it never takes a run that lost its answer for a success.
#pragma once

#include "common/json/json.h"
#include "netweave/drivers/halden/errors.h"

namespace libnetweave {

// Writes and flushes the line; a failed write or flush gives the NetweaveError "Failed to write
// the result: <reason>!".
[[nodiscard]] halden::Result<void> printResult(json::Value result);

}  // namespace libnetweave
