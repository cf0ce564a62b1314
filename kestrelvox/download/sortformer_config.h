#pragma once

#include <optional>

#include "kestrelvox/download/model_names.h"

namespace kestrelvox {

// Configuration of the Sortformer diarizer: the model file it runs and the
// streaming geometry that file was exported for.
struct SortformerConfig {
  std::optional<ModelNames::Sortformer::Variant> modelVariant;
  ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;
  int subsamplingFactor = 8;
  int chunkLen = 6;
  int chunkLeftContext = 1;
  int chunkRightContext = 7;
  int fifoLen = 40;
  int spkcacheLen = 188;

  static const SortformerConfig fastV2;
  static const SortformerConfig fastV2_1;
  static const SortformerConfig balancedV2;
  static const SortformerConfig balancedV2_1;
  static const SortformerConfig highContextV2;
  static const SortformerConfig highContextV2_1;
  static const SortformerConfig efficientV2_1;

  bool operator==(const SortformerConfig&) const = default;
};

namespace detail {
inline SortformerConfig sortformerPreset(ModelNames::Sortformer::Variant variant, int chunkLen,
                                         int chunkRightContext, int fifoLen) {
  SortformerConfig config;
  config.modelVariant = variant;
  config.precision = ModelNames::Sortformer::ModelPrecision::fp16;
  config.subsamplingFactor = 8;
  config.chunkLen = chunkLen;
  config.chunkLeftContext = 1;
  config.chunkRightContext = chunkRightContext;
  config.fifoLen = fifoLen;
  config.spkcacheLen = 188;
  return config;
}
}  // namespace detail

inline const SortformerConfig SortformerConfig::fastV2 =
    detail::sortformerPreset(ModelNames::Sortformer::Variant::fastV2, 6, 7, 40);
inline const SortformerConfig SortformerConfig::fastV2_1 =
    detail::sortformerPreset(ModelNames::Sortformer::Variant::fastV2_1, 6, 7, 40);
inline const SortformerConfig SortformerConfig::balancedV2 =
    detail::sortformerPreset(ModelNames::Sortformer::Variant::balancedV2, 6, 7, 188);
inline const SortformerConfig SortformerConfig::balancedV2_1 =
    detail::sortformerPreset(ModelNames::Sortformer::Variant::balancedV2_1, 6, 7, 188);
inline const SortformerConfig SortformerConfig::highContextV2 =
    detail::sortformerPreset(ModelNames::Sortformer::Variant::highContextV2, 340, 40, 40);
inline const SortformerConfig SortformerConfig::highContextV2_1 =
    detail::sortformerPreset(ModelNames::Sortformer::Variant::highContextV2_1, 340, 40, 40);
inline const SortformerConfig SortformerConfig::efficientV2_1 =
    detail::sortformerPreset(ModelNames::Sortformer::Variant::efficientV2_1, 25, 7, 40);

}  // namespace kestrelvox
