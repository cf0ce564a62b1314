#include "talvex/core/transcript_segment.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "talvex/core/record_json.h"

namespace talvex {
namespace {

// Unicode white space (line breaks included) at the ends of `text` removed.
std::string trimmedOfWhiteSpace(const std::string& text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace

std::string TranscriptSegment::joinTokens(const std::vector<std::string>& tokens) {
  std::string joined;
  for (const auto& token : tokens) joined += token;
  return trimmedOfWhiteSpace(joined);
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
