// What salvage knows of the store a page file holds: the generic page-file code asks it where
// records go when nothing in the file tells, and what the records that did not come back mean
// to the store's users. One adapter per kind of store; salvage_network.h is the Docker
// engine's network store.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/tome/salvage_run.h"

namespace tometool {

struct AdapterReport {
  std::vector<std::string> summary;  // a few lines, for the head of the report
  std::vector<std::string> details;  // one line per item; the report bounds them
};

class StoreAdapter {
 public:
  virtual ~StoreAdapter() = default;
  // The top-level bucket that a tree of records found by the scan goes into when the top-level
  // tree is lost and no older tree tells its bucket; none: such trees are left out.
  virtual std::optional<std::string> DefaultBucket() const = 0;
  // What the store lost: `kept` is the recovered top-level bucket, `lost` the records that an
  // older version held where the tree could not be read; `damaged`: the new file is not the
  // newest commit whole, so records that name a missing record are reported too.
  virtual AdapterReport Explain(const RecoveredBucket& kept, const std::vector<LostKey>& lost,
                                bool damaged) const = 0;
};

// A store salvage knows nothing of.
class PlainStore : public StoreAdapter {
 public:
  std::optional<std::string> DefaultBucket() const override { return std::nullopt; }
  AdapterReport Explain(const RecoveredBucket&, const std::vector<LostKey>&, bool) const override {
    return {};
  }
};

}  // namespace tometool
