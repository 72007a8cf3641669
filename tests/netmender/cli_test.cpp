// netmender's command line as a user sees it: help and version screens, usage errors, unknown
// commands, missing arguments, and where the program looks for its store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "package.h"

namespace {

using nmtest::Exists;
using nmtest::Package;
using testsupport::RunOptions;
using testsupport::RunResult;

std::string AppHelp(const std::string& helpName = "netmender") {
  return "NAME:\n"
         "   netmender - netmender utilities\n"
         "\n"
         "USAGE:\n"
         "   " +
         helpName +
         " [global options] command [command options] [arguments...]\n"
         "\n"
         "VERSION:\n"
         "   0.1.1\n"
         "\n"
         "AUTHOR:\n"
         "   Boxyard network team <network@boxyard.example>\n"
         "\n"
         "COMMANDS:\n"
         "   briding-devices     list bridging device's name\n"
         "   get-ipam-pool\n"
         "   get-network-id\n"
         "   get-bridge-names\n"
         "   get-all-network-id\n"
         "   change-subnet\n"
         "   help, h             Shows a list of commands or help for one command\n"
         "\n"
         "GLOBAL OPTIONS:\n"
         "   --system-docker     using system-docker\n"
         "   --network-id value  network ID\n"
         "   --new-subnet value  new subnet\n"
         "   --help, -h          show help\n"
         "   --version, -v       print the version\n";
}

std::string CommandHelp(const std::string& command, const std::string& usage = "") {
  return "NAME:\n   netmender " + command + " - " + usage + "\n\nUSAGE:\n   netmender " + command +
         " [arguments...]\n";
}

std::string Show(const std::vector<std::string>& args) {
  return testing::PrintToString(args);
}

// Whatever the arguments, the front end answers on standard output and exits 0, and a run that
// only talks about usage never creates a store.
void ExpectAnswer(const Package& pkg, const std::vector<std::string>& args,
                  const std::string& out) {
  RunResult r = pkg.Call(args);
  EXPECT_EQ(r.out, out) << Show(args);
  EXPECT_EQ(r.err, "") << Show(args);
  EXPECT_EQ(r.status, 0) << Show(args);
  EXPECT_EQ(r.signal, 0) << Show(args);
  EXPECT_FALSE(Exists(pkg.root() + "/var")) << Show(args);
  EXPECT_FALSE(Exists(pkg.root() + "/system-docker")) << Show(args);
}

TEST(NetmenderCliTest, ShowsTheApplicationHelp) {
  Package pkg;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{},
                                             {"help"},
                                             {"h"},
                                             {"-h"},
                                             {"--help"},
                                             {"--system-docker"},
                                             {"-h", "change-subnet"},
                                             {"--network-id", "x", "--help", "get-network-id"}}) {
    ExpectAnswer(pkg, args, AppHelp());
  }
}

TEST(NetmenderCliTest, ShowsACommandsHelp) {
  Package pkg;
  ExpectAnswer(pkg, {"help", "briding-devices"},
               CommandHelp("briding-devices", "list bridging device's name"));
  ExpectAnswer(pkg, {"h", "change-subnet"}, CommandHelp("change-subnet"));
  ExpectAnswer(pkg, {"get-ipam-pool", "--help"}, CommandHelp("get-ipam-pool"));
  // A command without usage text keeps the " - " after its name.
  ExpectAnswer(pkg, {"help", "get-ipam-pool"},
               "NAME:\n   netmender get-ipam-pool - \n\n"
               "USAGE:\n   netmender get-ipam-pool [arguments...]\n");
  ExpectAnswer(pkg, {"get-network-id", "extra", "-h"}, CommandHelp("get-network-id"));
  ExpectAnswer(pkg, {"help", "h"},
               "NAME:\n   netmender help - Shows a list of commands or help for one command\n\n"
               "USAGE:\n   netmender help [command]\n");
}

TEST(NetmenderCliTest, PrintsTheVersion) {
  Package pkg;
  ExpectAnswer(pkg, {"-v"}, "netmender version 0.1.1\n");
  ExpectAnswer(pkg, {"--version"}, "netmender version 0.1.1\n");
  ExpectAnswer(pkg, {"--version", "get-network-id"}, "netmender version 0.1.1\n");
}

