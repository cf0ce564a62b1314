#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/ml/program/bundle_description.h"
#include "platform/ml/program/program.h"

namespace platform::ml::program {

// A compiled bundle read from disk: an ML program (model.mil, its weights,
// its description) or a pipeline of such bundles (model0/, model1/, ...).
struct Bundle {
  std::filesystem::path path;
  BundleDescription description;
  std::shared_ptr<const Program> program;  // null for a pipeline
  std::vector<Bundle> stages;              // a pipeline's bundles, in order
  // Where the program text was read from, relative to the outermost bundle
  // ("model.mil", "model1/model.mil"), for messages.
  std::string programFile;

  bool isPipeline() const { return program == nullptr; }
};

// The bundle's name for messages: the last component of its folder, with or
// without a trailing separator.
std::string bundleName(const std::filesystem::path& folder);

// True when `folder` holds an ML program or a pipeline of them.
bool isProgramBundle(const std::filesystem::path& folder);

// Reads the bundle. The description comes from coremldata.bin, with fields the
// container lacks taken from metadata.json and, failing both, from the
// program's own signature. Throws ModelLoadError naming the bundle:
// missingBundle, corruptBundle (a missing or unreadable part, a truncated or
// inconsistent weight file, program text that ends early), unsupported
// ("... is unsupported on this platform: <what>", with the line and column for
// program text), cancelled.
Bundle readBundle(const std::filesystem::path& folder, std::stop_token stop = {});

class ProgramError;

// Throws the ModelLoadError for a fault found in `bundle` after it was read
// (while binding its program): corruptBundle or unsupported, naming the
// bundle and, for a fault in the program text, its line and column.
[[noreturn]] void throwLoadError(const Bundle& bundle, const ProgramError& error);

// The description of `configuration`'s function; throws MLError
// (invalidArgument) when the bundle has no such function.
const ModelDescription& describeForFunction(const Bundle& bundle, const std::optional<std::string>& functionName);

}  // namespace platform::ml::program
