#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "kestrelvox/download/pocket_tts_types.h"
#include "platform/ml/model_configuration.h"

namespace kestrelvox {

// The compute units of each PocketTTS model role; an absent role takes the
// default of the placement. The label of a value is
// platform::ml::toString(ComputeUnits).
struct PocketTtsComputeUnits {
  using Units = platform::ml::ComputeUnits;

  // The four roles the step-model placements load, resolved.
  struct Resolved {
    Units conditioner = Units::all;
    Units flowLM = Units::all;
    Units flowDecoder = Units::all;
    Units mimiDecoder = Units::cpuOnly;

    bool operator==(const Resolved&) const = default;
  };

  // The text and voice conditioning models.
  std::optional<Units> conditioner{};
  // The flow-LM step; on the stateful placement both functions of its model.
  std::optional<Units> flowLM{};
  std::optional<Units> flowDecoder{};
  std::optional<Units> mimiDecoder{};
  // The Mimi encoder of voice cloning.
  std::optional<Units> mimiEncoder{};

  bool operator==(const PocketTtsComputeUnits&) const = default;

  // Every role absent.
  static PocketTtsComputeUnits defaults() { return {}; }
  static PocketTtsComputeUnits avoidNeuralEngine();
  static PocketTtsComputeUnits uniform(Units units);

  Resolved resolved(PocketTtsModelPlacement placement) const;
  // Both functions of the stateful model, the Mimi decoder and the encoder.
  Units stateModel() const { return flowLM.value_or(Units::cpuAndNeuralEngine); }
  Units resolvedMimiDecoder() const { return mimiDecoder.value_or(Units::cpuOnly); }
  Units resolvedMimiEncoder() const { return mimiEncoder.value_or(Units::cpuAndGPU); }
};

}  // namespace kestrelvox

template <>
struct std::hash<kestrelvox::PocketTtsComputeUnits> {
  std::size_t operator()(const kestrelvox::PocketTtsComputeUnits& units) const noexcept;
};
