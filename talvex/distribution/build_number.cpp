#include "talvex/distribution/build_number.h"

#include <algorithm>

namespace talvex {

std::optional<BuildNumber> BuildNumber::parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  BuildNumber number;
  number.text_ = std::string(text);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(text.find('.', start), text.size());
    const std::string_view group = text.substr(start, end - start);
    if (group.empty()) return std::nullopt;
    for (const char c : group) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    const std::size_t firstSignificant = group.find_first_not_of('0');
    number.groups_.emplace_back(firstSignificant == std::string_view::npos ? std::string_view{}
                                                                           : group.substr(firstSignificant));
    if (end == text.size()) break;
    start = end + 1;
  }
  return number;
}

std::weak_ordering BuildNumber::operator<=>(const BuildNumber& other) const {
  static const std::string zero;
  const std::size_t count = std::max(groups_.size(), other.groups_.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& a = i < groups_.size() ? groups_[i] : zero;
    const std::string& b = i < other.groups_.size() ? other.groups_[i] : zero;
    // Without leading zeros, a longer run of digits is the larger number.
    if (const auto byLength = a.size() <=> b.size(); byLength != 0) return byLength;
    if (const int byDigits = a.compare(b); byDigits != 0)
      return byDigits < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  return std::weak_ordering::equivalent;
}

}  // namespace talvex
