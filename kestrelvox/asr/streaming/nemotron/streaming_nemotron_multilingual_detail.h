#pragma once

#include <cstdint>
#include <exception>
#include <memory>

#include "kestrelvox/asr/streaming/nemotron_mel_extractor.h"
#include "kestrelvox/shared/audio/audio_mel_spectrogram.h"
#include "platform/ml/multi_array.h"

// Helpers shared by the multilingual recognizer's source files.
namespace kestrelvox::multilingual_detail {

// The decoder-side models' fixed widths: the prediction network's output and
// the encoder projection, whatever the metadata says.
inline constexpr std::int64_t kProjectionWidth = 640;

inline NemotronMelExtractor makeMelExtractor(std::int64_t melFeatures) {
  return NemotronMelExtractor{std::make_shared<AudioMelSpectrogram>(16000, melFeatures), melFeatures, 160};
}

// A new array, or a null handle when the runtime refuses it.
inline platform::ml::MultiArray tryMakeArray(const platform::ml::Shape& shape, platform::ml::DataType type) {
  try {
    return platform::ml::MultiArray::make(shape, type);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace kestrelvox::multilingual_detail
