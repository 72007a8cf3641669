// Lexical path handling for finding the program's own package: no symbolic link is resolved,
// so a program reached through a link belongs to the package the link sits in. A program started
// by a bare name is looked up on the search path, as the shell that started it did.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace cli {

// The shortest path naming the same file by lexical rules only: repeated slashes collapse,
// "." elements go, ".." removes the element before it (and stays at the root or at the start
// of a relative path). An empty path is ".".
std::string cleanPath(std::string_view path);

// `path` made absolute against `cwd` and cleaned. With an empty `cwd` a relative path stays
// relative (cleaned).
std::string absolutePath(std::string_view path, std::string_view cwd);

// All but the last element of `path`, cleaned: "/opt/pkg/bin" for "/opt/pkg/bin/netmender",
// "/" for "/x" and for "/", "." for a bare name.
std::string parentDir(std::string_view path);

// The working directory as the user's shell names it: $PWD when it is absolute and names the
// same directory as ".", else the kernel's (link-free) name. Empty when neither is known.
std::string WorkingDirectory();

// A file as the kernel tells files apart.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};

// The file the running program was started from (/proc/self/exe); absent when it cannot be told.
std::optional<FileId> RunningProgram();

// The program as it was started: `argv0` itself when it names a path (it holds a "/"); for a bare
// name, the first executable file of that name in an entry of `searchPath` (a ":"-separated list,
// as $PATH), the way the shell found it: a relative entry names a directory below the working
// directory and an empty one the working directory itself, so the result is then relative to it
// ("bin/netmender", "./netmender"); else `argv0` unchanged. With `self`, only that file counts:
// a program started by a bare name without the search path (another program of that name may
// come first there) never takes another package's store for its own.
std::string InvokedProgram(std::string_view argv0, std::string_view searchPath,
                           std::optional<FileId> self);

// The directory that holds the network store for a program invoked as `argv0` from `cwd`: the
// package root two levels above the absolute, cleaned program path, then
// "/system-docker/network/files" or "/var/lib/docker/network/files".
std::string StoreDirectory(std::string_view argv0, std::string_view cwd, bool systemDocker);

}  // namespace cli
