#pragma once

#include <unicode/uversion.h>

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvex/core/record_coding.h"

U_NAMESPACE_BEGIN
class TimeZone;
U_NAMESPACE_END

namespace talvex {

// The call or meeting application a recording came from.
struct CallOrigin {
  // How sure the detection is; stored as its raw value.
  enum class Evidence { likely };
  static std::string_view rawValue(Evidence evidence);
  static std::optional<Evidence> evidenceFromRawValue(std::string_view rawValue);

  std::string appName{};           // the application's display name
  std::string bundleIdentifier{};  // the application's bundle identifier
  std::string service{};           // "Zoom", "Microsoft Teams", ...
  std::optional<std::string> meetingTitle{};
  Date observedAt{};
  Evidence evidence = Evidence::likely;

  CallOrigin() = default;
  // Stores the values as given, except that the meeting title is cleaned
  // (cleanMeetingTitle), so a stored title is always clean or absent.
  CallOrigin(std::string appName, std::string bundleIdentifier, std::string service,
             std::optional<std::string> meetingTitle, Date observedAt, Evidence evidence = Evidence::likely);

  // Where the call runs: the service (the application name when there is
  // no service), followed by " (<application name>)" for a call in a
  // browser: "Google Meet (Google Chrome)".
  std::string sourceLabel() const;
  // "<time stamp> · <source label>", then " · <meeting title>" when there is
  // a title that is not blank. The time stamp is `at` as "yyyy-MM-dd HH:mm"
  // in the Gregorian calendar and `timeZone`.
  std::string recordingTitle(Date at, const icu::TimeZone& timeZone) const;
  // The title of a recording without call origin: "<time stamp> · Recording".
  static std::string fallbackTitle(Date at, const icu::TimeZone& timeZone);

  bool operator==(const CallOrigin&) const = default;
};

// Decides from fixed tables whether an application that uses the microphone
// and the speakers is in a call, on which service, and the meeting's title
// when its window titles name one. Pure; any thread.
namespace CallOriginDetector {

// A call needs audio input and output. A known meeting client (Zoom,
// Microsoft Teams, Webex) is in a call by its audio alone; the other known
// applications (FaceTime, Slack, WhatsApp) need a window title of a call,
// and a browser needs window titles of exactly one web meeting service.
// The meeting title is taken when every matching window names the same one.
// Nothing when there is no call or the application is unknown.
std::optional<CallOrigin> detect(std::string_view appName, std::string_view bundleIdentifier, bool hasInput,
                                 bool hasOutput, const std::vector<std::string>& windowTitles, Date observedAt);

}  // namespace CallOriginDetector

// A window title as a meeting title: split at every white-space, line-break
// or control character, the non-empty pieces joined by single spaces and cut
// to the first 160 user-perceived characters; none when nothing is left.
std::optional<std::string> cleanMeetingTitle(std::string_view title);

// "meetingTitle" optional, the other five keys required and "evidence" must
// be "likely". Decoding keeps the title as stored.
void to_json(nlohmann::json& json, const CallOrigin& origin);
void from_json(const nlohmann::json& json, CallOrigin& origin);

}  // namespace talvex
