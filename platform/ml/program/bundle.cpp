#include "platform/ml/program/bundle.h"

#include <fstream>
#include <iterator>
#include <set>

#include "platform/sys/cancellation.h"
#include "platform/ml/ml_error.h"
#include "platform/ml/program/parser.h"
#include "platform/ml/program/program_error.h"
#include "platform/sys/files.h"

namespace platform::ml::program {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxProgramText = std::size_t{1} << 30;
constexpr std::size_t kMaxSmallFile = std::size_t{64} << 20;
constexpr int kMaxPipelineStages = 256;
constexpr int kMaxPipelineDepth = 4;

// Reads a whole file, or none when it does not exist; a file that exists but
// cannot be read, or is larger than `limit`, is a corrupt part.
std::optional<std::string> readPart(const fs::path& file, std::size_t limit) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  if (!fs::is_regular_file(file, ec)) {
    throw ProgramError(ProgramError::Kind::corrupt, file.filename().string() + " is not a file");
  }
  try {
    return platform::sys::readFile(file, limit);
  } catch (const fs::filesystem_error&) {
    throw ProgramError(ProgramError::Kind::corrupt, file.filename().string() + " cannot be read or is too large");
  }
}

// Model kinds a container can name in its first word, other than the ones
// read here: refused as unsupported rather than corrupt.
const char* otherModelKind(std::uint32_t kind) {
  switch (kind) {
    case 300: return "GLM regressor";
    case 301: return "support vector regressor";
    case 302: return "tree ensemble regressor";
    case 303: return "neural network regressor";
    case 304: return "Bayesian probit regressor";
    case 400: return "GLM classifier";
    case 401: return "support vector classifier";
    case 402: return "tree ensemble classifier";
    case 403: return "neural network classifier";
    case 404: return "k-nearest neighbors classifier";
    case 500: return "neural network";
    case 501: return "item similarity recommender";
    case 555: return "custom model";
    case 556: return "linked model";
    case 560: return "class confidence thresholding";
    case 600: return "one-hot encoder";
    case 601: return "imputer";
    case 602: return "feature vectorizer";
    case 603: return "dictionary vectorizer";
    case 604: return "scaler";
    case 606: return "categorical mapping";
    case 607: return "normalizer";
    case 609: return "array feature extractor";
    case 610: return "non-maximum suppression";
    case 900: return "identity";
    case 2000: return "text classifier";
    case 2001: return "word tagger";
    case 2002: return "vision feature print";
    case 2003: return "sound analysis preprocessing";
    case 2004: return "gazetteer";
    case 2005: return "word embedding";
    case 2006: return "audio feature print";
    case 3000: return "serialized model";
    default: return nullptr;
  }
}

bool isPipelineKind(std::uint32_t kind) { return kind >= 200 && kind <= 202; }

// A program folder's container must say ML program: a container of another
// kind, or a damaged first word, would otherwise be ignored and the program
// run under a description it does not have. What a compiled pipeline's own
// container says is not known for certain, so its folder takes either.
void checkContainerKind(std::uint32_t kind, bool pipeline) {
  if (kind == kProgramModelType || (pipeline && isPipelineKind(kind))) return;
  const std::string value = std::to_string(kind);
  if (const char* other = otherModelKind(kind)) {
    throw ProgramError(ProgramError::Kind::unsupported,
                       "coremldata.bin holds a model of kind " + value + " (" + other + "), not an ML program");
  }
  if (isPipelineKind(kind)) {
    throw ProgramError(ProgramError::Kind::corrupt,
                       "coremldata.bin names model kind " + value + ", which does not match model.mil");
  }
  throw ProgramError(ProgramError::Kind::corrupt, "coremldata.bin names an unknown model kind " + value);
}

