// The shared model set: one folder loaded once, adopted by many recognizers.

#include <system_error>

#include "kestrelvox/asr/streaming/nemotron/streaming_nemotron_multilingual_asr_manager.h"
#include "kestrelvox/asr/streaming/nemotron/streaming_nemotron_multilingual_detail.h"
#include "kestrelvox/shared/ml/ml_model_configuration_utils.h"

namespace kestrelvox {

namespace {

namespace ml = platform::ml;

// The compiled bundle, else the package compiled afresh (its compiled form
// is removed once loaded: the folder may be read-only and is never written).
// Absent when neither exists.
std::optional<ml::Model> loadSharedIfPresent(const std::filesystem::path& folder, const std::string& stem,
                                             const ml::ModelConfiguration& configuration, const AppLogger* logger) {
  std::error_code error;
  const std::string compiled = stem + ".mlmodelc";
  const std::string package = stem + ".mlpackage";
  if (std::filesystem::exists(folder / compiled, error)) {
    ml::Model model = ml::Model::load(folder / compiled, configuration);
    if (logger != nullptr) logger->info("Loaded shared " + compiled);
    return model;
  }
  if (std::filesystem::exists(folder / package, error)) {
    ml::Model model = ml::Model::compileAndLoad(folder / package, configuration);
    if (logger != nullptr) logger->info("Compiled + loaded shared " + package);
    return model;
  }
  return std::nullopt;
}

bool sharedModelPresent(const std::filesystem::path& folder, const std::string& stem) {
  std::error_code error;
  return std::filesystem::exists(folder / (stem + ".mlmodelc"), error) ||
         std::filesystem::exists(folder / (stem + ".mlpackage"), error);
}

}  // namespace

SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::preloadShared(
    const std::filesystem::path& folder, std::optional<ml::ModelConfiguration> configuration) {
  const AppLogger logger("NemotronMultilingualStreaming");
  const ml::ModelConfiguration shared =
      configuration ? *configuration
                    : MLModelConfigurationUtils::defaultConfiguration(ml::ComputeUnits::cpuAndNeuralEngine);
  logger.info("Preloading shared Nemotron multilingual models from " + folder.string() + "...");

  const std::filesystem::path metadata = folder / "metadata.json";
  std::error_code error;
  if (!std::filesystem::exists(metadata, error)) {
    throw ASRError::processingFailed("metadata.json not found at " + metadata.string() + ".");
  }
  NemotronMultilingualStreamingConfig config(metadata);
  // The same geometry check as a recognizer's own load: every adopter
  // streams with this configuration.
  config.checkStreamingGeometry();
  logger.info("Loaded multilingual config: " + std::to_string(config.chunkMs) + "ms chunks, vocab=" +
              std::to_string(config.vocabSize) + ", " + std::to_string(config.numPrompts) + " prompts");

  std::optional<ml::Model> encoder = loadSharedIfPresent(folder, "encoder", shared, nullptr);
  if (!encoder) {
    throw ASRError::processingFailed("Neither encoder.mlmodelc nor encoder.mlpackage found in " + folder.string());
  }
  SharedNemotronMultilingualModels models{*encoder};
  models.encoderIsStateful = !encoder->description().states.empty();
  if (models.encoderIsStateful) {
    logger.info("Encoder has MLState \u2014 per-stream state will be allocated on consumer init");
  }
  models.decoder = loadSharedIfPresent(folder, "decoder", shared, &logger);
  models.joint = loadSharedIfPresent(folder, "joint", shared, &logger);
  if (sharedModelPresent(folder, "decoder_joint_argmax")) {
    models.decoderJointArgmax = loadSharedIfPresent(folder, "decoder_joint_argmax", shared, &logger);
  } else if (sharedModelPresent(folder, "decoder_joint_noencproj")) {
    models.decoderJointNoEncProj = loadSharedIfPresent(folder, "decoder_joint_noencproj", shared, &logger);
  } else if (sharedModelPresent(folder, "decoder_joint")) {
    models.decoderJoint = loadSharedIfPresent(folder, "decoder_joint", shared, &logger);
  }
  models.jointNoEncProjBatched = loadSharedIfPresent(
      folder, "joint_noencproj_batched", computeUnitOverride("KESTRELVOX_JOINT_BATCHED_CU", shared, logger), &logger);

  const bool fused = models.decoderJointArgmax || models.decoderJointNoEncProj || models.decoderJoint;
  const bool barePair = models.decoder && models.joint;
  if (!fused && !barePair) {
    throw ASRError::processingFailed(
        "No decode path in " + folder.string() +
        ": provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + joint.mlmodelc.");
  }
  if (models.jointNoEncProjBatched && !barePair) {
    throw ASRError::processingFailed(
        "Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing \u2014 K=4 needs both. "
        "Either add them or remove the smart-spec asset.");
  }
  if (!models.jointNoEncProjBatched && !models.decoder && !models.joint) {
    logger.info("Lean B1 ship: bare decoder/joint omitted; using fused decode path only.");
  }

  models.tokenizer =
      std::make_shared<const NemotronMultilingualTokenizer>(folder / "tokenizer.json", config.langTagTokenIds);
  models.config = std::move(config);
  models.mlConfiguration = shared;
  logger.info("Shared models preload complete \u2014 ready for N consumers");
  return models;
}

void StreamingNemotronMultilingualAsrManager::loadFromShared(const SharedNemotronMultilingualModels& models) {
  std::lock_guard lock(mutex_);
  mlConfiguration_ = models.mlConfiguration;
  config_ = models.config;
  lastToken_ = static_cast<std::int32_t>(config_.blankIdx);
  currentPromptId_ = static_cast<std::int32_t>(config_.defaultPromptId);
  // Front ends keep work buffers, so every adopter has its own two.
  melExtractor_ = multilingual_detail::makeMelExtractor(config_.melFeatures);
  prefetchMelExtractor_ = multilingual_detail::makeMelExtractor(config_.melFeatures);
  encoder_ = models.encoder;
  decoder_ = models.decoder;
  joint_ = models.joint;
  decoderJoint_ = models.decoderJoint;
  decoderJointArgmax_ = models.decoderJointArgmax;
  decoderJointNoEncProj_ = models.decoderJointNoEncProj;
  jointNoEncProjBatched_ = models.jointNoEncProjBatched;
  tokenizer_ = models.tokenizer;
  publishTranscript();
  if (jointNoEncProjBatched_) {
    const ml::FeatureDescription* input = jointNoEncProjBatched_->description().input("encoder_proj");
    if (input != nullptr && input->multiArrayConstraint && input->multiArrayConstraint->shape.size() >= 2 &&
        input->multiArrayConstraint->shape[1] >= 1) {
      jointNoEncProjBatchedK_ = input->multiArrayConstraint->shape[1];
    }
  }
  // Gives this recognizer its own encoder state (for a stateful encoder),
  // caches and decoder state.
  resetStates();

  // Options with output backings are written by every prediction, so each
  // adopter makes its own.
  prepareStepResources();
  logger_.info("Nemotron multilingual manager initialized from shared models (" + std::to_string(config_.chunkMs) +
               "ms chunks).");
}

}  // namespace kestrelvox
