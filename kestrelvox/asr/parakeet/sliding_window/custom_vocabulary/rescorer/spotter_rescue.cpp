#include <algorithm>
#include <cmath>

#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/rescorer/rescorer_search_text.h"
#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/rescorer/vocabulary_rescorer.h"
#include "kestrelvox/shared/text/unicode_text.h"
#include "platform/sys/number_text.h"

namespace kestrelvox {

namespace {

constexpr float kSpotterMinScore = -10.0f;
constexpr double kFallbackRadiusSeconds = 0.5;
constexpr std::size_t kLongestRescueSpan = 4;

std::string secondsText(double value) { return platform::sys::formatFixed(value, 2); }

}  // namespace

std::optional<VocabularyRescorer::NearestWord> VocabularyRescorer::nearestWord(const std::vector<WordTiming>& words,
                                                                               double center) {
  std::optional<NearestWord> nearest;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const double delta = std::abs((words[i].startTime + words[i].endTime) * 0.5 - center);
    if (!nearest || delta < nearest->delta) nearest = NearestWord{static_cast<int>(i), delta};
  }
  return nearest;
}

std::vector<int> VocabularyRescorer::wordIndices(const std::vector<WordTiming>& words, double start, double end,
                                                 double fallbackRadius) const {
  if (words.empty() || !(start < end)) return {};
  std::vector<int> collected;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i].endTime < start) continue;
    if (words[i].startTime > end) break;
    collected.push_back(static_cast<int>(i));
  }
  if (!collected.empty()) {
    std::vector<int> run{collected.front()};
    for (std::size_t i = 1; i < collected.size() && collected[i] == run.back() + 1; ++i) run.push_back(collected[i]);
    return run;
  }
  const std::optional<NearestWord> nearest = nearestWord(words, (start + end) * 0.5);
  if (!nearest) return {};
  const std::string& text = words[static_cast<std::size_t>(nearest->index)].word;
  if (nearest->delta <= fallbackRadius) {
    debugLog("  [SPOTTER-RESCUE] detection " + secondsText(start) + "\u2013" + secondsText(end) +
             "s overlaps no word; using nearest '" + text + "' (" + secondsText(nearest->delta) + "s away)");
    return {nearest->index};
  }
  debugLog("  [SPOTTER-RESCUE] detection " + secondsText(start) + "\u2013" + secondsText(end) +
           "s overlaps no word; nearest '" + text + "' is " + secondsText(nearest->delta) + "s away (> " +
           secondsText(fallbackRadius) + "s), skipped");
  return {};
}

void VocabularyRescorer::collectSpotterAnchoredCandidates(
    const std::vector<WordTiming>& wordTimings, const CtcLogProbMatrix& logProbs, double frameDuration, float cbw,
    double marginSeconds, const std::unordered_set<std::string>& vocabularyNormalizedSet,
    std::vector<PendingReplacement>& pendingReplacements, CandidateEvidenceCollector* candidateEvidence) const {
  std::vector<CtcKeywordSpotter::KeywordDetection> detections =
      spotter.spotKeywordsFromLogProbs(logProbs, frameDuration, vocabulary, kSpotterMinScore).detections;
  if (detections.empty()) return;
  std::stable_sort(detections.begin(), detections.end(),
                   [](const auto& a, const auto& b) { return a.score > b.score; });

  std::unordered_set<std::string> seen;
  for (const CtcKeywordSpotter::KeywordDetection& detection : detections) {
    const CustomVocabularyTerm& term = detection.term;
    if (graphemeCount(term.text()) < static_cast<std::size_t>(std::max(vocabulary.minTermLength, 0))) continue;
    const std::vector<int> indices =
        wordIndices(wordTimings, detection.startTime, detection.endTime, kFallbackRadiusSeconds);
    if (indices.empty() || indices.size() > kLongestRescueSpan) continue;
    const std::string key =
        term.textLowercased() + ":" + std::to_string(indices.front()) + ":" + std::to_string(indices.size());
    if (!seen.insert(key).second) continue;

    std::vector<std::string> texts;
    std::vector<std::string> normalizedWords;
    for (int index : indices) {
      texts.push_back(wordTimings[static_cast<std::size_t>(index)].word);
      normalizedWords.push_back(normalizeForSimilarity(texts.back()));
    }
    const std::string phrase = rescorer_search::joinWithSpaces(texts);
    const std::string normalizedPhrase = normalizeForSimilarity(phrase);
    const std::vector<NormalizedForm> forms = buildNormalizedForms(term);
    std::unordered_set<std::string> ownForms;
    for (const NormalizedForm& form : forms) ownForms.insert(form.normalized);
    // A span that already reads as any term or alias is left to the text
    // searches.
    if (vocabularyNormalizedSet.count(normalizedPhrase) != 0 || normalizedPhrase == normalizeForSimilarity(term.text()) ||
        ownForms.count(normalizedPhrase) != 0) {
      continue;
    }
    const auto& tokenSource = term.ctcTokenIds() ? term.ctcTokenIds() : term.tokenIds();
    if (!tokenSource || tokenSource->empty()) continue;
    const auto isStopword = [](const std::string& word) { return stopwords().count(word) != 0; };
    if (indices.size() == 1 ? isStopword(normalizedWords.front())
                            : std::all_of(normalizedWords.begin(), normalizedWords.end(), isStopword)) {
      continue;
    }

    float best = 0;
    std::optional<std::string> bestAlias;
    for (const NormalizedForm& form : forms) {
      const float similarity = stringSimilarity(normalizedPhrase, form.normalized);
      if (similarity > best) {
        best = similarity;
        bestAlias = form.matchedAlias;
      }
    }
    const float configured =
        indices.size() == 1 ? config.spotterRescueMinSimilarity : config.spotterRescueMultiWordMinSimilarity;
    const float floor = std::max(configured, term.minSimilarity().value_or(0.0f));
    if (best < floor) {
      debugLog("  [SPOTTER-RESCUE] Skipping '" + term.text() + "' over '" + phrase + "': similarity " +
               platform::sys::formatFixed(best, 2) + " < floor " + platform::sys::formatFixed(floor, 2) +
               " (span=" + std::to_string(indices.size()) + ")");
      continue;
    }

    CTCMatchCandidate candidate;
    candidate.origin = CandidateOrigin::spotterRescue;
    candidate.originalPhrase = phrase;
    candidate.vocabTerm = term.text();
    candidate.matchedAlias = bestAlias;
    candidate.vocabTokens = *tokenSource;
    candidate.similarity = best;
    candidate.spanLength = static_cast<int>(indices.size());
    candidate.spanIndices = indices;
    candidate.tokenRange = tokenRange(indices, wordTimings);
    candidate.spanStartTime = wordTimings[static_cast<std::size_t>(indices.front())].startTime;
    candidate.spanEndTime = wordTimings[static_cast<std::size_t>(indices.back())].endTime;
    if (evaluateCandidate(candidate, logProbs, frameDuration, cbw, marginSeconds, pendingReplacements,
                          candidateEvidence)) {
      debugLog("  [SPOTTER-RESCUE] '" + phrase + "' \u2192 '" + term.text() + "' spotter=" +
               platform::sys::formatFixed(detection.score, 2) + ", sim=" + platform::sys::formatFixed(best, 2));
    }
  }
}

}  // namespace kestrelvox
