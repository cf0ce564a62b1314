#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kestrelvox/asr/parakeet/asr_model_version.h"
#include "kestrelvox/asr/shared/asr_types.h"
#include "test_support/ml/bundle_writer.h"
#include "test_support/parakeet/synthetic_parakeet.h"

// Parakeet model sets as compiled ML-program bundles that the model runtime
// executes operation by operation, with the file names, feature names,
// shapes, element types and function layout of the v2 set:
//   Preprocessor  "audio_signal" [1, N] fp32, "audio_length" [1] int32 ->
//                 "mel" [1, 128, N / 160 + 1] fp32, "mel_length" [1] int32.
//                 Pre-emphasis 0.97 (a two-tap convolution), frames of 400
//                 samples every 160 centred in a 512-point DFT (cut from
//                 hop-sized blocks), symmetric Hann window, the DFT as a
//                 matrix product, power, the
//                 128-band area-normalised mel filter bank, ln(x + 2^-24),
//                 then each band normalised over the valid frames (frames
//                 beyond "mel_length" hold 0).
//   Encoder       "mel", "mel_length" -> "encoder" [1, 1024, ceil(T / 8)],
//                 "encoder_length" [1]. Reads the tone code of every encoder
//                 frame from the normalised mel (test_support/audio/tone_codes)
//                 and answers it one-hot: hidden unit 0 for no code, unit c
//                 for code c.
//   Decoder       "targets" [1, 1] int32, "target_length", "h_in", "c_in"
//                 [2, 1, 640] -> "decoder" [1, 640, 1], "h_out", "c_out": a
//                 two-layer LSTM whose gates are saturated so that its output
//                 names the token fed last, whatever the state.
//   JointDecision "encoder_step" [1, 1024, 1], "decoder_step" [1, 640, 1] ->
//                 "token_id", "token_prob", "duration" [1, 1, 1]: projections,
//                 a ReLU hidden layer and an output layer whose weights carry
//                 a ParakeetScript, so a frame of tone code c after token t
//                 decides script.decide(c, t), probability included.
// Audio made with `audioForToneCodes(codes, 1280)` therefore transcribes as
// the programmatic kit transcribes `audioForFrameCodes(codes)` under the same
// script.
namespace test_support::parakeet {

// The value names of one LSTM layer's weights: input [4W, W], recurrent
// [4W, W] and bias [4W], gates in the order input, forget, output, cell.
struct LstmLayerWeights {
  std::string input, recurrent, bias;
};

// Appends the decoder's prediction layers as the recognizer runs them, one
// step over `input` [1, 1, width]: layer l starts from h_in[l] and c_in[l]
// (the function's inputs, [layers, 1, width]) and reads the output of the
// layer before; the final states are stacked into "h_out" and "c_out" and
// the last layer's output becomes "decoder" [1, width, 1], all three
// declared as the function's outputs. The weights (and the inputs) are the
// caller's to declare.
void writePredictionLayers(test_support::ml::FunctionWriter& f, const std::string& input, int layers, std::int64_t width,
                           const std::function<LstmLayerWeights(int layer)>& weights);

class ParakeetBundleSet {
 public:
  // Throws std::invalid_argument for a script this set cannot carry: a code
  // outside 0 to toneCodeCount(), a token outside the v2 vocabulary, or more
  // rules than the joint's 640 hidden units.
  ParakeetBundleSet(ParakeetScript script, kestrelvox::TokenVocabulary vocabulary);

  static constexpr kestrelvox::AsrModelVersion version = kestrelvox::AsrModelVersion::v2;

  // Writes the four bundles and the vocabulary file into
  // `<modelsRoot>/<repository folder name>` and returns that folder.
  std::filesystem::path install(const std::filesystem::path& modelsRoot) const;

  // Writes the preprocessor alone as `<directory>/<name>`; without
  // normalisation its "mel" holds the plain log-mel features.
  static std::filesystem::path writePreprocessor(const std::filesystem::path& directory, const std::string& name,
                                                 bool normalize = true);

  const ParakeetScript& script() const { return script_; }
  const kestrelvox::TokenVocabulary& vocabulary() const { return vocabulary_; }

 private:
  ParakeetScript script_;
  kestrelvox::TokenVocabulary vocabulary_;
};

}  // namespace test_support::parakeet
