#pragma once

#include <vector>

#include "talvex/core/recording.h"

namespace talvex {

// The rule that keeps the in-memory history of recordings ordered newest
// first.
namespace RecordingHistory {

// Puts `recording` into `history`: the entry with its id is replaced in place
// when its creation time is unchanged; otherwise that entry is removed and
// the recording inserted before the first entry created strictly earlier (at
// the end when there is none), so among equal creation times it goes last.
void upsert(const Recording& recording, std::vector<Recording>& history);

}  // namespace RecordingHistory
}  // namespace talvex
