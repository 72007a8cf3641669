/*
 * Builds the message of each netweave failure: a NetweaveError gets the fixed prefix, and each
 * Failure factory records which of its three kinds it is.
 */
#include "netweave/drivers/halden/errors.h"

namespace halden {

std::string NetweaveError::Message() const {
  return "Cannot configure network by netweave: " + text;
}

Failure::Failure(NetweaveError error) : Failure(error.Message(), Kind::Netweave) {}

Failure Failure::Plain(std::string text) {
  return Failure(std::move(text), Kind::Plain);
}

Failure Failure::Stop(std::string why) {
  return Failure(std::move(why), Kind::Stop);
}

}  // namespace halden
