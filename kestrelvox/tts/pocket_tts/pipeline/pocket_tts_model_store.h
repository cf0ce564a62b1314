#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "kestrelvox/download/pocket_tts_types.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/tts/pocket_tts/assets/pocket_tts_voice_data.h"
#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_layer_keys.h"
#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_state_engine.h"
#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_voice_cloner.h"
#include "kestrelvox/tts/pocket_tts/pocket_tts_compute_units.h"
#include "kestrelvox/tts/pocket_tts/pocket_tts_constants.h"
#include "platform/ml/model.h"

namespace kestrelvox {

// Everything one PocketTTS engine loads for one language pack: the models of
// the placement, their output keys, the constants, voices by name, and on
// demand the Mimi encoder of voice cloning and the speaker projection.
//
// Thread-safe. One mutex guards the fields and is never held while files
// are fetched or models load; first loads (the pack, a voice, the encoder)
// are coalesced, so a second caller waits for the first instead of loading
// again. A failed loadIfNeeded() leaves nothing of that attempt behind, so
// the next call loads again.
class PocketTtsModelStore {
 public:
  // `directory`: the base folder handed to the downloader (none: the
  // synthesizers' cache root).
  PocketTtsModelStore(PocketTtsLanguage language, std::optional<std::filesystem::path> directory,
                      PocketTtsPrecision precision = PocketTtsPrecision::int8,
                      PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu,
                      PocketTtsComputeUnits computeUnits = PocketTtsComputeUnits::defaults());

  PocketTtsLanguage language() const { return language_; }
  PocketTtsPrecision precision() const { return precision_; }
  PocketTtsModelPlacement placement() const { return placement_; }
  const PocketTtsComputeUnits& computeUnits() const { return computeUnits_; }

  // Fetches what the pack lacks and loads it, unless already loaded.
  void loadIfNeeded(std::stop_token stop = {});
  bool isLoaded() const;

  // The loaded parts; PocketTTSError::modelNotFound before they are.
  PocketTtsStateModels stateModels() const;
  platform::ml::Model condStep() const;
  platform::ml::Model condPrefill() const;
  bool hasCondPrefill() const;
  std::optional<PocketTtsLayerKeys> condPrefillStepLayerKeys() const;
  platform::ml::Model flowlmStep() const;
  platform::ml::Model flowDecoder() const;
  platform::ml::Model mimiDecoder() const;
  // Shared: the bundle never changes once loaded.
  std::shared_ptr<const PocketTtsConstantsBundle> constants() const;
  PocketTtsLayerKeys condStepLayerKeys() const;
  PocketTtsLayerKeys flowLMStepLayerKeys() const;
  PocketTtsMimiKeys mimiDecoderKeys() const;
  // The language pack's folder.
  std::filesystem::path repoDir() const;

  // A preset voice, cached under the name exactly as given.
  PocketTtsVoiceData voiceData(const std::string& voiceName, std::stop_token stop = {});

  void loadMimiEncoderIfNeeded(std::stop_token stop = {});
  platform::ml::Model mimiEncoder() const;
  // Whether an encoder is on disk (nothing is fetched); false before
  // loadIfNeeded().
  bool isMimiEncoderAvailable() const;
  PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
  PocketTtsVoiceData cloneVoice(const std::vector<float>& samples);

 private:
  struct Loaded;
  void loadStepPipeline(const std::filesystem::path& root, Loaded& loaded, std::stop_token stop) const;
  void loadStatePipeline(const std::filesystem::path& root, Loaded& loaded, std::stop_token stop) const;
  std::optional<PocketTtsVoiceCloner::SpeakerProjection> loadSpeakerProjection();
  std::pair<platform::ml::Model, std::optional<PocketTtsVoiceCloner::SpeakerProjection>> cloningInputs();

  const PocketTtsLanguage language_;
  const std::optional<std::filesystem::path> directory_;
  const PocketTtsPrecision precision_;
  const PocketTtsModelPlacement placement_;
  const PocketTtsComputeUnits computeUnits_;
  AppLogger logger_{"PocketTtsModelStore"};

  // Held through a first load of its kind, never while mutex_ is wanted by
  // the loader itself.
  std::mutex loadMutex_, voiceLoadMutex_, encoderLoadMutex_;

  mutable std::mutex mutex_;  // guards everything below
  bool loaded_ = false;
  std::optional<platform::ml::Model> condStepModel_, condPrefillModel_, flowlmStepModel_, flowDecoderModel_,
      mimiDecoderModel_, mimiEncoderModel_;
  bool mimiEncoderIsPackLocal_ = false;
  std::optional<PocketTtsVoiceCloner::SpeakerProjection> speakerProjectionCache_;
  std::optional<PocketTtsStateModels> stateModelsStore_;
  std::shared_ptr<const PocketTtsConstantsBundle> constantsBundle_;
  std::map<std::string, PocketTtsVoiceData> voiceCache_;
  std::optional<std::filesystem::path> languageRootDirectory_;
  std::optional<PocketTtsLayerKeys> condLayerKeys_, condPrefillLayerKeys_, flowlmLayerKeys_;
  std::optional<PocketTtsMimiKeys> mimiDecoderKeysCache_;
};

}  // namespace kestrelvox
