#include "talvex/telemetry/talvex_event.h"

namespace talvex {

std::string_view toString(TalvexEvent event) {
  switch (event) {
    case TalvexEvent::appOpened: return "app.opened";
    case TalvexEvent::dictationStarted: return "dictation.started";
    case TalvexEvent::updateFound: return "update.found";
    case TalvexEvent::updateDownloaded: return "update.downloaded";
    case TalvexEvent::updateInstalled: return "update.installed";
    case TalvexEvent::updateFailed: return "update.failed";
    case TalvexEvent::appUncleanExit: return "app.uncleanexit";
  }
  return {};
}

std::optional<TalvexEvent> talvexEventFromString(std::string_view rawValue) {
  for (const TalvexEvent event : allTalvexEvents()) {
    if (toString(event) == rawValue) return event;
  }
  return std::nullopt;
}

const std::vector<TalvexEvent>& allTalvexEvents() {
  static const std::vector<TalvexEvent> cases = {
      TalvexEvent::appOpened,       TalvexEvent::dictationStarted, TalvexEvent::updateFound,
      TalvexEvent::updateDownloaded, TalvexEvent::updateInstalled, TalvexEvent::updateFailed,
      TalvexEvent::appUncleanExit,
  };
  return cases;
}

}  // namespace talvex
