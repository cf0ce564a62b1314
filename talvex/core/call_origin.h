#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "talvex/core/record_coding.h"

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

  bool operator==(const CallOrigin&) const = default;
};

// A window title as a meeting title: split at every white-space, line-break
// or control character, the non-empty pieces joined by single spaces and cut
// to the first 160 user-perceived characters; none when nothing is left.
std::optional<std::string> cleanMeetingTitle(std::string_view title);

// "meetingTitle" optional, the other five keys required and "evidence" must
// be "likely". Decoding keeps the title as stored.
void to_json(nlohmann::json& json, const CallOrigin& origin);
void from_json(const nlohmann::json& json, CallOrigin& origin);

}  // namespace talvex
