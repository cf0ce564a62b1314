#include "kestrelvox/tts/kokoro_ane/assets/kokoro_ane_voice_pack.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <nlohmann/json.hpp>

#include "kestrelvox/tts/kokoro_ane/kokoro_ane_bytes.h"
#include "kestrelvox/tts/kokoro_ane/kokoro_ane_constants.h"
#include "kestrelvox/tts/kokoro_ane/kokoro_ane_error.h"
#include "platform/sys/files.h"
#include "platform/sys/json_text.h"

namespace kestrelvox {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t rows = KokoroAneConstants::voicePackRows;
constexpr std::size_t cols = KokoroAneConstants::voicePackCols;
constexpr std::size_t half = cols / 2;

}  // namespace

KokoroAneVoicePack::KokoroAneVoicePack(std::vector<float> storage) : storage_(std::move(storage)) {
  if (storage_.size() != elementCount) {
    throw KokoroAneError::invalidVoicePack("expected " + std::to_string(elementCount) + " fp32 elements, got " +
                                           std::to_string(storage_.size()));
  }
}

KokoroAneVoicePack KokoroAneVoicePack::load(const fs::path& file) {
  if (!fs::exists(file)) throw KokoroAneError::voicePackMissing(file);
  const std::string bytes = platform::sys::readFile(file);
  if (bytes.size() % 4 != 0) {
    throw KokoroAneError::invalidVoicePack("file size " + std::to_string(bytes.size()) +
                                           " is not a multiple of sizeof(Float)=4");
  }
  std::vector<float> storage(bytes.size() / 4);
  if constexpr (std::endian::native == std::endian::little) {
    // An empty file leaves storage without memory: no copy, and the size
    // check below refuses it.
    if (!bytes.empty()) std::memcpy(storage.data(), bytes.data(), bytes.size());
  } else {
    for (std::size_t i = 0; i < storage.size(); ++i) storage[i] = kokoro_bytes::f32(bytes, i * 4);
  }
  return KokoroAneVoicePack(std::move(storage));
}

KokoroAneVoicePack KokoroAneVoicePack::loadFromJSON(std::string_view json) {
  const nlohmann::json document = platform::sys::parseJson(json);
  if (!document.is_object()) throw KokoroAneError::invalidVoicePack("JSON voice pack is not an object");
  std::vector<float> storage;
  storage.reserve(elementCount);
  for (std::size_t k = 1; k <= rows; ++k) {
    const auto row = document.find(std::to_string(k));
    const bool usable = row != document.end() && row->is_array() && row->size() == cols &&
                        std::all_of(row->begin(), row->end(), [](const nlohmann::json& value) { return value.is_number(); });
    if (!usable) {
      throw KokoroAneError::invalidVoicePack("JSON voice pack row " + std::to_string(k) +
                                             " missing or not 256 numbers");
    }
    for (const nlohmann::json& value : *row) storage.push_back(static_cast<float>(value.get<double>()));
  }
  return KokoroAneVoicePack(std::move(storage));
}

std::string KokoroAneVoicePack::binaryData() const {
  std::string bytes;
  if constexpr (std::endian::native == std::endian::little) {
    bytes.resize(byteCount);
    std::memcpy(bytes.data(), storage_.data(), byteCount);
  } else {
    bytes.reserve(byteCount);
    for (const float value : storage_) kokoro_bytes::appendF32(bytes, value);
  }
  return bytes;
}

KokoroAneVoicePack::Styles KokoroAneVoicePack::slice(long long phonemeCount) const {
  const auto row = static_cast<std::size_t>(std::clamp<long long>(phonemeCount - 1, 0, rows - 1));
  const float* start = storage_.data() + row * cols;
  return Styles{std::vector<float>(start + half, start + cols), std::vector<float>(start, start + half)};
}

}  // namespace kestrelvox
