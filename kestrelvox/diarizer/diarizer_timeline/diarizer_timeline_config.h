#pragma once

#include <cstdint>
#include <optional>

// How per-frame speaker-slot probabilities become speaker turns: the
// thresholds, paddings and minimum lengths of the segment builder, and how
// much raw probability the timeline keeps.
namespace kestrelvox {

// The score a segment's `activity` averages over its active frames. The
// thresholds always compare the raw frame values; only the stored score
// differs.
enum class DiarizerActivityType { sigmoids, logits };

using DiarizerActivityFunction = float (*)(float);

// `sigmoids`: the value itself. `logits`: ln(p / (1 − p)) in 32-bit float,
// p clamped to [0.000001, 0.999999] first (a NaN passes unclamped).
DiarizerActivityFunction evaluationFunction(DiarizerActivityType type);

// Seconds to a frame count: seconds / frameDurationSeconds in 32-bit float,
// rounded to nearest with halves away from zero. Throws
// std::invalid_argument naming the value when the count is not finite or
// does not fit 64 bits (a zero frame duration included).
std::int64_t framesForSeconds(float seconds, float frameDurationSeconds);

// A default-constructed value is defaults(1, 0.08). No value is validated
// here: the timeline refuses the ones it cannot use.
struct DiarizerTimelineConfig {
  std::int64_t numSpeakers = 1;
  float frameDurationSeconds = 0.08f;
  // A silent slot starts speaking on a value strictly above this.
  float onsetThreshold = 0.5f;
  // A speaking slot goes on speaking while the value is at or above this.
  float offsetThreshold = 0.5f;
  std::int64_t onsetPadFrames = 0;
  std::int64_t offsetPadFrames = 0;
  // Shortest run of active frames (before padding) that counts as speech.
  std::int64_t minFramesOn = 0;
  // Gaps of at most this many frames between padded turns of a slot close.
  std::int64_t minFramesOff = 0;
  // Finalized frames of raw probabilities kept (none: all).
  std::optional<std::int64_t> maxStoredFrames;
  DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
  // Whether turns are kept on the timeline's speakers or only returned.
  bool storeSegments = true;

  // The frame form with its two fallbacks: no slot count means 1, no frame
  // duration 0.08 s.
  static DiarizerTimelineConfig withFrames(std::optional<std::int64_t> numSpeakers,
                                           std::optional<float> frameDurationSeconds, float onsetThreshold,
                                           float offsetThreshold, std::int64_t onsetPadFrames,
                                           std::int64_t offsetPadFrames, std::int64_t minFramesOn,
                                           std::int64_t minFramesOff, DiarizerActivityType activityType,
                                           std::optional<std::int64_t> maxStoredFrames, bool storeSegments);
  // The seconds form: the same fallbacks, each duration converted with the
  // chosen frame duration (framesForSeconds, which may throw).
  static DiarizerTimelineConfig withSeconds(std::optional<std::int64_t> numSpeakers,
                                            std::optional<float> frameDurationSeconds, float onsetThreshold,
                                            float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds,
                                            float minDurationOn, float minDurationOff,
                                            DiarizerActivityType activityType,
                                            std::optional<std::int64_t> maxStoredFrames, bool storeSegments);
  // The given slots and frame duration, thresholds 0.5, no pads or
  // minimums, everything stored, `sigmoids`.
  static constexpr DiarizerTimelineConfig defaults(std::int64_t numSpeakers, float frameDurationSeconds) {
    DiarizerTimelineConfig config;
    config.numSpeakers = numSpeakers;
    config.frameDurationSeconds = frameDurationSeconds;
    return config;
  }
  // Four slots of 0.08 s with the defaults above.
  static const DiarizerTimelineConfig sortformerDefault;

  // Seconds views of the four frame counts: frameDurationSeconds × count on
  // reading; framesForSeconds on writing.
  float onsetPadSeconds() const;
  float offsetPadSeconds() const;
  float minDurationOn() const;
  float minDurationOff() const;
  void setOnsetPadSeconds(float seconds);
  void setOffsetPadSeconds(float seconds);
  void setMinDurationOn(float seconds);
  void setMinDurationOff(float seconds);

  bool operator==(const DiarizerTimelineConfig&) const = default;
};

inline constexpr DiarizerTimelineConfig DiarizerTimelineConfig::sortformerDefault =
    DiarizerTimelineConfig::defaults(4, 0.08f);

}  // namespace kestrelvox
