#pragma once

#include <map>
#include <optional>
#include <string>


namespace platform::ml {

// Where the platform would run a model. Recorded and reported; execution here
// is always on the CPU. The raw values are the platform's.
enum class ComputeUnits : int { cpuOnly = 0, cpuAndGPU = 1, all = 2, cpuAndNeuralEngine = 3 };

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine"; any other raw value
// prints as "unknown(n)".
std::string toString(ComputeUnits units);
// The case for a raw value (0 to 3), or none.
std::optional<ComputeUnits> computeUnitsFromRawValue(int raw);

struct ModelConfiguration {
  ComputeUnits computeUnits = ComputeUnits::all;
  bool allowLowPrecisionAccumulationOnGPU = false;
  // The function of a multi-function bundle to run; none selects the default.
  std::optional<std::string> functionName;
};

}  // namespace platform::ml
