#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/lang/language_recognizer.h"
#include "platform/lang/translation_service.h"

namespace test_support {

// A failing request of FakeTranslationService.
class FakeTranslationFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A request ended by the session's cancel().
class FakeTranslationCancelled : public std::runtime_error {
 public:
  FakeTranslationCancelled() : std::runtime_error("translation cancelled") {}
};

// A translation service that answers from a script. Pieces are looked up by
// their text without the white space at either end. Script it before use;
// the counters may be read from any thread.
class FakeTranslationService : public platform::lang::TranslationService {
 public:
  struct Request {
    std::string source, target, text;  // text exactly as sent
    bool operator==(const Request&) const = default;
  };

  // The texts a session was told to expect.
  struct Expectation {
    std::string source, target;
    std::vector<std::string> texts;
    bool operator==(const Expectation&) const = default;
  };

  // --- the script ---
  platform::lang::TranslationAvailability available = platform::lang::TranslationAvailability::available;
  std::vector<std::string> languages;
  // Languages that only pairs still to be installed would bring: reported
  // by languagesInto() (as supported unless `statuses` says otherwise), not
  // by supportedLanguages().
  std::vector<std::string> installable;
  // Status per (source, target); unlisted pairs are installed.
  std::map<std::pair<std::string, std::string>, platform::lang::LanguagePairStatus> statuses;
  // Answer per piece; an unlisted piece comes back as "[target] piece".
  std::map<std::string, std::string> translations;
  // Pieces whose request fails with FakeTranslationFailure.
  std::set<std::string> failing;
  // A piece whose request blocks until the session is cancelled (failing
  // after 20 seconds without).
  std::optional<std::string> blocking;
  // What each language's dictionary makes of a piece; a language missing
  // here has no dictionary, a piece missing from one has no words.
  std::map<std::string, std::map<std::string, platform::lang::WordCoverage>> dictionaries;

  // --- what happened ---
  int sessionsOpened() const;
  int statusQueries() const;
  int cancels() const;
  std::vector<Request> requests() const;
  std::vector<Expectation> expectations() const;
  // Every wordCoverage() call: the language and the texts.
  std::vector<std::pair<std::string, std::vector<std::string>>> lookups() const;
  // Waits until a request for `blocking` is running.
  void waitUntilBlocked() const;

  platform::lang::TranslationAvailability availability() const override { return available; }
  std::vector<std::string> supportedLanguages() const override { return languages; }
  platform::lang::LanguagePairStatus status(const std::string& source, const std::string& target) const override;
  std::vector<platform::lang::SourceLanguage> languagesInto(const std::string& target) const override;
  std::unique_ptr<platform::lang::TranslationSession> openSession(const std::string& source,
                                                                  const std::string& target) override;
  void prepare(const std::string& source, const std::string& target, std::stop_token token) override;
  std::optional<std::vector<platform::lang::WordCoverage>> wordCoverage(const std::string& language,
                                                                        const std::vector<std::string>& texts,
                                                                        std::stop_token token) const override;

 private:
  class Session;
  platform::lang::LanguagePairStatus scriptedStatus(const std::string& source, const std::string& target) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable int statusQueries_ = 0;
  int sessionsOpened_ = 0;
  int cancels_ = 0;
  bool blocked_ = false;
  std::vector<Request> requests_;
  std::vector<Expectation> expectations_;
  mutable std::vector<std::pair<std::string, std::vector<std::string>>> lookups_;
};

// A recognizer that looks the text (without white space at either end) up
// in a table; anything else is `fallback`. Among candidates it answers from
// `placed` first, a language that is a candidate, and otherwise as the
// default recognizer does.
class FakeLanguageRecognizer : public platform::lang::LanguageRecognizer {
 public:
  std::map<std::string, std::string> languages;
  std::optional<std::string> fallback;
  std::map<std::string, std::string> placed;

  std::optional<std::string> dominantLanguage(std::string_view text) const override;
  std::optional<std::string> likeliestLanguage(std::string_view text,
                                               const std::vector<std::string>& candidates) const override;
  // The candidates of every likeliestLanguage call, in order (readsAs asks
  // it too, with the expected language first).
  std::vector<std::vector<std::string>> candidateLists() const;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::vector<std::string>> candidateLists_;
};

}  // namespace test_support
