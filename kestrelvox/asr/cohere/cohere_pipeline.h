#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrelvox/asr/cohere/cohere_asr_config.h"
#include "kestrelvox/asr/cohere/cohere_mel_spectrogram.h"
#include "platform/ml/data_type.h"
#include "platform/ml/model.h"
#include "platform/ml/model_configuration.h"
#include "platform/ml/multi_array.h"

// The Cohere recognizer: one encoder pass over a 35-second window of
// log-mel features, then greedy decoding with a decoder that keeps no state
// of its own (the caller carries its key and value caches from step to
// step). Longer audio runs in windows started every 30 s whose token streams
// are joined on their common run of tokens.
//
// The pipeline's only field is an immutable mel extractor, so calls need no
// lock and may overlap; everything a call builds is its own.
namespace kestrelvox {

class CoherePipeline {
 public:
  enum class DecoderVariant { v2, v1 };

  // "v2" or "v1".
  static std::string_view toString(DecoderVariant variant);
  // The bundle's file name inside the decoder folder.
  static std::string_view compiledFileName(DecoderVariant variant);
  // v2 takes a fixed-width self-attention mask over all cache positions, v1
  // one that grows by a position each step.
  static bool usesStaticSelfMask(DecoderVariant variant);

  using Vocabulary = std::unordered_map<std::int64_t, std::string>;

  struct LoadedModels {
    platform::ml::Model encoder;
    platform::ml::Model decoder;
    Vocabulary vocabulary;
    DecoderVariant decoderVariant = DecoderVariant::v2;
  };

  struct TranscriptionResult {
    std::string text;
    // The ids the text was made from (merged across windows).
    std::vector<std::int32_t> tokenIds;
    // Wall-clock seconds.
    double encoderSeconds = 0;
    double decoderSeconds = 0;
    double totalSeconds = 0;
  };

  // Fixed numbers of one window.
  static constexpr std::int64_t kMelFramesPerWindow = 3500;
  static constexpr std::int64_t kEncoderFramesPerWindow = 438;
  static constexpr std::int64_t kWindowHopSamples = 480000;
  static constexpr int kMergeWindowTokens = 32;
  static constexpr int kMergeMinMatch = 4;

  // Throws std::invalid_argument for no extractor or one that yields fewer
  // than the encoder's 128 mel rows.
  explicit CoherePipeline(std::shared_ptr<const CohereMelSpectrogram> mel);

  const CohereMelSpectrogram& melExtractor() const { return *melExtractor_; }

  // Loads "cohere_encoder.mlmodelc" from `encoderDir`, the variant's decoder
  // from `decoderDir` and "vocab.json" from `vocabDir`. A missing decoder
  // file throws CohereAsrError::modelNotFound before anything is loaded;
  // load errors pass on unchanged; a decoder without a "k_cache_0" input
  // throws decodingFailed; read and JSON errors of the vocabulary pass on,
  // one that is not an object of strings throws modelNotFound.
  static LoadedModels loadModels(const std::filesystem::path& encoderDir, const std::filesystem::path& decoderDir,
                                 const std::filesystem::path& vocabDir, DecoderVariant decoderVariant,
                                 platform::ml::ComputeUnits computeUnits);

  // Transcribes the first 35 s of 16 kHz mono samples (the mel statistics
  // still cover all of them); anything longer is left out with a warning
  // pointing to transcribeLong. Less than one hop of audio throws
  // CohereAsrError::invalidInput; a missing encoder output encodingFailed;
  // prediction errors and the decoder's failures pass on.
  TranscriptionResult transcribe(std::span<const float> audio, const LoadedModels& models,
                                 CohereAsrConfig::Language language, std::int64_t maxNewTokens, float repetitionPenalty,
                                 std::int64_t noRepeatNgram) const;
  // Audio of any length: up to 35 s as transcribe, beyond that windows of
  // 35 s every 30 s whose ids are merged. A failure in any window fails the
  // whole call.
  TranscriptionResult transcribeLong(std::span<const float> audio, const LoadedModels& models,
                                     CohereAsrConfig::Language language, std::int64_t maxNewTokens,
                                     float repetitionPenalty, std::int64_t noRepeatNgram) const;

