#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Whole-file reads and crash-safe whole-file writes.
namespace platform::sys {

// The file's bytes. Throws std::filesystem::filesystem_error (its code() tells
// a missing file from other failures).
std::string readWholeFile(const std::filesystem::path& path);

// Replaces `path` with `bytes` so that a crash at any moment leaves either the
// old file or the new one, never a mixture: a unique temporary file in the same
// folder is written and flushed to disk, renamed over the target, and the
// folder is flushed. An existing target keeps its permission bits; a new one
// gets 0644. Throws std::filesystem::filesystem_error; a failure before the
// rename leaves the old file untouched and no temporary file behind.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace platform::sys
