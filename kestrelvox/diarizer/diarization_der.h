#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

// The diarization error rate of a hypothesis against a reference.
namespace kestrelvox {

// One speaker turn on [start, end), in seconds.
struct DERSpeakerSegment {
  std::string speaker;
  double start = 0;
  double end = 0;

  bool operator==(const DERSpeakerSegment&) const = default;
};

// Times in seconds.
struct DERResult {
  double der = 0;             // (confusion + false alarm + miss) / totalRefSpeech
  double confusion = 0;
  double falseAlarm = 0;
  double miss = 0;
  double totalRefSpeech = 0;  // counted per speaker: overlapped speech counts once per speaker
  std::map<std::string, std::string> mapping;  // hypothesis speaker -> reference speaker

  bool operator==(const DERResult&) const = default;
};

namespace DiarizationDER {

// Lays both lists on a grid of `frameStep`-second frames (a frame belongs to
// a turn when its centre lies in it), maps hypothesis speakers one to one to
// reference speakers for the largest shared time, leaves out the frames
// within `collar` / 2 of every reference turn boundary, and counts miss,
// false alarm and confusion. Throws std::invalid_argument when `frameStep` is
// not finite and positive, `collar` is negative or not finite, a time is not
// finite, the grid would exceed 10^8 frames, or a table of frames by
// speakers (of either list) or of speakers by speakers would exceed 10^8
// cells.
DERResult compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                  double frameStep, double collar);

// The largest frame grid compute accepts, and the most cells of any one
// table it builds.
inline constexpr std::size_t kMaxFrames = 100'000'000;
inline constexpr std::size_t kMaxTableCells = 100'000'000;

}  // namespace DiarizationDER
}  // namespace kestrelvox

template <>
struct std::hash<kestrelvox::DERSpeakerSegment> {
  std::size_t operator()(const kestrelvox::DERSpeakerSegment& s) const noexcept {
    std::size_t h = std::hash<std::string>{}(s.speaker);
    h ^= std::hash<double>{}(s.start) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h ^= std::hash<double>{}(s.end) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
  }
};
