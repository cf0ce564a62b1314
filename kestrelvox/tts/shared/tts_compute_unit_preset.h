#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ml/model_configuration.h"

namespace kestrelvox {

// How the compute units of a synthesizer's models are chosen, as a caller
// gives it on a command line. `default_` (the keyword cannot be a name)
// leaves each synthesizer its own arrangement; `aneTailGpu` is a mixed
// per-stage arrangement that a staged synthesizer resolves itself.
enum class TtsComputeUnitPreset { default_, allAne, cpuAndGpu, cpuOnly, aneTailGpu };

inline constexpr std::array<TtsComputeUnitPreset, 5> allTtsComputeUnitPresets{
    TtsComputeUnitPreset::default_, TtsComputeUnitPreset::allAne, TtsComputeUnitPreset::cpuAndGpu,
    TtsComputeUnitPreset::cpuOnly, TtsComputeUnitPreset::aneTailGpu};

// "default", "allAne", "cpuAndGpu", "cpuOnly", "aneTailGpu".
std::string_view rawValue(TtsComputeUnitPreset preset);
// Exactly one of the raw values, letter case included; none otherwise.
std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromRawValue(std::string_view raw);

// The canonical command-line word ("default", "all-ane", "cpu-and-gpu",
// "cpu-only", "ane-tail-gpu").
std::string_view cliValue(TtsComputeUnitPreset preset);
// The preset a command-line word names, in any letter case (full Unicode
// lower-casing), without trimming; none for a word outside the table.
std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromCliValue(std::string_view word);

// The one setting for all models, or none when the preset is not uniform.
std::optional<platform::ml::ComputeUnits> uniformUnits(TtsComputeUnitPreset preset);

}  // namespace kestrelvox
