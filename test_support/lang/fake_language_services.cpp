#include "test_support/lang/fake_language_services.h"

#include <algorithm>
#include <chrono>

#include "platform/sys/ascii_text.h"
#include "platform/sys/cancellation.h"

namespace test_support {

class FakeTranslationService::Session : public platform::lang::TranslationSession {
 public:
  Session(FakeTranslationService& service, std::string source, std::string target)
      : service_(service), source_(std::move(source)), target_(std::move(target)) {}

  std::string translate(const std::string& text) override {
    const std::string key(platform::sys::trimAscii(text));
    std::unique_lock lock(service_.mutex_);
    service_.requests_.push_back({source_, target_, text});
    if (cancelled_) throw FakeTranslationCancelled();
    if (service_.blocking && key == *service_.blocking) {
      service_.blocked_ = true;
      service_.changed_.notify_all();
      // Bounded, so that a caller that never cancels fails instead of hanging.
      if (!service_.changed_.wait_for(lock, std::chrono::seconds(20), [this] { return cancelled_; }))
        throw FakeTranslationFailure("blocked request never cancelled: " + key);
      throw FakeTranslationCancelled();
    }
    if (service_.failing.count(key)) throw FakeTranslationFailure("translation failed: " + key);
    const auto answer = service_.translations.find(key);
    return answer != service_.translations.end() ? answer->second : "[" + target_ + "] " + key;
  }

  void expect(const std::vector<std::string>& texts) override {
    std::lock_guard lock(service_.mutex_);
    service_.expectations_.push_back({source_, target_, texts});
  }

  void cancel() override {
    std::lock_guard lock(service_.mutex_);
    cancelled_ = true;
    ++service_.cancels_;
    service_.changed_.notify_all();
  }

 private:
  FakeTranslationService& service_;
  std::string source_, target_;
  bool cancelled_ = false;  // guarded by the service's mutex
};

int FakeTranslationService::sessionsOpened() const {
  std::lock_guard lock(mutex_);
  return sessionsOpened_;
}

int FakeTranslationService::statusQueries() const {
  std::lock_guard lock(mutex_);
  return statusQueries_;
}

int FakeTranslationService::cancels() const {
  std::lock_guard lock(mutex_);
  return cancels_;
}

std::vector<FakeTranslationService::Request> FakeTranslationService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<FakeTranslationService::Expectation> FakeTranslationService::expectations() const {
  std::lock_guard lock(mutex_);
  return expectations_;
}

std::vector<std::pair<std::string, std::vector<std::string>>> FakeTranslationService::lookups() const {
  std::lock_guard lock(mutex_);
  return lookups_;
}

std::optional<std::vector<platform::lang::WordCoverage>> FakeTranslationService::wordCoverage(
    const std::string& language, const std::vector<std::string>& texts, std::stop_token token) const {
  platform::sys::checkCancellation(token);
  std::lock_guard lock(mutex_);
  lookups_.emplace_back(language, texts);
  const auto dictionary = dictionaries.find(language);
  if (dictionary == dictionaries.end()) return std::nullopt;
  std::vector<platform::lang::WordCoverage> coverage;
  for (const std::string& text : texts) {
    const auto found = dictionary->second.find(std::string(platform::sys::trimAscii(text)));
    coverage.push_back(found != dictionary->second.end() ? found->second : platform::lang::WordCoverage{});
  }
  return coverage;
}

void FakeTranslationService::waitUntilBlocked() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return blocked_; });
}

platform::lang::LanguagePairStatus FakeTranslationService::status(const std::string& source,
                                                                  const std::string& target) const {
  std::lock_guard lock(mutex_);
  ++statusQueries_;
  return scriptedStatus(source, target);
}

platform::lang::LanguagePairStatus FakeTranslationService::scriptedStatus(const std::string& source,
                                                                          const std::string& target) const {
  const auto status = statuses.find({source, target});
  return status != statuses.end() ? status->second : platform::lang::LanguagePairStatus::installed;
}

std::vector<platform::lang::SourceLanguage> FakeTranslationService::languagesInto(const std::string& target) const {
  std::vector<platform::lang::SourceLanguage> sources = TranslationService::languagesInto(target);
  std::lock_guard lock(mutex_);
  for (const std::string& language : installable) {
    const auto status = statuses.find({language, target});
    const auto pair = status != statuses.end() ? status->second : platform::lang::LanguagePairStatus::supported;
    if (pair != platform::lang::LanguagePairStatus::unsupported) sources.push_back({language, pair});
  }
  return sources;
}

std::unique_ptr<platform::lang::TranslationSession> FakeTranslationService::openSession(const std::string& source,
                                                                                        const std::string& target) {
  std::lock_guard lock(mutex_);
  if (scriptedStatus(source, target) != platform::lang::LanguagePairStatus::installed)
    throw platform::lang::TranslationServiceUnavailable("pair not installed: " + source + "-" + target);
  ++sessionsOpened_;
  return std::make_unique<Session>(*this, source, target);
}

void FakeTranslationService::prepare(const std::string& source, const std::string& target, std::stop_token token) {
  platform::sys::checkCancellation(token);
  std::lock_guard lock(mutex_);
  statuses[{source, target}] = platform::lang::LanguagePairStatus::installed;
}

std::optional<std::string> FakeLanguageRecognizer::dominantLanguage(std::string_view text) const {
  const auto language = languages.find(std::string(platform::sys::trimAscii(text)));
  return language != languages.end() ? std::optional<std::string>(language->second) : fallback;
}

std::optional<std::string> FakeLanguageRecognizer::likeliestLanguage(std::string_view text,
                                                                     const std::vector<std::string>& candidates) const {
  {
    std::lock_guard lock(mutex_);
    candidateLists_.push_back(candidates);
  }
  const auto language = placed.find(std::string(platform::sys::trimAscii(text)));
  if (language != placed.end() &&
      std::find(candidates.begin(), candidates.end(), language->second) != candidates.end()) {
    return language->second;
  }
  return LanguageRecognizer::likeliestLanguage(text, candidates);
}

std::vector<std::vector<std::string>> FakeLanguageRecognizer::candidateLists() const {
  std::lock_guard lock(mutex_);
  return candidateLists_;
}

}  // namespace test_support
