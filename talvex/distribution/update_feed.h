#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvex/distribution/build_number.h"

// The update feed: a JSON object whose "items" list the published builds.
//
//   {"items": [{"version": "245", "shortVersion": "1.4", "url": "https://...",
//               "length": 123456, "edSignature": "<Base64>"}]}
//
// "version" is the build number the item installs, "url" the https address
// of the gzip-compressed executable, "length" its size in bytes and
// "edSignature" the Base64 Ed25519 signature of those bytes.
namespace talvex {

struct UpdateItem {
  std::string version;
  std::string shortVersion;
  std::string url;
  std::uint64_t length = 0;
  // As the feed gives it; none for an unsigned item, which is never installed.
  std::optional<std::string> edSignature;

  bool operator==(const UpdateItem&) const = default;
};

// The largest feed read and the largest download accepted.
inline constexpr std::size_t kMaximumFeedBytes = 4 * 1024 * 1024;
inline constexpr std::uint64_t kMaximumUpdateBytes = 1024ULL * 1024 * 1024;

// The feed's items in their order. Throws UpdaterError (invalidFeed) naming
// the fault for text that is not a JSON object with an "items" list, or for
// an item without a text "version" (a valid build number), "shortVersion"
// and "url", or without a whole-number "length" from 1 up to
// `kMaximumUpdateBytes`; an "edSignature" that is present must be text.
std::vector<UpdateItem> parseUpdateFeed(std::string_view text);

// The item with the highest build number above `currentBuild`; the first of
// equals. Nothing when no item is newer: an update never installs an older
// or the same build.
std::optional<UpdateItem> chooseUpdate(const std::vector<UpdateItem>& items, const BuildNumber& currentBuild);

}  // namespace talvex
