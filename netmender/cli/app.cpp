/*
 * Parses one command line in two passes and dispatches it to a command. App::Run builds a Runner,
 * which copies the app's commands, appends a help command and adds the help and version switches
 * after the app's global options. Runner::Run reads global options into the shared Context up to
 * the first non-option, then handles help, version and the before hook, and looks up the command.
 * RunCommand checks that command's arguments against the help switch alone and gives the action a
 * copy of the Context that holds the global values and the command's arguments.
 */
#include "netmender/cli/app.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "netmender/cli/quote.h"

namespace cli {

// A switch is on only when its stored value is exactly "true". parseOptions stores "true" or
// "false", so an absent switch and "--quiet=false" both read as off.
bool Context::Switch(std::string_view name) const {
  auto it = values_.find(name);
  return it != values_.end() && it->second == "true";
}

std::string Context::Text(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::string() : it->second;
}

namespace {

// The framework's output: text appended to the caller's string, or written to standard output.
// The program does not use iostreams, whose start-up (the locale and its facets) would cost more
// than a whole read-only command.
class Output {
 public:
  explicit Output(std::string* sink) : sink_(sink) {}
  // Appends to the sink when one was given. Otherwise it writes to stdio's buffered stdout, which
  // App::Run flushes before returning.
  Output& operator<<(std::string_view text) {
    if (sink_ != nullptr) {
      sink_->append(text);
    } else {
      std::fwrite(text.data(), 1, text.size(), stdout);
    }
    return *this;
  }
  Output& operator<<(char c) { return *this << std::string_view(&c, 1); }

 private:
  std::string* sink_;
};

// These are added after the app's own flags, so parseOptions' find_if finds an app flag with the
// same name or short name first.
const Flag kHelpFlag{"help", "h", Flag::Kind::kSwitch, "show help"};
const Flag kVersionFlag{"version", "v", Flag::Kind::kSwitch, "print the version"};
constexpr std::string_view kIndent = "   ";

// One-letter names get one dash and others get two: "q" gives "-q" and "target" gives "--target".
std::string dashed(const std::string& name) {
  return (name.size() == 1 ? "-" : "--") + name;
}

// Rows of two columns: the left one padded to the widest entry plus two blanks.
void writeTable(Output& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  // In the test app the widest command entry is "stay-here, s", at 12 characters, so "go" is
  // followed by 12 - 2 + 2 = 12 blanks.
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  for (const auto& [left, right] : rows) {
    out << kIndent << left;
    if (!right.empty()) out << std::string(width - left.size() + 2, ' ') << right;
    out << '\n';
  }
}

// Only these twelve exact spellings are accepted. Anything else, including an empty string, gives
// nullopt and so a parse error.
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// The result of reading options: the arguments that are not options, or the parser's reason.
struct Parsed {
  std::vector<std::string> args;
  std::string error;  // empty on success
};

// Reads options from `args` starting at `from`. With `stopAtArgument` (the global options)
// reading stops at the first argument that is not an option; otherwise (a command's options)
// such arguments are collected and reading goes on. "--" always ends the options.
Parsed parseOptions(const std::vector<const Flag*>& flags, const std::vector<std::string>& args,
                    std::size_t from, bool stopAtArgument,
                    std::map<std::string, std::string, std::less<>>& values) {
  Parsed p;
  // Clamping keeps the final insert's start inside the vector when `from` lies past its end, as it
  // does for an empty argument vector.
  std::size_t i = std::min(from, args.size());
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') {
      if (stopAtArgument) break;
      p.args.push_back(s);
      continue;
    }
    std::size_t dashes = s[1] == '-' ? 2 : 1;
    // The "--" itself is consumed. Everything after it is copied out as arguments below, even
    // entries that begin with a dash.
    if (s.size() == 2 && dashes == 2) {
      ++i;
      break;
    }
    std::string name = s.substr(dashes);
    // Three dashes ("---q" leaves "-q") or a name starting with "=" ("-=x") is a syntax error.
    // Otherwise one dash and two are equivalent, so "-help" matches like "--help".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      p.error = "bad flag syntax: " + s;
      return p;
    }
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = std::find_if(flags.begin(), flags.end(), [&](const Flag* f) {
      return f->name == name || (!f->shortName.empty() && f->shortName == name);
    });
    // The message always shows a single dash, whatever was typed. On any error return, `values`
    // may already hold options read earlier.
    if (it == flags.end()) {
      p.error = "flag provided but not defined: -" + name;
      return p;
    }
    const Flag& flag = **it;
    if (flag.kind == Flag::Kind::kSwitch) {
      // A bare switch means true. A value is taken only after "=", so in "-q false" the word
      // "false" remains a separate argument.
      std::optional<bool> on = value ? parseBool(*value) : true;
      if (!on) {
        p.error = "invalid boolean value " + Quote(*value) + " for -" + name + ": parse error";
        return p;
      }
      // Values are keyed by the long name even when the short name was used, and a later
      // occurrence overwrites an earlier one.
      values[flag.name] = *on ? "true" : "false";
      continue;
    }
    // Without "=", a text option takes the next argument whatever it looks like, so "--target
    // --quiet" sets target to "--quiet".
    if (!value) {
      if (i + 1 >= args.size()) {
        p.error = "flag needs an argument: -" + name;
        return p;
      }
      value = args[++i];
    }
    values[flag.name] = *value;
  }
  // Copies what was not read. After a break this is the first non-option and everything after it,
  // or what followed "--". After a full scan it is nothing.
  p.args.insert(p.args.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return p;
}

}  // namespace

