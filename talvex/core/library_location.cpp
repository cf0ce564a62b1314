#include "talvex/core/library_location.h"

#include "platform/sys/directories.h"

namespace talvex::LibraryLocation {

std::filesystem::path root(const std::filesystem::path& folder, const platform::sys::Bundle& bundle) {
  const auto& identifier = bundle.identifier();
  if (identifier && identifier->ends_with(".review")) {
    const auto reviewLibrary = bundle.infoString(kReviewLibraryKey);
    if (reviewLibrary && reviewLibrary->starts_with('/')) return *reviewLibrary;
  }
  const auto dataHome = platform::sys::dataHomeIfKnown();
  if (!dataHome) {
    throw std::runtime_error(
        "The recordings library has no folder: the environment variable HOME is not set, XDG_DATA_HOME does not "
        "name an absolute folder, and the user has no home folder.");
  }
  return *dataHome / folder;
}

}  // namespace talvex::LibraryLocation
