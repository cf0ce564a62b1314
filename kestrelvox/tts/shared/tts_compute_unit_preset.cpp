#include "kestrelvox/tts/shared/tts_compute_unit_preset.h"


#include "kestrelvox/shared/text/unicode_text.h"

namespace kestrelvox {
namespace {

struct PresetWords {
  TtsComputeUnitPreset preset;
  std::string_view raw;
  std::array<std::string_view, 3> accepted;  // the first is the canonical word; unused slots empty
};

constexpr std::array<PresetWords, 5> table{{
    {TtsComputeUnitPreset::default_, "default", {"default", "", ""}},
    {TtsComputeUnitPreset::allAne, "allAne", {"all-ane", "ane", "neural-engine"}},
    {TtsComputeUnitPreset::cpuAndGpu, "cpuAndGpu", {"cpu-and-gpu", "cpuandgpu", "gpu"}},
    {TtsComputeUnitPreset::cpuOnly, "cpuOnly", {"cpu-only", "cpu", "cpuonly"}},
    {TtsComputeUnitPreset::aneTailGpu, "aneTailGpu", {"ane-tail-gpu", "anetailgpu", "m5"}},
}};

const PresetWords& entry(TtsComputeUnitPreset preset) {
  for (const PresetWords& words : table) {
    if (words.preset == preset) return words;
  }
  return table[0];
}

}  // namespace

std::string_view rawValue(TtsComputeUnitPreset preset) { return entry(preset).raw; }

std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromRawValue(std::string_view raw) {
  for (const PresetWords& words : table) {
    if (words.raw == raw) return words.preset;
  }
  return std::nullopt;
}

std::string_view cliValue(TtsComputeUnitPreset preset) { return entry(preset).accepted[0]; }

std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromCliValue(std::string_view word) {
  const std::string lower = lowercased(word);
  for (const PresetWords& words : table) {
    for (const std::string_view accepted : words.accepted) {
      if (!accepted.empty() && accepted == lower) return words.preset;
    }
  }
  return std::nullopt;
}

std::optional<platform::ml::ComputeUnits> uniformUnits(TtsComputeUnitPreset preset) {
  switch (preset) {
    case TtsComputeUnitPreset::allAne: return platform::ml::ComputeUnits::cpuAndNeuralEngine;
    case TtsComputeUnitPreset::cpuAndGpu: return platform::ml::ComputeUnits::cpuAndGPU;
    case TtsComputeUnitPreset::cpuOnly: return platform::ml::ComputeUnits::cpuOnly;
    case TtsComputeUnitPreset::default_:
    case TtsComputeUnitPreset::aneTailGpu: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kestrelvox
