#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kestrelvox/shared/base/text_format.h"

namespace talvex {

// One timed piece of a transcript. A new segment is written
// TranscriptSegment{.start = 0, .end = 1.5, .track = "Microphone", .text = "Hello"}:
// a fresh id, revision 0, final, no language.
struct TranscriptSegment {
  kestrelvox::Uuid id = kestrelvox::Uuid::random();
  double start = 0;  // seconds on the recording's timeline
  double end = 0;
  std::string track{};  // the speaker or audio source, free text
  std::string text{};
  std::int64_t revision = 0;
  bool isFinal = true;
  // Set on the segments of a translation to its target language.
  std::optional<std::string> language{};

  // The recognizer's token pieces (which carry their own leading blanks)
  // joined without separator, with white space and line breaks trimmed from
  // both ends.
  static std::string joinTokens(const std::vector<std::string>& tokens);

  bool operator==(const TranscriptSegment&) const = default;
};

// JSON object keyed by the field names; "language" is optional, every other
// key required.
void to_json(nlohmann::json& json, const TranscriptSegment& segment);
void from_json(const nlohmann::json& json, TranscriptSegment& segment);

}  // namespace talvex