TEST(NetmenderCliTest, ReportsAnUnknownCommandQuoted) {
  Package pkg;
  const std::pair<std::string, std::string> names[] = {
      {"foo", R"("foo")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\there\nnew\x01\x7f", R"("tab\there\nnew\x01\x7f")"},
      {"bad\xff\xc3(utf8", R"("bad\xff\xc3(utf8")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"BRIDING-DEVICES", R"("BRIDING-DEVICES")"},
  };
  for (const auto& [name, quoted] : names) {
    std::string line = "netmender: command " + quoted + " not found.\n";
    ExpectAnswer(pkg, {name}, line);
    ExpectAnswer(pkg, {"help", name}, line);
    ExpectAnswer(pkg, {"--system-docker", name, "--network-id", "x"}, line);
  }
}

TEST(NetmenderCliTest, RefusesAnOptionAfterTheCommand) {
  Package pkg;
  const std::string reason = "Incorrect Usage: flag provided but not defined: -";
  ExpectAnswer(pkg, {"change-subnet", "--network-id", "abc"},
               reason + "network-id\n\n" + CommandHelp("change-subnet"));
  ExpectAnswer(pkg, {"get-network-id", "x", "--system-docker"},
               reason + "system-docker\n\n" + CommandHelp("get-network-id"));
  ExpectAnswer(pkg, {"briding-devices", "-v"},
               reason + "v\n\n" + CommandHelp("briding-devices", "list bridging device's name"));
}

TEST(NetmenderCliTest, RefusesABadGlobalOption) {
  Package pkg;
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--network-id"}, "flag needs an argument: -network-id"},
      {{"--system-docker", "--new-subnet"}, "flag needs an argument: -new-subnet"},
      {{"--nope", "get-network-id"}, "flag provided but not defined: -nope"},
      {{"--network-id=abc", "-x\"\\\x01\xff"}, "flag provided but not defined: -x\"\\\x01\xff"},
      {{"---network-id", "abc"}, "bad flag syntax: ---network-id"},
      {{"--system-docker=maybe"},
       "invalid boolean value \"maybe\" for -system-docker: parse error"},
  };
  for (const auto& [args, reason] : cases) {
    ExpectAnswer(pkg, args, "Incorrect Usage. " + reason + "\n\n" + AppHelp());
  }
}

TEST(NetmenderCliTest, ReportsMissingArgumentsWithoutOpeningTheStore) {
  Package pkg;
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"change-subnet"}, "missing network ID\n"},
      {{"--new-subnet", "10.1.0.0/16", "change-subnet"}, "missing network ID\n"},
      {{"--network-id", "", "--new-subnet", "x", "change-subnet"}, "missing network ID\n"},
      {{"--network-id", "abc", "change-subnet"}, "missing new subnet\n"},
      {{"--network-id=\"\\\n\xff", "--new-subnet=", "change-subnet"}, "missing new subnet\n"},
      {{"get-ipam-pool"}, "missing network ID\n"},
      {{"--system-docker", "get-ipam-pool", "extra"}, "missing network ID\n"},
  };
  for (const auto& [args, out] : cases) ExpectAnswer(pkg, args, out);
}

TEST(NetmenderCliTest, NamesItselfAsInvoked) {
  Package pkg;
  std::filesystem::create_symlink(pkg.program(), pkg.root() + "/bin/nm");
  RunResult r = testsupport::Run({pkg.root() + "/bin/nm"});
  EXPECT_EQ(r.out, AppHelp("nm"));
  EXPECT_EQ(r.status, 0);
}

// The store is looked for two levels above the program's path as invoked, cleaned but with no
// link resolved. A command that opens the store creates it there; that is what these observe.
class StoreLocationTest : public ::testing::Test {
 protected:
  // Runs a store command and checks that it opened (created) exactly `expected`.
  void ExpectStoreAt(const std::vector<std::string>& argv, const RunOptions& options,
                     const std::string& expected) {
    std::vector<std::string> args = argv;
    args.push_back("get-network-id");
    RunResult r = testsupport::Run(args, options);
    EXPECT_EQ(r.signal, 0) << Show(args);
    EXPECT_TRUE(Exists(expected)) << Show(args) << " from " << options.cwd << "\n"
                                  << r.out << r.err;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(pkg_.tmp())) {
      if (entry.path().filename() == "local-kv.db") {
        EXPECT_EQ(entry.path().string(), expected) << Show(args);
      }
    }
    std::filesystem::remove(expected);
  }

  Package pkg_;
};

TEST_F(StoreLocationTest, FollowsTheProgramPath) {
  const std::string root = pkg_.root();
  ExpectStoreAt({pkg_.program()}, {}, pkg_.storeFile());
  ExpectStoreAt({pkg_.program(), "--system-docker"}, {}, pkg_.storeFile(true));
  ExpectStoreAt({pkg_.program(), "--system-docker=false"}, {}, pkg_.storeFile());
  // Relative paths are taken against the working directory.
  RunOptions inRoot;
  inRoot.cwd = root;
  ExpectStoreAt({"bin/netmender"}, inRoot, pkg_.storeFile());
  RunOptions inBin;
  inBin.cwd = root + "/bin";
  ExpectStoreAt({"./netmender", "--system-docker"}, inBin, pkg_.storeFile(true));
  ExpectStoreAt({"../bin/./netmender"}, inBin, pkg_.storeFile());
}

