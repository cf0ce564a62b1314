#pragma once

#include "kestrelvox/tts/kokoro_ane/kokoro_ane_types.h"
#include "kestrelvox/tts/shared/tts_compute_unit_preset.h"
#include "platform/ml/model_configuration.h"

namespace kestrelvox {

// The compute units each of the seven stage models is loaded with.
struct KokoroAneComputeUnits {
  using Units = platform::ml::ComputeUnits;

  Units albert = Units::cpuAndNeuralEngine;
  Units postAlbert = Units::cpuAndNeuralEngine;
  Units alignment = Units::cpuAndNeuralEngine;
  Units prosody = Units::cpuAndNeuralEngine;
  Units noise = Units::cpuAndGPU;
  Units vocoder = Units::cpuAndNeuralEngine;
  Units tail = Units::cpuAndGPU;

  // Noise and tail on the GPU or the CPU, the other stages on the Neural
  // Engine; everything on one kind of unit.
  static const KokoroAneComputeUnits& aneTailGpu();
  static const KokoroAneComputeUnits& aneTailCpu();
  static const KokoroAneComputeUnits& allAne();
  static const KokoroAneComputeUnits& cpuAndGpu();
  static const KokoroAneComputeUnits& cpuOnly();
  // aneTailGpu below system version 27, aneTailCpu from 27 on; read on
  // every call.
  static KokoroAneComputeUnits defaultUnits();
  // The front end's preset; `default_` is defaultUnits().
  static KokoroAneComputeUnits fromPreset(TtsComputeUnitPreset preset);

  Units operator[](KokoroAneStage stage) const;
  bool operator==(const KokoroAneComputeUnits&) const = default;
};

}  // namespace kestrelvox
