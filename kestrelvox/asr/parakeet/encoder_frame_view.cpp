#include "kestrelvox/asr/parakeet/encoder_frame_view.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "kestrelvox/asr/shared/asr_types.h"
#include "platform/dsp/blas.h"

namespace kestrelvox {

namespace ml = platform::ml;

using platform::dsp::fitsInt32;

EncoderFrameView::EncoderFrameView(const ml::MultiArray& encoderOutput, int validLength, int expectedHiddenSize)
    : hiddenSize(expectedHiddenSize), array(encoderOutput) {
  if (!encoderOutput) throw ASRError::processingFailed("Invalid encoder output shape: []");
  const ml::Shape& shape = encoderOutput.shape();
  if (shape.size() != 3) throw ASRError::processingFailed("Invalid encoder output shape: " + ml::formatShape(shape));
  if (shape[0] != 1) throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
  if (shape[1] == expectedHiddenSize) {
    hiddenAxis = 1;
    timeAxis = 2;
  } else if (shape[2] == expectedHiddenSize) {
    hiddenAxis = 2;
    timeAxis = 1;
  } else {
    throw ASRError::processingFailed("Encoder hidden size mismatch: " + ml::formatShape(shape) + ", expected " +
                                     std::to_string(expectedHiddenSize));
  }
  const ml::Strides& strides = encoderOutput.strides();
  hiddenStride = strides[static_cast<std::size_t>(hiddenAxis)];
  timeStride = strides[static_cast<std::size_t>(timeAxis)];
  count = static_cast<int>(std::min<std::int64_t>(validLength, shape[static_cast<std::size_t>(timeAxis)]));
  if (count < 1) throw ASRError::processingFailed("Encoder output has no frames");
  if (encoderOutput.dataType() != ml::DataType::float32) {
    throw ASRError::processingFailed("Unsupported encoder output type: " +
                                     std::string(ml::toString(encoderOutput.dataType())));
  }
  // Frame addresses assume forward strides; a reversed layout is refused
  // rather than read outside the buffer.
  if (timeStride < 0 || hiddenStride < 0) {
    throw ASRError::processingFailed("Unsupported negative encoder stride: " + ml::formatShape(strides));
  }
  const std::int64_t farthest = (count - 1) * timeStride + (static_cast<std::int64_t>(hiddenSize) - 1) * hiddenStride;
  if (farthest >= encoderOutput.storageCount()) {
    throw ASRError::processingFailed("Encoder output strides exceed its storage: " + ml::formatShape(strides));
  }
  basePointer = encoderOutput.dataAs<const float>();
  timeBaseOffset = 0;

  if (hiddenStride != 1) {
    // In tiles of 16 hidden values: each source line read serves 16 frames.
    constexpr std::int64_t kTile = 16;
    const std::int64_t hidden = hiddenSize;
    // Not zeroed first: every value is written below.
    std::shared_ptr<float[]> transposed =
        std::make_shared_for_overwrite<float[]>(static_cast<std::size_t>(count) * static_cast<std::size_t>(hidden));
    float* rows = transposed.get();
    for (std::int64_t k0 = 0; k0 < hidden; k0 += kTile) {
      const std::int64_t k1 = std::min(k0 + kTile, hidden);
      for (std::int64_t t = 0; t < count; ++t) {
        const float* source = basePointer + t * timeStride;
        float* row = rows + t * hidden;
        for (std::int64_t k = k0; k < k1; ++k) row[k] = source[k * hiddenStride];
      }
    }
    frameRows = std::move(transposed);
  }
}

const float* EncoderFrameView::frame(int index) const {
  return frameRows ? frameRows.get() + static_cast<std::int64_t>(index) * hiddenSize
                   : basePointer + timeBaseOffset + static_cast<std::int64_t>(index) * timeStride;
}

void EncoderFrameView::copyFrame(int index, float* destination, std::int64_t destinationStride) const {
  if (index < 0 || index >= count) {
    throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(index));
  }
  if (hiddenStride == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
  if (!fitsInt32(hiddenSize)) throw ASRError::processingFailed("Hidden size exceeds supported range");
  if (!fitsInt32(hiddenStride)) throw ASRError::processingFailed("Hidden stride exceeds supported range");
  if (!fitsInt32(destinationStride)) throw ASRError::processingFailed("Destination stride exceeds supported range");
  const float* source = frame(index);
  if (destinationStride == 1) {
    if (source != destination) std::memmove(destination, source, static_cast<std::size_t>(hiddenSize) * sizeof(float));
    return;
  }
  for (std::int64_t k = 0; k < hiddenSize; ++k) destination[k * destinationStride] = source[k];
}

}  // namespace kestrelvox
