#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "talvex/core/record_coding.h"
#include "talvex/core/transcript_segment.h"

namespace talvex {

// A text derived from a transcript (a translation or a summary), with the
// digest of the segments it was made from (TranscriptIdentity::digest), so
// that a later change of the transcript shows it to be stale.
// TextArtifact{.text = ..., .sourceDigest = ..., .engine = ..., .segments = ...}
// is made now.
struct TextArtifact {
  std::string text{};
  std::string sourceDigest{};  // 64 lower-case hexadecimal digits
  std::string engine{};        // what made the text, shown to the user
  Date createdAt = recordDateNow();
  // A translation's translated segments; absent for a summary.
  std::optional<std::vector<TranscriptSegment>> segments{};

  bool operator==(const TextArtifact&) const = default;
};

// The status of the latest background text job on a recording.
struct TextJob {
  std::string kind{};   // "translation"
  std::string state{};  // "running", "done" or "interrupted"
  std::optional<std::string> message{};

  bool operator==(const TextJob&) const = default;
};

void to_json(nlohmann::json& json, const TextArtifact& artifact);
void from_json(const nlohmann::json& json, TextArtifact& artifact);
void to_json(nlohmann::json& json, const TextJob& job);
void from_json(const nlohmann::json& json, TextJob& job);

}  // namespace talvex
