#include "platform/lang/language_recognizer.h"

#include <climits>
#include <cstdio>  // before the detector's header, which uses FILE without it
#include <cstring>
#include <utility>

#include <cld2/public/compact_lang_det.h>
#include <cld2/public/encodings.h>

#include "platform/lang/locale_names.h"

namespace platform::lang {
namespace {

// Codes the detector still writes in their withdrawn form, beside the
// current ones.
constexpr std::pair<const char*, const char*> kWithdrawnCodes[] = {{"iw", "he"}, {"in", "id"}, {"ji", "yi"}, {"jw", "jv"}};

const char* currentCode(const char* code) {
  for (const auto& [withdrawn, current] : kWithdrawnCodes)
    if (std::strcmp(code, withdrawn) == 0) return current;
  return code;
}

std::string detectorCode(const std::string& code) {
  for (const auto& [withdrawn, current] : kWithdrawnCodes)
    if (code == current) return withdrawn;
  return code;
}

// The current code of a language the detector named; absent for its
// "unknown" and for scripts without a language.
std::optional<std::string> codeOf(CLD2::Language language) {
  if (language == CLD2::UNKNOWN_LANGUAGE || language == CLD2::TG_UNKNOWN_LANGUAGE) return std::nullopt;
  const char* code = CLD2::LanguageCode(language);
  if (code == nullptr || *code == '\0' || std::strncmp(code, "xx", 2) == 0 || std::strcmp(code, "un") == 0)
    return std::nullopt;
  return std::string(currentCode(code));
}

// The candidate that names `language`: the same code, and the same script
// where both say one.
std::optional<std::string> candidateFor(const std::string& language, const std::vector<std::string>& candidates) {
  const LanguageIdentity found = languageIdentity(language);
  for (const std::string& candidate : candidates) {
    const LanguageIdentity identity = languageIdentity(candidate);
    if (!identity.languageCode || identity.languageCode != found.languageCode) continue;
    if (identity.script && found.script && identity.script != found.script) continue;
    return candidate;
  }
  return std::nullopt;
}

// The detector's language for an identifier; its unknown language for one
// it does not know.
CLD2::Language detectorLanguage(const std::string& identifier) {
  const std::optional<std::string> code = languageIdentity(identifier).languageCode;
  return code ? CLD2::GetLanguageFromName(detectorCode(*code).c_str()) : CLD2::UNKNOWN_LANGUAGE;
}

int lengthOf(std::string_view text) {
  return text.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(text.size());
}

// CLD2: a language only when the detector calls its answer reliable, which
// very short or mixed text is not.
class Cld2LanguageRecognizer final : public LanguageRecognizer {
 public:
  std::optional<std::string> dominantLanguage(std::string_view text) const override {
    if (text.empty()) return std::nullopt;
    bool reliable = false;
    int validPrefix = 0;
    const CLD2::Language language =
        CLD2::DetectLanguageCheckUTF8(text.data(), lengthOf(text), true, &reliable, &validPrefix);
    if (!reliable) return std::nullopt;
    return codeOf(language);
  }

  // The detector's best effort, told which languages to expect: they weigh
  // more in its scoring, which is what places a short Catalan sentence apart
  // from Spanish. Its ranked guesses are read in order and the first that is
  // a candidate wins; a text it finds in no candidate (German among
  // English, Spanish and Catalan, say) has none. The detector ignores a
  // list of more languages to expect than it weighs: then each candidate is
  // expected on its own, and the one it scores highest when expected wins;
  // candidates that score alike meet in one contest.
  std::optional<std::string> likeliestLanguage(std::string_view text,
                                               const std::vector<std::string>& candidates) const override {
    if (candidates.size() <= kMostHints) return bestEffort(text, candidates, CLD2::UNKNOWN_LANGUAGE);
    std::vector<std::string> likeliest;
    double highest = 0;
    for (const std::string& candidate : candidates) {
      const std::optional<Guess> guess = guessAmong(text, {candidate}, CLD2::UNKNOWN_LANGUAGE);
      if (!guess) continue;
      if (likeliest.empty() || guess->score > highest) {
        likeliest = {candidate};
        highest = guess->score;
      } else if (guess->score == highest) {
        likeliest.push_back(candidate);
      }
    }
    if (likeliest.size() <= 1) return likeliest.empty() ? std::nullopt : std::make_optional(likeliest.front());
    if (likeliest.size() > kMostHints) likeliest.resize(kMostHints);
    std::optional<std::string> contest = bestEffort(text, likeliest, CLD2::UNKNOWN_LANGUAGE);
    return contest ? contest : likeliest.front();
  }

