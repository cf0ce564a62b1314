#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelvox/tts/neu_tts/neu_tts_models.h"
#include "platform/ml/multi_array.h"
#include "platform/ml/state.h"

namespace kestrelvox {

// One NeuTTS request to audio: the speaker's reference and the text become a
// prompt, the prefill model reads it once, its key/value cache is handed to
// the stateful decode model, tokens are sampled one at a time (seeded top-k)
// until end-of-speech or the end of the context, and the codec decoder
// renders the generated codes at 24 kHz. Holds nothing but the model set;
// each call owns its decode state, inputs and generator.
class NeuTtsSynthesizer {
 public:
  class SynthesisError : public std::runtime_error {
   public:
    enum class Kind { missingOutput, noSpeechGenerated };
    // "Model output '<name>' missing or has unexpected type"
    static SynthesisError missingOutput(const std::string& name);
    // "The language model produced no speech tokens"
    static SynthesisError noSpeechGenerated();
    Kind kind() const { return kind_; }
    const std::string& name() const { return name_; }

   private:
    SynthesisError(Kind kind, const std::string& description, std::string name)
        : std::runtime_error(description), kind_(kind), name_(std::move(name)) {}
    Kind kind_;
    std::string name_;
  };

  struct Result {
    std::vector<float> samples;
    // Codes extracted from the generated tokens (all of them, also beyond
    // the 2000 the codec takes).
    int codeCount = 0;
    double prefillSeconds = 0;
    double decodeSeconds = 0;
    // The final end-of-speech token included.
    int generatedTokenCount = 0;
    double codecSeconds = 0;
  };

  // The SplitMix64 generator; the state starts at the seed as given.
  struct SplitMix64 {
    std::uint64_t state = 0;
    std::uint64_t next();
    // (next() >> 11) × 2^-53, rounded to float.
    float uniform();
  };

  explicit NeuTtsSynthesizer(NeuTtsModels models) : models_(std::move(models)) {}

  // Throws NeuTtsPrompt::PromptError (speaker, emotion, special tokens,
  // length), the reference file's read and decoding errors, SynthesisError,
  // and the models' errors, unchanged.
  Result synthesize(std::string_view text, std::string_view speaker, std::string_view emotion, float temperature,
                    int topK, std::uint64_t seed, std::stop_token stop = {}) const;

  // Writes block i of `kvK` and `kvV` (28 blocks, float32 or float16, any
  // strides) as half precision into the state tensors "kv_k_<i>" and
  // "kv_v_<i>". The block size is the state tensors' (all equal); arrays of
  // another size or element type throw missingOutput("kv_k") or ("kv_v")
  // before anything is written, a state tensor of another size
  // missingOutput(its name), a missing one the platform's MLError.
  static void seedState(platform::ml::State& state, const platform::ml::MultiArray& kvK,
                        const platform::ml::MultiArray& kvV);
  // The elements in logical order as floats (from float16 or float32);
  // another element type throws missingOutput("unexpected dataType <code>").
  static std::vector<float> floatBuffer(const platform::ml::MultiArray& array);
  static void floatBuffer(const platform::ml::MultiArray& array, std::vector<float>& out);
  // The codec's samples for the first 2000 codes (a warning names both
  // counts when there are more).
  std::vector<float> decodeCodes(std::span<const std::int32_t> codes, std::stop_token stop = {}) const;
  // Seeded top-k sampling; `k` is clamped to 1 ... logits.size(). Logits
  // with no usable value (empty, all NaN or all excluded) throw
  // missingOutput(outputName).
  static std::int32_t sampleTopK(std::span<const float> logits, int k, float temperature,
                                 std::optional<std::int32_t> excluding, SplitMix64& rng,
                                 const std::string& outputName = "logits");

 private:
  NeuTtsModels models_;
};

}  // namespace kestrelvox
