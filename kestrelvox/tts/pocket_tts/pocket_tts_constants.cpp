#include "kestrelvox/tts/pocket_tts/pocket_tts_constants.h"

namespace kestrelvox {

std::string_view toString(PocketTtsLanguage language) {
  switch (language) {
    case PocketTtsLanguage::english:
      return "english";
    case PocketTtsLanguage::french24L:
      return "french_24l";
    case PocketTtsLanguage::german:
      return "german";
    case PocketTtsLanguage::german24L:
      return "german_24l";
    case PocketTtsLanguage::italian:
      return "italian";
    case PocketTtsLanguage::italian24L:
      return "italian_24l";
    case PocketTtsLanguage::portuguese:
      return "portuguese";
    case PocketTtsLanguage::portuguese24L:
      return "portuguese_24l";
    case PocketTtsLanguage::spanish:
      return "spanish";
    case PocketTtsLanguage::spanish24L:
      return "spanish_24l";
  }
  return "english";
}

std::optional<PocketTtsLanguage> pocketTtsLanguageFromString(std::string_view rawValue) {
  for (PocketTtsLanguage language : PocketTtsLanguages::allCases)
    if (toString(language) == rawValue) return language;
  return std::nullopt;
}

std::string repoSubdirectory(PocketTtsLanguage language) { return "v2.1/" + std::string(toString(language)); }

int transformerLayers(PocketTtsLanguage language) {
  switch (language) {
    case PocketTtsLanguage::french24L:
    case PocketTtsLanguage::german24L:
    case PocketTtsLanguage::italian24L:
    case PocketTtsLanguage::portuguese24L:
    case PocketTtsLanguage::spanish24L:
      return 24;
    default:
      return 6;
  }
}

}  // namespace kestrelvox
