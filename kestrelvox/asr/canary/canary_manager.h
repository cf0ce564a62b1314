#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "kestrelvox/asr/canary/canary_config.h"
#include "kestrelvox/asr/canary/canary_models.h"
#include "kestrelvox/download/download_config.h"

// The Canary recognizer: audio of up to 15 s is one window; longer audio is
// cut into 15-second windows every 12 s whose token streams are merged where
// they overlap. Each window runs the preprocessor, the encoder and a greedy
// loop of decoder (over the whole sequence) plus projection. Text only.
//
// Thread-safe: one mutex serialises the transcriptions.
namespace kestrelvox {

class CanaryManager {
 public:
  // Throws std::invalid_argument for an empty prompt (no decoder row to read
  // in the first step).
  CanaryManager(CanaryModels models, std::vector<std::int32_t> prompt);
  CanaryManager(const CanaryManager&) = delete;
  CanaryManager& operator=(const CanaryManager&) = delete;

  // CanaryModels::download (not forced) and load, with the English
  // transcription prompt.
  static std::unique_ptr<CanaryManager> load(CanaryPrecision precision = CanaryPrecision::int4,
                                             const DownloadProgressHandler& progressHandler = {});

  const CanaryModels models;
  const std::vector<std::int32_t> prompt;

  // The whole file as 16 kHz mono (conversion failures thrown unchanged),
  // then as transcribe(audio).
  std::string transcribe(const std::filesystem::path& audioURL);
  // The text of 16 kHz mono samples. A missing or short model output throws
  // ASRError::processingFailed; prediction failures are thrown unchanged.
  std::string transcribe(std::span<const float> audio);

  // See mergeTokenStreams in kestrelvox/asr/shared.
  static std::vector<std::int32_t> mergeTokenStreams(std::span<const std::int32_t> prefix,
                                                     std::span<const std::int32_t> suffix, int windowTokens,
                                                     int minMatch);

  // The pieces of `ids` joined, U+2581 made a space, "<|...|>" tags removed
  // and horizontal white space trimmed at both ends; inner spaces stay.
  static std::string detokenize(std::span<const std::int32_t> ids, const Tokenizer& tokenizer);

  // The decoder's sequence length: the last dimension it declares for
  // "input_ids", or CanaryConfig::maxDecoderSteps when none is declared or it
  // is flexible or not positive.
  static int decoderSequenceLength(const platform::ml::Model& decoder);

 private:
  std::vector<std::int32_t> decodeWindow(std::span<const float> window);
  std::vector<std::int32_t> greedyDecode(const platform::ml::MultiArray& encoderEmbeddings,
                                         const platform::ml::MultiArray& encoderMask);

  std::mutex mutex_;
};

}  // namespace kestrelvox
