#pragma once

#include <cstdint>
#include <optional>

namespace kestrelvox {

// A caller's speaker-count wishes made consistent and feasible for a number
// of embeddings: 1 <= minSpeakers <= maxSpeakers <= max(1, embeddings), and
// numSpeakers present exactly when the bounds meet.
struct SpeakerCountConstraints {
  std::optional<std::int64_t> numSpeakers;
  std::int64_t minSpeakers = 1;
  std::int64_t maxSpeakers = 1;

  // An exact count beats the bounds; counts are clamped to [1, numEmbeddings]
  // and a minimum above the maximum is lowered to it with a warning.
  static SpeakerCountConstraints resolve(std::int64_t numEmbeddings, std::optional<std::int64_t> numSpeakers,
                                         std::optional<std::int64_t> minSpeakers,
                                         std::optional<std::int64_t> maxSpeakers);

  bool operator==(const SpeakerCountConstraints&) const = default;
};

}  // namespace kestrelvox
