#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvex {

// A build number ("CFBundleVersion", an update item's "version"): at most 64
// bytes of decimal number groups joined by single full stops ("245",
// "1.2.3"). Builds compare number group by number group, a missing group
// counting as zero, so "1.10" is newer than "1.9" and "1.2.0" is the same
// build as "1.2". Groups of any length compare exactly.
class BuildNumber {
 public:
  static std::optional<BuildNumber> parse(std::string_view text);

  const std::string& text() const { return text_; }

  std::weak_ordering operator<=>(const BuildNumber& other) const;
  bool operator==(const BuildNumber& other) const { return (*this <=> other) == 0; }

 private:
  std::string text_;
  // Each group's digits without leading zeros ("" for zero).
  std::vector<std::string> groups_;
};

}  // namespace talvex
