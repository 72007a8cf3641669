/*
 * Finds the network store's directory from how the program was invoked, using lexical path rules
 * only, so symbolic links are never followed. InvokedProgram turns a bare argv0 into a path
 * through the search path, optionally accepting only the file RunningProgram identifies.
 * StoreDirectory makes that path absolute against a working directory, such as the one
 * WorkingDirectory gives, and climbs two levels.
 */
#include "netmender/cli/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace cli {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the element before it unless that is an unresolved "..": "a/b/../../.."
      // pops b and a, then keeps "..". At the root it is dropped, so "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path keeps the ".." it cannot resolve
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // A relative path whose elements all cancel, such as "a/..", gives "." rather than an empty
  // string.
  return out.empty() ? "." : out;
}

std::string absolutePath(std::string_view path, std::string_view cwd) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  if (cwd.empty()) return cleanPath(path);
  std::string joined(cwd);
  joined += '/';
  joined += path;
  return cleanPath(joined);
}

std::string parentDir(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes "/x" give "/" rather than an empty string.
  return cleanPath(path.substr(0, slash + 1));
}

std::string WorkingDirectory() {
  struct stat dot, pwd;
  const char* env = std::getenv("PWD");
  // Matching device and inode shows $PWD names the same directory, so the shell's path through a
  // link is kept.
  if (env && env[0] == '/' && stat(".", &dot) == 0 && stat(env, &pwd) == 0 &&
      dot.st_dev == pwd.st_dev && dot.st_ino == pwd.st_ino) {
    return env;
  }
  std::vector<char> buf(4096);
  for (;;) {
    if (getcwd(buf.data(), buf.size())) return buf.data();
    // Only a too-small buffer is retried, doubling from 4096 until it passes 1 MiB; any other
    // error gives an empty string.
    if (errno != ERANGE || buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

namespace {

bool isProgram(const std::string& path, std::optional<FileId> self) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0) {
    return false;
  }
  // Without self, any executable regular file qualifies; with self, only the file with that device
  // and inode.
  return !self || (st.st_dev == self->dev && st.st_ino == self->ino);
}

}  // namespace

std::optional<FileId> RunningProgram() {
  struct stat st;
  if (stat("/proc/self/exe", &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::string InvokedProgram(std::string_view argv0, std::string_view searchPath,
                           std::optional<FileId> self) {
  if (argv0.empty() || argv0.find('/') != std::string_view::npos) return std::string(argv0);
  while (true) {
    size_t colon = searchPath.find(':');
    std::string_view entry = searchPath.substr(0, colon);
    // A relative entry names a directory under the working directory, as it did for the shell;
    // an empty one names the working directory itself.
    std::string candidate = (entry.empty() ? std::string(".") : std::string(entry)) + "/";
    candidate += argv0;
    if (isProgram(candidate, self)) return candidate;
    // The last entry has no colon after it; if it fails as well, the bare name is returned
    // unchanged.
    if (colon == std::string_view::npos) return std::string(argv0);
    searchPath.remove_prefix(colon + 1);
  }
}

std::string StoreDirectory(std::string_view argv0, std::string_view cwd, bool systemDocker) {
  // The first parent is the program's directory and the second the package root:
  // "/opt/pkg/bin/netmender" gives "/opt/pkg".
  std::string root = parentDir(parentDir(absolutePath(argv0, cwd)));
  return root + (systemDocker ? "/system-docker/network/files" : "/var/lib/docker/network/files");
}

}  // namespace cli
