#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "talvex/core/published.h"

namespace platform::sys {
class DefaultsStore;
}

// The user's appearance choice for this application: "system", "light" or
// "dark", kept in the user defaults under "appearance".
namespace talvex {

inline constexpr std::string_view appearanceDefaultsKey = "appearance";
inline constexpr std::string_view defaultAppearance = "system";

// The appearance menu's items, in order: stored values and their titles.
inline constexpr std::array<std::string_view, 3> appearanceValues{"system", "light", "dark"};
inline constexpr std::array<std::string_view, 3> appearanceTitles{"System", "Light", "Dark"};

// The menu item that shows a stored value: its own, or "System" (0) for a
// value the menu does not offer.
int appearanceMenuIndex(std::string_view appearance);
// The value of a menu item; none for an index that names no item (also -1,
// nothing selected).
std::optional<std::string_view> appearanceAtMenuIndex(int index);

// The stored choice as an observable value. It starts with the stored text
// as it is (an unknown one too, which then means "system" everywhere), or
// "system" when none is stored; every change is written to the store.
class AppearanceSetting {
 public:
  explicit AppearanceSetting(platform::sys::DefaultsStore& store);
  AppearanceSetting(const AppearanceSetting&) = delete;
  AppearanceSetting& operator=(const AppearanceSetting&) = delete;

  // Over the application's standard defaults; made on first use.
  static AppearanceSetting& standard();

  Published<std::string>& selection() { return selection_; }
  const Published<std::string>& selection() const { return selection_; }

 private:
  Published<std::string> selection_;
  Subscription writeThrough_;
};

}  // namespace talvex
