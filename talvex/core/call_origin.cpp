#include "talvex/core/call_origin.h"

#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/text/unicode_text.h"
#include "talvex/core/call_origin_applications.h"
#include "talvex/core/record_json.h"
#include "talvex/core/recording.h"

namespace talvex {
namespace {

constexpr std::size_t kMaximumTitleCharacters = 160;

// White space (line breaks included) and control characters (category Cc).
// Format characters stay: they join emoji sequences.
bool separatesWords(UChar32 c) { return u_isUWhiteSpace(c) || u_charType(c) == U_CONTROL_CHAR; }

// Bundle identifier -> service of the known native applications.
const std::unordered_map<std::string_view, std::string_view>& nativeServices() {
  static const std::unordered_map<std::string_view, std::string_view> table = [] {
    std::unordered_map<std::string_view, std::string_view> services;
    for (const auto& application : callorigin::kNativeApplications)
      services.emplace(application.bundleIdentifier, application.service);
    return services;
  }();
  return table;
}

const std::unordered_set<std::string_view>& browsers() {
  static const std::unordered_set<std::string_view> table = [] {
    std::unordered_set<std::string_view> identifiers;
    for (const auto& browser : callorigin::kBrowsers) identifiers.insert(browser.bundleIdentifier);
    return identifiers;
  }();
  return table;
}

// Services whose native application is in a call whenever it uses the
// microphone and the speakers.
const std::unordered_set<std::string_view>& meetingClients() {
  static const std::unordered_set<std::string_view> table = {"Zoom", "Microsoft Teams", "Webex"};
  return table;
}

constexpr std::string_view kGoogleMeet = "Google Meet";
constexpr std::string_view kMeetCodePrefix = "Meet - ";
// Web meeting services looked for in browser windows, in this order.
constexpr std::array<std::string_view, 4> kWebServices = {kGoogleMeet, "Microsoft Teams", "Zoom", "Webex"};

// Window titles of a call: equal to an exact title (no meeting title), or
// starting with a prefix or ending with a suffix, the rest being the meeting
// title. Case-sensitive; the blanks belong to the patterns.
struct TitleRules {
  std::vector<std::string_view> exact;
  std::vector<std::string_view> prefixes;
  std::vector<std::string_view> suffixes;
};

const TitleRules* titleRules(std::string_view service) {
  static const std::unordered_map<std::string_view, TitleRules> table = {
      {kGoogleMeet, {{}, {kMeetCodePrefix}, {" - Google Meet"}}},
      {"Zoom", {{"Zoom Meeting", "Zoom Webinar"}, {"Zoom Meeting - "}, {" - Zoom Meeting"}}},
      {"Microsoft Teams",
       {{"Microsoft Teams meeting", "Meeting | Microsoft Teams"},
        {"Microsoft Teams Meeting - "},
        {" - Microsoft Teams Meeting"}}},
      {"Webex", {{"Webex Meeting", "Cisco Webex Meetings"}, {"Webex Meeting - "}, {" - Webex Meeting"}}},
      {"Slack", {{"Huddle"}, {"Huddle - "}, {" - Slack Huddle"}}},
      {"WhatsApp", {{"Voice call", "Video call"}, {"Voice call - ", "Video call - "}, {}}},
      {"FaceTime",
       {{"FaceTime call", "FaceTime Video", "FaceTime Audio"},
        {"FaceTime call - ", "FaceTime Video - ", "FaceTime Audio - "},
        {}}},
  };
  const auto found = table.find(service);
  return found == table.end() ? nullptr : &found->second;
}

// A meeting code: three lower-case letters, a hyphen, four, a hyphen, three.
bool isMeetingCode(std::string_view text) {
  if (text.size() != 12) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 3 || i == 8;
    if (hyphen ? text[i] != '-' : !(text[i] >= 'a' && text[i] <= 'z')) return false;
  }
  return true;
}

struct TitleMatch {
  std::string_view service;
  std::optional<std::string> meetingTitle;
};

std::optional<TitleMatch> match(std::string_view title, std::string_view service) {
  const TitleRules* rules = titleRules(service);
  if (rules == nullptr) return std::nullopt;
  for (const std::string_view exact : rules->exact)
    if (title == exact) return TitleMatch{service, std::nullopt};
  for (const std::string_view prefix : rules->prefixes) {
    if (!title.starts_with(prefix)) continue;
    const std::string_view rest = kestrelvox::trimUnicodeWhitespace(title.substr(prefix.size()));
    if (service == kGoogleMeet && prefix == kMeetCodePrefix && !isMeetingCode(rest)) continue;
    if (!rest.empty()) return TitleMatch{service, std::string(rest)};
  }
  for (const std::string_view suffix : rules->suffixes) {
    if (!title.ends_with(suffix)) continue;
    const std::string_view before = kestrelvox::trimUnicodeWhitespace(title.substr(0, title.size() - suffix.size()));
    if (!before.empty()) return TitleMatch{service, std::string(before)};
  }
  return std::nullopt;
}

// `at` as "yyyy-MM-dd HH:mm" in the Gregorian calendar and `timeZone`, with
// fixed ASCII digits whatever the user's locale.
std::string timeStamp(Date at, const icu::TimeZone& timeZone) {
  const double udate =
      static_cast<double>(std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch()).count());
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale posix("en_US_POSIX");
  icu::SimpleDateFormat format(icu::UnicodeString(u"yyyy-MM-dd HH:mm"), posix, status);
  std::unique_ptr<icu::Calendar> calendar(new icu::GregorianCalendar(timeZone.clone(), posix, status));
  if (U_SUCCESS(status)) {
    format.adoptCalendar(calendar.release());
    icu::UnicodeString text;
    format.format(udate, text);
    std::string out;
    text.toUTF8String(out);
    return out;
  }
  // Without ICU's calendar data: the time in UTC.
  using namespace std::chrono;
  const auto minutes = floor<std::chrono::minutes>(at);
  const year_month_day day{floor<days>(minutes)};
  const hh_mm_ss time{minutes - floor<days>(minutes)};
  const auto two = [](unsigned value) { return std::string(value < 10 ? "0" : "") + std::to_string(value); };
  return std::to_string(static_cast<int>(day.year())) + "-" + two(static_cast<unsigned>(day.month())) + "-" +
         two(static_cast<unsigned>(day.day())) + " " + two(static_cast<unsigned>(time.hours().count())) + ":" +
         two(static_cast<unsigned>(time.minutes().count()));
}

