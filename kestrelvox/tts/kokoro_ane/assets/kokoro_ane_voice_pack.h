#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelvox {

// One Kokoro voice: 510 style rows of 256 floats, row r serving phoneme
// strings of r + 1 characters. Within a row the first 128 values are the
// timbre style and the last 128 the prosody style. An immutable value.
class KokoroAneVoicePack {
 public:
  static constexpr std::size_t elementCount = 510 * 256;
  static constexpr std::size_t byteCount = elementCount * 4;

  struct Styles {
    std::vector<float> styleS;
    std::vector<float> styleTimbre;
  };

  // Throws KokoroAneError::invalidVoicePack unless `storage` holds exactly
  // 130560 values.
  explicit KokoroAneVoicePack(std::vector<float> storage);

  // The binary form: 130560 little-endian 32-bit floats, nothing else.
  // Throws KokoroAneError (voicePackMissing, invalidVoicePack); read errors
  // pass through.
  static KokoroAneVoicePack load(const std::filesystem::path& file);
  // The JSON form: members "1" ... "510", each an array of 256 numbers
  // (row k - 1); other members are ignored. Throws
  // KokoroAneError::invalidVoicePack; JSON errors pass through.
  static KokoroAneVoicePack loadFromJSON(std::string_view json);

  const std::vector<float>& storage() const { return storage_; }
  // The binary form of the pack, little-endian whatever the host.
  std::string binaryData() const;
  // The styles of the row for a phoneme string of `phonemeCount` characters
  // (clamped to rows 0 ... 509).
  Styles slice(long long phonemeCount) const;

 private:
  std::vector<float> storage_;
};

}  // namespace kestrelvox
