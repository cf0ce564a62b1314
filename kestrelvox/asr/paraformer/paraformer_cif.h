#pragma once

#include <span>
#include <vector>

// Continuous integrate-and-fire: the CIF weights of the encoder frames are
// accumulated frame by frame; each time the sum reaches 1 a token fires and
// the weighted sum of the frames becomes its embedding, the weight left over
// opening the next token. The arithmetic is fixed (multiply, round, add,
// round; never fused), so results reproduce exactly.
namespace kestrelvox {

struct ParaformerCif {
  ParaformerCif() = delete;

  struct Result {
    std::vector<std::vector<float>> embeds;
    // The frame at which each embedding fired, ascending; the frame count T
    // marks a token fired by the tail after the last frame.
    std::vector<int> fireFrames;
  };

  // `encRows`: T rows, each of at least D values, D being the first row's
  // length (512 with no rows). Weights beyond the rows are ignored; rows
  // beyond the weights are not read, and values a short row lacks count as 0.
  static Result integrateAndFireWithFireFrames(const std::vector<std::vector<float>>& encRows,
                                               std::span<const float> alphas);
};

}  // namespace kestrelvox