std::span<const std::byte> asBytes(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

[[noreturn]] void raise(const fs::path& outer, const ProgramError& e, const std::string& textFile) {
  std::string message = "Compiled model " + bundleName(outer) +
                        (e.kind() == ProgramError::Kind::corrupt ? " is corrupt: " : " is unsupported on this platform: ") +
                        e.what();
  if (e.location().line > 0) {
    message += " (" + textFile + " line " + std::to_string(e.location().line) + ", column " +
               std::to_string(e.location().column) + ")";
  }
  throw ModelLoadError(
      e.kind() == ProgramError::Kind::corrupt ? ModelLoadError::Kind::corruptBundle : ModelLoadError::Kind::unsupported,
      message);
}

// Fields the container lacks come from metadata.json.
BundleDescription merge(BundleDescription primary, const Container& container, const BundleDescription& fallback) {
  if (!container.hasInputs) primary.model.inputs = fallback.model.inputs;
  if (!container.hasOutputs) primary.model.outputs = fallback.model.outputs;
  if (!container.hasInputs && !container.hasOutputs) primary.model.states = fallback.model.states;
  if (!container.hasFunctions) primary.functions = fallback.functions;
  if (primary.defaultFunctionName.empty()) primary.defaultFunctionName = fallback.defaultFunctionName;
  if (primary.formatVersion == 0) primary.formatVersion = fallback.formatVersion;
  for (const auto& [k, v] : fallback.model.creatorDefinedMetadata) primary.model.creatorDefinedMetadata.emplace(k, v);
  for (const auto& [k, v] : fallback.model.metadata) primary.model.metadata.emplace(k, v);
  return primary;
}

void checkAgainstProgram(const BundleDescription& description, const Program& program) {
  auto check = [&](const std::string& functionName, const ModelDescription& d) {
    const Function* f = program.function(functionName);
    if (f == nullptr) {
      throw ProgramError(ProgramError::Kind::corrupt,
                         "the description names the function '" + functionName + "' that model.mil lacks");
    }
    std::set<std::string> names;
    for (const ValueId id : f->body.inputs) names.insert(f->value(id).name);
    for (const auto& list : {&d.inputs, &d.states}) {
      for (const auto& feature : *list) {
        if (!names.contains(feature.name)) {
          throw ProgramError(ProgramError::Kind::corrupt, "the description's input '" + feature.name +
                                                              "' is not an argument of function '" + functionName + "'");
        }
      }
    }
  };
  for (const auto& f : description.functions) check(f.name, f.description);
  if (description.functions.empty()) {
    std::string name = description.defaultFunctionName;
    if (name.empty()) name = program.function("main") ? "main" : program.functions.front().name;
    check(name, description.model);
  }
}

Bundle readAt(const fs::path& outer, const fs::path& folder, const std::string& prefix, int depth, std::stop_token stop) {
  platform::sys::checkCancellation(stop);
  Bundle bundle;
  bundle.path = folder;
  const std::string textFile = prefix + "model.mil";
  try {
    std::optional<Container> container;
    if (auto bytes = readPart(folder / "coremldata.bin", kMaxSmallFile)) container = readContainer(asBytes(*bytes));
    std::optional<BundleDescription> metadata;
    if (auto text = readPart(folder / "metadata.json", kMaxSmallFile)) metadata = readMetadataJson(*text);

    std::error_code ec;
    const bool hasProgram = fs::exists(folder / "model.mil", ec);
    if (container) checkContainerKind(container->modelType, !hasProgram && fs::is_directory(folder / "model0", ec));
    if (!hasProgram) {
      if (fs::is_directory(folder / "model0", ec)) {
        if (depth >= kMaxPipelineDepth) throw ProgramError(ProgramError::Kind::unsupported, "pipelines nested too deeply");
        for (int i = 0; fs::is_directory(folder / ("model" + std::to_string(i)), ec); ++i) {
          if (i >= kMaxPipelineStages) throw ProgramError(ProgramError::Kind::unsupported, "too many pipeline stages");
          const std::string stage = "model" + std::to_string(i);
          bundle.stages.push_back(readAt(outer, folder / stage, prefix + stage + "/", depth + 1, stop));
        }
        if (metadata) {
          bundle.description = *metadata;
        } else if (container && container->description) {
          bundle.description = *container->description;
        } else {
          // A pipeline takes its first stage's inputs and its last stage's outputs.
          bundle.description.model.inputs = bundle.stages.front().description.model.inputs;
          bundle.description.model.outputs = bundle.stages.back().description.model.outputs;
        }
        bundle.programFile = prefix;
        return bundle;
      }
      throw ProgramError(ProgramError::Kind::corrupt, "model.mil is missing");
    }

    const auto text = readPart(folder / "model.mil", kMaxProgramText);
    ParseOptions options;
    options.bundleFolder = folder;
    auto program = std::make_shared<Program>(parseProgram(*text, options));
    platform::sys::checkCancellation(stop);

    if (container && container->description) {
      bundle.description = merge(*container->description, *container, metadata ? *metadata : describeProgram(*program));
    } else if (metadata) {
      bundle.description = *metadata;
    } else {
      bundle.description = describeProgram(*program);
    }
    if (bundle.description.model.inputs.empty() && bundle.description.model.outputs.empty() &&
        bundle.description.functions.empty()) {
      bundle.description = describeProgram(*program);
    }
    checkAgainstProgram(bundle.description, *program);
    bundle.program = std::move(program);
    bundle.programFile = textFile;
  } catch (const ProgramError& e) {
    raise(outer, e, textFile);
  }
  return bundle;
}

}  // namespace

std::string bundleName(const fs::path& folder) {
  fs::path p = folder;
  if (!p.has_filename()) p = p.parent_path();
  return p.filename().string();
}

bool isProgramBundle(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_regular_file(folder / "model.mil", ec)) return true;
  if (fs::is_regular_file(folder / "model0" / "model.mil", ec)) return true;
  std::ifstream in(folder / "coremldata.bin", std::ios::binary);
  unsigned char header[4] = {};
  if (!in.read(reinterpret_cast<char*>(header), 4)) return false;
  const std::uint32_t type = header[0] | (header[1] << 8) | (header[2] << 16) | (std::uint32_t{header[3]} << 24);
  return type == kProgramModelType;
}

Bundle readBundle(const fs::path& folder, std::stop_token stop) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    throw ModelLoadError(ModelLoadError::Kind::missingBundle,
                         "Compiled model bundle not found at " + folder.string());
  }
  return readAt(folder, folder, "", 0, stop);
}

void throwLoadError(const Bundle& bundle, const ProgramError& error) {
  raise(bundle.path, error, bundle.programFile.empty() ? "model.mil" : bundle.programFile);
}

const ModelDescription& describeForFunction(const Bundle& bundle, const std::optional<std::string>& functionName) {
  const ModelDescription* d = bundle.description.forFunction(functionName);
  if (d == nullptr) {
    throw MLError(MLError::Code::invalidArgument,
                  "Compiled model " + bundleName(bundle.path) + " has no function '" + functionName.value_or("") + "'");
  }
  return *d;
}

}  // namespace platform::ml::program
