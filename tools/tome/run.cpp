// tome: maintenance of page files. Every command only reads FILE (read-only, shared lock):
//   check FILE           the whole-file consistency check (check_command.h)
//   stat FILE            what the current meta page says, and bucket and key counts (listings.h)
//   dump pages FILE      one line per page or run
//   dump buckets FILE    every bucket, key and value as an indented tree
//   salvage FILE NEW     copies every record that survived into the new file NEW (salvage.h)
// `tome help [CMD]`, `tome --help` and `tome CMD --help` explain them. Status 2 for a wrong
// command line and for a file no command can read (see each command for 0 and 1).
#include "tools/tome/run.h"

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd/standard.h"
#include "netmender/tome/db.h"
#include "tools/tome/check_command.h"
#include "tools/tome/listings.h"
#include "tools/tome/open.h"
#include "tools/tome/salvage.h"

namespace {

using tometool::kCannotRun;

const char* const kUsageText =
    "usage: tome check FILE\n"
    "       tome stat FILE\n"
    "       tome dump pages FILE\n"
    "       tome dump buckets FILE\n"
    "       tome salvage FILE NEW\n"
    "       tome help [COMMAND]\n";

const char* const kOverview =
    "\n"
    "Maintenance of page files (the Docker engine's network store local-kv.db). Every command\n"
    "only reads FILE; stop the program that uses it (the Docker engine) first.\n"
    "  check    the whole-file consistency check: \"OK\", or the problems and what they mean\n"
    "  stat     page size, transaction, high-water mark, free pages, buckets and keys\n"
    "  dump     one line per page (dump pages), or every bucket, key and value (dump buckets)\n"
    "  salvage  copies every record that can still be read into a new page file\n"
    "`tome help COMMAND` or `tome COMMAND --help` explains one command. Status 2: a wrong\n"
    "command line, or a file no command can read (no such file, not a page file, held by\n"
    "another process).\n";

// The help text of a command, or null when there is no such command.
const char* helpOf(std::string_view command) {
  if (command == "check") return tometool::kCheckHelp;
  if (command == "stat") return tometool::kStatHelp;
  if (command == "dump") return tometool::kDumpHelp;
  if (command == "salvage") return tometool::kSalvageHelp;
  return nullptr;
}

bool isHelpFlag(std::string_view arg) {
  return arg == "-h" || arg == "--help";
}

int usageError() {
  std::cerr << kUsageText;
  return kCannotRun;
}

// `tome help`, `tome help CMD`, `tome --help`, `tome CMD ... --help`: the status of showing the
// help asked for, or -1 when the command line asks for none.
int showHelp(const std::vector<std::string>& args) {
  const bool asked = !args.empty() && (args[0] == "help" || isHelpFlag(args[0]));
  if (asked && args.size() == 1) {
    std::cout << kUsageText << kOverview;
    return 0;
  }
  std::string_view command;
  if (asked && args.size() == 2 && args[0] == "help") command = args[1];
  for (std::size_t i = 1; !asked && i < args.size(); ++i) {
    if (isHelpFlag(args[i])) command = args[0];
  }
  if (command.empty()) return asked ? usageError() : -1;
  const char* text = helpOf(command);
  if (text == nullptr) return usageError();
  std::cout << text;
  return 0;
}

// Opens FILE for a command that reads it through the engine and runs `fn` on it.
template <typename Fn>
int withFile(const char* command, const std::string& path, Fn&& fn) {
  auto db = tometool::OpenForReading(path);
  if (!db && db.error().damaged) return tometool::SayDamaged(command, path, db.error().text);
  if (!db) {
    std::cerr << "tome " << command << ": " << db.error().text << "\n";
    return kCannotRun;
  }
  return fn(**db);
}

int run(const std::vector<std::string>& args) {
  if (int help = showHelp(args); help >= 0) return help;
  if (args.size() == 3 && args[0] == "salvage") return tometool::Salvage(args[1], args[2]);
  if (args.size() == 2 && args[0] == "check") return tometool::Check(args[1]);
  if (args.size() == 2 && args[0] == "stat") {
    return withFile("stat", args[1], [&](tome::DB& db) { return tometool::Stat(args[1], db); });
  }
  if (args.size() == 3 && args[0] == "dump" && (args[1] == "pages" || args[1] == "buckets")) {
    return withFile("dump", args[2], [&](tome::DB& db) {
      return args[1] == "pages" ? tometool::DumpPages(args[2], db)
                                : tometool::DumpBuckets(args[2], db);
    });
  }
  return usageError();
}

}  // namespace

int tometool::Main(int argc, char** argv) {
  // Before anything is opened: salvage's new file opened on the number of a closed standard
  // stream would receive the report written to that stream.
  if (!sys::TakeStandardDescriptors()) return kCannotRun;
  return run(std::vector<std::string>(argv + 1, argv + argc));
}
