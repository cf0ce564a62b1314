#include "talvex/core/recording_history.h"

#include <algorithm>

namespace talvex::RecordingHistory {

void upsert(const Recording& recording, std::vector<Recording>& history) {
  const auto existing =
      std::find_if(history.begin(), history.end(), [&](const Recording& entry) { return entry.id == recording.id; });
  if (existing != history.end()) {
    if (existing->createdAt == recording.createdAt) {
      *existing = recording;
      return;
    }
    history.erase(existing);
  }
  const auto before = std::find_if(history.begin(), history.end(),
                                   [&](const Recording& entry) { return entry.createdAt < recording.createdAt; });
  history.insert(before, recording);
}

}  // namespace talvex::RecordingHistory
