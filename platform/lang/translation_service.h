#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// The on-device translation service. Nothing is sent off the machine: a
// backend translates with language data installed on it, or is unavailable.
namespace platform::lang {

// Whether the service can be used at all on this system.
enum class TranslationAvailability {
  available,
  unsupportedPlatform,  // the system has no on-device translation
};

// What the service can do for a language pair.
enum class LanguagePairStatus {
  installed,    // ready to translate
  supported,    // can be translated once its languages are downloaded
  unsupported,  // the service cannot translate this pair
};

// A language that a pair translates into some target, and that pair's
// status there: installed or supported.
struct SourceLanguage {
  std::string language;
  LanguagePairStatus status = LanguagePairStatus::installed;

  bool operator==(const SourceLanguage&) const = default;
};

// What a language's dictionary makes of the words of a text: how many there
// are and how many of them it does not know. A word it does not know that
// starts with a capital letter after the text's first word is taken for a
// name, which says nothing of the language, and counts in neither.
struct WordCoverage {
  int words = 0;
  int unknown = 0;

  bool operator==(const WordCoverage&) const = default;
};

// Thrown by a service operation that the system cannot perform.
class TranslationServiceUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown when the service fails to translate or to prepare a pair; the text
// says why, for the user.
class TranslationFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A translator for one installed language pair. Requests are made one at a
// time; cancel() may be called from any thread while a request runs, and
// makes it end early by throwing (a request made after cancel() throws at
// once). Failures of the service are thrown as they come.
class TranslationSession {
 public:
  virtual ~TranslationSession() = default;
  virtual std::string translate(const std::string& text) = 0;
  virtual void cancel() = 0;
  // The texts the next requests will carry, in order. A session whose
  // engine is cheaper per batch than per request may translate them together
  // when the first of them is asked for; a request that breaks the order is
  // still answered. By default the hint is ignored.
  virtual void expect(const std::vector<std::string>& texts) { (void)texts; }
};

// Language identifiers are BCP 47 tags or their underscore form ("pt-BR").
// Every operation is thread-safe.
class TranslationService {
 public:
  virtual ~TranslationService() = default;

  virtual TranslationAvailability availability() const = 0;
  // Every language the service can handle, in its own order; empty when
  // unavailable.
  virtual std::vector<std::string> supportedLanguages() const = 0;
  virtual LanguagePairStatus status(const std::string& source, const std::string& target) const = 0;
  // The languages other than `target` whose pair into it is installed or
  // can be installed, each with that status, in the service's own order. A
  // service that installs pairs a language at a time may know languages
  // that supportedLanguages() does not yet offer. By default the supported
  // languages whose status says so.
  virtual std::vector<SourceLanguage> languagesInto(const std::string& target) const;
  // A translator for a pair whose status is installed; throws for any other.
  virtual std::unique_ptr<TranslationSession> openSession(const std::string& source, const std::string& target) = 0;
  // Downloads and installs the languages of a pair, asking the user where the
  // system does; returns when the pair is installed. Throws when that fails,
  // CancellationError when `token` stops it.
  virtual void prepare(const std::string& source, const std::string& target, std::stop_token token) = 0;
  // What the user does to make a pair ready where preparing cannot do it
  // (a system package to install, say), for the user; absent where prepare()
  // does it itself or the service knows of nothing to do. Quick: no program
  // is run.
  virtual std::optional<std::string> setupInstructions(const std::string& source, const std::string& target) const {
    (void)source;
    (void)target;
    return std::nullopt;
  }
  // For each of `texts`, in order, what the dictionary that the service's
  // installed pairs carry for `language` makes of its words; absent where
  // none of them carries one (or it cannot be read). Meant for a few
  // sentences at a time. Throws CancellationError when `token` is stopped.
  // By default absent.
  virtual std::optional<std::vector<WordCoverage>> wordCoverage(const std::string& language,
                                                                const std::vector<std::string>& texts,
                                                                std::stop_token token = {}) const {
    (void)language;
    (void)texts;
    (void)token;
    return std::nullopt;
  }
};

// The service of a system whose programs are looked up along `searchPath`
// (a PATH value): Apertium's (apertium_translation_service.h) when its
// program is there, otherwise one without on-device translation, which
// reports unsupportedPlatform, offers no language, gives every pair as
// unsupported and throws TranslationServiceUnavailable from openSession and
// prepare.
std::shared_ptr<TranslationService> translationServiceFor(std::string_view searchPath);

// The service of this system, chosen once along this process's PATH.
std::shared_ptr<TranslationService> systemTranslationService();

}  // namespace platform::lang
