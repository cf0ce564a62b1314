#include "kestrelvox/asr/cohere/cohere_asr_config.h"

namespace kestrelvox {

namespace {

using Language = CohereAsrConfig::Language;

struct LanguageEntry {
  Language language;
  std::string_view rawValue;
  std::string_view englishName;
  int tokenId;
};

// Indexed by the enumeration's value.
constexpr std::array<LanguageEntry, 14> kLanguages{{
    {Language::english, "en", "English", 62},
    {Language::french, "fr", "French", 69},
    {Language::german, "de", "German", 76},
    {Language::spanish, "es", "Spanish", 169},
    {Language::italian, "it", "Italian", 97},
    {Language::portuguese, "pt", "Portuguese", 149},
    {Language::dutch, "nl", "Dutch", 60},
    {Language::polish, "pl", "Polish", 148},
    {Language::greek, "el", "Greek", 77},
    {Language::arabic, "ar", "Arabic", 28},
    {Language::japanese, "ja", "Japanese", 98},
    {Language::chinese, "zh", "Chinese", 50},
    {Language::vietnamese, "vi", "Vietnamese", 194},
    {Language::korean, "ko", "Korean", 110},
}};

const LanguageEntry& entry(Language language) {
  const auto index = static_cast<std::size_t>(language);
  return kLanguages[index < kLanguages.size() ? index : 0];
}

}  // namespace

const std::array<Language, 14>& CohereAsrConfig::allCases() {
  static const std::array<Language, 14> cases = [] {
    std::array<Language, 14> all{};
    for (std::size_t i = 0; i < kLanguages.size(); ++i) all[i] = kLanguages[i].language;
    return all;
  }();
  return cases;
}

std::optional<Language> CohereAsrConfig::languageFromRawValue(std::string_view rawValue) {
  for (const auto& language : kLanguages) {
    if (language.rawValue == rawValue) return language.language;
  }
  return std::nullopt;
}

std::string_view toString(Language language) { return entry(language).rawValue; }

std::string_view englishName(Language language) { return entry(language).englishName; }

int tokenId(Language language) { return entry(language).tokenId; }

std::vector<int> promptSequence(Language language) {
  using Tokens = CohereAsrConfig::SpecialTokens;
  const int id = tokenId(language);
  return {Tokens::wordBoundary, Tokens::startOfContext, Tokens::startToken,  Tokens::emoUndefined, id, id,
          Tokens::pnc,          Tokens::noitn,          Tokens::notimestamp, Tokens::nodiarize};
}

}  // namespace kestrelvox
