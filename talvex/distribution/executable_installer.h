#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

// Putting a downloaded build in place of the running one.
namespace talvex {

// The gzip stream's content. Throws UpdaterError (installationFailed) for
// data that is not one complete gzip stream, or that unpacks to more than
// `limit` bytes.
std::string unpackGzip(std::string_view compressed, std::size_t limit);

// Replaces `executable` with the unpacked `gzipPayload` so that a crash
// leaves either the old or the new file: a temporary file beside it, flushed,
// with the old file's mode, renamed over it. Throws UpdaterError
// (installationFailed) and leaves the old file whole when the payload does
// not unpack or the folder cannot be written.
void installExecutable(const std::filesystem::path& executable, std::string_view gzipPayload);

// The running program's file: /proc/self/exe with symbolic links resolved.
// Throws UpdaterError (installationFailed) when it cannot be resolved.
std::filesystem::path runningExecutableToReplace();

// Replaces the process with `executable`, started with the arguments of this
// run (from /proc/self/cmdline). Returns only by throwing UpdaterError
// (relaunchFailed).
void relaunchExecutable(const std::filesystem::path& executable);

}  // namespace talvex
