#pragma once

#include <string>
#include <string_view>

namespace platform::sys {
class Bundle;
}

namespace talvex::RuviSupportInformation {

// The application's version details as plain text, five lines without a
// trailing line feed: "App: " and the name, "Version: " and the short
// version, "Build: " and the build number, "Linux: " and the kernel version,
// "App architecture: " and the build's architecture. A bundle value that is
// missing or not text reads "Unavailable".
std::string text(std::string_view appName, const platform::sys::Bundle& bundle);

}  // namespace talvex::RuviSupportInformation
