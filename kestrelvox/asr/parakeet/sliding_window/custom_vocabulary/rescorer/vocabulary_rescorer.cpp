#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/rescorer/vocabulary_rescorer.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/context_biasing_constants.h"
#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/text/string_utils.h"
#include "kestrelvox/shared/text/unicode_text.h"

namespace kestrelvox {

namespace {

constexpr std::string_view kWordBoundaryMark = "\xE2\x96\x81";  // "▁"

bool sameText(const std::string& a, const std::string& b) { return a == b || canonicallyEqual(a, b); }

bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || sameText(*a, *b);
}

// The first grapheme cluster of `text` (empty for an empty text).
std::string firstCharacter(std::string_view text) {
  if (text.empty()) return {};
  const std::vector<std::string> clusters = graphemeClusters(text.substr(0, std::min<std::size_t>(text.size(), 64)));
  return clusters.empty() ? std::string() : clusters.front();
}

UChar32 firstScalar(std::string_view text) {
  if (text.empty()) return -1;
  std::int32_t offset = 0;
  UChar32 scalar = 0;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), offset, static_cast<std::int32_t>(text.size()), scalar);
  return scalar;
}

bool isAllowedInNormalizedText(UChar32 scalar) {
  if (scalar == '\'' || scalar == '-') return true;
  const std::uint32_t mask = U_MASK(u_charType(scalar));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

}  // namespace

bool isWordBoundary(std::string_view piece) {
  return piece.starts_with(kWordBoundaryMark) || piece.starts_with(' ');
}

std::string stripWordBoundaryPrefix(std::string_view piece) {
  if (piece.starts_with(kWordBoundaryMark)) return std::string(piece.substr(kWordBoundaryMark.size()));
  if (piece.starts_with(' ')) return std::string(piece.substr(1));
  return std::string(piece);
}

// --- Configuration and creation ---

const VocabularyRescorer::Config& VocabularyRescorer::Config::defaultConfig() {
  static const Config config{
      ContextBiasingConstants::defaultUseAdaptiveThresholds,
      ContextBiasingConstants::defaultReferenceTokenCount,
      ContextBiasingConstants::defaultShortTermCbwTaperPivot(),
      ContextBiasingConstants::defaultShortTermCbwTaperExponent(),
      ContextBiasingConstants::defaultSpotterRescueMinSimilarity(),
      ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity(),
      ContextBiasingConstants::defaultSpotterRescueEnabled(),
  };
  return config;
}

float VocabularyRescorer::Config::adaptiveCbw(float baseCbw, std::int64_t tokenCount) const {
  if (!useAdaptiveThresholds) return baseCbw;
  if (shortTermCbwTaperPivot >= 2 && tokenCount < shortTermCbwTaperPivot) {
    const float ratio = static_cast<float>(std::max<std::int64_t>(tokenCount, 1)) /
                        static_cast<float>(shortTermCbwTaperPivot);
    return baseCbw * std::pow(ratio, shortTermCbwTaperExponent);
  }
  // A reference count below 1 would make the growth infinite (a boost that
  // beats every recognized word); it counts as 1.
  const std::int64_t reference = std::max<std::int64_t>(referenceTokenCount, 1);
  if (tokenCount > reference) {
    const float ratio = static_cast<float>(tokenCount) / static_cast<float>(reference);
    return baseCbw * (1.0f + 0.3f * std::log2(ratio));
  }
  return baseCbw;
}

VocabularyRescorer::VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                       std::shared_ptr<const CtcTokenizer> ctcTokenizer, Config config)
    : spotter(std::move(spotter)),
      vocabulary(std::move(vocabulary)),
      ctcTokenizer(std::move(ctcTokenizer)),
      useBKTree(ContextBiasingConstants::useBkTree),
      bkTreeMaxDistance(ContextBiasingConstants::bkTreeMaxDistance),
      config(config) {}

VocabularyRescorer VocabularyRescorer::create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                              Config config,
                                              const std::optional<std::filesystem::path>& ctcModelDirectory) {
  auto tokenizer = std::make_shared<const CtcTokenizer>(ctcModelDirectory ? CtcTokenizer::load(*ctcModelDirectory)
                                                                           : CtcTokenizer::load());
  return VocabularyRescorer(std::move(spotter), std::move(vocabulary), std::move(tokenizer), config);
}

void VocabularyRescorer::debugLog(const std::string& message) const {
  if (debugMode) logger.debug(message);
}

