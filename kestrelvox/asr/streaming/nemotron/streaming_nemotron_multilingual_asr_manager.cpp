#include "kestrelvox/asr/streaming/nemotron/streaming_nemotron_multilingual_asr_manager.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <system_error>

#include "kestrelvox/asr/streaming/encoder_cache_manager.h"
#include "kestrelvox/asr/streaming/nemotron/streaming_nemotron_multilingual_detail.h"
#include "kestrelvox/shared/audio/audio_mel_spectrogram.h"
#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/ml/ml_model_configuration_utils.h"
#include "platform/dsp/blas.h"
#include "platform/ml/feature_provider.h"
#include "platform/sys/files.h"

namespace kestrelvox {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using platform::dsp::fitsInt32;
using multilingual_detail::kProjectionWidth;
using multilingual_detail::makeMelExtractor;
using multilingual_detail::tryMakeArray;

namespace {

constexpr const char* kSmartSpeculativeVariable = "KESTRELVOX_ENABLE_SMART_SPECULATIVE";

// Moves a file or folder; across file systems it copies beside the
// destination first, so the destination appears in one rename.
void moveItem(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::rename(from, to, error);
  if (!error) return;
  if (error != std::errc::cross_device_link) throw fs::filesystem_error("cannot move", from, to, error);
  const fs::path copy = platform::sys::uniqueSiblingPath(to, "moving");
  try {
    fs::copy(from, copy, fs::copy_options::recursive);
    fs::rename(copy, to);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(copy, ignored);
    throw;
  }
  fs::remove_all(from, error);
}

}  // namespace

StreamingNemotronMultilingualAsrManager::StreamingNemotronMultilingualAsrManager(
    std::optional<ml::ModelConfiguration> configuration)
    : lastToken_(static_cast<std::int32_t>(config_.blankIdx)),
      currentPromptId_(static_cast<std::int32_t>(config_.defaultPromptId)),
      mlConfiguration_(configuration
                           ? *configuration
                           : MLModelConfigurationUtils::defaultConfiguration(ml::ComputeUnits::cpuAndNeuralEngine)) {}

// ---- readable state ----

NemotronMultilingualStreamingConfig StreamingNemotronMultilingualAsrManager::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

ml::ModelConfiguration StreamingNemotronMultilingualAsrManager::mlConfiguration() const {
  std::lock_guard lock(mutex_);
  return mlConfiguration_;
}

bool StreamingNemotronMultilingualAsrManager::appendTerminalPunctuation() const {
  std::lock_guard lock(mutex_);
  return appendTerminalPunctuation_;
}

void StreamingNemotronMultilingualAsrManager::setAppendTerminalPunctuation(bool append) {
  std::lock_guard lock(mutex_);
  appendTerminalPunctuation_ = append;
}

#define KV_COUNTER(type, name)                                 \
  type StreamingNemotronMultilingualAsrManager::name() const { \
    std::lock_guard lock(mutex_);                              \
    return name##_;                                            \
  }
KV_COUNTER(std::uint64_t, prepNanos)
KV_COUNTER(std::uint64_t, encNanos)
KV_COUNTER(std::uint64_t, decNanos)
KV_COUNTER(std::int64_t, chunkCount)
KV_COUNTER(std::int64_t, vadSkipCount)
KV_COUNTER(std::int64_t, specWindowsTotal)
KV_COUNTER(std::int64_t, specWindowsAllBlank)
KV_COUNTER(std::int64_t, specWindowsHitNonBlank)
KV_COUNTER(std::int64_t, detectedBlankSpanCount)
KV_COUNTER(std::int64_t, blankRescueCount)
#undef KV_COUNTER

// ---- language, prompt and forced prefix ----

void StreamingNemotronMultilingualAsrManager::setPartialCallback(PartialCallback callback) {
  std::lock_guard lock(mutex_);
  partialCallback_ = std::move(callback);
}

void StreamingNemotronMultilingualAsrManager::setLanguage(std::optional<std::string> languageCode) {
  std::lock_guard lock(mutex_);
  const std::int64_t prompt =
      config_.promptId(languageCode ? std::optional<std::string_view>(*languageCode) : std::nullopt);
  const std::string shown = languageCode.value_or("auto");
  if (!fitsInt32(prompt)) {
    // The encoder's prompt input is 32-bit: a wider id from the prompt table
    // would reach it cut short, so the language stays as it was.
    logger_.error("Prompt id " + std::to_string(prompt) + " for language " + shown +
                  " does not fit 32 bits; language and prompt unchanged");
    return;
  }
  currentPromptId_ = static_cast<std::int32_t>(prompt);
  currentLanguageCode_ = std::move(languageCode);
  logger_.info("Prompt id set to " + std::to_string(prompt) + " for language " + shown);
  if (useForcedPrefix_) applyForcedPrefixLoggingFailure();
}

void StreamingNemotronMultilingualAsrManager::setForcedPrefix(bool enabled) {
  std::lock_guard lock(mutex_);
  useForcedPrefix_ = enabled;
  logger_.info(std::string("Forced prefix ") + (enabled ? "enabled" : "disabled"));
  if (enabled) applyForcedPrefixLoggingFailure();
}

bool StreamingNemotronMultilingualAsrManager::forcedPrefixEnabled() const {
  std::lock_guard lock(mutex_);
  return useForcedPrefix_;
}

void StreamingNemotronMultilingualAsrManager::setPromptId(std::int64_t promptId) {
  std::lock_guard lock(mutex_);
  if (!fitsInt32(promptId)) {
    logger_.error("Prompt id " + std::to_string(promptId) + " does not fit 32 bits; keeping " +
                  std::to_string(currentPromptId_));
    return;
  }
  currentPromptId_ = static_cast<std::int32_t>(promptId);
}

std::int64_t StreamingNemotronMultilingualAsrManager::promptId() const {
  std::lock_guard lock(mutex_);
  return currentPromptId_;
}

std::optional<std::string> StreamingNemotronMultilingualAsrManager::detectedLanguage() const {
  std::lock_guard lock(mutex_);
  return firstDetectedLanguage_;
}

std::string StreamingNemotronMultilingualAsrManager::getPartialTranscript() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    // Another thread is decoding: the transcript of the chunks before, at
    // once rather than after the chunk.
    std::vector<std::int64_t> ids;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    {
      std::lock_guard intake(intakeMutex_);
      ids = publishedTokenIds_;
      tokenizer = publishedTokenizer_;
    }
    return tokenizer ? tokenizer->decode(ids).text : "";
  }
  if (!tokenizer_) return "";
  NemotronMultilingualDecoded decoded = tokenizer_->decode(accumulatedTokenIds_);
  if (!firstDetectedLanguage_) firstDetectedLanguage_ = std::move(decoded.detectedLanguage);
  return std::move(decoded.text);
}

