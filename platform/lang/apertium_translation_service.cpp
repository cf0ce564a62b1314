#include "platform/lang/apertium_translation_service.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <system_error>
#include <utility>

#include "platform/lang/locale_names.h"
#include "platform/sys/ascii_text.h"
#include "platform/sys/cancellation.h"
#include "platform/sys/files.h"
#include "platform/sys/process.h"

namespace platform::lang {
namespace {

namespace fs = std::filesystem;

// Apertium's three-letter codes with a shorter form in the identifiers the
// system offers; two-letter codes (older pairs) and codes without a shorter
// form are used as they are.
constexpr std::pair<const char*, const char*> kLanguageCodes[] = {
    {"afr", "af"}, {"arg", "an"}, {"bel", "be"}, {"bre", "br"}, {"bul", "bg"}, {"cat", "ca"}, {"ces", "cs"},
    {"dan", "da"}, {"deu", "de"}, {"ell", "el"}, {"eng", "en"}, {"epo", "eo"}, {"eus", "eu"}, {"fin", "fi"},
    {"fra", "fr"}, {"gle", "ga"}, {"glg", "gl"}, {"hbs", "sh"}, {"hin", "hi"}, {"ind", "id"}, {"isl", "is"},
    {"ita", "it"}, {"kaz", "kk"}, {"mkd", "mk"}, {"mlt", "mt"}, {"nld", "nl"}, {"nno", "nn"}, {"nob", "nb"},
    {"nor", "no"}, {"oci", "oc"}, {"pol", "pl"}, {"por", "pt"}, {"ron", "ro"}, {"rus", "ru"}, {"slk", "sk"},
    {"slv", "sl"}, {"spa", "es"}, {"srd", "sc"}, {"swe", "sv"}, {"tat", "tt"}, {"tur", "tr"}, {"ukr", "uk"},
    {"urd", "ur"}, {"zlm", "ms"},
};

// Debian's pair packages and the two languages each carries (both
// directions are assumed; a direction a package lacks shows as unsupported
// once it is installed).
struct DebianPair {
  const char* package;
  const char* first;
  const char* second;
};
constexpr DebianPair kDebianPairs[] = {
    {"apertium-afr-nld", "af", "nl"}, {"apertium-arg-cat", "an", "ca"}, {"apertium-bel-rus", "be", "ru"},
    {"apertium-br-fr", "br", "fr"},   {"apertium-cat-ita", "ca", "it"}, {"apertium-cat-srd", "ca", "sc"},
    {"apertium-dan-nor", "da", "nb"}, {"apertium-dan-nor", "da", "nn"}, {"apertium-en-gl", "en", "gl"},
    {"apertium-eng-cat", "en", "ca"}, {"apertium-eng-spa", "en", "es"}, {"apertium-eo-ca", "eo", "ca"},
    {"apertium-eo-en", "eo", "en"},   {"apertium-eo-es", "eo", "es"},   {"apertium-eo-fr", "eo", "fr"},
    {"apertium-es-gl", "es", "gl"},   {"apertium-es-pt", "es", "pt"},   {"apertium-es-ro", "es", "ro"},
    {"apertium-eu-en", "eu", "en"},   {"apertium-eu-es", "eu", "es"},   {"apertium-fr-es", "fr", "es"},
    {"apertium-fra-cat", "fr", "ca"}, {"apertium-fra-frp", "fr", "frp"}, {"apertium-hbs-eng", "sh", "en"},
    {"apertium-hbs-mkd", "sh", "mk"}, {"apertium-hbs-slv", "sh", "sl"}, {"apertium-ind-zlm", "id", "ms"},
    {"apertium-isl-eng", "is", "en"}, {"apertium-isl-swe", "is", "sv"}, {"apertium-mkd-bul", "mk", "bg"},
    {"apertium-mkd-eng", "mk", "en"}, {"apertium-nno-nob", "nn", "nb"}, {"apertium-oc-ca", "oc", "ca"},
    {"apertium-oc-es", "oc", "es"},   {"apertium-oci-fra", "oc", "fr"}, {"apertium-pol-szl", "pl", "szl"},
    {"apertium-por-cat", "pt", "ca"}, {"apertium-pt-gl", "pt", "gl"},   {"apertium-rus-ukr", "ru", "uk"},
    {"apertium-spa-arg", "es", "an"}, {"apertium-spa-ast", "es", "ast"}, {"apertium-spa-cat", "es", "ca"},
    {"apertium-spa-ita", "es", "it"}, {"apertium-srd-ita", "sc", "it"}, {"apertium-swe-dan", "sv", "da"},
    {"apertium-swe-nor", "sv", "nb"}, {"apertium-swe-nor", "sv", "nn"}, {"apertium-urd-hin", "ur", "hi"},
};

// A run is given half a minute, and a second more per thousand characters.
std::chrono::milliseconds timeLimitFor(std::string_view text) {
  const auto characters = std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; });
  return std::chrono::seconds(30) + std::chrono::milliseconds(characters);
}

