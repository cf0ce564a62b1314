#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_model_store.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "kestrelvox/download/model_names.h"
#include "kestrelvox/tts/pocket_tts/assets/pocket_tts_constants_loader.h"
#include "kestrelvox/tts/pocket_tts/assets/pocket_tts_resource_downloader.h"
#include "kestrelvox/tts/pocket_tts/pocket_tts_error.h"
#include "platform/sys/operating_system_version.h"

namespace kestrelvox {

namespace fs = std::filesystem;
namespace pml = platform::ml;
namespace names = ModelNames::PocketTTS;

namespace {

using Clock = std::chrono::steady_clock;

std::string seconds(Clock::time_point start) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", std::chrono::duration<double>(Clock::now() - start).count());
  return text;
}

pml::ModelConfiguration configuration(pml::ComputeUnits units) {
  pml::ModelConfiguration result;
  result.computeUnits = units;
  return result;
}

bool onDisk(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

template <typename T>
T require(const std::optional<T>& value, const char* sentence) {
  if (!value) throw PocketTTSError::modelNotFound(sentence);
  return *value;
}

}  // namespace

// What one loadIfNeeded() attempt builds before it is published.
struct PocketTtsModelStore::Loaded {
  std::optional<pml::Model> conditioner, flowLM, flowDecoder, mimiDecoder;
  std::optional<PocketTtsStateModels> stateModels;
  std::optional<PocketTtsLayerKeys> condKeys, flowKeys;
  std::optional<PocketTtsMimiKeys> mimiKeys;
};

PocketTtsModelStore::PocketTtsModelStore(PocketTtsLanguage language, std::optional<fs::path> directory,
                                         PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                         PocketTtsComputeUnits computeUnits)
    : language_(language),
      directory_(std::move(directory)),
      precision_(precision),
      placement_(placement),
      computeUnits_(computeUnits) {}

bool PocketTtsModelStore::isLoaded() const {
  std::lock_guard lock(mutex_);
  return loaded_;
}

void PocketTtsModelStore::loadIfNeeded(std::stop_token stop) {
  std::lock_guard loading(loadMutex_);
  if (isLoaded()) return;
  const fs::path root =
      PocketTtsResourceDownloader::ensureModels(language_, directory_, precision_, placement_, {}, stop);
  logger_.info("Loading PocketTTS CoreML models (language=" + std::string(toString(language_)) +
               ", precision=" + (precision_ == PocketTtsPrecision::int8 ? "int8" : "fp16") + ")...");
  Loaded loaded;
  if (placement_ == PocketTtsModelPlacement::aneState) {
    if (platform::sys::operatingSystemVersion() < platform::sys::OperatingSystemVersion{15, 0, 0})
      throw PocketTTSError::processingFailed(
          "PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState and multifunction CoreML models).");
    loadStatePipeline(root, loaded, stop);
  } else {
    loadStepPipeline(root, loaded, stop);
  }
  auto constants = std::make_shared<const PocketTtsConstantsBundle>(PocketTtsConstantsLoader::load(root));
  logger_.info("PocketTTS constants loaded");

  std::lock_guard lock(mutex_);
  condStepModel_ = loaded.conditioner;
  condPrefillModel_ = loaded.conditioner;
  flowlmStepModel_ = loaded.flowLM;
  flowDecoderModel_ = loaded.flowDecoder;
  mimiDecoderModel_ = loaded.mimiDecoder;
  stateModelsStore_ = loaded.stateModels;
  condLayerKeys_ = loaded.condKeys;
  condPrefillLayerKeys_ = loaded.condKeys;
  flowlmLayerKeys_ = loaded.flowKeys;
  mimiDecoderKeysCache_ = loaded.mimiKeys;
  constantsBundle_ = std::move(constants);
  languageRootDirectory_ = root;
  loaded_ = true;
}

void PocketTtsModelStore::loadStepPipeline(const fs::path& root, Loaded& loaded, std::stop_token stop) const {
  const PocketTtsComputeUnits::Resolved units = computeUnits_.resolved(placement_);
  const bool ane = placement_ == PocketTtsModelPlacement::ane;
  const std::string files[] = {
      ane ? names::condPrefillAneFile : names::condPrefillFile,
      ane ? names::flowlmStepAneFile : names::flowlmStepFileFor(precision_),
      names::flowDecoderFusedFile,
      names::mimiDecoderFile,
  };
  const pml::ComputeUnits roles[] = {units.conditioner, units.flowLM, units.flowDecoder, units.mimiDecoder};
  std::optional<pml::Model>* slots[] = {&loaded.conditioner, &loaded.flowLM, &loaded.flowDecoder,
                                        &loaded.mimiDecoder};
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < 4; ++i) {
    slots[i]->emplace(pml::Model::load(root / files[i], configuration(roles[i]), stop));
    logger_.info("Loaded " + files[i] + " (computeUnits=" + pml::toString(roles[i]) + ")");
  }
  const int layers = transformerLayers(language_);
  using Kind = PocketTtsLayerKeys::ModelKind;
  if (ane) {
    loaded.condKeys = PocketTtsLayerKeys::aneKeys(layers, Kind::conditioner);
    loaded.flowKeys = PocketTtsLayerKeys::aneKeys(layers, Kind::flowLM);
  } else {
    loaded.condKeys =
        PocketTtsLayerKeys::discover(loaded.conditioner->description(), Kind::conditioner, layers, "cond_prefill");
    loaded.flowKeys = PocketTtsLayerKeys::discover(loaded.flowLM->description(), Kind::flowLM, layers, "flowlm_step");
  }
  loaded.mimiKeys = PocketTtsMimiKeys::discover(loaded.mimiDecoder->description());
  logger_.info("All PocketTTS models loaded in " + seconds(start) + "s");
}

