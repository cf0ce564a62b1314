#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/model_description.h"
#include "platform/ml/program/program.h"

namespace platform::ml::program {

struct FunctionDescription {
  std::string name;
  ModelDescription description;
  bool operator==(const FunctionDescription&) const = default;
};

// What a bundle declares: the description of its default function and, for
// multi-function bundles, every function's.
struct BundleDescription {
  ModelDescription model;
  std::vector<FunctionDescription> functions;
  std::string defaultFunctionName;  // empty when the bundle names none
  int formatVersion = 0;

  // The description of the named function (none: the default), or null.
  const ModelDescription* forFunction(const std::optional<std::string>& name) const;
};

// The metadata.json key that holds the format version of the described
// model; reader and writer share this one name.
inline const std::string kMetadataFormatVersionKey = std::string("spec") + "ificationVersion";

// The model-type field of an ML program in the container's header.
inline constexpr std::uint32_t kProgramModelType = 502;

struct Container {
  std::uint32_t modelType = 0;
  // The header's kind name ("generic"), for ML programs.
  std::string kind;
  int formatVersion = 0;
  // Decoded for ML programs only.
  std::optional<BundleDescription> description;
  // Which fields the payload held.
  bool hasInputs = false;
  bool hasOutputs = false;
  bool hasFunctions = false;
};

// Decodes coremldata.bin. A header or payload that does not decode throws
// ProgramError(corrupt); a description using a feature type or element type
// the layer lacks throws ProgramError(unsupported).
Container readContainer(std::span<const std::byte> bytes);

// Decodes metadata.json (a one-element array of one object).
BundleDescription readMetadataJson(std::string_view json);

// The description a function's signature gives: inputs and states from its
// arguments (flexible shapes from its FlexibleShapeInformation attribute),
// outputs from its results (unknown dimensions there come out as -1 in the
// shape, with no constraint).
ModelDescription describeFunction(const Function& function);

// The description a program alone gives (every function).
BundleDescription describeProgram(const Program& program);

}  // namespace platform::ml::program
