#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Language identifiers ("pt", "pt-BR", "zh-Hant", "en_US"), their parts,
// their English names and the order in which names are shown.
namespace platform::lang {

// The language code and the script of an identifier, as written in it
// (lower-case code, title-case script); absent where the identifier has
// none. Nothing is inferred: "zh" has no script, "zh-Hant" has "Hant".
struct LanguageIdentity {
  std::optional<std::string> languageCode{};
  std::optional<std::string> script{};

  bool operator==(const LanguageIdentity&) const = default;
};
LanguageIdentity languageIdentity(std::string_view identifier);

// The shortest identifier that names the same language with its likely
// script and region: "en-Latn-US" -> "en", "zh-Hant-TW" -> "zh-TW",
// "pt_PT" -> "pt-PT". An identifier that is not one comes back unchanged.
std::string minimalIdentifier(std::string_view identifier);

// The name an English locale gives the identifier ("Portuguese (Brazil)");
// absent when it knows no name for its language.
std::optional<std::string> englishDisplayName(std::string_view identifier);

// Positions of `names` in ascending display order for English:
// case-insensitive, and stable (names that compare equal keep their order).
std::vector<std::size_t> displayOrder(const std::vector<std::string>& names);

}  // namespace platform::lang
