#include "talvex/core/transcript_segment.h"

#include "kestrelvox/shared/text/unicode_text.h"
#include "talvex/core/record_json.h"

namespace talvex {

std::string TranscriptSegment::joinTokens(const std::vector<std::string>& tokens) {
  std::string joined;
  for (const auto& token : tokens) joined += token;
  return std::string(kestrelvox::trimUnicodeWhitespace(joined));
}

void to_json(nlohmann::json& json, const TranscriptSegment& segment) {
  json = {{"id", recordjson::write(segment.id)},
          {"start", segment.start},
          {"end", segment.end},
          {"track", segment.track},
          {"text", segment.text},
          {"revision", segment.revision},
          {"isFinal", segment.isFinal}};
  if (segment.language) json["language"] = *segment.language;
}

void from_json(const nlohmann::json& json, TranscriptSegment& segment) {
  const recordjson::Reader reader(json);
  segment.id = reader.required<kestrelvox::Uuid>("id");
  segment.start = reader.required<double>("start");
  segment.end = reader.required<double>("end");
  segment.track = reader.required<std::string>("track");
  segment.text = reader.required<std::string>("text");
  segment.revision = reader.required<std::int64_t>("revision");
  segment.isFinal = reader.required<bool>("isFinal");
  segment.language = reader.optional<std::string>("language");
}

}  // namespace talvex
