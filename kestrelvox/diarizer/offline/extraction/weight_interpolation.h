#pragma once

#include <cstdint>
#include <vector>

// Linear resampling of a speaker mask from the segmentation frame rate to the
// embedding model's frame count, with centre-aligned sample positions and
// both ends clamped to the first and last input value.
namespace kestrelvox::WeightInterpolation {

class InterpolationCoefficients {
 public:
  // Throws std::invalid_argument for a length below 1.
  InterpolationCoefficients(std::int64_t inputLength, std::int64_t outputLength);

  // Empty for an empty input; throws std::invalid_argument for an input of
  // maxIndex() values or fewer.
  std::vector<float> interpolate(const std::vector<float>& input) const;

  std::int64_t maxIndex() const { return maxIndex_; }
  std::int64_t outputLength() const { return outputLength_; }

 private:
  std::vector<std::int64_t> lowerIndices_;
  std::vector<std::int64_t> upperIndices_;
  std::vector<float> lowerWeights_;
  std::vector<float> upperWeights_;
  std::int64_t maxIndex_ = 0;
  std::int64_t outputLength_ = 0;
};

}  // namespace kestrelvox::WeightInterpolation
