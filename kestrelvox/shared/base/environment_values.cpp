#include "kestrelvox/shared/base/environment_values.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kestrelvox/shared/base/text_format.h"

namespace kestrelvox {
namespace {

std::optional<std::string_view> rawValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

std::optional<std::int64_t> environmentInteger(const char* name) {
  const auto raw = rawValue(name);
  return raw ? parseInt64(*raw) : std::nullopt;
}

std::optional<float> environmentFloat(const char* name) {
  const auto raw = rawValue(name);
  if (!raw) return std::nullopt;
  const auto value = parseFloat(*raw);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

std::optional<bool> environmentBoolean(const char* name) {
  const auto raw = rawValue(name);
  if (!raw) return std::nullopt;
  // ASCII lower-casing suffices: no other character lower-cases into the
  // letters of these words.
  const std::string lowered = lowercasedAscii(*raw);
  if (lowered == "1" || lowered == "true" || lowered == "yes" || lowered == "on") return true;
  if (lowered == "0" || lowered == "false" || lowered == "no" || lowered == "off") return false;
  return std::nullopt;
}

}  // namespace kestrelvox
