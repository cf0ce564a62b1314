#include "kestrelvox/tts/pocket_tts/pocket_tts_compute_units.h"

namespace kestrelvox {

PocketTtsComputeUnits PocketTtsComputeUnits::avoidNeuralEngine() {
  return {.conditioner = Units::cpuAndGPU,
          .flowLM = Units::cpuAndGPU,
          .flowDecoder = Units::cpuAndGPU,
          .mimiDecoder = Units::cpuOnly,
          .mimiEncoder = Units::cpuAndGPU};
}

PocketTtsComputeUnits PocketTtsComputeUnits::uniform(Units units) {
  return {.conditioner = units, .flowLM = units, .flowDecoder = units, .mimiDecoder = units, .mimiEncoder = units};
}

PocketTtsComputeUnits::Resolved PocketTtsComputeUnits::resolved(PocketTtsModelPlacement placement) const {
  return {.conditioner = conditioner.value_or(Units::all),
          .flowLM = flowLM.value_or(placement == PocketTtsModelPlacement::ane ? Units::cpuAndNeuralEngine : Units::all),
          .flowDecoder = flowDecoder.value_or(Units::all),
          .mimiDecoder = resolvedMimiDecoder()};
}

}  // namespace kestrelvox

std::size_t std::hash<kestrelvox::PocketTtsComputeUnits>::operator()(
    const kestrelvox::PocketTtsComputeUnits& units) const noexcept {
  std::size_t seed = 0;
  for (const auto& field : {units.conditioner, units.flowLM, units.flowDecoder, units.mimiDecoder, units.mimiEncoder}) {
    // Absent is one value more than the four raw values.
    const std::size_t value = field ? static_cast<std::size_t>(static_cast<int>(*field)) + 1 : 0;
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}
