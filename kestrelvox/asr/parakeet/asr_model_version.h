#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "kestrelvox/asr/shared/asr_models_error.h"
#include "kestrelvox/download/repo.h"

// The Parakeet TDT model versions, their fixed constants and file names.
namespace kestrelvox {

enum class AsrModelVersion { v2, v3, tdtCtc110m, tdtJa };

// The case name ("v2", "v3", "tdtCtc110m", "tdtJa").
std::string_view toString(AsrModelVersion version);

// LSTM layers of the version's predictor.
int decoderLayers(AsrModelVersion version);
// The blank symbol's token id; a per-version table, not read from the vocabulary.
int blankId(AsrModelVersion version);
// Width of one encoder output frame.
int encoderHiddenSize(AsrModelVersion version);
// Whether the preprocessor bundle also runs the encoder (no separate encoder bundle).
bool hasFusedEncoder(AsrModelVersion version);
// The hub repository the version is installed from.
Repo repository(AsrModelVersion version);

struct AsrModelFileNames {
  std::string encoder;
  std::string decoder;
  std::string joint;
  std::string vocabulary;

  bool operator==(const AsrModelFileNames&) const = default;
};

namespace asr_model_files {
inline constexpr std::string_view preprocessor = "Preprocessor.mlmodelc";
inline constexpr std::string_view ctcHead = "CtcHead.mlmodelc";
}  // namespace asr_model_files

// The version's bundle and vocabulary names; the precision only matters for v3.
AsrModelFileNames modelFileNames(AsrModelVersion version,
                                 ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8);

}  // namespace kestrelvox