// One invocation of an App: the app with its added help command and switches, and the output.
class Runner {
 public:
  // The help command's action captures this, so it can run only while this Runner lives. Adding it
  // to a copy leaves the app's own list unchanged.
  Runner(const App& app, const std::vector<std::string>& argv) : app_(app), out_(app.out) {
    commands_ = app.commands;
    commands_.push_back(Command{"help",
                                {"h"},
                                "Shows a list of commands or help for one command",
                                "[command]",
                                [this](const Context& c) { HelpAction(c); }});
    for (const Flag& f : app.flags) globalFlags_.push_back(&f);
    globalFlags_.push_back(&kHelpFlag);
    globalFlags_.push_back(&kVersionFlag);
    context_.program_ = argv.empty() ? std::string() : argv[0];
    context_.helpName_ = BaseName(context_.program_);
    if (context_.helpName_.empty()) context_.helpName_ = app.name;
  }

  void Run(const std::vector<std::string>& argv) {
    // Starting at 1 skips the program path. Stopping at the first non-option leaves the command
    // name and its arguments in global.args.
    Parsed global = parseOptions(globalFlags_, argv, 1, true, context_.values_);
    if (!global.error.empty()) {
      out_ << "Incorrect Usage. " << global.error << "\n\n";
      ShowAppHelp();
      return;
    }
    // Help is checked before version, so "--help -v" shows the help. Both are handled before the
    // before hook, which therefore does not run for them or after a parse error.
    if (context_.Switch("help")) return ShowAppHelp();
    if (context_.Switch("version")) {
      out_ << app_.name << " version " << app_.version << '\n';
      return;
    }
    context_.args_ = global.args;
    if (app_.before) app_.before(context_);
    if (global.args.empty()) return ShowAppHelp();
    const Command* command = Find(global.args[0]);
    if (!command) return NotFound(global.args[0]);
    RunCommand(*command, global.args);
  }

 private:
  // Trailing slashes are dropped except for a lone "/": "/some/dir/tool-bin" gives "tool-bin",
  // "a/b/" gives "b", and "/" stays "/".
  static std::string BaseName(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    return slash == std::string::npos || p.size() == 1 ? p : p.substr(slash + 1);
  }