TEST_F(StoreLocationTest, DoesNotResolveLinks) {
  // <tmp>/other/bin/netmender is a link to the package's program (itself a link to the build):
  // the store belongs to <tmp>/other.
  const std::string other = pkg_.tmp() + "/other";
  std::filesystem::create_directories(other + "/bin");
  std::filesystem::create_symlink(pkg_.program(), other + "/bin/netmender");
  ExpectStoreAt({other + "/bin/netmender"}, {},
                other + "/var/lib/docker/network/files/local-kv.db");

  // A linked directory on the way counts as it is written, in the path and in $PWD.
  const std::string alias = pkg_.tmp() + "/alias";
  std::filesystem::create_directories(alias);
  std::filesystem::create_directory_symlink(pkg_.root() + "/bin", alias + "/bin");
  ExpectStoreAt({alias + "/bin/netmender", "--system-docker"}, {},
                alias + "/system-docker/network/files/local-kv.db");
  RunOptions logical;
  logical.cwd = alias + "/bin";
  logical.env = {{"PWD", alias + "/bin"}};
  ExpectStoreAt({"./netmender"}, logical, alias + "/var/lib/docker/network/files/local-kv.db");
  // A $PWD that does not name the working directory is not believed.
  RunOptions stalePwd;
  stalePwd.cwd = alias + "/bin";
  stalePwd.env = {{"PWD", other + "/bin"}};
  ExpectStoreAt({"./netmender"}, stalePwd, pkg_.storeFile());
}

TEST_F(StoreLocationTest, ABareNameIsFoundOnTheSearchPathAsTheShellFoundIt) {
  const std::string work = pkg_.tmp() + "/work/a/b";
  std::filesystem::create_directories(work);
  // Entries that cannot hold the program come first: a relative one, a missing directory, and one
  // with a file of that name that cannot be run.
  const std::string plain = pkg_.tmp() + "/plain";
  std::filesystem::create_directories(plain);
  std::ofstream(plain + "/netmender") << "not a program\n";
  RunOptions options;
  options.cwd = work;
  options.env = {{"PATH", "bin:" + pkg_.tmp() + "/none:" + plain + ":" + pkg_.root() + "/bin"},
                 {"PWD", work}};
  ExpectStoreAt({"netmender"}, options, pkg_.storeFile());
  ExpectStoreAt({"netmender", "--system-docker"}, options, pkg_.storeFile(true));
  EXPECT_FALSE(Exists(pkg_.tmp() + "/work/a/var")) << "created in the working directory";
  EXPECT_FALSE(Exists(pkg_.tmp() + "/work/a/system-docker"));

  // Started by a bare name that the search path does not hold, the working directory is all
  // there is to go by.
  RunOptions elsewhere = options;
  elsewhere.env = {{"PATH", plain}, {"PWD", work}};
  elsewhere.argv0 = "netmender";
  ExpectStoreAt({pkg_.program()}, elsewhere,
                pkg_.tmp() + "/work/a/var/lib/docker/network/files/local-kv.db");
}

// A relative entry of the search path (or the empty one, the working directory itself) is taken
// against the working directory as the shell took it, in order, and only the running program
// counts. Each case runs the package's program under the bare name.
TEST_F(StoreLocationTest, ARelativeSearchPathEntryIsTakenAgainstTheWorkingDirectory) {
  const std::string root = pkg_.root();
  // Another program of the name, first on the path but not the one running.
  std::filesystem::create_directories(root + "/other/bin");
  std::ofstream(root + "/other/bin/netmender") << "#!/bin/sh\n";
  std::filesystem::permissions(root + "/other/bin/netmender", std::filesystem::perms::owner_all);
  // A linked directory in the working directory's name counts as written, as for a path.
  const std::string alias = pkg_.tmp() + "/alias";
  std::filesystem::create_directories(alias);
  std::filesystem::create_directory_symlink(root + "/bin", alias + "/bin");
  struct Case {
    std::string cwd, searchPath;
    bool systemDocker;
    std::string store;
  };
  const Case cases[] = {
      {root, "bin:/usr/bin", false, pkg_.storeFile()},
      {root, "none:other/bin:./bin/:/usr/bin", true, pkg_.storeFile(true)},
      {root + "/bin", "/usr/bin::bin", false, pkg_.storeFile()},
      {root + "/bin", ".", true, pkg_.storeFile(true)},
      {pkg_.tmp(), "pkg/other/bin:pkg/bin", false, pkg_.storeFile()},
      {alias, "bin", false, alias + "/var/lib/docker/network/files/local-kv.db"},
  };
  for (const Case& c : cases) {
    RunOptions options;
    options.cwd = c.cwd;
    options.env = {{"PATH", c.searchPath}, {"PWD", c.cwd}};
    options.argv0 = "netmender";
    SCOPED_TRACE("PATH=" + c.searchPath + " in " + c.cwd);
    ExpectStoreAt(c.systemDocker ? std::vector<std::string>{pkg_.program(), "--system-docker"}
                                 : std::vector<std::string>{pkg_.program()},
                  options, c.store);
  }
}

}  // namespace
