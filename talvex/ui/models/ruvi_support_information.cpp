#include "talvex/ui/models/ruvi_support_information.h"

#include "platform/sys/bundle.h"
#include "platform/sys/system_stats.h"

namespace talvex::RuviSupportInformation {

std::string text(std::string_view appName, const platform::sys::Bundle& bundle) {
  const auto value = [&](std::string_view key) { return bundle.infoString(key).value_or("Unavailable"); };
  std::string details = "App: ";
  details += appName;
  details += "\nVersion: " + value("CFBundleShortVersionString");
  details += "\nBuild: " + value("CFBundleVersion");
  details += "\nLinux: " + platform::sys::kernelVersion();
  details += "\nApp architecture: ";
  details += platform::sys::buildArchitecture();
  return details;
}

}  // namespace talvex::RuviSupportInformation
