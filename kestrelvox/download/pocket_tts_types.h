#pragma once

#include <optional>
#include <string_view>

namespace kestrelvox {

// Weight precision of the PocketTTS flow step.
enum class PocketTtsPrecision { fp16, int8 };

// Which compute units the PocketTTS bundles are built for.
enum class PocketTtsModelPlacement { gpu, ane, aneState };

inline std::string_view toString(PocketTtsModelPlacement placement) {
  switch (placement) {
    case PocketTtsModelPlacement::gpu: return "gpu";
    case PocketTtsModelPlacement::ane: return "ane";
    case PocketTtsModelPlacement::aneState: return "ane-state";
  }
  return "gpu";
}

inline std::optional<PocketTtsModelPlacement> pocketTtsModelPlacementFromString(std::string_view rawValue) {
  for (auto placement :
       {PocketTtsModelPlacement::gpu, PocketTtsModelPlacement::ane, PocketTtsModelPlacement::aneState}) {
    if (toString(placement) == rawValue) return placement;
  }
  return std::nullopt;
}

}  // namespace kestrelvox