StreamingNemotronMultilingualAsrManager::DecodeStats StreamingNemotronMultilingualAsrManager::lastDecodeStats() const {
  std::lock_guard lock(mutex_);
  return {lastFinishTokenCount_, lastFinishDetectedLanguage_, lastFinishProcessedChunks_};
}

void StreamingNemotronMultilingualAsrManager::applyForcedPrefixIfNeeded() {
  if (!useForcedPrefix_ || !currentLanguageCode_ || !tokenizer_ || !decoder_ || !hState_ || !cState_) return;
  const std::string code = *currentLanguageCode_;
  const std::optional<std::int64_t> tag = tokenizer_->langTagTokenId(code);
  if (!tag) {
    logger_.info("Forced prefix: no lang-tag token for " + code + "; skipping seed");
    return;
  }
  if (!fitsInt32(*tag)) {
    logger_.error("Forced prefix: lang-tag token id " + std::to_string(*tag) + " for " + code +
                  " does not fit 32 bits; skipping seed");
    return;
  }
  ml::MultiArray token = ml::MultiArray::make({1, 1}, ml::DataType::int32);
  token.setValue(0, static_cast<double>(*tag));
  ml::MultiArray length = ml::MultiArray::make({1}, ml::DataType::int32);
  length.setValue(0, 1);
  const ml::DictionaryFeatureProvider inputs{
      {"token", token}, {"token_length", length}, {"h_in", hState_}, {"c_in", cState_}};
  // Fresh options: the stored ones may back outputs the chunk loop reuses.
  const ml::DictionaryFeatureProvider outputs = decoder_->prediction(inputs, ml::PredictionOptions());
  const ml::MultiArray h = outputs.multiArray("h_out");
  const ml::MultiArray c = outputs.multiArray("c_out");
  if (!h || !c) {
    logger_.warning("Forced prefix: decoder did not return h_out/c_out; skipping");
    return;
  }
  hState_ = h;
  cState_ = c;
  lastToken_ = static_cast<std::int32_t>(*tag);
  if (!firstDetectedLanguage_) firstDetectedLanguage_ = code;
  logger_.info("Forced prefix: seeded decoder with lang-tag token id " + std::to_string(*tag) + " for " + code);
}

