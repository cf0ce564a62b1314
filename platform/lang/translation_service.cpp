#include "platform/lang/translation_service.h"

namespace platform::lang {
namespace {

constexpr const char* kNoTranslation = "This system has no on-device translation.";

class UnavailableTranslationService final : public TranslationService {
 public:
  TranslationAvailability availability() const override { return TranslationAvailability::unsupportedPlatform; }
  std::vector<std::string> supportedLanguages() const override { return {}; }
  LanguagePairStatus status(const std::string&, const std::string&) const override {
    return LanguagePairStatus::unsupported;
  }
  std::unique_ptr<TranslationSession> openSession(const std::string&, const std::string&) override {
    throw TranslationServiceUnavailable(kNoTranslation);
  }
  void prepare(const std::string&, const std::string&, std::stop_token) override {
    throw TranslationServiceUnavailable(kNoTranslation);
  }
};

}  // namespace

std::shared_ptr<TranslationService> systemTranslationService() {
  static const std::shared_ptr<TranslationService> service = std::make_shared<UnavailableTranslationService>();
  return service;
}

}  // namespace platform::lang
