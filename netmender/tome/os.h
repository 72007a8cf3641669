// The engine's only way to the operating system: file, lock, mapping and sync calls.
// Errors carry the system's text (strerror).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

#include "common/fd/fd.h"
#include "netmender/tome/errors.h"

namespace tome::os {

// The engine's descriptors are the repository's owned descriptor.
using File = sys::Fd;

// Closes the file now; the error text of close(2) on failure.
[[nodiscard]] Status close(File& file);

// Opens (creating with `mode` if missing) read-write or read-only.
[[nodiscard]] tl::expected<File, Error> openFile(const std::string& path, bool readOnly,
                                                 mode_t mode);
// Non-blocking advisory whole-file lock. Returns true when taken, false when held elsewhere.
[[nodiscard]] tl::expected<bool, Error> tryLock(int fd, bool exclusive);
[[nodiscard]] Status unlock(int fd);
[[nodiscard]] tl::expected<std::int64_t, Error> fileSize(int fd);
// Reads up to len bytes at off; returns the count read.
[[nodiscard]] tl::expected<std::size_t, Error> readAt(int fd, void* buf, std::size_t len,
                                                      std::uint64_t off);
// Writes the whole range at off (retrying short writes).
[[nodiscard]] Status writeAt(int fd, std::span<const std::byte> data, std::uint64_t off);
// Writes the buffers end to end from off with vectored writes of at most maxIov buffers each
// (retrying short writes).
[[nodiscard]] Status writevAt(int fd, std::span<const std::span<const std::byte>> bufs,
                              std::uint64_t off);
// The most buffers one vectored write takes.
constexpr std::size_t maxIov = 1024;
[[nodiscard]] Status truncate(int fd, std::int64_t size);
[[nodiscard]] Status fsync(int fd);
[[nodiscard]] Status fdatasync(int fd);
// Read-only shared mapping of the first `size` bytes, with `flags` added.
[[nodiscard]] tl::expected<const std::uint8_t*, Error> mapReadOnly(int fd, std::size_t size,
                                                                   int flags);
[[nodiscard]] Status unmap(const std::uint8_t* data, std::size_t size);
[[nodiscard]] Status adviseRandom(const std::uint8_t* data, std::size_t size);
// Private zero-filled memory, or null when there is none. A size that is a multiple of
// hugePageSize is aligned to it and asks for huge pages.
std::uint8_t* mapMemory(std::size_t size);
void unmapMemory(std::uint8_t* data, std::size_t size);
constexpr std::size_t hugePageSize = 2 << 20;
int pageSize();

}  // namespace tome::os