// Texts that go into one run, at most.
constexpr std::size_t kBatchBytes = 64 * 1024;

// Pieces are kept apart by an empty line, which the text format carries
// through the engine untouched.
constexpr std::string_view kSeparator = "\n\n";


// One line: a line break inside a text would read as a separator.
std::string oneLine(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      line += ' ';
    } else if (text.compare(i, 2, "\xC2\x85") == 0) {  // NEL
      line += ' ';
      i += 1;
    } else if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0) {
      line += ' ';
      i += 2;
    } else {
      line += c;
    }
  }
  return std::string(sys::trimAscii(line));
}

bool isLanguageCode(std::string_view code) {
  return (code.size() == 2 || code.size() == 3) &&
         std::all_of(code.begin(), code.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Codes that one pair's language answers to: Serbo-Croatian covers its
// standard forms, and Norwegian its written standard Bokmål.
std::string_view codeFamily(std::string_view code) {
  if (code == "sh" || code == "sr" || code == "hr" || code == "bs") return "sh";
  if (code == "no" || code == "nb") return "no";
  return code;
}

bool sameLanguageCode(const std::string& identifier, const std::string& other) {
  const auto a = languageIdentity(identifier).languageCode;
  const auto b = languageIdentity(other).languageCode;
  return a && b && codeFamily(*a) == codeFamily(*b);
}

fs::path resolvedDataFolder(const fs::path& configured) {
  if (!configured.empty()) return configured;
  if (const char* variable = std::getenv("APERTIUM_DATADIR"); variable && *variable) return variable;
  return "/usr/share/apertium";
}

// The pair as a user reads it: "Catalan \u2192 Spanish".
std::string arrow(const std::string& source, const std::string& target) {
  return englishDisplayName(source).value_or(source) + " \u2192 " + englishDisplayName(target).value_or(target);
}

std::string installInstructions(const std::string& source, const std::string& target, const std::string& package) {
  return "Install translation languages " + arrow(source, target) + " with the Debian package " + package +
         " (sudo apt install " + package + "), then try again.";
}

// Characters that the engine's stream format reserves. None belongs to a
// word, so a text goes to the dictionary lookup with spaces in their place.
constexpr std::string_view kStreamCharacters = "\\^$/<>@*[]{}#+~";

// A mode file is a short shell pipeline; anything larger is not one.
constexpr std::size_t kLargestModeFile = 64 * 1024;

// Options of the dictionary lookup that leave it a lookup.
constexpr std::string_view kLookupOptions[] = {"-a", "-c", "-e", "-w"};

// The position of the first `c` in `text` from `from` on that no backslash
// escapes.
std::size_t findUnescaped(std::string_view text, char c, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == c) {
      return i;
    }
  }
  return std::string_view::npos;
}

// The code point of `word` at `*i`, moving `*i` past it; negative for bytes
// that are not UTF-8.
UChar32 nextCodePoint(std::string_view word, std::int32_t* i) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(word.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(word.size(), INT32_MAX));
  UChar32 c = 0;
  U8_NEXT(bytes, *i, length, c);
  return c;
}

bool hasLetter(std::string_view word) {
  for (std::int32_t i = 0; static_cast<std::size_t>(i) < word.size() && i < INT32_MAX;)
    if (const UChar32 c = nextCodePoint(word, &i); c >= 0 && u_isalpha(c)) return true;
  return false;
}

bool startsWithCapital(std::string_view word) {
  std::int32_t i = 0;
  const UChar32 c = word.empty() ? -1 : nextCodePoint(word, &i);
  return c >= 0 && u_isupper(c);
}

