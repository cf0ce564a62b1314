#include "kestrelvox/diarizer/offline/clustering/speaker_count_constraints.h"

#include <algorithm>
#include <string>

#include "kestrelvox/shared/base/app_logger.h"

namespace kestrelvox {

namespace {

const AppLogger& logger() {
  static const AppLogger instance("SpeakerCountConstraints");
  return instance;
}

}  // namespace

SpeakerCountConstraints SpeakerCountConstraints::resolve(std::int64_t numEmbeddings,
                                                         std::optional<std::int64_t> numSpeakers,
                                                         std::optional<std::int64_t> minSpeakers,
                                                         std::optional<std::int64_t> maxSpeakers) {
  std::int64_t lower = numSpeakers ? *numSpeakers : minSpeakers.value_or(1);
  std::int64_t upper = numSpeakers ? *numSpeakers : maxSpeakers.value_or(numEmbeddings);
  const auto clamp = [numEmbeddings](std::int64_t v) { return std::max<std::int64_t>(1, std::min(v, numEmbeddings)); };
  lower = clamp(lower);
  upper = clamp(upper);
  if (lower > upper) {
    logger().warning("minSpeakers (" + std::to_string(lower) + ") > maxSpeakers (" + std::to_string(upper) +
                     "); clamping minSpeakers to " + std::to_string(upper));
    lower = upper;
  }
  SpeakerCountConstraints result;
  if (lower == upper) result.numSpeakers = lower;
  result.minSpeakers = lower;
  result.maxSpeakers = upper;
  logger().debug("Resolved constraints: numSpeakers=" +
                 (result.numSpeakers ? std::to_string(*result.numSpeakers) : std::string("nil")) +
                 ", min=" + std::to_string(lower) + ", max=" + std::to_string(upper));
  return result;
}

}  // namespace kestrelvox
