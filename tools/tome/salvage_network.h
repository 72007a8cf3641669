// The Docker engine's network store as salvage sees it: records live in the top-level bucket
// "libnetwork", and each bridge network has a network record and a bridge record under
// docker/network/v1.0/network/<id>/ and docker/network/v1.0/bridge/<id>/. The report names the
// networks that lost one of them, and the records that came back without their partner.
#pragma once

#include "tools/tome/salvage_adapter.h"

namespace tometool {

class NetworkStore : public StoreAdapter {
 public:
  std::optional<std::string> DefaultBucket() const override;
  AdapterReport Explain(const RecoveredBucket& kept, const std::vector<LostKey>& lost,
                        bool damaged) const override;
};

}  // namespace tometool
