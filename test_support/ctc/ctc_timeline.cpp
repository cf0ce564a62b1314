#include "test_support/ctc/ctc_timeline.h"

#include <cmath>
#include <cstddef>

namespace test_support::ctc {

kestrelvox::CtcLogProbMatrix ctcTimeline(int frameCount, int vocabularySize, int blankId,
                                         const std::vector<TokenPeak>& peaks, float otherLogProb) {
  const auto columns = static_cast<std::size_t>(vocabularySize);
  kestrelvox::CtcLogProbMatrix matrix(static_cast<std::size_t>(frameCount), std::vector<float>(columns, otherLogProb));
  std::vector<float> peakMass(static_cast<std::size_t>(frameCount), 0.0f);
  for (const TokenPeak& peak : peaks) {
    for (int frame = peak.firstFrame; frame < peak.firstFrame + peak.frameCount; ++frame) {
      if (frame < 0 || frame >= frameCount || peak.token < 0 || peak.token >= vocabularySize) continue;
      matrix[static_cast<std::size_t>(frame)][static_cast<std::size_t>(peak.token)] = std::log(peak.probability);
      peakMass[static_cast<std::size_t>(frame)] += peak.probability;
    }
  }
  if (blankId >= 0 && blankId < vocabularySize) {
    for (std::size_t frame = 0; frame < matrix.size(); ++frame) {
      const float rest = 1.0f - peakMass[frame];
      matrix[frame][static_cast<std::size_t>(blankId)] =
          peakMass[frame] == 0.0f ? 0.0f : (rest > 0.0f ? std::log(rest) : otherLogProb);
    }
  }
  return matrix;
}

}  // namespace test_support::ctc