void StreamingNemotronMultilingualAsrManager::applyForcedPrefixLoggingFailure() {
  try {
    applyForcedPrefixIfNeeded();
  } catch (const std::exception& error) {
    logger_.error(std::string("Forced prefix seeding failed: ") + error.what());
  }
}

// ---- clearing state ----

void StreamingNemotronMultilingualAsrManager::resetStates() {
  resetStatesForRescue();
  resetRescueState();
}

void StreamingNemotronMultilingualAsrManager::resetStatesForRescue() {
  EncoderCacheManager::Caches caches =
      EncoderCacheManager::createInitialCaches({config_.cacheChannelShape, config_.cacheTimeShape, {1}});
  cacheChannel_ = std::move(caches.channel);
  cacheTime_ = std::move(caches.time);
  cacheLen_ = std::move(caches.len);
  if (encoder_ && !encoder_->description().states.empty()) encoderState_ = encoder_->makeState();
  cacheLen_.setValue(0, 1);
  melCache_ = {};
  prefetchedMel_ = {};
  prefetchedEncoded_ = {};
  prefetchedEncoderProj_ = {};
  prefetchedCacheChannel_ = {};
  prefetchedCacheTime_ = {};
  prefetchedCacheLen_ = {};
  const std::vector<std::int64_t> stateShape{config_.decoderLayers, 1, config_.decoderHidden};
  hState_ = EncoderCacheManager::createZeroArray(stateShape, ml::DataType::float32);
  cState_ = EncoderCacheManager::createZeroArray(stateShape, ml::DataType::float32);
  lastToken_ = static_cast<std::int32_t>(config_.blankIdx);
}

void StreamingNemotronMultilingualAsrManager::resetRescueState() {
  rescueFrameCursor_ = 0;
  rescueSpanOpen_ = false;
  rescueSpanStartFrame_ = 0;
  rescueSpanLastSpeechFrame_ = 0;
  rescueSpanSpeechWindows_ = 0;
  rescueSpanPreRollFrames_ = 0;
  rescueSilentWindowRun_ = 0;
  rescueSpanAudio_.clear();
  rescueSpanOverflowed_ = false;
  rescuePreRollTail_.clear();
  inBlankRescue_ = false;
  detectedBlankSpanCount_ = 0;
  blankRescueCount_ = 0;
}

void StreamingNemotronMultilingualAsrManager::reset() {
  std::lock_guard lock(mutex_);
  resetLocked();
}

void StreamingNemotronMultilingualAsrManager::resetLocked() {
  {
    std::lock_guard intake(intakeMutex_);
    audioBuffer_.clear();
    audioBufferOffset_ = 0;
  }
  accumulatedTokenIds_.clear();
  accumulatedTokenTimings_.clear();
  lastFinishTokenTimings_.clear();
  processedChunks_ = 0;
  absoluteFrameBase_ = 0;
  firstDetectedLanguage_.reset();
  publishTranscript();
  resetVocabularyBiasMatchState();
  try {
    resetStates();
  } catch (const std::exception& error) {
    logger_.error(std::string("Failed to reset states: ") + error.what());
  }
  if (useForcedPrefix_) applyForcedPrefixLoggingFailure();
}

