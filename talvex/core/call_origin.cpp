#include "talvex/core/call_origin.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/text/unicode_text.h"
#include "talvex/core/record_json.h"

namespace talvex {
namespace {

constexpr std::size_t kMaximumTitleCharacters = 160;

// White space (line breaks included) and control characters (category Cc).
// Format characters stay: they join emoji sequences.
bool separatesWords(UChar32 c) { return u_isUWhiteSpace(c) || u_charType(c) == U_CONTROL_CHAR; }

}  // namespace

std::string_view CallOrigin::rawValue(Evidence) { return "likely"; }

std::optional<CallOrigin::Evidence> CallOrigin::evidenceFromRawValue(std::string_view rawValue) {
  if (rawValue == "likely") return Evidence::likely;
  return std::nullopt;
}

CallOrigin::CallOrigin(std::string appName, std::string bundleIdentifier, std::string service,
                       std::optional<std::string> meetingTitle, Date observedAt, Evidence evidence)
    : appName(std::move(appName)),
      bundleIdentifier(std::move(bundleIdentifier)),
      service(std::move(service)),
      meetingTitle(meetingTitle ? cleanMeetingTitle(*meetingTitle) : std::nullopt),
      observedAt(observedAt),
      evidence(evidence) {}

std::optional<std::string> cleanMeetingTitle(std::string_view title) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(title.data());
  const auto length = static_cast<int32_t>(title.size());
  std::string joined;
  bool pendingSpace = false;
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && separatesWords(c)) {
      pendingSpace = !joined.empty();
      continue;
    }
    if (pendingSpace) joined += ' ';
    pendingSpace = false;
    joined.append(title.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  if (joined.empty()) return std::nullopt;
  if (joined.size() <= kMaximumTitleCharacters) return joined;  // fewer bytes than the limit: fewer characters too
  const auto clusters = kestrelvox::graphemeClusters(joined);
  if (clusters.size() <= kMaximumTitleCharacters) return joined;
  std::string cut;
  for (std::size_t i = 0; i < kMaximumTitleCharacters; ++i) cut += clusters[i];
  return cut;
}

void to_json(nlohmann::json& json, const CallOrigin& origin) {
  json = {{"appName", origin.appName},
          {"bundleIdentifier", origin.bundleIdentifier},
          {"service", origin.service},
          {"observedAt", recordjson::write(origin.observedAt)},
          {"evidence", CallOrigin::rawValue(origin.evidence)}};
  if (origin.meetingTitle) json["meetingTitle"] = *origin.meetingTitle;
}

void from_json(const nlohmann::json& json, CallOrigin& origin) {
  const recordjson::Reader reader(json);
  origin.appName = reader.required<std::string>("appName");
  origin.bundleIdentifier = reader.required<std::string>("bundleIdentifier");
  origin.service = reader.required<std::string>("service");
  origin.meetingTitle = reader.optional<std::string>("meetingTitle");
  origin.observedAt = reader.required<Date>("observedAt");
  const auto evidence = reader.required<std::string>("evidence");
  const auto parsed = CallOrigin::evidenceFromRawValue(evidence);
  if (!parsed) throw RecordDecodingError("evidence", "\"" + evidence + "\" is not a known evidence");
  origin.evidence = *parsed;
}

}  // namespace talvex