void PocketTtsModelStore::loadStatePipeline(const fs::path& root, Loaded& loaded, std::stop_token stop) const {
  const Clock::time_point start = Clock::now();
  const pml::ComputeUnits units = computeUnits_.stateModel();
  loaded.stateModels = PocketTtsStateModels::load(root / names::pocketStateFile, units, stop);
  logger_.info("Loaded " + names::pocketStateFile + " (functions: prefill, generate; computeUnits=" +
               pml::toString(units) + ")");
  const pml::ComputeUnits mimiUnits = computeUnits_.resolvedMimiDecoder();
  loaded.mimiDecoder = pml::Model::load(root / names::mimiDecoderFile, configuration(mimiUnits), stop);
  loaded.mimiKeys = PocketTtsMimiKeys::discover(loaded.mimiDecoder->description());
  logger_.info("Loaded " + names::mimiDecoderFile + " (computeUnits=" + pml::toString(mimiUnits) + ")");
  logger_.info("PocketTTS state-pipeline models loaded in " + seconds(start) + "s");
}

PocketTtsStateModels PocketTtsModelStore::stateModels() const {
  std::lock_guard lock(mutex_);
  return require(stateModelsStore_, "PocketTTS state models not loaded");
}

pml::Model PocketTtsModelStore::condStep() const {
  std::lock_guard lock(mutex_);
  return require(condStepModel_, "PocketTTS cond_step model not loaded");
}

pml::Model PocketTtsModelStore::condPrefill() const {
  std::lock_guard lock(mutex_);
  return require(condPrefillModel_, "PocketTTS cond_prefill model not loaded");
}

bool PocketTtsModelStore::hasCondPrefill() const {
  std::lock_guard lock(mutex_);
  return condPrefillModel_.has_value();
}

std::optional<PocketTtsLayerKeys> PocketTtsModelStore::condPrefillStepLayerKeys() const {
  std::lock_guard lock(mutex_);
  return condPrefillLayerKeys_;
}

pml::Model PocketTtsModelStore::flowlmStep() const {
  std::lock_guard lock(mutex_);
  return require(flowlmStepModel_, "PocketTTS flowlm_step model not loaded");
}

pml::Model PocketTtsModelStore::flowDecoder() const {
  std::lock_guard lock(mutex_);
  return require(flowDecoderModel_, "PocketTTS flow_decoder model not loaded");
}

pml::Model PocketTtsModelStore::mimiDecoder() const {
  std::lock_guard lock(mutex_);
  return require(mimiDecoderModel_, "PocketTTS mimi_decoder model not loaded");
}

std::shared_ptr<const PocketTtsConstantsBundle> PocketTtsModelStore::constants() const {
  std::lock_guard lock(mutex_);
  if (!constantsBundle_) throw PocketTTSError::modelNotFound("PocketTTS constants not loaded");
  return constantsBundle_;
}

PocketTtsLayerKeys PocketTtsModelStore::condStepLayerKeys() const {
  std::lock_guard lock(mutex_);
  return require(condLayerKeys_, "PocketTTS cond_step layer keys not discovered");
}

PocketTtsLayerKeys PocketTtsModelStore::flowLMStepLayerKeys() const {
  std::lock_guard lock(mutex_);
  return require(flowlmLayerKeys_, "PocketTTS flowlm_step layer keys not discovered");
}

PocketTtsMimiKeys PocketTtsModelStore::mimiDecoderKeys() const {
  std::lock_guard lock(mutex_);
  return require(mimiDecoderKeysCache_, "PocketTTS mimi_decoder keys not discovered");
}

fs::path PocketTtsModelStore::repoDir() const {
  std::lock_guard lock(mutex_);
  return require(languageRootDirectory_, "PocketTTS repository not loaded");
}

PocketTtsVoiceData PocketTtsModelStore::voiceData(const std::string& voiceName, std::stop_token stop) {
  const auto cached = [&]() -> std::optional<PocketTtsVoiceData> {
    std::lock_guard lock(mutex_);
    const auto found = voiceCache_.find(voiceName);
    if (found == voiceCache_.end()) return std::nullopt;
    return found->second;
  };
  if (auto voice = cached()) return *voice;
  std::lock_guard loading(voiceLoadMutex_);
  if (auto voice = cached()) return *voice;
  PocketTtsVoiceData data = PocketTtsResourceDownloader::ensureVoice(voiceName, language_, repoDir(), stop);
  std::lock_guard lock(mutex_);
  voiceCache_[voiceName] = data;
  return data;
}