// --- Records ---

std::string_view toString(VocabularyRescorer::CandidateOrigin origin) {
  using O = VocabularyRescorer::CandidateOrigin;
  switch (origin) {
    case O::wordCentric: return "wordCentric";
    case O::termCentricSingleWord: return "termCentricSingleWord";
    case O::termCentricMultiWord: return "termCentricMultiWord";
    case O::spotterRescue: return "spotterRescue";
  }
  return "wordCentric";
}

std::optional<VocabularyRescorer::CandidateOrigin> candidateOriginFromString(std::string_view text) {
  using O = VocabularyRescorer::CandidateOrigin;
  for (O origin : {O::wordCentric, O::termCentricSingleWord, O::termCentricMultiWord, O::spotterRescue}) {
    if (toString(origin) == text) return origin;
  }
  return std::nullopt;
}

std::string_view toString(VocabularyRescorer::LegacyApplicationOutcome outcome) {
  using O = VocabularyRescorer::LegacyApplicationOutcome;
  switch (outcome) {
    case O::applied: return "applied";
    case O::rejectedByComparison: return "rejectedByComparison";
    case O::unavailableEvidence: return "unavailableEvidence";
    case O::supersededByOverlap: return "supersededByOverlap";
  }
  return "applied";
}

std::optional<VocabularyRescorer::LegacyApplicationOutcome> legacyApplicationOutcomeFromString(std::string_view text) {
  using O = VocabularyRescorer::LegacyApplicationOutcome;
  for (O outcome : {O::applied, O::rejectedByComparison, O::unavailableEvidence, O::supersededByOverlap}) {
    if (toString(outcome) == text) return outcome;
  }
  return std::nullopt;
}

bool VocabularyRescorer::CandidateEvidence::operator==(const CandidateEvidence& other) const {
  return candidateID == other.candidateID && origin == other.origin && sameText(basePhrase, other.basePhrase) &&
         sameText(canonicalTerm, other.canonicalTerm) && sameText(matchedAlias, other.matchedAlias) &&
         similarity == other.similarity && rawVocabularyCTCScore == other.rawVocabularyCTCScore &&
         rawOriginalCTCScore == other.rawOriginalCTCScore && effectiveBoost == other.effectiveBoost &&
         wordRange == other.wordRange && tokenRange == other.tokenRange &&
         baseTextUTF8Range == other.baseTextUTF8Range && startTime == other.startTime && endTime == other.endTime &&
         comparisonPassed == other.comparisonPassed && legacyOutcome == other.legacyOutcome &&
         sameText(reason, other.reason);
}

bool VocabularyRescorer::CandidateEvidenceOutput::operator==(const CandidateEvidenceOutput& other) const {
  if (!sameText(baseText, other.baseText) || baseWords.size() != other.baseWords.size() ||
      candidates != other.candidates) {
    return false;
  }
  for (std::size_t i = 0; i < baseWords.size(); ++i) {
    if (!sameText(baseWords[i], other.baseWords[i])) return false;
  }
  return true;
}

// --- Word timings ---

std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::buildWordTimings(
    const std::vector<TokenTiming>& tokenTimings) {
  std::vector<WordTiming> words;
  std::string pending;
  double pendingStart = 0;
  int firstIndex = 0;
  bool contiguous = true;
  double lastEnd = 0;
  int lastAccepted = -1;
  bool skippedSinceAccepted = false;

  const auto close = [&] {
    if (pending.empty()) return;
    const std::string text(trimAscii(pending, " \t"));
    if (!text.empty()) {
      std::optional<Range> range;
      if (contiguous) range = Range{firstIndex, lastAccepted + 1};
      words.push_back(WordTiming{text, pendingStart, lastEnd, range});
    }
    pending.clear();
  };

  for (std::size_t i = 0; i < tokenTimings.size(); ++i) {
    const TokenTiming& token = tokenTimings[i];
    const int index = static_cast<int>(i);
    if (token.token.empty() || token.token == "<blank>" || token.token == "<pad>") {
      skippedSinceAccepted = true;
      continue;
    }
    if (!isWordBoundary(token.token) && !pending.empty()) {
      pending += token.token;
      if (skippedSinceAccepted) contiguous = false;
    } else {
      close();
      pending = stripWordBoundaryPrefix(token.token);
      pendingStart = token.startTime;
      firstIndex = index;
      contiguous = true;
    }
    lastEnd = token.endTime;
    lastAccepted = index;
    skippedSinceAccepted = false;
  }
  close();
  return words;
}

