#pragma once

#include <filesystem>
#include <memory>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "platform/lang/translation_service.h"

// On-device translation with Apertium, a rule-based engine whose language
// pairs are Debian packages. Its program and data are GPL: they run as a
// child process and are never linked.
namespace platform::lang {

// One installed translation direction ("eng-spa"), with the identifiers of
// its languages as the rest of the system writes them ("en", "es").
struct ApertiumMode {
  std::string name;
  std::string source, target;
  bool variant = false;  // a regional or orthographic variant ("eng-cat_valencia")

  bool operator==(const ApertiumMode&) const = default;
};

// A mode's name read as a direction; absent for names that are not one.
std::optional<ApertiumMode> parseApertiumMode(const std::string& name);

// The identifier the system uses for one of Apertium's language codes
// ("eng" -> "en", "spa" -> "es", "gl" -> "gl"); codes without a shorter
// form stay as they are ("ast").
std::string apertiumLanguageIdentifier(const std::string& code);

// The Debian package that carries the pair of two identifiers (either
// direction), by language code; absent when Debian has none.
std::optional<std::string> debianApertiumPackage(const std::string& source, const std::string& target);

struct ApertiumSetup {
  std::string program = "apertium";  // looked up in PATH
  // Where the modes and the pairs' data are; empty: $APERTIUM_DATADIR, else
  // /usr/share/apertium, as the program itself decides.
  std::filesystem::path dataFolder{};
};

// Installed pairs are the modes in the data folder, read afresh on every
// question, so a pair installed while the application runs is found. A pair
// that Debian packages but that is not installed is `supported`: preparing
// it names the package to install, since an application cannot install
// system packages. Every translation request runs the program once; a
// session translates the texts it is told to expect in one run.
class ApertiumTranslationService final : public TranslationService {
 public:
  explicit ApertiumTranslationService(ApertiumSetup setup = {});

  // Available once the program has answered; asked until it has.
  TranslationAvailability availability() const override;
  std::vector<std::string> supportedLanguages() const override;
  LanguagePairStatus status(const std::string& source, const std::string& target) const override;
  // The sources of the installed directions into `target`, then the other
  // languages of Debian's pairs with it whose package is not installed.
  std::vector<SourceLanguage> languagesInto(const std::string& target) const override;
  std::unique_ptr<TranslationSession> openSession(const std::string& source, const std::string& target) override;
  // Returns at once for an installed pair. Throws TranslationFailure naming
  // the Debian package for a pair that is not installed, or saying that
  // there is none.
  void prepare(const std::string& source, const std::string& target, std::stop_token token) override;
  // For a pair that Debian packages and that is not installed: the package
  // and the command that installs it, as prepare() names them.
  std::optional<std::string> setupInstructions(const std::string& source, const std::string& target) const override;
  // Looked up with the morphological analyser that opens an installed
  // direction out of `language`, in one run for all of `texts`.
  std::optional<std::vector<WordCoverage>> wordCoverage(const std::string& language,
                                                        const std::vector<std::string>& texts,
                                                        std::stop_token token = {}) const override;

  // The installed directions, in name order.
  std::vector<ApertiumMode> installedModes() const;

 private:
  // The mode that translates `source` into `target`, preferring the plain
  // one to its variants.
  std::optional<ApertiumMode> modeFor(const std::string& source, const std::string& target) const;
  // The dictionary lookup of an installed direction out of `language`, as
  // its mode file runs it first: the program and its arguments.
  std::optional<std::vector<std::string>> analyserFor(const std::string& language) const;

  ApertiumSetup setup_;
  mutable std::atomic<bool> available_{false};
};

}  // namespace platform::lang
