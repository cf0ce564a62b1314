#include "kestrelvox/diarizer/ls_eend/ls_eend_model.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/download/repo.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/ml/ane_memory_utils.h"
#include "kestrelvox/shared/ml/ml_model_configuration_utils.h"
#include "kestrelvox/shared/ml/model_arrays.h"

namespace kestrelvox {

namespace ml = platform::ml;
namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
  static const AppLogger instance("LS-EEND Model");
  return instance;
}

constexpr const char* kStateNames[] = {"enc_kv", "enc_scale", "enc_conv_cache", "cnn_window", "dec_kv", "dec_scale"};

const ml::MultiArray& stateArray(const LSEENDState& state, std::size_t index) {
  const ml::MultiArray* arrays[] = {&state.encRetKv, &state.encRetScale, &state.encConvCache,
                                    &state.cnnWindow, &state.decRetKv,   &state.decRetScale};
  return *arrays[index];
}


// Copies `values` into a dense float array of the same count.
void copyInto(std::span<const float> values, const ml::MultiArray& array) {
  std::memcpy(array.data(), values.data(), values.size() * sizeof(float));
}

}  // namespace

// ---- Input ----

LSEENDInput::LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state)
    : state_(state ? std::move(*state) : LSEENDState::make(metadata)) {
  melFeatures_ = ml::MultiArray::make({1, metadata.melFrames(), metadata.nMels}, ml::DataType::float32);
  decoderMask_ = ml::MultiArray::make({metadata.chunkSize}, ml::DataType::float32);
  outputProbs_ =
      ANEMemoryUtils::createAlignedArray({1, metadata.chunkSize, metadata.maxSpeakers}, ml::DataType::float32, false);
  bindOutputs();
}

void LSEENDInput::bindOutputs() {
  std::map<std::string, ml::MultiArray> backings{{"probs", outputProbs_}};
  for (std::size_t i = 0; i < 6; ++i) backings[std::string(kStateNames[i]) + "_new"] = stateArray(state_, i);
  predictionOptions_.setOutputBackings(std::move(backings));
}

void LSEENDInput::setState(LSEENDState state) {
  state_ = std::move(state);
  bindOutputs();
}

void LSEENDInput::modifyState(const std::function<void(LSEENDState&)>& change) {
  change(state_);
  bindOutputs();
}

void LSEENDInput::resetState() { state_.reset(); }

void LSEENDInput::loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                             std::optional<std::int64_t> warmupFrames) {
  if (static_cast<std::int64_t>(decoderMask.size()) != decoderMask_.count()) {
    throw LSEENDError::inputSizeMismatch(static_cast<std::int64_t>(decoderMask.size()), decoderMask_.count());
  }
  copyInto(decoderMask, decoderMask_);
  if (static_cast<std::int64_t>(melFeatures.size()) != melFeatures_.count()) {
    throw LSEENDError::inputSizeMismatch(static_cast<std::int64_t>(melFeatures.size()), melFeatures_.count());
  }
  copyInto(melFeatures, melFeatures_);
  if (warmupFrames) {
    // A negative warm-up would copy rows from before the output's start.
    warmupFrames_ = std::max<std::int64_t>(*warmupFrames, 0);
  } else {
    warmupFrames_ = std::count(decoderMask.begin(), decoderMask.end(), 0.0f);
  }
}

std::set<std::string> LSEENDInput::featureNames() const {
  return {"features", "enc_kv", "enc_scale", "enc_conv_cache", "cnn_window", "dec_kv", "dec_scale", "valid_mask"};
}

std::optional<ml::FeatureValue> LSEENDInput::featureValue(std::string_view name) const {
  if (name == "features") return ml::FeatureValue(melFeatures_);
  if (name == "valid_mask") return ml::FeatureValue(decoderMask_);
  for (std::size_t i = 0; i < 6; ++i) {
    if (name == kStateNames[i]) return ml::FeatureValue(stateArray(state_, i));
  }
  return std::nullopt;
}

// ---- Model ----

LSEENDModel::LSEENDModel(const fs::path& modelURL, ml::ComputeUnits computeUnits)
    : model_(ml::Model::load(modelURL, MLModelConfigurationUtils::defaultConfiguration(computeUnits))) {
  const auto& metadata = model_.description().creatorDefinedMetadata;
  const auto config = metadata.find("config");
  if (config == metadata.end()) throw LSEENDError::initializationFailed("No `config` found in model metadata");
  metadata_ = LSEENDMetadata::fromJSON(config->second);
  metadata_.validate();
}

std::vector<float> LSEENDModel::predict(LSEENDInput& input, std::stop_token stop) {
  std::lock_guard guard(mutex_);
  compatPrediction(model_, input, input.predictionOptions(), stop);
  const std::int64_t warmup = std::max<std::int64_t>(input.warmupFrames(), 0);
  const std::int64_t valid = metadata_.chunkSize - warmup;
  const std::int64_t speakers = metadata_.maxSpeakers;
  if (valid < 1 || speakers < 1) return {};
  const auto& probs = input.outputProbs();
  const auto& strides = probs.strides();
  if (strides.empty() || strides.back() != 1) {
    throw LSEENDError::inferenceFailed("Probs innermost stride must be 1. CoreML model produced strides: " +
                                       ml::formatShape(strides) + ".");
  }
  const std::int64_t rowStride = strides.size() >= 2 ? strides[1] : speakers;
  std::vector<float> rows(static_cast<std::size_t>(valid * speakers), 0.0f);
  const float* source = probs.dataAs<float>() + warmup * rowStride;
  for (std::int64_t r = 0; r < valid; ++r) {
    const std::span<const float> row(source + r * rowStride, static_cast<std::size_t>(speakers));
    // A NaN would read as a silent frame; it is named by its place in the
    // [1, chunk, speakers] output.
    requireFiniteOutput(row, "LS-EEND model output probs",
                        LSEENDError::inferenceFailed,
                        (warmup + r) * speakers);
    std::copy(row.begin(), row.end(), rows.begin() + r * speakers);
  }
  return rows;
}

std::shared_ptr<LSEENDModel> LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant variant,
                                                              ModelNames::LSEEND::StepSize stepSize,
                                                              std::optional<fs::path> cacheDirectory,
                                                              ml::ComputeUnits computeUnits,
                                                              const DownloadProgressHandler& /*progressHandler*/) {
  const fs::path directory = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
  fs::create_directories(directory);
  const Repo repo = ModelNames::LSEEND::repo(variant);
  const fs::path repoFolder = directory / repo.folderName();
  const std::string fileName = ModelNames::LSEEND::fileName(variant, stepSize);
  const auto subPath = repo.subPath();
  const std::string relative = subPath ? *subPath + "/" + fileName : fileName;
  const fs::path modelURL = repoFolder / relative;
  if (!fs::exists(modelURL)) {
    logger().info("Models not found in cache at " + modelURL.string() + "; downloading " + relative + "\u2026");
    ModelHub::download(repo, relative, repoFolder, DownloadConfig(1800, 1048576, 120, 4));
  }
  if (!fs::exists(modelURL)) {
    throw LSEENDError::initializationFailed("HF download completed but mlmodelc missing at " + modelURL.string() +
                                            ". " + "Expected HF path: " + relative);
  }
  return std::make_shared<LSEENDModel>(modelURL, computeUnits);
}

}  // namespace kestrelvox
