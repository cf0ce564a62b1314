#include "kestrelvox/tts/kokoro_ane/pipeline/kokoro_ane_compute_units.h"

#include "platform/sys/operating_system_version.h"

namespace kestrelvox {

namespace {

using Units = platform::ml::ComputeUnits;

KokoroAneComputeUnits split(Units main, Units tail) { return {main, main, main, main, tail, main, tail}; }

}  // namespace

const KokoroAneComputeUnits& KokoroAneComputeUnits::aneTailGpu() {
  static const KokoroAneComputeUnits units = split(Units::cpuAndNeuralEngine, Units::cpuAndGPU);
  return units;
}

const KokoroAneComputeUnits& KokoroAneComputeUnits::aneTailCpu() {
  static const KokoroAneComputeUnits units = split(Units::cpuAndNeuralEngine, Units::cpuOnly);
  return units;
}

const KokoroAneComputeUnits& KokoroAneComputeUnits::allAne() {
  static const KokoroAneComputeUnits units = split(Units::cpuAndNeuralEngine, Units::cpuAndNeuralEngine);
  return units;
}

const KokoroAneComputeUnits& KokoroAneComputeUnits::cpuAndGpu() {
  static const KokoroAneComputeUnits units = split(Units::cpuAndGPU, Units::cpuAndGPU);
  return units;
}

const KokoroAneComputeUnits& KokoroAneComputeUnits::cpuOnly() {
  static const KokoroAneComputeUnits units = split(Units::cpuOnly, Units::cpuOnly);
  return units;
}

KokoroAneComputeUnits KokoroAneComputeUnits::defaultUnits() {
  return platform::sys::operatingSystemVersion().majorVersion < 27 ? aneTailGpu() : aneTailCpu();
}

KokoroAneComputeUnits KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset preset) {
  switch (preset) {
    case TtsComputeUnitPreset::allAne: return allAne();
    case TtsComputeUnitPreset::cpuAndGpu: return cpuAndGpu();
    case TtsComputeUnitPreset::cpuOnly: return cpuOnly();
    case TtsComputeUnitPreset::aneTailGpu: return aneTailGpu();
    case TtsComputeUnitPreset::default_: break;
  }
  return defaultUnits();
}

platform::ml::ComputeUnits KokoroAneComputeUnits::operator[](KokoroAneStage stage) const {
  return stageMember(*this, stage);
}

}  // namespace kestrelvox