void PocketTtsModelStore::loadMimiEncoderIfNeeded(std::stop_token stop) {
  std::lock_guard loading(encoderLoadMutex_);
  {
    std::lock_guard lock(mutex_);
    if (mimiEncoderModel_) return;
  }
  const pml::ModelConfiguration config = configuration(computeUnits_.resolvedMimiEncoder());
  if (language_ != PocketTtsLanguage::english) {
    if (const auto url = PocketTtsResourceDownloader::ensurePackMimiEncoder(language_, directory_, stop)) {
      logger_.info("Loading pack-local Mimi encoder (" + std::string(toString(language_)) + ")...");
      const Clock::time_point start = Clock::now();
      pml::Model model = pml::Model::load(*url, config, stop);
      {
        std::lock_guard lock(mutex_);
        mimiEncoderModel_ = std::move(model);
        mimiEncoderIsPackLocal_ = true;
      }
      logger_.info("Mimi encoder loaded in " + seconds(start) + "s");
      return;
    }
  }
  const fs::path url = PocketTtsResourceDownloader::ensureMimiEncoder(directory_, stop);
  logger_.info("Loading Mimi encoder for voice cloning...");
  const Clock::time_point start = Clock::now();
  pml::Model model = pml::Model::load(url, config, stop);
  {
    std::lock_guard lock(mutex_);
    mimiEncoderModel_ = std::move(model);
    mimiEncoderIsPackLocal_ = false;
  }
  logger_.info("Mimi encoder loaded in " + seconds(start) + "s");
}

pml::Model PocketTtsModelStore::mimiEncoder() const {
  std::lock_guard lock(mutex_);
  return require(mimiEncoderModel_, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
}

bool PocketTtsModelStore::isMimiEncoderAvailable() const {
  std::lock_guard lock(mutex_);
  if (!languageRootDirectory_) return false;
  if (onDisk(*languageRootDirectory_ / names::mimiEncoderV3File)) return true;
  return onDisk(languageRootDirectory_->parent_path().parent_path() / names::mimiEncoderFile);
}

std::optional<PocketTtsVoiceCloner::SpeakerProjection> PocketTtsModelStore::loadSpeakerProjection() {
  fs::path root;
  {
    std::lock_guard lock(mutex_);
    if (speakerProjectionCache_) return speakerProjectionCache_;
    if (!languageRootDirectory_) return std::nullopt;
    root = *languageRootDirectory_;
  }
  constexpr std::int64_t count = PocketTtsConstantsLoader::projectionFloatCount;
  auto pinv = PocketTtsConstantsLoader::loadProjectionFile(root.parent_path().parent_path() /
                                                               names::encoderRecoverPinvFile,
                                                           count, logger_);
  auto target = PocketTtsConstantsLoader::loadProjectionFile(root / names::constantsBinDir /
                                                                 names::speakerProjWeightFile,
                                                             count, logger_);
  if (pinv && target) {
    PocketTtsVoiceCloner::SpeakerProjection projection{std::move(*pinv), std::move(*target)};
    std::lock_guard lock(mutex_);
    speakerProjectionCache_ = projection;
    return projection;
  }
  const std::string raw(toString(language_));
  if (transformerLayers(language_) == 24) {
    logger_.warning("PocketTTS speaker projection assets missing for " + raw +
                    " (need encoder_recover_pinv.bin at repo root and speaker_proj_weight.bin in constants_bin). Live "
                    "voice cloning will not place the voice correctly until they are available.");
  } else if (language_ != PocketTtsLanguage::english) {
    logger_.warning("PocketTTS live voice cloning for the " + raw +
                    " (6-layer) pack requires the pack-local mimi_encoderv3.mlmodelc, which is unavailable — the "
                    "shared-encoder fallback produces garbled/truncated output for this pack. Retry once the encoder "
                    "can be downloaded, or use the 24-layer variant (" +
                    raw + "_24l).");
  }
  return std::nullopt;
}

std::pair<pml::Model, std::optional<PocketTtsVoiceCloner::SpeakerProjection>> PocketTtsModelStore::cloningInputs() {
  bool packLocal = false;
  pml::Model encoder = [&] {
    std::lock_guard lock(mutex_);
    packLocal = mimiEncoderIsPackLocal_;
    return require(mimiEncoderModel_, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
  }();
  return {std::move(encoder), packLocal ? std::nullopt : loadSpeakerProjection()};
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const fs::path& audioFile) {
  const auto [encoder, projection] = cloningInputs();
  return PocketTtsVoiceCloner::cloneVoice(audioFile, encoder, projection);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const std::vector<float>& samples) {
  const auto [encoder, projection] = cloningInputs();
  return PocketTtsVoiceCloner::cloneVoice(samples, encoder, projection);
}

}  // namespace kestrelvox
