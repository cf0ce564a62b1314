#pragma once

#include <filesystem>

namespace kestrelvox::TtsCacheDirectory {

// The folder under which every synthesizer and both grapheme-to-phoneme
// models keep their downloaded models and assets: "kestrelvox" in the user's
// cache folder (the root the model hub's cache also uses). Created when
// nothing stands at the path; something that is not a folder is returned as
// it is. Creation errors pass through as std::filesystem::filesystem_error.
std::filesystem::path ensure();

// The synthesizers' default models folder, "Models" below the root, created
// with its parents when missing; errors pass through like ensure()'s.
std::filesystem::path defaultCacheRoot();

}  // namespace kestrelvox::TtsCacheDirectory
