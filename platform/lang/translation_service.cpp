#include "platform/lang/translation_service.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/lang/apertium_translation_service.h"
#include "platform/lang/locale_names.h"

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

// The first executable file named `program` in the folders of `searchPath`.
std::optional<std::filesystem::path> findProgram(std::string_view searchPath, std::string_view program) {
  while (true) {
    const std::size_t colon = searchPath.find(':');
    std::string_view folder = searchPath.substr(0, colon);
    if (folder.empty()) folder = ".";  // an empty entry is the current folder, as the shell reads it
    const std::filesystem::path candidate = std::filesystem::path(folder) / program;
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    searchPath.remove_prefix(colon + 1);
  }
}

}  // namespace

std::vector<SourceLanguage> TranslationService::languagesInto(const std::string& target) const {
  std::vector<SourceLanguage> sources;
  const LanguageIdentity targetIdentity = languageIdentity(target);
  for (std::string& language : supportedLanguages()) {
    if (languageIdentity(language) == targetIdentity) continue;
    const LanguagePairStatus pair = status(language, target);
    if (pair != LanguagePairStatus::unsupported) sources.push_back({std::move(language), pair});
  }
  return sources;
}

std::shared_ptr<TranslationService> translationServiceFor(std::string_view searchPath) {
  if (!searchPath.empty()) {
    if (const auto program = findProgram(searchPath, "apertium"))
      return std::make_shared<ApertiumTranslationService>(ApertiumSetup{.program = program->string()});
  }
  return std::make_shared<UnavailableTranslationService>();
}

std::shared_ptr<TranslationService> systemTranslationService() {
  static const std::shared_ptr<TranslationService> service = [] {
    const char* path = std::getenv("PATH");
    return translationServiceFor(path ? path : "");
  }();
  return service;
}

}  // namespace platform::lang
