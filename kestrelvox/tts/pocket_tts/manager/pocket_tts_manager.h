#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "kestrelvox/download/pocket_tts_types.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/tts/pocket_tts/assets/pocket_tts_voice_data.h"
#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_frame_stream.h"
#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_synthesizer.h"
#include "kestrelvox/tts/pocket_tts/pocket_tts_compute_units.h"
#include "kestrelvox/tts/pocket_tts/pocket_tts_constants.h"

namespace kestrelvox {

class PocketTtsModelStore;
class PocketTtsSession;

// The PocketTTS engine for one language pack: initialize() fetches what is
// missing and loads the models; then whole texts come back as WAV bytes or
// a detailed result, one text as a stream of 80 ms frames, or many texts
// through a session. Voice cloning works without initialize().
//
// Thread-safe: one mutex over the fields, never held while the store loads
// or synthesis runs. Synthesis, streaming and session calls before
// initialize() (or after cleanup()) throw modelNotFound "PocketTTS model
// not initialized".
class PocketTtsManager {
 public:
  using SynthesisResult = PocketTtsSynthesizer::SynthesisResult;

  explicit PocketTtsManager(std::string defaultVoice = std::string(PocketTtsConstants::defaultVoice),
                            PocketTtsLanguage language = PocketTtsLanguage::english,
                            std::optional<std::filesystem::path> directory = std::nullopt,
                            PocketTtsPrecision precision = PocketTtsPrecision::int8,
                            PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu,
                            PocketTtsComputeUnits computeUnits = PocketTtsComputeUnits::defaults());

  PocketTtsLanguage language() const { return language_; }
  bool isAvailable() const;
  void initialize(std::stop_token stop = {});

  // An absent voice is the default voice at the time of the call.
  std::string synthesize(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                         float temperature = PocketTtsConstants::temperature, bool deEss = true,
                         int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk, std::stop_token stop = {});
  std::string synthesize(const std::string& text, const PocketTtsVoiceData& voiceData,
                         float temperature = PocketTtsConstants::temperature, bool deEss = true,
                         int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk, std::stop_token stop = {});
  SynthesisResult synthesizeDetailed(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                     float temperature = PocketTtsConstants::temperature, bool deEss = true,
                                     int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk,
                                     std::stop_token stop = {});
  PocketTtsFrameStream synthesizeStreaming(const std::string& text,
                                           const std::optional<std::string>& voice = std::nullopt,
                                           float temperature = PocketTtsConstants::temperature,
                                           int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
  PocketTtsFrameStream synthesizeStreaming(const std::string& text, const PocketTtsVoiceData& voiceData,
                                           float temperature = PocketTtsConstants::temperature,
                                           int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
  std::shared_ptr<PocketTtsSession> makeSession(const std::optional<std::string>& voice = std::nullopt,
                                                float temperature = PocketTtsConstants::temperature,
                                                std::optional<std::uint64_t> seed = std::nullopt);
  std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData,
                                                float temperature = PocketTtsConstants::temperature,
                                                std::optional<std::uint64_t> seed = std::nullopt);
  // Writes the WAV beside `outputFile` and renames it over it, so a failed
  // synthesis leaves an existing file as it was.
  void synthesizeToFile(const std::string& text, const std::filesystem::path& outputFile,
                        const std::optional<std::string>& voice = std::nullopt,
                        float temperature = PocketTtsConstants::temperature, bool deEss = true,
                        int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk, std::stop_token stop = {});

  void setDefaultVoice(std::string voice);
  // Only clears the initialized flag; the store keeps what it loaded.
  void cleanup();

  bool isVoiceCloningAvailable() const;
  PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile, std::stop_token stop = {});
  PocketTtsVoiceData cloneVoice(const std::vector<float>& samples, std::stop_token stop = {});
  static void saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
  PocketTtsVoiceData cloneVoiceToFile(const std::filesystem::path& audioFile, const std::filesystem::path& voiceFile,
                                      std::stop_token stop = {});
  static PocketTtsVoiceData loadClonedVoice(const std::filesystem::path& file);

  const std::shared_ptr<PocketTtsModelStore>& modelStore() const { return store_; }

 private:
  // Throws unless initialized; the voice name a call speaks with.
  void requireInitialized() const;
  std::string resolve(const std::optional<std::string>& voice) const;
  std::shared_ptr<PocketTtsSession> buildSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                 std::optional<std::uint64_t> seed);

  const PocketTtsLanguage language_;
  const std::shared_ptr<PocketTtsModelStore> store_;
  AppLogger logger_{"PocketTtsManager"};
  mutable std::mutex mutex_;  // guards the two fields below
  std::string defaultVoice_;
  bool isInitialized_ = false;
};

}  // namespace kestrelvox
