#pragma once

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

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

// The error of model installation and loading. what() is the description.
class AsrModelsError : public std::runtime_error {
 public:
  enum class Kind { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

  static AsrModelsError modelNotFound(const std::string& name, const std::filesystem::path& location);
  static AsrModelsError downloadFailed(const std::string& message);
  static AsrModelsError loadingFailed(const std::string& message);
  static AsrModelsError modelCompilationFailed(const std::string& message);

  Kind kind() const { return kind_; }
  const std::string& errorDescription() const { return description_; }

 private:
  AsrModelsError(Kind kind, std::string description)
      : std::runtime_error(description), kind_(kind), description_(std::move(description)) {}

  Kind kind_;
  std::string description_;
};

}  // namespace kestrelvox
