#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kestrelvox/asr/parakeet/chunk_processor.h"

// Which of three window layouts reads the first windows of a recording best.
namespace kestrelvox {

enum class DualDecodeLayout {
  // Starts moved into pauses.
  A,
  // The same starts, each decoded with a warm-up prefix when sound follows it.
  B,
  // Starts on the plain stride grid.
  C,
};

char toLetter(DualDecodeLayout layout);

// One layout's reading of the probe windows.
struct DualDecodeReading {
  std::vector<std::vector<WindowToken>> windows;
  std::int64_t tokenCount = 0;
  float confidenceSum = 0;

  void add(std::vector<WindowToken> window);
};

// The figures the choice is made on. Means are -inf for a layout that read
// nothing; ratios and agreement are 1.0 when A read nothing.
struct DualDecodeMeasures {
  std::int64_t countA = 0;
  std::int64_t countB = 0;
  std::int64_t countC = 0;
  float meanA = 0;
  float meanB = 0;
  float meanC = 0;
  float ratioB = 1;
  float ratioC = 1;
  // Share of A's tokens that C read with the same id within the tolerance.
  float agreementC = 1;
};

struct DualDecodeArbitration {
  // Half the overlap, in frames (12 for 2 s); an overlap that is not a
  // finite, representable number of frames is clamped first.
  static std::int64_t agreementToleranceFrames(double overlapSeconds);
  static DualDecodeMeasures measure(const DualDecodeReading& a, const DualDecodeReading& b, const DualDecodeReading& c,
                                    std::int64_t toleranceFrames);
  // C only when it reads clearly more than A, agrees with most of A and is
  // about as confident; B only when it reads 60-90 % of A's tokens with a
  // higher mean confidence; A otherwise, ties included.
  static DualDecodeLayout choose(const DualDecodeMeasures& measures);
  // "[dual-decode probe] A=(n=..., conf=...) B=(...) C=(...) B/A=... C/A=... C-agree=... -> X"
  static std::string logLine(const DualDecodeMeasures& measures, DualDecodeLayout choice);
};

}  // namespace kestrelvox
