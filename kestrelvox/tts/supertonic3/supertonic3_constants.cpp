#include "kestrelvox/tts/supertonic3/supertonic3_constants.h"

namespace kestrelvox::Supertonic3Constants {

bool isAvailableLanguage(std::string_view code) {
  for (const std::string_view language : availableLanguages) {
    if (language == code) return true;
  }
  return false;
}

bool isCJKLanguage(std::string_view code) {
  for (const std::string_view language : cjkLanguages) {
    if (language == code) return true;
  }
  return false;
}

}  // namespace kestrelvox::Supertonic3Constants