void StreamingNemotronMultilingualAsrManager::cleanup() {
  std::lock_guard lock(mutex_);
  resetLocked();
  // Everything loading made goes, fused and batched models, their options
  // and the step buffers included: a cleaned-up recognizer holds no model.
  melExtractor_.reset();
  prefetchMelExtractor_.reset();
  for (std::optional<ml::Model>* model : {&encoder_, &decoder_, &joint_, &decoderJoint_, &decoderJointArgmax_,
                                          &decoderJointNoEncProj_, &jointNoEncProjBatched_}) {
    model->reset();
  }
  encoderState_.reset();
  tokenizer_.reset();
  publishTranscript();
  for (std::optional<ml::PredictionOptions>* options :
       {&encoderPredictionOptions_, &decoderPredictionOptions_, &jointPredictionOptions_,
        &decoderJointPredictionOptions_, &decoderJointArgmaxPredictionOptions_,
        &decoderJointNoEncProjPredictionOptions_, &jointNoEncProjBatchedPredictionOptions_}) {
    options->reset();
  }
  for (ml::MultiArray* array :
       {&cacheChannel_, &cacheTime_, &cacheLen_, &melCache_, &hState_, &cState_, &encoderStepBuf_, &encoderProjStepBuf_,
        &encProjReusable_, &encProjBatchReusable_, &tokenInputBuf_, &tokenLenBuf_, &prefetchedMel_, &prefetchedEncoded_,
        &prefetchedEncoderProj_, &prefetchedCacheChannel_, &prefetchedCacheTime_, &prefetchedCacheLen_}) {
    *array = {};
  }
  logger_.info("StreamingNemotronMultilingualAsrManager resources cleaned up");
}

// ---- model loading ----

const std::set<std::string, std::less<>>& StreamingNemotronMultilingualAsrManager::loopbackOutputNames() {
  static const std::set<std::string, std::less<>> names = {"h_out",          "c_out",         "cache_channel_out",
                                                           "cache_time_out", "cache_len_out", "mel_cache_out"};
  return names;
}

ml::ModelConfiguration StreamingNemotronMultilingualAsrManager::computeUnitOverride(const char* name,
                                                                                    const ml::ModelConfiguration& base,
                                                                                    const AppLogger& logger) {
  const char* value = std::getenv(name);
  if (value == nullptr) return base;
  const std::string upper = uppercasedAscii(value);
  struct Choice {
    const char* value;
    ml::ComputeUnits units;
  };
  static constexpr Choice choices[] = {{"CPU", ml::ComputeUnits::cpuOnly},
                                       {"CPU_ONLY", ml::ComputeUnits::cpuOnly},
                                       {"CPU_AND_NE", ml::ComputeUnits::cpuAndNeuralEngine},
                                       {"CPU_AND_GPU", ml::ComputeUnits::cpuAndGPU},
                                       {"ALL", ml::ComputeUnits::all}};
  for (const Choice& choice : choices) {
    if (upper != choice.value) continue;
    ml::ModelConfiguration configuration;
    configuration.computeUnits = choice.units;
    logger.info(std::string(name) + "=" + upper + " \u2192 MLComputeUnits." +
                std::to_string(static_cast<int>(choice.units)));
    return configuration;
  }
  logger.warning("Unknown value for " + std::string(name) + ": " + upper + "; ignoring");
  return base;
}

std::optional<ml::PredictionOptions> StreamingNemotronMultilingualAsrManager::makePredictionOptions(
    const std::optional<ml::Model>& model) {
  if (!model) return std::nullopt;
  std::map<std::string, ml::MultiArray> backings;
  for (const ml::FeatureDescription& output : model->description().outputs) {
    if (loopbackOutputNames().count(output.name) != 0) continue;
    if (output.type != ml::FeatureType::multiArray || !output.multiArrayConstraint) continue;
    const ml::Shape& shape = output.multiArrayConstraint->shape;
    // An empty shape is as undetermined as a flexible dimension.
    if (shape.empty() || std::any_of(shape.begin(), shape.end(), [](std::int64_t d) { return d < 1; })) continue;
    ml::MultiArray backing = tryMakeArray(shape, output.multiArrayConstraint->dataType);
    if (backing) backings.emplace(output.name, std::move(backing));
  }
  if (backings.empty()) return std::nullopt;
  ml::PredictionOptions options;
  options.setOutputBackings(std::move(backings));
  return options;
}

