// A small command-line framework: an application with global options and named commands, the
// help command and the help and version switches it adds, its help screens and usage messages.
// Invocation: program, global options, command name, arguments. Options are written with one or
// two dashes; a text option takes its value after "=" or as the next argument; "--" ends them.
// An option after the command name is refused ("Incorrect Usage:"), except the help switch.
// Usage errors print their message and the help and leave the exit status at 0.
// An App is configured once and then only read; Run may be called more than once.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

struct Flag {
  enum class Kind { kSwitch, kText };
  std::string name;       // long name, without dashes
  std::string shortName;  // empty when there is none
  Kind kind = Kind::kSwitch;
  std::string usage;
};

struct Author {
  std::string name;
  std::string email;
};

// What an action sees: the options given and the arguments after the command name.
class Context {
 public:
  bool Switch(std::string_view name) const;
  // The value of a text option, empty when it was not given.
  std::string Text(std::string_view name) const;
  const std::vector<std::string>& Args() const { return args_; }
  // The base name under which the program was invoked.
  const std::string& HelpName() const { return helpName_; }
  // The program path as invoked (the first element of the argument vector), possibly empty.
  const std::string& Program() const { return program_; }

 private:
  friend class Runner;
  std::map<std::string, std::string, std::less<>> values_;  // by long name; switches hold "true"
  std::vector<std::string> args_;
  std::string helpName_;
  std::string program_;
};

struct Command {
  std::string name;
  std::vector<std::string> aliases;
  std::string usage;
  std::string argsUsage;  // shown after the command in its usage line; "[arguments...]" if empty
  std::function<void(const Context&)> action;
};

struct App {
  std::string name;
  std::string usage;
  std::string version;
  std::vector<Author> authors;
  std::vector<Flag> flags;        // global options, in the order the help shows them
  std::vector<Command> commands;  // in the order the help shows them
  // Runs once per invocation that reaches command dispatch, with the global options.
  std::function<void(const Context&)> before;
  // Where everything is written: appended to this text, or to standard output (through stdio,
  // in order with what the commands print) when null.
  std::string* out = nullptr;

  // Runs one invocation; `argv` is the whole argument vector, program path first.
  // Returns the exit status, which is 0 whenever the framework itself returns.
  int Run(const std::vector<std::string>& argv) const;
};

}  // namespace cli
