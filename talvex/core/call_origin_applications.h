#pragma once

#include <array>
#include <string_view>

// The applications the call-origin detector knows, by their published
// bundle identifiers. One row per product; the detector builds its lookups
// from these rows once.
namespace talvex::callorigin {

struct NativeApplication {
  std::string_view product;
  std::string_view bundleIdentifier;
  std::string_view service;
};

inline constexpr std::array<NativeApplication, 8> kNativeApplications = {{
    {"Zoom desktop client", "us.zoom.xos", "Zoom"},
    {"Microsoft Teams (classic)", "com.microsoft.teams", "Microsoft Teams"},
    {"Microsoft Teams (new)", "com.microsoft.teams2", "Microsoft Teams"},
    {"Cisco Webex Meetings", "com.webex.meetingmanager", "Webex"},
    {"Cisco Webex", "Cisco-Systems.Spark", "Webex"},
    {"FaceTime", "com.apple.FaceTime", "FaceTime"},
    {"Slack desktop client", "com.tinyspeck.slackmacgap", "Slack"},
    {"WhatsApp desktop client", "net.whatsapp.WhatsApp", "WhatsApp"},
}};

struct Browser {
  std::string_view product;
  std::string_view bundleIdentifier;
};

inline constexpr std::array<Browser, 6> kBrowsers = {{
    {"Safari", "com.apple.Safari"},
    {"Google Chrome", "com.google.Chrome"},
    {"Microsoft Edge", "com.microsoft.edgemac"},
    {"Firefox", "org.mozilla.firefox"},
    {"Brave", "com.brave.Browser"},
    {"Arc", "company.thebrowser.Browser"},
}};

}  // namespace talvex::callorigin