fs::path StreamingNemotronMultilingualAsrManager::locateModelBundle(const fs::path& folder, const std::string& compiled,
                                                                    const std::string& uncompiled) {
  std::error_code error;
  const fs::path compiledPath = folder / compiled;
  if (fs::exists(compiledPath, error)) return compiledPath;
  const fs::path package = folder / uncompiled;
  if (!fs::exists(package, error)) {
    throw ASRError::processingFailed("Could not find " + compiled + " or " + uncompiled + " in " + folder.string());
  }
  const fs::path cache = folder / (fs::path(uncompiled).stem().string() + ".mlmodelc");
  if (fs::exists(cache, error)) return cache;

  logger_.info("Compiling " + uncompiled + " to .mlmodelc (first run only)...");
  const fs::path temporary = ml::Model::compileModel(package);
  try {
    if (fs::exists(cache)) fs::remove_all(cache);
    moveItem(temporary, cache);
  } catch (const std::exception& failure) {
    logger_.warning(std::string("Could not cache compiled model next to .mlpackage (") + failure.what() +
                    "); using temp path.");
    return temporary;
  }
  // The compiler's own folder is empty now.
  fs::remove(temporary.parent_path(), error);
  return cache;
}

void StreamingNemotronMultilingualAsrManager::loadModels(const fs::path& folder) {
  std::lock_guard lock(mutex_);
  logger_.info("Loading Nemotron multilingual CoreML models from " + folder.string() + "...");
  modelDirectory_ = folder;

  const fs::path metadata = folder / "metadata.json";
  std::error_code error;
  if (!fs::exists(metadata, error)) {
    throw ASRError::processingFailed("metadata.json not found at " + metadata.string() +
                                     ". The multilingual variant requires it for prompt_dictionary and "
                                     "lang_tag_token_ids.");
  }
  NemotronMultilingualStreamingConfig loaded(metadata);
  // A chunk of no samples would never leave the intake loop, and ids beyond
  // 32 bits would reach the models cut short.
  loaded.checkStreamingGeometry();
  config_ = std::move(loaded);
  lastToken_ = static_cast<std::int32_t>(config_.blankIdx);
  currentPromptId_ = static_cast<std::int32_t>(config_.defaultPromptId);
  logger_.info("Loaded multilingual config: " + std::to_string(config_.chunkMs) +
               "ms chunks, vocab=" + std::to_string(config_.vocabSize) + ", " + std::to_string(config_.numPrompts) +
               " prompts, default=" + std::to_string(config_.defaultPromptId));

  // Two front ends with their own work buffers: the second serves the
  // prefetch of the next chunk, which runs beside the current one.
  melExtractor_ = makeMelExtractor(config_.melFeatures);
  prefetchMelExtractor_ = makeMelExtractor(config_.melFeatures);

  const fs::path encoderBundle = locateModelBundle(folder, "encoder.mlmodelc", "encoder.mlpackage");
  encoder_ = ml::Model::load(encoderBundle, computeUnitOverride("KESTRELVOX_ENCODER_CU", mlConfiguration_, logger_));
  if (!encoder_->description().states.empty()) {
    encoderState_ = encoder_->makeState();
    logger_.info("Loaded stateful encoder (MLState cache) \u2014 using ANE-resident cache path");
  } else {
    // A state left from an earlier stateful encoder would send this one's
    // chunks down the stateful path, without the caches it takes.
    encoderState_.reset();
  }

  const auto present = [&](const char* stem) {
    return fs::exists(folder / (std::string(stem) + ".mlmodelc"), error) ||
           fs::exists(folder / (std::string(stem) + ".mlpackage"), error);
  };
  const auto load = [&](const char* stem, const char* variable) {
    const ml::ModelConfiguration configuration =
        variable != nullptr ? computeUnitOverride(variable, mlConfiguration_, logger_) : mlConfiguration_;
    return ml::Model::load(locateModelBundle(folder, std::string(stem) + ".mlmodelc", std::string(stem) + ".mlpackage"),
                           configuration);
  };
  if (present("decoder")) decoder_ = load("decoder", "KESTRELVOX_DECODER_CU");
  if (present("joint")) joint_ = load("joint", "KESTRELVOX_JOINT_CU");
  if (present("decoder_joint_argmax")) {
    decoderJointArgmax_ = load("decoder_joint_argmax", "KESTRELVOX_DECODERJOINT_CU");
    logger_.info("Loaded decoder_joint_argmax \u2014 using triple-fusion inner-loop path");
  }
  // At most one fused model per load; one held from an earlier load counts.
  if (!decoderJointArgmax_ && present("decoder_joint_noencproj")) {
    decoderJointNoEncProj_ = load("decoder_joint_noencproj", nullptr);
    logger_.info("Loaded decoder_joint_noencproj \u2014 using B3+B1 inner-loop path");
  }
  if (!decoderJointArgmax_ && !decoderJointNoEncProj_ && present("decoder_joint")) {
    decoderJoint_ = load("decoder_joint", nullptr);
    logger_.info("Loaded decoder_joint \u2014 using merged inner-loop path");
  }
  if (present("joint_noencproj_batched")) {
    jointNoEncProjBatched_ = load("joint_noencproj_batched", "KESTRELVOX_JOINT_BATCHED_CU");
    logger_.info("Loaded joint_noencproj_batched \u2014 smart speculative-blank path available");
  }

  if (jointNoEncProjBatched_) {
    const ml::FeatureDescription* input = jointNoEncProjBatched_->description().input("encoder_proj");
    if (input != nullptr && input->multiArrayConstraint && input->multiArrayConstraint->shape.size() >= 2 &&
        input->multiArrayConstraint->shape[1] >= 1) {
      jointNoEncProjBatchedK_ = input->multiArrayConstraint->shape[1];
      logger_.info("Smart-spec K = " + std::to_string(jointNoEncProjBatchedK_) +
                   " (from joint_noencproj_batched encoder_proj input shape)");
    }
  }

  // Only reported here; the pipeline reads the switch again for every chunk.
  const char* smartSpeculative = std::getenv(kSmartSpeculativeVariable);
  const std::string switchValue = smartSpeculative != nullptr ? lowercasedAscii(smartSpeculative) : "";
  if (smartSpeculative != nullptr && (switchValue == "0" || switchValue == "false" || switchValue == "no")) {
    logger_.info(std::string("Smart-spec: explicitly disabled via ") + kSmartSpeculativeVariable + "=" +
                 smartSpeculative);
  } else if (!jointNoEncProjBatched_) {
    const std::string message =
        "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop";
    if (smartSpeculative != nullptr) {
      logger_.warning(message);
    } else {
      logger_.info(message);
    }
  } else {
    logger_.info("Smart-spec: enabled (default-on; assets present; K=" + std::to_string(jointNoEncProjBatchedK_) + ")");
  }

  tokenizer_ =
      std::make_shared<const NemotronMultilingualTokenizer>(folder / "tokenizer.json", config_.langTagTokenIds);
  publishTranscript();
  rebuildVocabularyBias();
  resetStates();

  prepareStepResources();
  warmupModels();
  logger_.info("Nemotron multilingual models loaded successfully (" + std::to_string(config_.chunkMs) + "ms chunks).");
}

