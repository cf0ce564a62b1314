#include "talvex/ui/models/appearance_setting.h"

#include "platform/sys/defaults_store.h"

namespace talvex {

int appearanceMenuIndex(std::string_view appearance) {
  for (std::size_t i = 0; i < appearanceValues.size(); ++i) {
    if (appearanceValues[i] == appearance) return static_cast<int>(i);
  }
  return 0;
}

std::optional<std::string_view> appearanceAtMenuIndex(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= appearanceValues.size()) return std::nullopt;
  return appearanceValues[static_cast<std::size_t>(index)];
}

AppearanceSetting::AppearanceSetting(platform::sys::DefaultsStore& store)
    : selection_(store.string(appearanceDefaultsKey).value_or(std::string(defaultAppearance))) {
  writeThrough_ = selection_.observe([&store](const std::string& value) { store.setString(appearanceDefaultsKey, value); });
}

AppearanceSetting& AppearanceSetting::standard() {
  static AppearanceSetting setting(platform::sys::DefaultsStore::standard());
  return setting;
}

}  // namespace talvex
