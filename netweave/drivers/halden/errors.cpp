#include "netweave/drivers/halden/errors.h"

namespace halden {

std::string NetweaveError::Message() const {
  return "Cannot configure network by netweave: " + text;
}

Failure::Failure(NetweaveError error) : Failure(error.Message(), true) {}

Failure Failure::Plain(std::string text) {
  return Failure(std::move(text), false);
}

}  // namespace halden