// What one line of the dictionary lookup's output says of the words of its
// text. Each lexical unit reads "^surface/analysis/...$", or
// "^surface/*surface$" where the dictionary does not know it; the surface
// of a multiword unit holds several words.
WordCoverage coverageOfLine(std::string_view line) {
  WordCoverage coverage;
  bool firstWord = true;
  for (std::size_t start = findUnescaped(line, '^', 0); start != std::string_view::npos;) {
    const std::size_t end = findUnescaped(line, '$', start + 1);
    if (end == std::string_view::npos) break;
    const std::string_view unit = line.substr(start + 1, end - start - 1);
    const std::size_t slash = findUnescaped(unit, '/', 0);
    const bool known = slash == std::string_view::npos || unit.substr(slash + 1, 1) != "*";
    std::string_view surface = unit.substr(0, slash);
    while (!surface.empty()) {
      const std::size_t space = surface.find(' ');
      const std::string_view word = surface.substr(0, space);
      surface.remove_prefix(space == std::string_view::npos ? surface.size() : space + 1);
      if (!hasLetter(word)) continue;
      const bool name = !known && !firstWord && startsWithCapital(word);
      firstWord = false;
      if (name) continue;
      ++coverage.words;
      if (!known) ++coverage.unknown;
    }
    start = findUnescaped(line, '^', end + 1);
  }
  return coverage;
}

