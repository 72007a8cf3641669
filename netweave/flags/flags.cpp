/*
 * Parses single-dash flag arguments. String and Bool register a Flag under its name in an ordered
 * map and return a pointer into it; flags must be registered before Parse for their values to be
 * set. Parse calls ParseOne repeatedly. Each call consumes one flag, and for a text flag possibly
 * the next argument, from the front of the span, then says whether to go on. Parse stores whatever
 * is left as the rest, whatever the outcome. Help and errors go to the given stream together with
 * the usage text.
 */
#include "netweave/flags/flags.h"

#include "common/text/text.h"

namespace flags {
namespace {

// A switch value as the user may write it: 1, t, T, TRUE, true, True and their false forms.
bool parseSwitch(std::string_view text, bool& value) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    // The comma expression sets `value` and then returns true. When nothing matches, `value` is
    // left unchanged.
    if (text == yes) return value = true, true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return value = false, true;
  }
  return false;
}

}  // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

std::string* FlagSet::String(const std::string& name, const std::string& usage) {
  // operator[] creates the entry, and a new Flag replaces any earlier one with that name.
  auto& flag = flags_[name];
  flag = std::make_unique<Flag>();
  flag->usage = usage;
  return &flag->text;
}

bool* FlagSet::Bool(const std::string& name, const std::string& usage) {
  auto& flag = flags_[name];
  flag = std::make_unique<Flag>();
  flag->usage = usage;
  flag->isSwitch = true;
  return &flag->on;
}

void FlagSet::PrintUsage(std::ostream& err) const {
  err << "Usage of " << program_ << ":\n";
  for (const auto& [name, flag] : flags_) {
    // Text flags show " string" after the name and switches show nothing, e.g. "  -act string" and
    // "  -display".
    err << "  -" << name << (flag->isSwitch ? "" : " string") << "\n    \t" << flag->usage << "\n";
  }
}

void FlagSet::Fail(std::ostream& err, const std::string& line) const {
  err << line << "\n";
  PrintUsage(err);
}

FlagSet::Step FlagSet::ParseOne(std::span<const std::string>& args, std::ostream& err) {
  if (args.empty()) return Step::Stop;
  const std::string& arg = args.front();
  // A lone "-" or a non-flag argument stops parsing without being consumed, so it stays in the
  // rest.
  if (arg.size() < 2 || arg[0] != '-') return Step::Stop;
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags and is itself consumed
      args = args.subspan(1);
      return Step::Stop;
    }
  }
  std::string name = arg.substr(dashes);
  // "---act" leaves the name "-act" and "-=x" leaves "=x"; both are rejected. On this error the
  // argument is not consumed.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    Fail(err, "bad flag syntax: " + arg);
    return Step::Failed;
  }
  args = args.subspan(1);

  bool hasValue = false;
  std::string value;
  // The name is split at its first '=': "act=a=b" gives the name "act" and the value "a=b".
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    hasValue = true;
  }

  auto found = flags_.find(name);
  if (found == flags_.end()) {
    // -h and -help print the usage only when no flag of that name is registered. Any value they
    // carry, as in "-h=1", is ignored.
    if (name == "help" || name == "h") {
      PrintUsage(err);
      return Step::Help;
    }
    Fail(err, "flag provided but not defined: -" + name);
    return Step::Failed;
  }
  Flag& flag = *found->second;
  if (flag.isSwitch) {
    // A switch never takes the following argument as its value.
    if (!hasValue) {
      flag.on = true;
    } else if (!parseSwitch(value, flag.on)) {
      Fail(err, "invalid boolean value " + text::Quote(value) + " for -" + name + ": parse error");
      return Step::Failed;
    }
    return Step::Next;
  }
  // A text flag takes the next argument as it is, even one that starts with a dash: "-act -bridge"
  // sets act to "-bridge".
  if (!hasValue && !args.empty()) {
    value = args.front();
    args = args.subspan(1);
    hasValue = true;
  }
  if (!hasValue) {
    Fail(err, "flag needs an argument: -" + name);
    return Step::Failed;
  }
  flag.text = value;
  return Step::Next;
}

Outcome FlagSet::Parse(std::span<const std::string> args, std::ostream& err) {
  for (;;) {
    switch (ParseOne(args, err)) {
      case Step::Next:
        continue;
      case Step::Stop:
        // Rest is recorded for every outcome, so after a failure or help it starts at the argument
        // where parsing stopped.
        rest_ = args;
        return Outcome::Parsed;
      case Step::Help:
        rest_ = args;
        return Outcome::Help;
      case Step::Failed:
        rest_ = args;
        return Outcome::Failed;
    }
  }
}

}  // namespace flags
