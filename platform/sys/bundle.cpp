#include "platform/sys/bundle.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "platform/sys/files.h"
#include "platform/sys/json_text.h"

namespace platform::sys {
namespace detail {
// The build configuration's information dictionary as JSON (generated).
extern const char* const kMainBundleInfoJson;
}  // namespace detail

namespace {

Bundle loadMainBundle() {
  const char* override = std::getenv("TALVEX_BUNDLE_INFO");
  if (override == nullptr || override[0] == '\0') {
    return Bundle(Bundle::infoFromJson(detail::kMainBundleInfoJson), runningExecutable().value_or(std::filesystem::path()));
  }
  std::string text;
  try {
    text = readFile(override);
  } catch (const std::filesystem::filesystem_error& error) {
    throw std::runtime_error(std::string("Cannot read the bundle information file ") + override + ": " +
                             error.code().message());
  }
  try {
    return Bundle(Bundle::infoFromJson(text), runningExecutable().value_or(std::filesystem::path()));
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(std::string("The bundle information file ") + override + " is invalid: " + error.what());
  }
}

}  // namespace

Bundle::Bundle(InfoDictionary info, std::filesystem::path executablePath)
    : info_(std::move(info)), executablePath_(std::move(executablePath)) {
  identifier_ = infoString(kIdentifierKey);
}

Bundle::Bundle(std::optional<std::string> identifier, InfoDictionary info, std::filesystem::path executablePath)
    : identifier_(std::move(identifier)), info_(std::move(info)), executablePath_(std::move(executablePath)) {
  if (identifier_) {
    info_.insert_or_assign(std::string(kIdentifierKey), *identifier_);
  } else if (const auto found = info_.find(kIdentifierKey); found != info_.end()) {
    info_.erase(found);
  }
}

const Bundle& Bundle::main() {
  // A throwing initialisation leaves the static uninitialised, so a later call tries again.
  static const Bundle bundle = loadMainBundle();
  return bundle;
}

Bundle::InfoDictionary Bundle::infoFromJson(std::string_view json) {
  const auto object = parseJsonOrDiscarded(json);
  if (!object.is_object()) throw std::runtime_error("not a JSON object");
  InfoDictionary info;
  for (const auto& [key, value] : object.items()) {
    if (value.is_string()) {
      info.emplace(key, value.get<std::string>());
    } else if (value.is_boolean()) {
      info.emplace(key, value.get<bool>());
    } else if (value.is_number()) {
      info.emplace(key, value.get<double>());
    }
  }
  return info;
}

std::optional<Bundle::InfoValue> Bundle::infoValue(std::string_view key) const {
  const auto found = info_.find(key);
  if (found == info_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> Bundle::infoString(std::string_view key) const {
  const auto found = info_.find(key);
  if (found == info_.end()) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&found->second)) return *text;
  return std::nullopt;
}

}  // namespace platform::sys
