#include "platform/sys/bundle.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/sys/files.h"

namespace platform::sys {

// Generated at configure time (bundle_configuration.cpp.in).
Bundle builtInBundle();

namespace {

std::optional<Bundle> bundleFromFile(const char* file) {
  try {
    const auto document = nlohmann::json::parse(readFile(file));
    if (!document.is_object()) throw std::runtime_error("not a JSON object");
    std::optional<std::string> identifier;
    Bundle::Info info;
    for (const auto& [key, value] : document.items()) {
      if (key == "CFBundleIdentifier") {
        if (value.is_string()) identifier = value.get<std::string>();
      } else if (value.is_string()) {
        info.emplace(key, value.get<std::string>());
      } else if (value.is_boolean()) {
        info.emplace(key, value.get<bool>());
      } else if (value.is_number()) {
        info.emplace(key, value.get<double>());
      }
    }
    return Bundle(std::move(identifier), std::move(info));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "[WARN] [platform.bundle] TALVEX_BUNDLE_INFO %s unusable, using the built-in values: %s\n",
                 file, error.what());
    return std::nullopt;
  }
}

}  // namespace

Bundle::Bundle(std::optional<std::string> identifier, Info info)
    : identifier_(std::move(identifier)), info_(std::move(info)) {}

const Bundle& Bundle::main() {
  static const Bundle bundle = [] {
    const char* file = std::getenv("TALVEX_BUNDLE_INFO");
    if (file != nullptr && file[0] != '\0') {
      if (auto fromFile = bundleFromFile(file)) return std::move(*fromFile);
    }
    return builtInBundle();
  }();
  return bundle;
}

std::optional<Bundle::InfoValue> Bundle::infoValue(std::string_view key) const {
  const auto found = info_.find(key);
  if (found == info_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> Bundle::infoString(std::string_view key) const {
  const auto value = infoValue(key);
  if (!value || !std::holds_alternative<std::string>(*value)) return std::nullopt;
  return std::get<std::string>(*value);
}

}  // namespace platform::sys
