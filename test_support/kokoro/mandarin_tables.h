#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace test_support::kokoro {

// The folder of the Mandarin tables built from Debian data: the files
// "pinyin_single.bin", "pinyin_phrases.bin" and the three segmenter tables,
// as the engine downloads them.
std::filesystem::path mandarinTablesDir();

// Sentences and the words the reference segmenter cut them into.
std::vector<std::pair<std::string, std::vector<std::string>>> referenceCuts();

}  // namespace test_support::kokoro
