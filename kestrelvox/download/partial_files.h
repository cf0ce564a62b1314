#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrelvox {

// The names a download in progress gives its files beside the destination.
// The downloader writes under them and the model cache spares what a held
// lock guards by them, so both take them from here.

inline constexpr std::string_view kPartialFileSuffix = ".partial";
inline constexpr std::string_view kWriterLockSuffix = ".lock";

// Where the bytes of `destination` gather until they are validated.
inline std::filesystem::path partialFileFor(const std::filesystem::path& destination) {
  return destination.string() + std::string(kPartialFileSuffix);
}

// The lock file that makes one writer at a time own a partial file.
inline std::filesystem::path writerLockFor(const std::filesystem::path& partial) {
  return partial.string() + std::string(kWriterLockSuffix);
}

}  // namespace kestrelvox
