// tome stat and tome dump: what a page file holds, read through the engine from its current meta.
// Each prints on standard output and returns the command's status: 0, or 2 (said on standard
// error, naming the file) when the walk meets a damaged page; what was read before that is
// printed first.
#pragma once

#include <string>

#include "netmender/tome/db.h"

namespace tometool {

extern const char* const kStatHelp;
extern const char* const kDumpHelp;

int Stat(const std::string& path, tome::DB& db);
int DumpPages(const std::string& path, tome::DB& db);
int DumpBuckets(const std::string& path, tome::DB& db);

}  // namespace tometool
