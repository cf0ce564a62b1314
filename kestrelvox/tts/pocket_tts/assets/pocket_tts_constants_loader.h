#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/tts/pocket_tts/assets/pocket_tts_voice_data.h"

namespace kestrelvox {

// Reads a language pack's constants_bin folder (local files only): the
// constants bundle and the preset voices, each a safetensors file of a voice
// cache snapshot. Multi-byte numbers are little-endian.
struct PocketTtsConstantsLoader {
  PocketTtsConstantsLoader() = delete;

  // what() is the message.
  class LoadError : public std::runtime_error {
   public:
    enum class Kind { fileNotFound, invalidSize, malformed, tokenizerLoadFailed };

    LoadError(Kind kind, const std::string& message, std::int64_t expected = 0, std::int64_t actual = 0)
        : std::runtime_error(message), kind_(kind), expected_(expected), actual_(actual) {}

    Kind kind() const { return kind_; }
    std::string message() const { return what(); }
    // For invalidSize.
    std::int64_t expected() const { return expected_; }
    std::int64_t actual() const { return actual_; }

   private:
    Kind kind_;
    std::int64_t expected_;
    std::int64_t actual_;
  };

  // The bundle of the language pack at `languageRoot`. Throws LoadError, or
  // the file system's error when a present file cannot be read.
  static PocketTtsConstantsBundle load(const std::filesystem::path& languageRoot);
  // The snapshot voice `voiceName` (kept to its letters, numbers and "_").
  static PocketTtsVoiceData loadVoice(const std::string& voiceName, const std::filesystem::path& languageRoot);

  // `expectedCount` little-endian floats from `file` (1 to 3 trailing bytes
  // ignored); `name` names it in errors. Throws LoadError (fileNotFound,
  // invalidSize).
  static std::vector<float> loadFloatArray(const std::filesystem::path& file, std::int64_t expectedCount,
                                           const std::string& name);

  // A voice snapshot from the bytes of its safetensors file; throws
  // LoadError as loadVoice does.
  static PocketTtsVoiceCacheSnapshot voiceSnapshotFromBytes(std::string_view bytes, const std::string& voiceName);
  // `expectedCount` little-endian floats from `bytes`, as loadFloatArray
  // reads them.
  static std::vector<float> floatArrayFromBytes(std::string_view bytes, std::int64_t expectedCount,
                                                const std::string& name);

  // The projection matrices of voice cloning (speaker_proj_weight.bin,
  // encoder_recover_pinv.bin): exactly 4 × `expectedCount` bytes of
  // little-endian floats, else none.
  static std::optional<std::vector<float>> projectionFromBytes(std::string_view bytes, std::int64_t expectedCount);
  // The file read the same way. An unreadable file gives none silently; one
  // of another size gives none with the warning "PocketTTS projection file
  // <name> has <n> bytes, expected <m>; ignoring." through `logger`.
  static std::optional<std::vector<float>> loadProjectionFile(const std::filesystem::path& file,
                                                              std::int64_t expectedCount, const AppLogger& logger);
  // Floats of each projection matrix (1024 × 32).
  static constexpr std::int64_t projectionFloatCount = 32768;

  // The file name a voice is read from ("alba.safetensors"), empty when the
  // name keeps no character.
  static std::string sanitizedVoiceName(const std::string& voiceName);
};

}  // namespace kestrelvox