constexpr std::string_view kTitleSeparator = " \u00B7 ";

// The meeting title without white space at its ends; empty when absent.
std::string_view trimmedTitle(const std::optional<std::string>& title) {
  return title ? kestrelvox::trimUnicodeWhitespace(*title) : std::string_view();
}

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

std::string CallOrigin::sourceLabel() const {
  std::string label = service.empty() ? appName : service;
  if (browsers().contains(bundleIdentifier) && !appName.empty()) label += " (" + appName + ")";
  return label;
}

std::string CallOrigin::recordingTitle(Date at, const icu::TimeZone& timeZone) const {
  std::string title = timeStamp(at, timeZone);
  title += kTitleSeparator;
  title += sourceLabel();
  const std::string_view meeting = trimmedTitle(meetingTitle);
  if (!meeting.empty()) {
    title += kTitleSeparator;
    title += meeting;
  }
  return title;
}

std::string CallOrigin::fallbackTitle(Date at, const icu::TimeZone& timeZone) {
  std::string title = timeStamp(at, timeZone);
  title += kTitleSeparator;
  title += "Recording";
  return title;
}

std::optional<CallOrigin> CallOriginDetector::detect(std::string_view appName, std::string_view bundleIdentifier,
                                                     bool hasInput, bool hasOutput,
                                                     const std::vector<std::string>& windowTitles, Date observedAt) {
  if (!hasInput || !hasOutput) return std::nullopt;
  std::set<std::string_view> titles;
  for (const std::string& title : windowTitles) {
    const std::string_view trimmed = kestrelvox::trimUnicodeWhitespace(title);
    if (!trimmed.empty()) titles.insert(trimmed);
  }

  std::string_view service;
  std::vector<TitleMatch> matches;
  if (const auto native = nativeServices().find(bundleIdentifier); native != nativeServices().end()) {
    service = native->second;
    for (const std::string_view title : titles)
      if (auto found = match(title, service)) matches.push_back(std::move(*found));
    if (!meetingClients().contains(service) && matches.empty()) return std::nullopt;
  } else if (browsers().contains(bundleIdentifier)) {
    for (const std::string_view title : titles)
      for (const std::string_view webService : kWebServices)
        if (auto found = match(title, webService)) matches.push_back(std::move(*found));
    if (matches.empty()) return std::nullopt;
    service = matches.front().service;
    const bool oneService =
        std::all_of(matches.begin(), matches.end(), [&](const TitleMatch& m) { return m.service == service; });
    if (!oneService) return std::nullopt;
  } else {
    return std::nullopt;
  }

  std::optional<std::string> meetingTitle;
  const bool everyMatchTitled =
      !matches.empty() &&
      std::all_of(matches.begin(), matches.end(), [](const TitleMatch& m) { return m.meetingTitle.has_value(); });
  if (everyMatchTitled) {
    const std::string& first = *matches.front().meetingTitle;
    const bool oneTitle = std::all_of(matches.begin(), matches.end(), [&](const TitleMatch& m) {
      return kestrelvox::canonicallyEqual(*m.meetingTitle, first);
    });
    if (oneTitle) meetingTitle = first;
  }
  return CallOrigin(std::string(appName), std::string(bundleIdentifier), std::string(service), std::move(meetingTitle),
                    observedAt, CallOrigin::Evidence::likely);
}

bool Recording::adoptCallOrigin(const CallOrigin& origin, const icu::TimeZone& timeZone) {
  if (callOrigin) return false;
  callOrigin = origin;
  if (kestrelvox::canonicallyEqual(title, CallOrigin::fallbackTitle(createdAt, timeZone)))
    title = origin.recordingTitle(createdAt, timeZone);
  return true;
}

bool Recording::enrichCallTitle(const CallOrigin& origin, const icu::TimeZone& timeZone) {
  if (!callOrigin || callOrigin->bundleIdentifier != origin.bundleIdentifier || callOrigin->service != origin.service)
    return false;
  if (!trimmedTitle(callOrigin->meetingTitle).empty()) return false;
  const std::string_view newTitle = trimmedTitle(origin.meetingTitle);
  if (newTitle.empty()) return false;
  const std::string titleWithoutMeeting = callOrigin->recordingTitle(createdAt, timeZone);
  callOrigin->meetingTitle = std::string(newTitle);
  if (kestrelvox::canonicallyEqual(title, titleWithoutMeeting))
    title = callOrigin->recordingTitle(createdAt, timeZone);
  return true;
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
