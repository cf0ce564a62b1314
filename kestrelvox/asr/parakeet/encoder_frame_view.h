#pragma once

#include <cstdint>
#include <memory>

#include "platform/ml/multi_array.h"

namespace kestrelvox {

// A checked, stride-aware view of one window's encoder output ([1, H, T] or
// [1, T, H], float32) from which single frames are copied into the joint's
// input without building arrays per step. Every frame is read as one
// contiguous row: an output whose hidden values are not adjacent is
// transposed once, when the view is made, instead of gathered every step.
struct EncoderFrameView {
  int hiddenSize = 0;
  // Usable frames: the smaller of the valid length and the frames present.
  int count = 0;
  platform::ml::MultiArray array;
  int timeAxis = 2;
  int hiddenAxis = 1;
  std::int64_t timeStride = 0;
  std::int64_t hiddenStride = 0;
  std::int64_t timeBaseOffset = 0;
  const float* basePointer = nullptr;
  // The valid frames, frame after frame, when the output's hidden stride is
  // not 1; null when its own rows are read.
  std::shared_ptr<const float[]> frameRows;

  // Throws ASRError.processingFailed for a shape, batch, hidden size, element
  // type or layout it cannot read safely.
  EncoderFrameView(const platform::ml::MultiArray& encoderOutput, int validLength, int expectedHiddenSize);

  // Copies frame `index` into `destination`, value k at destination[k * destinationStride].
  void copyFrame(int index, float* destination, std::int64_t destinationStride) const;
  // The hiddenSize values of frame `index` (unchecked).
  const float* frame(int index) const;
};

}  // namespace kestrelvox
