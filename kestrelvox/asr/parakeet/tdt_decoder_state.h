#pragma once

#include <optional>
#include <vector>

#include "platform/ml/feature_provider.h"
#include "platform/ml/multi_array.h"

// The predictor state that travels from one audio window to the next, and the
// result of decoding one window. Time indices and durations count encoder
// frames (80 ms each).
namespace kestrelvox {

struct TdtDecoderState {
  // [layers, 1, 640] float32 LSTM state. Copies of the state share these
  // arrays; the decoder writes them in place.
  platform::ml::MultiArray hiddenState;
  platform::ml::MultiArray cellState;
  // Last non-blank token fed to the predictor.
  std::optional<int> lastToken;
  // Cached predictor projection the next step may reuse.
  std::optional<platform::ml::MultiArray> predictorOutput;
  // Frames the previous window ran past its valid end (negative when it stopped early).
  std::optional<int> timeJump;

  // Zeroed state for a predictor of `decoderLayers` layers. Throws the
  // runtime's error when the arrays cannot be allocated.
  explicit TdtDecoderState(int decoderLayers);
  // The same as the constructor; an allocation failure is thrown to the
  // caller rather than ending the process.
  static TdtDecoderState make(int decoderLayers);

  // Zeroes both arrays in place (every copy sees it) and clears the optionals.
  void reset();
  // Takes "h_out" and "c_out" from a predictor output when present.
  void update(const platform::ml::FeatureProvider& predictorOutput);
};

struct TdtHypothesis {
  float score = 0;
  std::vector<int> ySequence;
  std::optional<TdtDecoderState> decState;
  // Global encoder frame of each recorded token.
  std::vector<int> timestamps;
  std::vector<int> tokenDurations;
  std::vector<float> tokenConfidences;
  std::optional<int> lastToken;
};

struct TdtDurationMapping {
  TdtDurationMapping() = delete;
  // Frames for a duration bin; ASRError.processingFailed for a bin outside the table.
  static int mapDurationBin(int binIndex, const std::vector<int>& durationBins);
};

}  // namespace kestrelvox