  // The first command whose name or alias matches wins. The built-in help comes last, so it loses
  // to an app command named help or h. The pointer refers into commands_.
  const Command* Find(std::string_view name) const {
    for (const Command& c : commands_) {
      if (c.name == name || std::find(c.aliases.begin(), c.aliases.end(), name) != c.aliases.end())
        return &c;
    }
    return nullptr;
  }

  // Parsing starts at 1 to skip the command name and does not stop at arguments. As a result, only
  // the help switch may appear anywhere after the command, and every other option is refused. The
  // help switch is read into a copy with cleared values so it does not mix with the global ones.
  void RunCommand(const Command& command, const std::vector<std::string>& args) {
    Context local = context_;
    local.values_.clear();
    Parsed parsed = parseOptions({&kHelpFlag}, args, 1, false, local.values_);
    if (!parsed.error.empty()) {
      out_ << "Incorrect Usage: " << parsed.error << "\n\n";
      ShowCommandHelp(command);
      return;
    }
    if (local.Switch("help")) return ShowCommandHelp(command);
    // The command sees the global options and its own arguments.
    Context run = context_;
    run.args_ = parsed.args;
    if (command.action) command.action(run);
  }

  // This is reached through RunCommand, so Args are the words after "help". Only the first is
  // looked up and the rest are ignored.
  void HelpAction(const Context& c) {
    if (c.Args().empty()) return ShowAppHelp();
    const Command* command = Find(c.Args()[0]);
    if (!command) return NotFound(c.Args()[0]);
    ShowCommandHelp(*command);
  }

  void NotFound(const std::string& name) {
    out_ << app_.name << ": command " << Quote(name) << " not found.\n";
  }

  void ShowAppHelp() {
    out_ << "NAME:\n" << kIndent << app_.name;
    if (!app_.usage.empty()) out_ << " - " << app_.usage;
    out_ << "\n\nUSAGE:\n"
         << kIndent << context_.helpName_
         << " [global options] command [command options] [arguments...]\n";
    if (!app_.version.empty()) out_ << "\nVERSION:\n" << kIndent << app_.version << '\n';
    if (!app_.authors.empty()) {
      out_ << (app_.authors.size() == 1 ? "\nAUTHOR:\n" : "\nAUTHORS:\n");
      for (const Author& a : app_.authors) {
        out_ << kIndent << a.name;
        if (!a.email.empty()) out_ << " <" << a.email << '>';
        out_ << '\n';
      }
    }
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Command& c : commands_) {
      std::string names = c.name;
      for (const std::string& alias : c.aliases) names += ", " + alias;
      rows.emplace_back(names, c.usage);
    }
    out_ << "\nCOMMANDS:\n";
    writeTable(out_, rows);
    rows.clear();
    for (const Flag* f : globalFlags_) {
      std::string left = dashed(f->name);
      if (f->kind == Flag::Kind::kText) left += " value";
      if (!f->shortName.empty()) left += ", " + dashed(f->shortName);
      rows.emplace_back(left, f->usage);
    }
    out_ << "\nGLOBAL OPTIONS:\n";
    writeTable(out_, rows);
  }

  void ShowCommandHelp(const Command& c) {
    // " - " stands even when the command has no usage text.
    out_ << "NAME:\n" << kIndent << context_.helpName_ << ' ' << c.name << " - " << c.usage;
    out_ << "\n\nUSAGE:\n"
         << kIndent << context_.helpName_ << ' ' << c.name << ' '
         << (c.argsUsage.empty() ? "[arguments...]" : c.argsUsage) << '\n';
  }

  const App& app_;
  Output out_;
  std::vector<Command> commands_;
  std::vector<const Flag*> globalFlags_;
  Context context_;
};

// The flush matters only for stdout, where it writes out buffered text before returning. The
// status is 0 even after a usage error or an unknown command.
int App::Run(const std::vector<std::string>& argv) const {
  Runner runner(*this, argv);
  runner.Run(argv);
  if (out == nullptr) std::fflush(stdout);
  return 0;
}

}  // namespace cli
