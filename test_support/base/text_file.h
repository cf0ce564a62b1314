#pragma once

#include <filesystem>
#include <string_view>

namespace test_support {

// Writes `text` to `path` as it is, making the folder first when it is
// missing. Throws std::runtime_error when the file cannot be written.
void writeTextFile(const std::filesystem::path& path, std::string_view text);

}  // namespace test_support