// --- Text utilities ---

std::string VocabularyRescorer::normalizeForSimilarity(std::string_view text) {
  const std::string lowered = lowercased(text);
  std::string out;
  out.reserve(lowered.size());
  bool lastWasSpace = true;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(lowered.data());
  const auto length = static_cast<std::int32_t>(lowered.size());
  std::int32_t offset = 0;
  while (offset < length) {
    const std::int32_t start = offset;
    UChar32 scalar = 0;
    U8_NEXT(bytes, offset, length, scalar);
    if (scalar >= 0 && isAllowedInNormalizedText(scalar)) {
      out.append(lowered, static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start));
      lastWasSpace = false;
    } else if (scalar == '\t' || scalar == '\n' || scalar == ' ') {
      if (!lastWasSpace && !out.empty()) out += ' ';
      lastWasSpace = true;
    }
  }
  return std::string(trimUnicodeWhitespace(out));
}

float VocabularyRescorer::stringSimilarity(std::string_view a, std::string_view b) {
  const std::string lowerA = lowercased(a);
  const std::string lowerB = lowercased(b);
  const std::size_t longer = std::max(graphemeCount(lowerA), graphemeCount(lowerB));
  if (longer == 0) return 1.0f;
  const int distance = StringUtils::levenshteinDistance(lowerA, lowerB);
  return 1.0f - static_cast<float>(distance) / static_cast<float>(longer);
}

std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::normalizedForms(
    const std::string& canonicalTerm, const std::vector<std::string>& aliases) {
  std::vector<std::pair<const std::string*, bool>> entries{{&canonicalTerm, false}};
  for (const std::string& alias : aliases) entries.emplace_back(&alias, true);
  std::vector<NormalizedForm> forms;
  for (const auto& [text, isAlias] : entries) {
    std::string normalized = normalizeForSimilarity(*text);
    if (normalized.empty()) continue;
    if (std::any_of(forms.begin(), forms.end(), [&](const NormalizedForm& f) { return f.normalized == normalized; })) {
      continue;
    }
    int wordCount = 0;
    bool inWord = false;
    for (char c : normalized) {
      if (c == ' ') {
        inWord = false;
      } else if (!inWord) {
        inWord = true;
        ++wordCount;
      }
    }
    forms.push_back(NormalizedForm{std::move(normalized), wordCount,
                                   isAlias ? std::optional<std::string>(*text) : std::nullopt});
  }
  return forms;
}

std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::buildNormalizedForms(
    const CustomVocabularyTerm& term) const {
  std::vector<std::string> aliases;
  for (const CustomVocabularyTerm& other : vocabulary.terms) {
    if (other.textLowercased() != term.textLowercased() || !other.aliases()) continue;
    aliases.insert(aliases.end(), other.aliases()->begin(), other.aliases()->end());
  }
  if (term.aliases()) aliases.insert(aliases.end(), term.aliases()->begin(), term.aliases()->end());
  return normalizedForms(term.text(), aliases);
}

std::unordered_set<std::string> VocabularyRescorer::buildVocabularyNormalizedSet() const {
  std::unordered_set<std::string> set;
  for (const CustomVocabularyTerm& term : vocabulary.terms) {
    if (std::string normalized = normalizeForSimilarity(term.text()); !normalized.empty()) {
      set.insert(std::move(normalized));
    }
    if (!term.aliases()) continue;
    for (const std::string& alias : *term.aliases()) {
      if (std::string normalized = normalizeForSimilarity(alias); !normalized.empty()) set.insert(std::move(normalized));
    }
  }
  return set;
}

std::string VocabularyRescorer::preserveCapitalization(std::string_view original, std::string_view replacement) const {
  if (original.empty() || replacement.empty()) return std::string(replacement);
  if (!u_isUUppercase(firstScalar(original))) return std::string(replacement);
  const std::string first = firstCharacter(replacement);
  if (first.empty() || !u_isULowercase(firstScalar(first))) return std::string(replacement);
  icu::UnicodeString upper = icu::UnicodeString::fromUTF8(first);
  upper.toUpper(icu::Locale::getRoot());
  std::string result;
  upper.toUTF8String(result);
  result.append(replacement.substr(first.size()));
  return result;
}

}  // namespace kestrelvox
