#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace test_support {

// Writes `text` to `path` as it is, making the folder first when it is
// missing. Throws std::runtime_error when the file cannot be written.
void writeTextFile(const std::filesystem::path& path, std::string_view text);

// The whole file, or "" when it is missing or unreadable: for logs and
// hand-off files a helper process may not have written yet.
std::string readTextFileOrEmpty(const std::filesystem::path& path);

}  // namespace test_support
