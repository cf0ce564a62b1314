#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelvox/shared/base/text_format.h"
#include "talvex/core/call_origin.h"
#include "talvex/core/meeting_analysis.h"
#include "talvex/core/record_coding.h"
#include "talvex/core/text_artifact.h"
#include "talvex/core/transcript_segment.h"

namespace talvex {

// One entry of the recordings library, stored as "recording.json" in a
// folder of its own. The format is shared with the sibling meeting-recording
// application, so keys, types and encodings are fixed.
//
// A new recording is written Recording{.title = "..."}: a fresh id, created
// now, state "recording", everything else empty or absent.
struct Recording {
  kestrelvox::Uuid id = kestrelvox::Uuid::random();  // its text form names the folder
  std::string title{};
  Date createdAt = recordDateNow();  // the history is ordered by it, newest first
  // "recording", "ready", "transcribing", "done" or "interrupted"; any other
  // text read from a file is kept as it is.
  std::string state = "recording";
  std::vector<std::string> audioFiles{};      // names inside the recording's folder
  std::map<std::string, double> offsets{};    // audio file name -> start in seconds
  std::vector<TranscriptSegment> segments{};  // in time order
  double duration = 0;                        // seconds of recorded audio
  std::optional<std::string> failure{};       // the last failure, for the user
  std::optional<std::string> engine{};        // "Parakeet" or "Apple Speech"
  std::optional<CallOrigin> callOrigin{};
  std::optional<TextArtifact> summary{};
  // Keyed by target language; absent until the first translation.
  std::optional<std::map<std::string, TextArtifact>> translations{};
  std::optional<TextJob> textJob{};
  std::optional<std::string> dictationTarget{};  // "original" or a translation language
  std::optional<bool> favorite{};                // absent: not marked
  std::optional<MeetingAnalysis> analysis{};
  std::optional<AnalysisOptions> analysisOptions{};

  // The segments as display text: "[mm:ss] track\ntext" per segment, joined
  // by an empty line. Minutes keep counting past 59; a start before zero or
  // NaN shows as 00:00, one beyond the 64-bit range as its largest value.
  std::string transcript() const;
  // TranscriptIdentity::digest of the segments.
  std::string sourceDigest() const;
  // Whether `artifact` was made from the current segments.
  bool isCurrent(const TextArtifact& artifact) const;

  // Attaches a detected call to a recording that has none (false, and
  // nothing changed, when it has one). A title that is still the fallback
  // title of the creation time becomes the origin's recording title; a title
  // the user chose stays.
  bool adoptCallOrigin(const CallOrigin& origin, const icu::TimeZone& timeZone);
  // Gives the stored origin a meeting title learned later: only when `origin`
  // comes from the same application and service, brings a title that is not
  // blank, and the stored origin has none. A title still made from the
  // stored origin is renewed with the meeting title; a title the user chose
  // stays.
  bool enrichCallTitle(const CallOrigin& origin, const icu::TimeZone& timeZone);

  bool operator==(const Recording&) const = default;
};

// The "recording.json" object: the eight keys "id", "title", "createdAt",
// "state", "audioFiles", "offsets", "segments" and "duration" are required,
// the optional ones are written only when present.
void to_json(nlohmann::json& json, const Recording& recording);
void from_json(const nlohmann::json& json, Recording& recording);

// The stored text of a recording: pretty printed, keys sorted. Throws
// RecordEncodingError when a number in it (nested ones included) is NaN or
// infinite.
std::string encodeRecording(const Recording& recording);
// Reads a stored text; throws RecordDecodingError naming the first offending
// value.
Recording decodeRecording(std::string_view text);

}  // namespace talvex
