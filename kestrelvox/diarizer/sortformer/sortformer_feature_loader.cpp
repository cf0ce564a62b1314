#include "kestrelvox/diarizer/sortformer/sortformer_feature_loader.h"

#include <algorithm>

#include "kestrelvox/diarizer/sortformer/sortformer_streaming_state.h"
#include "kestrelvox/shared/audio/audio_mel_spectrogram.h"

namespace kestrelvox {

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio) {
  validateSortformerSizes(config);
  AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-8f,
                          AudioMelSpectrogram::LogFloorMode::additive, false);
  auto result = mel.computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center);
  featSeq = std::move(result.mel);
  featLength = result.melLength;
  featSeqLength = result.numFrames;
  const std::int64_t k = SortformerConfig::subsamplingFactor;
  lc = config.chunkLeftContext * k;
  rc = config.chunkRightContext * k;
  chunkLen = config.chunkLen * k;
  numChunks = std::max<std::int64_t>(0, (featLength - rc) / chunkLen);
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
  endFeat = std::min(featLength, startFeat + chunkLen);
  if (startFeat >= endFeat) return std::nullopt;
  if (featLength < endFeat + rc) return std::nullopt;
  Chunk chunk;
  chunk.leftOffset = std::min(startFeat, lc);
  const std::int64_t first = startFeat - chunk.leftOffset;
  const std::int64_t last = endFeat + rc;
  chunk.chunkFeatures.assign(featSeq.begin() + first * melFeatures, featSeq.begin() + last * melFeatures);
  chunk.chunkLength = std::max<std::int64_t>(0, std::min(last - first, featSeqLength - startFeat + chunk.leftOffset));
  chunk.rightOffset = rc;
  startFeat = endFeat;
  return chunk;
}

}  // namespace kestrelvox
