// A small single-dash flag parser. Flags are text flags (`-name value`, `-name=value`) or switches
// (`-name` sets true, `-name=false`); one or two leading dashes; parsing stops at the first
// non-flag argument or after "--"; the last of a repeated flag wins. Every text flag defaults to ""
// and every switch to false. The FlagSet owns the values; pointers stay valid for its lifetime.
#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace flags {

enum class Outcome {
  Parsed,  // all flags read; the remaining arguments are in Rest()
  Help,    // -h or -help: the usage text was written
  Failed,  // one error line and the usage text were written
};

class FlagSet {
 public:
  // `program` is the path as invoked; it appears in "Usage of <program>:".
  explicit FlagSet(std::string program);

  std::string* String(const std::string& name, const std::string& usage);
  bool* Bool(const std::string& name, const std::string& usage);

  // Parses the arguments after the program name; help and errors are written to `err`.
  Outcome Parse(std::span<const std::string> args, std::ostream& err);

  // "Usage of <program>:" and one entry per flag in ascending order of name.
  void PrintUsage(std::ostream& err) const;

  // The arguments left after parsing stopped: a view into Parse's `args`, valid while they are.
  std::span<const std::string> Rest() const { return rest_; }

 private:
  struct Flag {
    std::string usage;
    bool isSwitch = false;
    std::string text;
    bool on = false;
  };
  enum class Step { Next, Stop, Help, Failed };
  // Reads one flag (and its value) off the front of `args`; help and errors are already reported.
  Step ParseOne(std::span<const std::string>& args, std::ostream& err);
  void Fail(std::ostream& err, const std::string& line) const;

  std::string program_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;  // ordered by name for the usage text
  std::span<const std::string> rest_;
};

}  // namespace flags
