#include "platform/lang/language_recognizer.h"

#include <climits>
#include <cstdio>  // before the detector's header, which uses FILE without it
#include <cstring>

#include <cld2/public/compact_lang_det.h>

namespace platform::lang {
namespace {

// Codes the detector still writes in their withdrawn form.
const char* currentCode(const char* code) {
  if (std::strcmp(code, "iw") == 0) return "he";
  if (std::strcmp(code, "in") == 0) return "id";
  if (std::strcmp(code, "ji") == 0) return "yi";
  if (std::strcmp(code, "jw") == 0) return "jv";
  return code;
}

// CLD2: a language only when the detector calls its answer reliable, which
// very short or mixed text is not.
class Cld2LanguageRecognizer final : public LanguageRecognizer {
 public:
  std::optional<std::string> dominantLanguage(std::string_view text) const override {
    if (text.empty()) return std::nullopt;
    const int length = text.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(text.size());
    bool reliable = false;
    int validPrefix = 0;
    const CLD2::Language language = CLD2::DetectLanguageCheckUTF8(text.data(), length, true, &reliable, &validPrefix);
    if (!reliable || language == CLD2::UNKNOWN_LANGUAGE || language == CLD2::TG_UNKNOWN_LANGUAGE) return std::nullopt;
    const char* code = CLD2::LanguageCode(language);
    if (code == nullptr || *code == '\0' || std::strncmp(code, "xx", 2) == 0 || std::strcmp(code, "un") == 0)
      return std::nullopt;
    return std::string(currentCode(code));
  }
};

}  // namespace

std::shared_ptr<LanguageRecognizer> systemLanguageRecognizer() {
  static const std::shared_ptr<LanguageRecognizer> recognizer = std::make_shared<Cld2LanguageRecognizer>();
  return recognizer;
}

}  // namespace platform::lang
