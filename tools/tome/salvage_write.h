// Writing what salvage kept: the records into the new page file's write transaction, and text
// files (the side file, the list of what was lost) that appear under their names only whole.
#pragma once

#include <string>
#include <vector>

#include "common/fd/fd.h"
#include "netmender/tome/db.h"
#include "tools/tome/salvage_run.h"

namespace tometool {

// Puts every kept record and bucket of `top` into `tx`; records the new file cannot hold go to
// the side file and are counted as left out. An error only when the new file cannot be written.
[[nodiscard]] tl::expected<Written, tome::Error> writeKept(const RecoveredBucket& top, tome::Tx& tx,
                                                           SideFile& side);

// A file created under a temporary name beside its final path; removed unless Publish()ed.
class TempFile {
 public:
  [[nodiscard]] static SalvageResult<TempFile> Create(const std::string& final);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  const std::string& Path() const { return path_; }
  // The open file, for writers that write through it (released by writeLines).
  sys::Fd& File() { return fd_; }

  // Gives the file its final name, unless something has taken that name meanwhile.
  [[nodiscard]] SalvageResult<> Publish();

 private:
  TempFile(std::string final, std::string dir, std::string path, sys::Fd fd);

  std::string final_, dir_, path_;
  sys::Fd fd_;
};

// Writes `header` and the lines, each ending in a line feed, and makes them durable.
[[nodiscard]] SalvageResult<> writeLines(TempFile& file, const std::string& header,
                                         const std::vector<std::string>& lines);

}  // namespace tometool
