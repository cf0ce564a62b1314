#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kestrelvox/diarizer/sortformer/sortformer_streaming_state.h"
#include "kestrelvox/download/sortformer_config.h"
#include "kestrelvox/shared/base/app_logger.h"

namespace kestrelvox {

// The step after each streaming model call: hands back the chunk's own and
// right-context predictions, moves the chunk into the FIFO, moves frames
// that overflow the FIFO into the speaker cache (keeping a running mean of
// silent frames), and compresses the cache back to spkcacheLen rows when it
// grows past it: the best-scoring frames of every speaker plus a few
// silence rows per speaker.
//
// The model's prediction rows for a call are, top to bottom: the cache rows,
// the FIFO rows, the left context, the chunk's own rows, the right context.
class SortformerStateUpdater {
 public:
  // Which cache frames a compression keeps, in the new cache's row order:
  // the source frame of each row, and whether the row is disabled (filled
  // with the mean silence embedding and zero predictions).
  struct CacheSelection {
    std::vector<std::int64_t> sourceFrames;
    std::vector<bool> disabled;
  };

  // The compression's per-speaker budget ⌊spkcacheLen / numSpeakers⌋ −
  // spkcacheSilFramesPerSpk and the counts its rates give (truncated):
  // frames with the strong and the weak bonus, and the positive scores from
  // which a speaker's non-positive ones are dropped.
  struct CompressionBudget {
    float perSpeaker = 0;
    std::int64_t strong = 0;
    std::int64_t weak = 0;
    std::int64_t minPositive = 0;
  };

  explicit SortformerStateUpdater(const SortformerConfig& config);

  // Throws SortformerError::configurationError for rates or a score
  // threshold the compression cannot use.
  CompressionBudget compressionBudget() const;

  // `chunk`: left context + own + right context rows of embeddings; `preds`:
  // the model's predictions for the whole input. Throws SortformerError:
  // insufficientPredsLength or insufficientChunkLength with the counts
  // (the FIFO check before anything changes), configurationError for
  // settings the update cannot use.
  StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, std::span<const float> chunk,
                                        std::span<const float> preds, std::int64_t leftContext,
                                        std::int64_t rightContext) const;

  // The compression's choice for `frameCount` cache rows of predictions.
  CacheSelection selectCacheFrames(std::span<const float> preds, std::int64_t frameCount) const;

  // 1 / (1 + e^-x), element-wise.
  static std::vector<float> applySigmoid(std::span<const float> values);

  const SortformerConfig& config() const { return config_; }

 private:
  void updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                            std::span<const float> preds, std::int64_t frameCount) const;
  void compressSpkcache(SortformerStreamingState& state) const;
  std::vector<float> getLogPredScores(std::span<const float> preds, std::int64_t frameCount) const;
  void disableLowScores(std::span<const float> preds, std::vector<float>& scores, std::int64_t frameCount,
                        std::int64_t minPosScores) const;
  void boostTopKScores(std::vector<float>& scores, std::int64_t frameCount, std::int64_t k, float scaleFactor) const;
  CacheSelection getTopKIndices(const std::vector<float>& scores, std::int64_t frameCount, std::int64_t k) const;

  AppLogger logger_;
  SortformerConfig config_;
};

}  // namespace kestrelvox
