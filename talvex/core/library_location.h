#pragma once

#include <filesystem>
#include <stdexcept>

#include "platform/sys/bundle.h"

namespace talvex {

// Where the recordings library lies.
namespace LibraryLocation {

// The information key of a review build's library folder.
inline constexpr const char* kReviewLibraryKey = "TalvexReviewLibrary";

// A review build (identifier ending in ".review") whose kReviewLibraryKey is
// text starting with "/" uses that folder as it is. Every other build uses
// `folder` (a relative path, possibly of several components) under the
// application-support folder ($XDG_DATA_HOME or ~/.local/share). Throws
// std::runtime_error naming HOME and XDG_DATA_HOME when neither gives a
// folder: the library is never put where it would not last.
std::filesystem::path root(const std::filesystem::path& folder, const platform::sys::Bundle& bundle);

}  // namespace LibraryLocation
}  // namespace talvex
