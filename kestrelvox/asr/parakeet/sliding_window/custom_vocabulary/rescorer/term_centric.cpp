#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/rescorer/vocabulary_rescorer.h"

namespace kestrelvox {

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCTermCentric(
    const std::string& transcript, const std::vector<WordTiming>& wordTimings, const CtcLogProbMatrix& logProbs,
    double /*frameDuration*/, float /*cbw*/, double /*marginSeconds*/, float /*minSimilarity*/,
    CandidateEvidenceCollector* candidateEvidence) const {
  if (wordTimings.empty() || logProbs.empty()) return RescoreOutput{transcript, {}, false, {}};
  std::vector<ModifiedWord> words = modifiedWordsOf(wordTimings);
  std::set<int> replaced;
  std::vector<RescoringResult> replacements;
  return finalizeReplacements({}, words, replaced, replacements, candidateEvidence);
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCWordCentric(
    const std::string& transcript, const std::vector<WordTiming>& wordTimings, const CtcLogProbMatrix& logProbs,
    double /*frameDuration*/, float /*cbw*/, double /*marginSeconds*/, float /*minSimilarity*/,
    CandidateEvidenceCollector* candidateEvidence) const {
  if (wordTimings.empty() || logProbs.empty()) return RescoreOutput{transcript, {}, false, {}};
  std::vector<ModifiedWord> words = modifiedWordsOf(wordTimings);
  std::set<int> replaced;
  std::vector<RescoringResult> replacements;
  return finalizeReplacements({}, words, replaced, replacements, candidateEvidence);
}

}  // namespace kestrelvox
