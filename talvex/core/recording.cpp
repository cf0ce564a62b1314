#include "talvex/core/recording.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "talvex/core/record_json.h"
#include "talvex/core/transcript_identity.h"

namespace talvex {
namespace {

// Whole seconds of a start time: truncated toward zero, negative and NaN as
// zero, beyond the 64-bit range as its largest value.
std::int64_t wholeSeconds(double start) {
  if (!(start > 0)) return 0;
  if (start >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(start);
}

void appendTwoDigits(std::string& out, std::int64_t value) {
  if (value < 10) out += '0';
  out += std::to_string(value);
}

}  // namespace

std::string Recording::transcript() const {
  std::string text;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const TranscriptSegment& segment = segments[i];
    if (i > 0) text += "\n\n";
    const std::int64_t seconds = wholeSeconds(segment.start);
    text += '[';
    appendTwoDigits(text, seconds / 60);
    text += ':';
    appendTwoDigits(text, seconds % 60);
    text += "] ";
    text += segment.track;
    text += '\n';
    text += segment.text;
  }
  return text;
}

std::string Recording::sourceDigest() const { return TranscriptIdentity::digest(segments); }

bool Recording::isCurrent(const TextArtifact& artifact) const { return artifact.sourceDigest == sourceDigest(); }

void to_json(nlohmann::json& json, const Recording& recording) {
  json = {{"id", recordjson::write(recording.id)},
          {"title", recording.title},
          {"createdAt", recordjson::write(recording.createdAt)},
          {"state", recording.state},
          {"audioFiles", recording.audioFiles},
          {"offsets", recording.offsets},
          {"segments", recording.segments},
          {"duration", recording.duration}};
  if (recording.failure) json["failure"] = *recording.failure;
  if (recording.engine) json["engine"] = *recording.engine;
  if (recording.callOrigin) json["callOrigin"] = *recording.callOrigin;
  if (recording.summary) json["summary"] = *recording.summary;
  if (recording.translations) json["translations"] = *recording.translations;
  if (recording.textJob) json["textJob"] = *recording.textJob;
  if (recording.dictationTarget) json["dictationTarget"] = *recording.dictationTarget;
  if (recording.favorite) json["favorite"] = *recording.favorite;
  if (recording.analysis) json["analysis"] = *recording.analysis;
  if (recording.analysisOptions) json["analysisOptions"] = *recording.analysisOptions;
}

void from_json(const nlohmann::json& json, Recording& recording) {
  const recordjson::Reader reader(json);
  recording.id = reader.required<kestrelvox::Uuid>("id");
  recording.title = reader.required<std::string>("title");
  recording.createdAt = reader.required<Date>("createdAt");
  recording.state = reader.required<std::string>("state");
  recording.audioFiles = reader.required<std::vector<std::string>>("audioFiles");
  recording.offsets = reader.required<std::map<std::string, double>>("offsets");
  recording.segments = reader.required<std::vector<TranscriptSegment>>("segments");
  recording.duration = reader.required<double>("duration");
  recording.failure = reader.optional<std::string>("failure");
  recording.engine = reader.optional<std::string>("engine");
  recording.callOrigin = reader.optional<CallOrigin>("callOrigin");
  recording.summary = reader.optional<TextArtifact>("summary");
  recording.translations = reader.optional<std::map<std::string, TextArtifact>>("translations");
  recording.textJob = reader.optional<TextJob>("textJob");
  recording.dictationTarget = reader.optional<std::string>("dictationTarget");
  recording.favorite = reader.optional<bool>("favorite");
  recording.analysis = reader.optional<MeetingAnalysis>("analysis");
  recording.analysisOptions = reader.optional<AnalysisOptions>("analysisOptions");
}

std::string encodeRecording(const Recording& recording) { return recordjson::dump(nlohmann::json(recording)); }

Recording decodeRecording(std::string_view text) {
  Recording recording;
  recordjson::read(recordjson::parse(text), recording);
  return recording;
}

}  // namespace talvex
