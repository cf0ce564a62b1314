#include "talvex/telemetry/orvanta_configuration.h"

namespace talvex {

std::optional<OrvantaConfiguration> OrvantaConfiguration::create(std::string_view endpoint, std::string_view key) {
  auto url = platform::net::Url::parse(endpoint);
  if (!url) return std::nullopt;
  // The parsed scheme is lower-cased; the check is on the text as written.
  if (endpoint.substr(0, endpoint.find(':')) != "https") return std::nullopt;
  if (url->host.empty()) return std::nullopt;
  if (url->user || url->password || url->query || url->fragment) return std::nullopt;
  if (key.empty() || key.find('\n') != std::string_view::npos) return std::nullopt;
  return OrvantaConfiguration(std::move(*url), std::string(key));
}

std::string OrvantaConfiguration::address(std::string_view path) const {
  // Without query and fragment the text ends with the path, so appending to it keeps the endpoint as written.
  std::string text = endpoint_.text;
  if (text.empty() || text.back() != '/') text += '/';
  text += path;
  return text;
}

}  // namespace talvex
