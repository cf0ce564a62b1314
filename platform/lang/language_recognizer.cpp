#include "platform/lang/language_recognizer.h"

namespace platform::lang {
namespace {

class NoLanguageRecognizer final : public LanguageRecognizer {
 public:
  std::optional<std::string> dominantLanguage(std::string_view) const override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<LanguageRecognizer> systemLanguageRecognizer() {
  static const std::shared_ptr<LanguageRecognizer> recognizer = std::make_shared<NoLanguageRecognizer>();
  return recognizer;
}

}  // namespace platform::lang