void StreamingNemotronMultilingualAsrManager::prepareStepResources() {
  encoderPredictionOptions_ = makePredictionOptions(encoder_);
  decoderPredictionOptions_ = makePredictionOptions(decoder_);
  jointPredictionOptions_ = makePredictionOptions(joint_);
  decoderJointPredictionOptions_ = makePredictionOptions(decoderJoint_);
  decoderJointArgmaxPredictionOptions_ = makePredictionOptions(decoderJointArgmax_);
  decoderJointNoEncProjPredictionOptions_ = makePredictionOptions(decoderJointNoEncProj_);
  jointNoEncProjBatchedPredictionOptions_ = makePredictionOptions(jointNoEncProjBatched_);

  // The step buffers a refused size leaves empty (the loops then allocate
  // per step); the token buffers keep what they held.
  encoderStepBuf_ = tryMakeArray({1, config_.encoderDim, 1}, ml::DataType::float32);
  encoderProjStepBuf_ = tryMakeArray({1, 1, kProjectionWidth}, ml::DataType::float32);
  if (ml::MultiArray token = tryMakeArray({1, 1}, ml::DataType::int32)) tokenInputBuf_ = std::move(token);
  if (ml::MultiArray length = tryMakeArray({1}, ml::DataType::int32)) tokenLenBuf_ = std::move(length);
  if (tokenLenBuf_) tokenLenBuf_.setValue(0, 1);
}