  // Both languages are hints, as candidates are. The detector keeps sets of
  // languages close enough that a short sentence hardly tells them apart
  // (Spanish, Galician and Portuguese; Czech and Slovak; ...): between two
  // of one set, `expected` is its language hint besides, a weight of its
  // own, so that a sentence that reads as well in either stays where it was
  // placed.
  bool readsAs(std::string_view text, const std::string& language, const std::string& expected) const override {
    const CLD2::Language placed = detectorLanguage(expected);
    const int closeSet = CLD2::LanguageCloseSet(placed);
    const bool close = closeSet != 0 && closeSet == CLD2::LanguageCloseSet(detectorLanguage(language));
    return bestEffort(text, {expected, language}, close ? placed : CLD2::UNKNOWN_LANGUAGE) == language;
  }

 private:
  // The detector weighs at most this many languages to expect.
  static constexpr std::size_t kMostHints = 4;

  // A candidate the detector names, and its score for the text (per unit of
  // text, comparable between runs on the same text).
  struct Guess {
    std::string candidate;
    double score = 0;
  };

  static std::optional<std::string> bestEffort(std::string_view text, const std::vector<std::string>& candidates,
                                               CLD2::Language languageHint) {
    std::optional<Guess> guess = guessAmong(text, candidates, languageHint);
    return guess ? std::make_optional(std::move(guess->candidate)) : std::nullopt;
  }

  static std::optional<Guess> guessAmong(std::string_view text, const std::vector<std::string>& candidates,
                                         CLD2::Language languageHint) {
    if (text.empty() || candidates.empty()) return std::nullopt;
    std::string hints;
    for (const std::string& candidate : candidates) {
      const std::optional<std::string> code = languageIdentity(candidate).languageCode;
      if (!code) continue;
      if (!hints.empty()) hints += ',';
      hints += detectorCode(*code);
    }
    const CLD2::CLDHints cldHints{hints.c_str(), nullptr, CLD2::UNKNOWN_ENCODING, languageHint};
    CLD2::Language languages[3] = {CLD2::UNKNOWN_LANGUAGE, CLD2::UNKNOWN_LANGUAGE, CLD2::UNKNOWN_LANGUAGE};
    int percents[3] = {0, 0, 0};
    double scores[3] = {0, 0, 0};
    int textBytes = 0;
    bool reliable = false;
    int validPrefix = 0;
    CLD2::ExtDetectLanguageSummaryCheckUTF8(text.data(), lengthOf(text), true, &cldHints, CLD2::kCLDFlagBestEffort,
                                            languages, percents, scores, nullptr, &textBytes, &reliable,
                                            &validPrefix);
    if (validPrefix < lengthOf(text)) return std::nullopt;  // not UTF-8: nothing was read
    for (int i = 0; i < 3; ++i) {
      if (percents[i] <= 0) continue;
      const std::optional<std::string> code = codeOf(languages[i]);
      if (!code) continue;
      if (std::optional<std::string> candidate = candidateFor(*code, candidates))
        return Guess{std::move(*candidate), scores[i]};
    }
    return std::nullopt;
  }
};

}  // namespace

std::optional<std::string> LanguageRecognizer::likeliestLanguage(std::string_view text,
                                                                 const std::vector<std::string>& candidates) const {
  const std::optional<std::string> language = dominantLanguage(text);
  return language ? candidateFor(*language, candidates) : std::nullopt;
}

bool LanguageRecognizer::readsAs(std::string_view text, const std::string& language,
                                 const std::string& expected) const {
  return likeliestLanguage(text, {expected, language}) == language;
}

std::shared_ptr<LanguageRecognizer> systemLanguageRecognizer() {
  static const std::shared_ptr<LanguageRecognizer> recognizer = std::make_shared<Cld2LanguageRecognizer>();
  return recognizer;
}

}  // namespace platform::lang
