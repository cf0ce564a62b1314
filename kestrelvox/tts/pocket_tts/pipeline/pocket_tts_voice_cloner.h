#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "kestrelvox/tts/pocket_tts/assets/pocket_tts_voice_data.h"
#include "platform/ml/model.h"

namespace kestrelvox {

// Clones a PocketTTS voice from a recording: the Mimi encoder turns up to
// 10 s of 24 kHz audio into conditioning frames (80 ms, 1024 values each),
// the voice's audio prompt. Also saves a prompt to a file (raw little-endian
// floats, no header) and reads it back. Errors are
// PocketTTSError::processingFailed, except the encoder's and the file
// system's, which pass unchanged.
struct PocketTtsVoiceCloner {
  PocketTtsVoiceCloner() = delete;

  static constexpr int sampleRate = 24000;
  static constexpr int frameSize = 1920;
  static constexpr int encoderInputSamples = 240000;
  static constexpr int maxVoiceFrames = 125;
  static constexpr double minDurationSeconds = 1.0;
  static constexpr double maxDurationSeconds = 10.0;

  // Maps an encoder of another pack into the target pack's conditioning
  // space: 1024 × 32 matrices, row by row.
  struct SpeakerProjection {
    std::vector<float> encoderRecoverPinv;  // frame (1024) to latent (32)
    std::vector<float> targetProj;          // used transposed: latent to frame
  };

  static PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile, const platform::ml::Model& encoder,
                                       const std::optional<SpeakerProjection>& projection = std::nullopt);
  // Mono samples at 24000 Hz.
  static PocketTtsVoiceData cloneVoice(const std::vector<float>& samples, const platform::ml::Model& encoder,
                                       const std::optional<SpeakerProjection>& projection = std::nullopt);
  // Written atomically: the old file stays when writing fails.
  static void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
  static PocketTtsVoiceData loadVoice(const std::filesystem::path& file);
};

}  // namespace kestrelvox