  // max(1, min(encoderSeqLen, ceil(featureLength * encoderFrames / melFrames))).
  static std::int64_t encoderValidFrames(std::int64_t featureLength, std::int64_t encoderSeqLen, std::int64_t melFrames,
                                         std::int64_t encoderFrames);

  // Detokenizes with byte fallback: ids 0-4, unknown ids, empty pieces and
  // "<|...": pieces are skipped; "<0xHH>" pieces collect bytes that are
  // decoded as UTF-8 (each invalid sequence one U+FFFD) before the next
  // ordinary piece and at the end; "▁" becomes a space; spaces and tabs are
  // trimmed from both ends.
  static std::string convertTokensToText(std::span<const std::int32_t> ids, const Vocabulary& vocabulary);
  // The byte of a "<0xHH>" piece (either case), or none.
  static std::optional<std::uint8_t> parseByteFallback(std::string_view piece);

  // Greedy decoding of one window (the pipeline's own step; public for
  // tests). The ten-id language prompt is fed one id per step, then each
  // chosen id; before every choice the scores get the repetition penalty and
  // then the n-gram ban over every id fed so far, the current one included.
  // Stops at the end token or at the caches' last position (at most
  // min(maxNewTokens + 1, 99) ids); a step limit below 1 gives no ids without
  // a prediction. A missing "logits" or cache output throws
  // CohereAsrError::decodingFailed; prediction errors pass on.
  static std::vector<std::int32_t> decodeCacheExternal(const platform::ml::MultiArray& encoderHidden,
                                                       std::int64_t encoderValidFrames,
                                                       CohereAsrConfig::Language language, std::int64_t maxNewTokens,
                                                       float repetitionPenalty, std::int64_t noRepeatNgram,
                                                       const platform::ml::Model& decoder, bool useStaticSelfMask);

  // Additive masks: 0 where attention is allowed, -10000 where it is not.
  // [1, 1, 1, encoderSeqLen], open for the first min(encoderValid,
  // encoderSeqLen) frames.
  static platform::ml::MultiArray buildCrossAttentionMask(std::int64_t encoderSeqLen, std::int64_t encoderValid,
                                                          platform::ml::DataType dtype);
  // Static: [1, 1, 1, 108] open for positions 0 ... step; otherwise
  // [1, 1, 1, step + 1] all open.
  static platform::ml::MultiArray buildSelfAttentionMask(std::int64_t step, bool useStatic,
                                                         platform::ml::DataType dtype);
  static void zeroFill(const platform::ml::MultiArray& array);
  // Every element in logical order as a float; the second form reuses
  // `scores`' storage.
  static std::vector<float> copyLogitsFloat32(const platform::ml::MultiArray& logits);
  static void copyLogitsFloat32(const platform::ml::MultiArray& logits, std::vector<float>& scores);
  // Each distinct id of `history` within the scores: a score >= 0 divided by
  // `penalty`, a negative one multiplied by it. Nothing for a penalty of
  // exactly 1.
  static void applyRepetitionPenalty(std::span<float> scores, std::span<const std::int32_t> history, float penalty);
  // Sets -1e9 for every id that would complete an n-gram already in
  // `history` (n = 1: every id of the history); nothing for n < 1.
  static void applyNoRepeatNgram(std::span<float> scores, std::span<const std::int32_t> history, std::int64_t n);

 private:
  struct EncoderOutput {
    platform::ml::MultiArray hidden;
    std::int64_t validFrames = 0;
  };

  static Vocabulary loadVocabulary(const std::filesystem::path& vocabDir);
  static EncoderOutput runEncoder(const std::vector<std::vector<float>>& paddedMel, std::int64_t featureLength,
                                  const platform::ml::Model& encoder);

  struct WindowIds {
    std::vector<std::int32_t> ids;
    double encoderSeconds = 0;
    double decoderSeconds = 0;
  };
  // Mel, fitting to 3500 frames, encoder and decoder over one window.
  WindowIds runWindow(std::span<const float> samples, const LoadedModels& models, CohereAsrConfig::Language language,
                      std::int64_t maxNewTokens, float repetitionPenalty, std::int64_t noRepeatNgram) const;

  std::shared_ptr<const CohereMelSpectrogram> melExtractor_;
};

}  // namespace kestrelvox
