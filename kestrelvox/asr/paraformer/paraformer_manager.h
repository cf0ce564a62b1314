#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrelvox/asr/paraformer/paraformer_models.h"
#include "kestrelvox/download/download_config.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "platform/ml/multi_array.h"

// The Paraformer recognizer: preprocessor, encoder, CIF alphas model,
// integrate-and-fire and decoder, once over the whole input (at most 512
// encoder frames and 128 tokens; longer input is cut, with a warning). The
// text joins the decoded pieces; the timestamped form rebuilds each token's
// time from the CIF weights and the loud stretches of the audio.
//
// Thread-safe: one mutex serialises the transcriptions. Several managers may
// share one model set.
namespace kestrelvox {

class ParaformerManager {
 public:
  explicit ParaformerManager(ParaformerModels models);
  ParaformerManager(const ParaformerManager&) = delete;
  ParaformerManager& operator=(const ParaformerManager&) = delete;

  // The models through ParaformerModels::downloadAndLoad.
  static std::unique_ptr<ParaformerManager> load(ParaformerPrecision precision = ParaformerPrecision::fp16,
                                                 const DownloadProgressHandler& progressHandler = {});

  const ParaformerModels models;

  // Files are converted to 16 kHz mono first (conversion failures thrown
  // unchanged). A missing or short model output throws
  // ASRError::processingFailed; prediction failures are thrown unchanged.
  std::string transcribe(const std::filesystem::path& audioURL);
  std::string transcribe(std::span<const float> audio);
  std::vector<TimestampedSegment> transcribeWithTimestamps(const std::filesystem::path& audioURL);
  std::vector<TimestampedSegment> transcribeWithTimestamps(std::span<const float> audio);

  // The token timing procedure and its helpers; internal, static so that
  // tests reach them.

  // Timed units of the first `tokenCount` positions of the decoder's logits,
  // placed by the fire instants of the CIF weights on a 0.02 s grid and the
  // loud stretches of the audio; pieces ending in "@@" join the next.
  static std::vector<TimestampedSegment> decodeWithTimestamps(const platform::ml::MultiArray& logits, int tokenCount,
                                                              std::span<const float> alphas,
                                                              std::span<const float> audio,
                                                              const TokenVocabulary& vocabulary);
  // Indices at which the running sum reaches `threshold` (1 is subtracted
  // at each).
  static std::vector<int> cifWoHiddenFireIndices(std::span<const float> alphas, float threshold);
  // RMS per hop of int(sampleRate × hopSec) samples; a trailing part
  // shorter than a hop is ignored, and audio not longer than a hop has none.
  static std::vector<float> energyEnvelope(std::span<const float> audio, double sampleRate, double hopSec);
  // Moving mean over `window` values clipped at the ends; unchanged for a
  // window of 1 or less or not smaller than the count.
  static std::vector<float> smooth(std::span<const float> values, int window);
  // The sorted value at int(q × (count − 1)); 0 for no values.
  static float percentile(std::span<const float> values, float q);

 private:
  struct Decoded {
    platform::ml::MultiArray logits;
    int tokens = 0;
    std::vector<float> alphas;
  };
  // Steps shared by both forms; none when no token fired.
  std::optional<Decoded> run(std::span<const float> audio) const;
  std::string text(const Decoded& decoded) const;

  AppLogger logger_{"ParaformerManager"};
  std::mutex mutex_;
};

}  // namespace kestrelvox
