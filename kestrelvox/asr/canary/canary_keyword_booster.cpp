#include "kestrelvox/asr/canary/canary_keyword_booster.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/rescorer/vocabulary_rescorer.h"
#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/word_spotting/ctc_models.h"
#include "kestrelvox/shared/text/unicode_text.h"

namespace kestrelvox {

namespace {

std::vector<std::string> splitAtSpaces(std::string_view text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t space = std::min(text.find(' ', at), text.size());
    if (space > at) words.emplace_back(text.substr(at, space - at));
    at = space + 1;
  }
  return words;
}

std::string joinWords(std::span<const std::string> words) {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += words[i];
  }
  return joined;
}

// Lowercased, without the characters Unicode classes as punctuation.
std::string withoutPunctuation(std::string_view text) {
  const std::string lower = lowercased(text);
  std::string kept;
  kept.reserve(lower.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(lower.data());
  const auto length = static_cast<std::int32_t>(lower.size());
  std::int32_t at = 0;
  while (at < length) {
    const std::int32_t start = at;
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    if (c >= 0 && u_ispunct(c)) continue;
    kept.append(lower, static_cast<std::size_t>(start), static_cast<std::size_t>(at - start));
  }
  return kept;
}

}  // namespace

CanaryKeywordBooster CanaryKeywordBooster::load(float minScore, float minSimilarity, bool insertOnMiss,
                                                float insertScoreFloor) {
  const std::filesystem::path folder = CtcModels::download(std::nullopt, CtcModelVariant::ctc110m, false);
  CtcModels models = CtcModels::load(folder, CtcModelVariant::ctc110m);
  CtcTokenizer tokenizer = CtcTokenizer::load();
  return {CtcKeywordSpotter(std::move(models), blankId),
          std::move(tokenizer),
          minScore,
          minSimilarity,
          defaultMaxSimilarity,
          insertOnMiss,
          insertScoreFloor};
}

CanaryKeywordBooster::Result CanaryKeywordBooster::boost(std::string_view transcript,
                                                         std::span<const float> audioSamples,
                                                         const CustomVocabularyContext& vocabulary) const {
  CustomVocabularyContext tokenized = vocabulary;
  for (CustomVocabularyTerm& term : tokenized.terms) {
    if (term.ctcTokenIds() && !term.ctcTokenIds()->empty()) continue;
    // The per-term minimum similarity does not carry over.
    term = CustomVocabularyTerm(term.text(), term.weight(), term.aliases(), term.tokenIds(), tokenizer.encode(term.text()));
  }
  const CtcKeywordSpotter::SpotKeywordsResult spotted =
      spotter.spotKeywordsWithLogProbs(audioSamples, tokenized, minScore);
  const double duration =
      std::max(static_cast<double>(audioSamples.size()) / CtcKeywordSpotter::sampleRate, 0.001);
  return applyDetections(transcript, bestDetections(spotted.detections, minScore), duration, thresholds());
}

std::vector<CanaryKeywordBooster::BestDetection> CanaryKeywordBooster::bestDetections(
    std::span<const CtcKeywordSpotter::KeywordDetection> detections, float minScore) {
  std::vector<BestDetection> best;
  for (const CtcKeywordSpotter::KeywordDetection& detection : detections) {
    if (!(detection.score >= minScore)) continue;
    auto stored = std::find_if(best.begin(), best.end(), [&](const BestDetection& entry) {
      return entry.term.textLowercased() == detection.term.textLowercased();
    });
    if (stored == best.end()) {
      best.push_back({detection.term, detection.score, detection.startTime});
    } else if (detection.score > stored->score) {
      *stored = {detection.term, detection.score, detection.startTime};
    }
  }
  return best;
}

CanaryKeywordBooster::Result CanaryKeywordBooster::applyDetections(std::string_view transcript,
                                                                   const std::vector<BestDetection>& best,
                                                                   double audioDuration,
                                                                   const Thresholds& thresholds) {
  Result result;
  if (best.empty()) {
    result.text = std::string(transcript);
    return result;
  }
  std::vector<std::pair<std::string, std::string>> byComposed;
  for (const BestDetection& entry : best) byComposed.emplace_back(normalizeNFC(entry.term.text()), entry.term.text());
  // UTF-8 byte order is code-point order.
  std::stable_sort(byComposed.begin(), byComposed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [composed, text] : byComposed) result.detected.push_back(std::move(text));

  std::vector<const BestDetection*> candidates;
  for (const BestDetection& entry : best) candidates.push_back(&entry);
  std::stable_sort(candidates.begin(), candidates.end(), [](const BestDetection* a, const BestDetection* b) {
    const std::size_t wordsA = splitAtSpaces(a->term.text()).size();
    const std::size_t wordsB = splitAtSpaces(b->term.text()).size();
    if (wordsA != wordsB) return wordsA > wordsB;
    return a->score > b->score;
  });

  std::vector<std::string> words = splitAtSpaces(transcript);
  for (const BestDetection* candidate : candidates) {
    const CustomVocabularyTerm& term = candidate->term;
    if (lowercased(joinWords(words)).find(term.textLowercased()) != std::string::npos) continue;
    const std::vector<std::string> termWords = splitAtSpaces(term.text());
    const std::size_t k = std::max<std::size_t>(termWords.size(), 1);

    float bestSimilarity = 0.0f;
    std::optional<std::size_t> position;
    if (words.size() >= k) {
      for (std::size_t i = 0; i + k <= words.size(); ++i) {
        const std::string window = withoutPunctuation(joinWords(std::span(words).subspan(i, k)));
        const float similarity = VocabularyRescorer::stringSimilarity(window, term.textLowercased());
        if (similarity > bestSimilarity) {
          bestSimilarity = similarity;
          position = i;
        }
      }
    }
    if (position && bestSimilarity >= thresholds.minSimilarity && bestSimilarity < thresholds.maxSimilarity) {
      const auto at = words.begin() + static_cast<std::ptrdiff_t>(*position);
      words.erase(at, at + static_cast<std::ptrdiff_t>(k));
      words.insert(words.begin() + static_cast<std::ptrdiff_t>(*position), termWords.begin(), termWords.end());
      result.applied.push_back(term.text());
    } else if (thresholds.insertOnMiss && candidate->score >= thresholds.insertScoreFloor && !words.empty()) {
      const double ratio = candidate->startTime / audioDuration;
      const double fraction = std::isnan(ratio) ? 0.0 : std::clamp(ratio, 0.0, 1.0);
      const double count = static_cast<double>(words.size());
      // std::round takes halves away from zero.
      const auto index = static_cast<std::size_t>(std::min(std::round(fraction * count), count));
      words.insert(words.begin() + static_cast<std::ptrdiff_t>(index), termWords.begin(), termWords.end());
      result.applied.push_back(term.text());
    }
  }
  result.text = joinWords(words);
  return result;
}

}  // namespace kestrelvox