// ---- warm-up ----

void StreamingNemotronMultilingualAsrManager::warmupModels() {
  if (!encoder_ || !cacheChannel_ || !cacheTime_ || !cacheLen_ || !hState_ || !cState_) return;
  // Held for the whole warm-up, whatever the fields hold meanwhile.
  const ml::MultiArray channel = cacheChannel_, time = cacheTime_, length = cacheLen_, h = hState_, c = cState_;
  // Warm-up only pays the runtime's first-call work: every failure is
  // dropped and the next model is tried.
  const auto quietly = [](auto&& call) {
    try {
      call();
    } catch (const std::exception&) {
    }
  };
  const auto zeros = [](const ml::Shape& shape, ml::DataType type) {
    ml::MultiArray array = tryMakeArray(shape, type);
    if (array) kestrelvox::reset(array, 0);
    return array;
  };
  const auto filled = [&](const ml::Shape& shape, double value) {
    ml::MultiArray array = zeros(shape, ml::DataType::int32);
    if (array) array.setValue(0, value);
    return array;
  };

  const ml::MultiArray mel = zeros({1, config_.melFeatures, config_.totalMelFrames}, ml::DataType::float32);
  const ml::MultiArray melLength = filled({1}, static_cast<double>(config_.totalMelFrames));
  const ml::MultiArray prompt = filled({1}, currentPromptId_);
  if (mel && melLength && prompt) {
    quietly([&] {
      encoder_->prediction(ml::DictionaryFeatureProvider{{"mel", mel},
                                                         {"mel_length", melLength},
                                                         {"cache_channel", channel},
                                                         {"cache_time", time},
                                                         {"cache_len", length},
                                                         {"prompt_id", prompt}},
                           ml::PredictionOptions());
    });
  }

  const ml::MultiArray token = filled({1, 1}, static_cast<double>(config_.blankIdx));
  const ml::MultiArray tokenLength = filled({1}, 1);
  const ml::MultiArray frame = zeros({1, config_.encoderDim, 1}, ml::DataType::float32);
  if (!token || !tokenLength || !frame) return;
  const ml::DictionaryFeatureProvider step{
      {"token", token}, {"token_length", tokenLength}, {"h_in", h}, {"c_in", c}, {"encoder", frame}};
  if (decoderJointArgmax_) {
    quietly([&] { decoderJointArgmax_->prediction(step, ml::PredictionOptions()); });
  } else if (decoderJoint_) {
    quietly([&] { decoderJoint_->prediction(step, ml::PredictionOptions()); });
  } else if (decoder_ && joint_) {
    quietly([&] {
      decoder_->prediction(
          ml::DictionaryFeatureProvider{{"token", token}, {"token_length", tokenLength}, {"h_in", h}, {"c_in", c}},
          ml::PredictionOptions());
    });
    if (const ml::MultiArray decoderOut = zeros({1, kProjectionWidth, 1}, ml::DataType::float32)) {
      quietly([&] {
        joint_->prediction(ml::DictionaryFeatureProvider{{"encoder", frame}, {"decoder", decoderOut}},
                           ml::PredictionOptions());
      });
    }
  }

  if (jointNoEncProjBatched_) {
    const ml::MultiArray projection =
        zeros({1, jointNoEncProjBatchedK_, kProjectionWidth}, ml::DataType::float32);
    const ml::MultiArray decoderOut = zeros({1, kProjectionWidth, 1}, ml::DataType::float32);
    if (projection && decoderOut) {
      quietly([&] {
        jointNoEncProjBatched_->prediction(
            ml::DictionaryFeatureProvider{{"encoder_proj", projection}, {"decoder", decoderOut}},
            jointNoEncProjBatchedPredictionOptions_.value_or(ml::PredictionOptions()));
      });
    }
  }
  logger_.info("Model warm-up complete");
}

}  // namespace kestrelvox