// The words of one step of a mode file's pipeline, bare or in single
// quotes; absent for a step that the shell would expand or redirect.
std::optional<std::vector<std::string>> commandWords(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == '\'') {
      const std::size_t close = command.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(command.substr(i + 1, close - i - 1));
      inWord = true;
      i = close;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else if (std::string_view("\"\\$`;&<>(){}*?[]~#!").find(c) != std::string_view::npos) {
      return std::nullopt;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

class ApertiumSession final : public TranslationSession {
 public:
  ApertiumSession(std::string program, fs::path dataFolder, std::string mode)
      : program_(std::move(program)), dataFolder_(std::move(dataFolder)), mode_(std::move(mode)) {}

  std::string translate(const std::string& text) override {
    sys::checkCancellation(stop_.get_token());
    if (sys::trimAscii(text).empty()) return text;

    if (!ready_.empty() && ready_.front().first == text) return take();
    ready_.clear();
    if (!expected_.empty() && expected_.front() == text) {
      std::vector<std::string> batch;
      std::size_t bytes = 0;
      while (!expected_.empty() && (batch.empty() || bytes + expected_.front().size() <= kBatchBytes)) {
        bytes += expected_.front().size() + kSeparator.size();
        batch.push_back(std::move(expected_.front()));
        expected_.pop_front();
      }
      std::vector<std::string> translations = run(batch);
      if (translations.size() == batch.size()) {
        for (std::size_t i = 0; i < batch.size(); ++i) ready_.emplace_back(std::move(batch[i]), std::move(translations[i]));
        return take();
      }
      // The engine did not keep the pieces apart: one at a time from here.
      expected_.clear();
    } else {
      expected_.clear();
    }
    std::vector<std::string> single = run({text});
    std::string joined;
    for (const std::string& part : single) {
      if (!joined.empty() && !part.empty()) joined += ' ';
      joined += part;
    }
    return joined;
  }

  void cancel() override { stop_.request_stop(); }

  void expect(const std::vector<std::string>& texts) override {
    ready_.clear();
    expected_.clear();
    for (const std::string& text : texts)
      if (!sys::trimAscii(text).empty()) expected_.push_back(text);
  }

 private:
  std::string take() {
    std::string translation = std::move(ready_.front().second);
    ready_.pop_front();
    return translation;
  }

  // One run of the engine over `texts`; the translations of the pieces it
  // kept apart, which are as many as `texts` when all went well.
  std::vector<std::string> run(const std::vector<std::string>& texts) {
    std::string input;
    for (const std::string& text : texts) {
      if (!input.empty()) input += kSeparator;
      input += oneLine(text);
    }
    input += '\n';
    const sys::ProcessResult result = sys::runProcess(
        {program_, "-d", dataFolder_.string(), "-u", "-f", "txt", mode_}, input, timeLimitFor(input), stop_.get_token());
    if (result.status != 0) {
      const std::string_view message = sys::trimAscii(result.errors);
      throw TranslationFailure("Apertium could not translate (" + mode_ + "): " +
                               (message.empty() ? "it ended with status " + std::to_string(result.status)
                                                : std::string(message)));
    }
    std::vector<std::string> translations;
    std::string_view output = sys::trimAscii(result.output);
    for (;;) {
      const std::size_t end = output.find(kSeparator);
      translations.emplace_back(sys::trimAscii(output.substr(0, end)));
      if (end == std::string_view::npos) break;
      output.remove_prefix(end + kSeparator.size());
    }
    return translations;
  }

  const std::string program_;
  const fs::path dataFolder_;
  const std::string mode_;
  std::stop_source stop_;
  std::deque<std::string> expected_;
  std::deque<std::pair<std::string, std::string>> ready_;  // text, translation
};

}  // namespace

std::string apertiumLanguageIdentifier(const std::string& code) {
  for (const auto& [apertium, identifier] : kLanguageCodes)
    if (code == apertium) return identifier;
  return code;
}

std::optional<ApertiumMode> parseApertiumMode(const std::string& name) {
  const std::size_t dash = name.find('-');
  if (dash == std::string::npos || name.find('-', dash + 1) != std::string::npos) return std::nullopt;
  const std::string source = name.substr(0, dash), target = name.substr(dash + 1);
  const std::string sourceCode = source.substr(0, source.find('_'));
  const std::string targetCode = target.substr(0, target.find('_'));
  if (!isLanguageCode(sourceCode) || !isLanguageCode(targetCode)) return std::nullopt;
  return ApertiumMode{.name = name,
                      .source = apertiumLanguageIdentifier(sourceCode),
                      .target = apertiumLanguageIdentifier(targetCode),
                      .variant = source.size() != sourceCode.size() || target.size() != targetCode.size()};
}

std::optional<std::string> debianApertiumPackage(const std::string& source, const std::string& target) {
  for (const DebianPair& pair : kDebianPairs) {
    if ((sameLanguageCode(source, pair.first) && sameLanguageCode(target, pair.second)) ||
        (sameLanguageCode(source, pair.second) && sameLanguageCode(target, pair.first)))
      return pair.package;
  }
  return std::nullopt;
}

ApertiumTranslationService::ApertiumTranslationService(ApertiumSetup setup) : setup_(std::move(setup)) {
  setup_.dataFolder = resolvedDataFolder(setup_.dataFolder);
}

TranslationAvailability ApertiumTranslationService::availability() const {
  if (available_.load()) return TranslationAvailability::available;
  try {
    const sys::ProcessResult result = sys::runProcess({setup_.program, "-l"}, {}, std::chrono::seconds(20));
    if (result.status == 0) {
      available_.store(true);
      return TranslationAvailability::available;
    }
  } catch (const sys::ProcessError&) {
  }
  return TranslationAvailability::unsupportedPlatform;
}

std::vector<ApertiumMode> ApertiumTranslationService::installedModes() const {
  std::vector<ApertiumMode> modes;
  std::error_code error;
  for (fs::directory_iterator entry(setup_.dataFolder / "modes", error), end; !error && entry != end;
       entry.increment(error)) {
    const fs::path& file = entry->path();
    if (file.extension() != ".mode") continue;
    if (auto mode = parseApertiumMode(file.stem().string())) modes.push_back(std::move(*mode));
  }
  std::sort(modes.begin(), modes.end(), [](const ApertiumMode& a, const ApertiumMode& b) { return a.name < b.name; });
  return modes;
}

std::vector<std::string> ApertiumTranslationService::supportedLanguages() const {
  if (availability() != TranslationAvailability::available) return {};
  std::vector<std::string> languages;
  for (const ApertiumMode& mode : installedModes()) {
    for (const std::string* language : {&mode.source, &mode.target})
      if (std::find(languages.begin(), languages.end(), *language) == languages.end()) languages.push_back(*language);
  }
  return languages;
}

std::optional<ApertiumMode> ApertiumTranslationService::modeFor(const std::string& source,
                                                                const std::string& target) const {
  std::optional<ApertiumMode> found;
  for (ApertiumMode& mode : installedModes()) {
    if (!sameLanguageCode(source, mode.source) || !sameLanguageCode(target, mode.target)) continue;
    if (!mode.variant) return std::move(mode);
    if (!found) found = std::move(mode);
  }
  return found;
}

LanguagePairStatus ApertiumTranslationService::status(const std::string& source, const std::string& target) const {
  if (availability() != TranslationAvailability::available) return LanguagePairStatus::unsupported;
  if (modeFor(source, target)) return LanguagePairStatus::installed;
  const auto package = debianApertiumPackage(source, target);
  std::error_code error;
  if (package && !fs::exists(setup_.dataFolder / *package, error)) return LanguagePairStatus::supported;
  return LanguagePairStatus::unsupported;
}

std::vector<SourceLanguage> ApertiumTranslationService::languagesInto(const std::string& target) const {
  if (availability() != TranslationAvailability::available) return {};
  std::vector<SourceLanguage> sources;
  const auto listed = [&](const std::string& language) {
    return sameLanguageCode(language, target) ||
           std::any_of(sources.begin(), sources.end(),
                       [&](const SourceLanguage& source) { return sameLanguageCode(source.language, language); });
  };
  for (ApertiumMode& mode : installedModes()) {
    if (sameLanguageCode(mode.target, target) && !listed(mode.source))
      sources.push_back({std::move(mode.source), LanguagePairStatus::installed});
  }
  for (const DebianPair& pair : kDebianPairs) {
    const char* other = sameLanguageCode(target, pair.first)    ? pair.second
                        : sameLanguageCode(target, pair.second) ? pair.first
                                                                : nullptr;
    if (other == nullptr || listed(other)) continue;
    std::error_code error;
    if (!fs::exists(setup_.dataFolder / pair.package, error))
      sources.push_back({other, LanguagePairStatus::supported});
  }
  return sources;
}

std::unique_ptr<TranslationSession> ApertiumTranslationService::openSession(const std::string& source,
                                                                            const std::string& target) {
  if (availability() != TranslationAvailability::available)
    throw TranslationServiceUnavailable("The apertium program does not run on this system.");
  const auto mode = modeFor(source, target);
  if (!mode) throw TranslationServiceUnavailable("Apertium has no installed pair for " + arrow(source, target) + ".");
  return std::make_unique<ApertiumSession>(setup_.program, setup_.dataFolder, mode->name);
}

void ApertiumTranslationService::prepare(const std::string& source, const std::string& target, std::stop_token token) {
  sys::checkCancellation(token);
  if (availability() != TranslationAvailability::available)
    throw TranslationServiceUnavailable("The apertium program does not run on this system.");
  if (modeFor(source, target)) return;
  const auto package = debianApertiumPackage(source, target);
  if (!package)
    throw TranslationFailure("Apertium cannot translate " + arrow(source, target) +
                             ": Debian has no language pair package for it.");
  std::error_code error;
  if (fs::exists(setup_.dataFolder / *package, error))
    throw TranslationFailure("The installed Debian package " + *package + " does not translate " +
                             arrow(source, target) + ".");
  throw TranslationFailure(installInstructions(source, target, *package));
}

std::optional<std::vector<std::string>> ApertiumTranslationService::analyserFor(const std::string& language) const {
  std::vector<ApertiumMode> modes = installedModes();
  std::stable_partition(modes.begin(), modes.end(), [](const ApertiumMode& mode) { return !mode.variant; });
  for (const ApertiumMode& mode : modes) {
    if (!sameLanguageCode(language, mode.source)) continue;
    std::string text;
    try {
      text = sys::readFile(setup_.dataFolder / "modes" / (mode.name + ".mode"), kLargestModeFile);
    } catch (const fs::filesystem_error&) {
      continue;
    }
    std::optional<std::vector<std::string>> words = commandWords(std::string_view(text).substr(0, text.find('|')));
    if (!words || words->size() < 2 || words->front() != "lt-proc") continue;
    const bool lookupOnly = std::all_of(words->begin() + 1, words->end() - 1, [](const std::string& option) {
      return std::find(std::begin(kLookupOptions), std::end(kLookupOptions), option) != std::end(kLookupOptions);
    });
    std::error_code error;
    if (lookupOnly && fs::is_regular_file(words->back(), error)) return words;
  }
  return std::nullopt;
}

std::optional<std::vector<WordCoverage>> ApertiumTranslationService::wordCoverage(const std::string& language,
                                                                                const std::vector<std::string>& texts,
                                                                                std::stop_token token) const {
  sys::checkCancellation(token);
  if (availability() != TranslationAvailability::available) return std::nullopt;
  const std::optional<std::vector<std::string>> analyser = analyserFor(language);
  if (!analyser) return std::nullopt;
  if (texts.empty()) return std::vector<WordCoverage>{};
  std::string input;
  for (const std::string& text : texts) {
    std::string line = oneLine(text);
    std::replace_if(
        line.begin(), line.end(), [](char c) { return kStreamCharacters.find(c) != std::string_view::npos; }, ' ');
    input += line;
    input += '\n';
  }
  sys::ProcessResult result;
  try {
    result = sys::runProcess(*analyser, input, timeLimitFor(input), token);
  } catch (const sys::ProcessError&) {
    return std::nullopt;  // a dictionary that cannot be read is none
  }
  if (result.status != 0) return std::nullopt;
  // The lookup keeps the line breaks: one line of output per text.
  std::vector<WordCoverage> coverage;
  for (std::string_view output = result.output; !output.empty();) {
    const std::size_t end = output.find('\n');
    coverage.push_back(coverageOfLine(output.substr(0, end)));
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
  }
  if (coverage.size() != texts.size()) return std::nullopt;
  return coverage;
}

std::optional<std::string> ApertiumTranslationService::setupInstructions(const std::string& source,
                                                                        const std::string& target) const {
  const auto package = debianApertiumPackage(source, target);
  std::error_code error;
  if (!package || fs::exists(setup_.dataFolder / *package, error)) return std::nullopt;
  return installInstructions(source, target, *package);
}

}  // namespace platform::lang
