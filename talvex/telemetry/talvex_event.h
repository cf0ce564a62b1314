#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace talvex {

// The usage events this application sends; each raw value is the name sent
// on the wire.
enum class TalvexEvent {
  appOpened,         // "app.opened"
  dictationStarted,  // "dictation.started"
  updateFound,       // "update.found"
  updateDownloaded,  // "update.downloaded"
  updateInstalled,   // "update.installed"
  updateFailed,      // "update.failed"
  appUncleanExit,    // "app.uncleanexit"
};

std::string_view toString(TalvexEvent event);
// Exact match of a raw name; nothing otherwise.
std::optional<TalvexEvent> talvexEventFromString(std::string_view rawValue);
// Every case in declaration order.
const std::vector<TalvexEvent>& allTalvexEvents();

}  // namespace talvex
