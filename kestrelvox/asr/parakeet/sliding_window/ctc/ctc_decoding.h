#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrelvox/asr/parakeet/sliding_window/ctc/arpa_language_model.h"
#include "platform/ml/multi_array.h"

// Turning the frame-by-token score matrix of a CTC model into text: greedy
// (best-path) decoding, a prefix beam search that can add the word scores of
// an ARPA language model, and the token-ids-to-text conversion both end with.
// The vocabulary maps token ids to word pieces in which "▁" marks the start
// of a word. Pure functions: any number may run at once.
//
// A score matrix is a list of frames, each holding one value per token id, or
// a model output array of shape [1, T, V]. Arrays of any element type and
// layout are read through their strides; an array of fewer than three
// dimensions or without elements has no frames. Values a frame lacks (a frame
// shorter than the first) count as minus infinity.
namespace kestrelvox {

using CtcVocabulary = std::unordered_map<std::int64_t, std::string>;

// One hypothesis of the prefix beam search.
struct CtcBeam {
  std::vector<std::int64_t> prefix;  // collapsed tokens: no blanks, no merged repeats
  float pBlank = 0;                  // log-probability of the alignments ending in a blank
  float pNonBlank = -std::numeric_limits<float>::infinity();  // ... ending in prefix's last token
  float lmScore = 0;                 // weighted language-model scores and word bonuses so far
  std::vector<std::string> wordPieces;  // the word being built, without its "▁"
  std::optional<std::string> prevWord;  // the last word the language model scored

  float totalAcoustic() const;
  float total() const { return totalAcoustic() + lmScore; }
  std::optional<std::int64_t> lastToken() const;
};

// ln(exp(a) + exp(b)) without overflow; minus infinity is the identity.
float logAddExp(float a, float b);

// The pieces of the ids concatenated (ids without an entry give nothing),
// every "▁" turned into a space, spaces and tabs trimmed at both ends.
std::string decodeCtcTokenIds(std::span<const std::int64_t> ids, const CtcVocabulary& vocabulary);

// Best path: each frame's largest value (the lowest id among equal maxima),
// repeats collapsed, blanks dropped. Log-probabilities and logits decode
// alike. A frame without values is passed over.
std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                            std::int64_t blankId);
std::string ctcGreedyDecode(const platform::ml::MultiArray& logProbs, const CtcVocabulary& vocabulary,
                            std::int64_t blankId);

// Prefix beam search over natural-log probabilities, keeping `beamWidth`
// hypotheses and following the `tokenCandidates` best tokens of each frame.
// With a language model, each finished word adds wordBonus + lmWeight x its
// score after the previous word. Returns the best hypothesis's text; no
// frames, an empty first frame, a beam width of 0 or no candidates give the
// empty text. Negative widths count as 0.
std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus,
                          std::int64_t blankId, int tokenCandidates);
std::string ctcBeamSearch(const platform::ml::MultiArray& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus,
                          std::int64_t blankId, int tokenCandidates);

namespace detail {

// The hypotheses left after the last frame (final words scored), best first;
// ctcBeamSearch returns the text of the first.
std::vector<CtcBeam> ctcBeamSearchHypotheses(std::span<const std::span<const float>> frames,
                                             const CtcVocabulary& vocabulary, const ARPALanguageModel* lm,
                                             int beamWidth, float lmWeight, float wordBonus, std::int64_t blankId,
                                             int tokenCandidates);

}  // namespace detail
}  // namespace kestrelvox
