#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace talvex {

// A translation language on offer: its identifier and the name shown for it.
struct LanguageOption {
  std::string id{};
  std::string name{};

  bool operator==(const LanguageOption&) const = default;
};

// The translation languages as the language pickers show them.
namespace LanguageCatalog {

// One option per distinct identifier, named by name(); identifiers whose
// names coincide get " [identifier]" after the name. Ordered by name for
// English readers (case-insensitive); equal names keep the code-point order
// of their identifiers.
std::vector<LanguageOption> options(const std::vector<std::string>& identifiers);

// The English name of an identifier ("Portuguese (Brazil)"), or the
// identifier itself when there is none.
std::string name(const std::string& identifier);

}  // namespace LanguageCatalog
}  // namespace talvex

template <>
struct std::hash<talvex::LanguageOption> {
  std::size_t operator()(const talvex::LanguageOption& option) const noexcept {
    const std::size_t a = std::hash<std::string>()(option.id);
    return a ^ (std::hash<std::string>()(option.name) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};
