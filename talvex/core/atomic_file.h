#pragma once

#include <filesystem>
#include <string_view>

namespace talvex {

// Replaces the file at `path` with `bytes` so that a reader, and the file
// after a crash or power loss, holds either the old or the new content, never
// a mixture: the bytes go to a unique temporary file in the same folder,
// which is flushed to disk, renamed over `path`, and the folder flushed too.
// A new file gets the mode 0666 less the process's umask, a replaced one
// keeps its mode. Throws std::filesystem::filesystem_error on failure: before
// the rename the temporary file is removed and `path` is unchanged; when only
// the final flush of the folder fails, the new content is in place but its
// survival of a crash is not assured, and that is reported too.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace talvex
