#include "platform/lang/language_model.h"

namespace platform::lang {
namespace {

class UnavailableLanguageModel final : public LanguageModel {
 public:
  LanguageModelAvailability availability() const override { return LanguageModelAvailability::unsupportedPlatform; }
  std::unique_ptr<LanguageModelSession> makeSession(const std::string&) override {
    throw LanguageModelUnavailable("This system has no on-device language model.");
  }
};

}  // namespace

std::shared_ptr<LanguageModel> systemLanguageModel() {
  static const std::shared_ptr<LanguageModel> model = std::make_shared<UnavailableLanguageModel>();
  return model;
}

}  // namespace platform::lang
