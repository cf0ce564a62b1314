#pragma once

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

// Whole-file reads and crash-safe writes.
namespace platform::sys {

// The whole content of `file`, byte for byte. Throws
// std::filesystem::filesystem_error when it cannot be opened or read, and
// (code EFBIG) when it holds more than `largest` bytes, before reading more
// than that.
std::string readFile(const std::filesystem::path& file,
                     std::size_t largest = std::numeric_limits<std::size_t>::max());

// A fresh name beside `target` (same folder, so a rename onto the target is
// atomic): "." + target's file name + "." + 32 random hex digits + "." +
// `purpose`. Nothing is created.
std::filesystem::path uniqueSiblingPath(const std::filesystem::path& target, std::string_view purpose);

// Writes `bytes` to a new file beside `target` (uniqueSiblingPath with
// `purpose`) and flushes it to the disk; returns its path. Throws
// std::filesystem::filesystem_error and leaves nothing behind on failure.
std::filesystem::path writeSiblingFile(const std::filesystem::path& target, std::string_view bytes,
                                       std::string_view purpose = "tmp");

// Replaces `file` with `bytes` so that after a crash it holds either the old
// or the new content, never a mix: a unique temporary file in the same folder
// is written and flushed, renamed over `file`, and the folder is flushed.
// An existing file keeps its permission bits; a new one is made as open(2)
// would make it (0666 less the process's umask). Throws std::filesystem::filesystem_error on
// failure, leaving the old file as it was and no temporary file behind. The
// folder must exist.
void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes);

// The error a failed file call reports: `what` ("cannot write"), the file,
// and the system's error code (errno unless given).
std::filesystem::filesystem_error fileError(const char* what, const std::filesystem::path& file, int error = errno);

// Writes all of `bytes` to the open descriptor `fd` (of `file`), going on
// after short writes and interruptions. Throws fileError("cannot write").
void writeAll(int fd, std::string_view bytes, const std::filesystem::path& file);

// Flushes a folder's entries (a rename or a new file in it) to the disk.
// Throws std::filesystem::filesystem_error.
void syncDirectory(const std::filesystem::path& folder);

// The running program's file (/proc/self/exe) with its links resolved; none
// when it cannot be resolved, for instance after it was deleted.
std::optional<std::filesystem::path> runningExecutable();

}  // namespace platform::sys
