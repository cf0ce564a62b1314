#include "kestrelvox/tts/pocket_tts/assets/pocket_tts_constants_loader.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/text/unicode_text.h"
#include "platform/sys/files.h"
#include "platform/sys/json_text.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
using LoadError = PocketTtsConstantsLoader::LoadError;
using Kind = LoadError::Kind;

constexpr std::int64_t kRowSize = 1024;
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

const AppLogger& logger() {
  static const AppLogger instance("PocketTtsConstantsLoader");
  return instance;
}

bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

std::vector<float> floatsOf(std::string_view bytes, std::size_t offset, std::size_t count) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t bits = 0;
    for (int b = 3; b >= 0; --b) bits = (bits << 8) | static_cast<std::uint8_t>(bytes[offset + 4 * i + b]);
    std::memcpy(&values[i], &bits, sizeof bits);
  }
  return values;
}

std::int64_t int64At(std::string_view bytes, std::size_t offset) {
  std::uint64_t bits = 0;
  for (int b = 7; b >= 0; --b) bits = (bits << 8) | static_cast<std::uint8_t>(bytes[offset + b]);
  return static_cast<std::int64_t>(bits);
}

std::string listText(const std::vector<std::int64_t>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(values[i]);
  }
  return text + "]";
}

// The bytes a tensor of `shape` with elements of `elementBytes` holds; -1,
// which no span matches, for a negative dimension or a product beyond the
// 64-bit range (no file holds that many).
std::int64_t shapeBytes(const std::vector<std::int64_t>& shape, std::int64_t elementBytes) {
  std::int64_t bytes = elementBytes;
  for (const std::int64_t dimension : shape) {
    if (dimension < 0) return -1;
    if (dimension > 0 && bytes > kInt64Max / dimension) return -1;
    bytes *= dimension;
  }
  return bytes;
}

std::vector<float> loadFloatArrayMultipleOf(const fs::path& file, std::int64_t rowSize, const std::string& name) {
  if (!present(file)) throw LoadError(Kind::fileNotFound, name);
  const std::string bytes = platform::sys::readFile(file);
  if (bytes.size() < 4) throw LoadError(Kind::invalidSize, name, rowSize, 0);
  const auto count = static_cast<std::int64_t>(bytes.size() / 4);
  if (count % rowSize != 0) throw LoadError(Kind::invalidSize, name, rowSize, count);
  return floatsOf(bytes, 0, static_cast<std::size_t>(count));
}

struct SafetensorsTensor {
  std::string dtype;
  std::vector<std::int64_t> shape{};
  std::int64_t byteOffset = 0;
  std::int64_t byteCount = 0;
};

// A tensor read as elements of `elementBytes` must hold exactly what its
// shape declares: a shorter span would be read as a smaller tensor and fail
// far from the file, a longer one hides a writer's mistake.
void requireShapeSpan(const SafetensorsTensor& tensor, std::int64_t elementBytes, const std::string& label,
                      const std::string& key) {
  const std::int64_t expected = shapeBytes(tensor.shape, elementBytes);
  if (tensor.byteCount != expected)
    throw LoadError(Kind::invalidSize,
                    label + ": tensor '" + key + "' holds " + std::to_string(tensor.byteCount) + " bytes, its shape " +
                        listText(tensor.shape) + " of " + tensor.dtype + " needs " +
                        (expected < 0 ? std::string("more than the file can hold") : std::to_string(expected)),
                    expected, tensor.byteCount);
}

// The integer value of a JSON number; none for anything else. Numbers beyond
// the signed 64-bit range saturate.
std::optional<std::int64_t> integerOf(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto unsignedValue = value.get<std::uint64_t>();
    return unsignedValue > static_cast<std::uint64_t>(kInt64Max) ? kInt64Max : static_cast<std::int64_t>(unsignedValue);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!(number > -9.2e18)) return std::numeric_limits<std::int64_t>::min();
    if (!(number < 9.2e18)) return kInt64Max;
    return static_cast<std::int64_t>(number);
  }
  return std::nullopt;
}

std::map<std::string, SafetensorsTensor> parseSafetensors(std::string_view bytes, const std::string& label) {
  const std::string file = label + ".safetensors";
  const auto size = static_cast<std::int64_t>(bytes.size());
  if (bytes.size() < 8) throw LoadError(Kind::invalidSize, file + ": too small", 8, size);
  std::uint64_t headerLength = 0;
  for (int b = 7; b >= 0; --b) headerLength = (headerLength << 8) | static_cast<std::uint8_t>(bytes[b]);
  if (headerLength > static_cast<std::uint64_t>(kInt64Max))
    throw LoadError(Kind::invalidSize, file + ": header length " + std::to_string(headerLength) + " exceeds Int.max",
                    kInt64Max, size);
  const auto n = static_cast<std::int64_t>(headerLength);
  if (size - 8 < n) throw LoadError(Kind::invalidSize, file + ": header overflow", size, n);

  nlohmann::json header;
  try {
    header = platform::sys::parseJson(bytes.substr(8, static_cast<std::size_t>(n)));
  } catch (const nlohmann::json::exception& error) {
    throw LoadError(Kind::malformed, file + ": header JSON parse failed: " + error.what());
  }
  // Only an object or an array is a JSON document here; a bare value fails
  // to parse.
  if (!header.is_object() && !header.is_array())
    throw LoadError(Kind::malformed,
                    file + ": header JSON parse failed: the top level is neither an object nor an array");
  if (!header.is_object()) throw LoadError(Kind::malformed, file + ": header is not a JSON object");

  std::map<std::string, SafetensorsTensor> tensors;
  const std::int64_t dataStart = 8 + n;
  for (const auto& [key, entry] : header.items()) {
    if (key == "__metadata__" || !entry.is_object()) continue;
    const auto dtype = entry.find("dtype");
    const auto shape = entry.find("shape");
    const auto offsets = entry.find("data_offsets");
    if (dtype == entry.end() || !dtype->is_string() || shape == entry.end() || !shape->is_array() ||
        offsets == entry.end() || !offsets->is_array() || offsets->size() != 2)
      throw LoadError(Kind::malformed, file + ": malformed entry '" + key + "'");
    SafetensorsTensor tensor{.dtype = dtype->get<std::string>()};
    for (const auto& dimension : *shape) {
      const auto value = integerOf(dimension);
      if (!value) throw LoadError(Kind::malformed, file + ": bad shape for '" + key + "'");
      tensor.shape.push_back(*value);
    }
    const auto begin = integerOf((*offsets)[0]);
    const auto end = integerOf((*offsets)[1]);
    if (!begin || !end) throw LoadError(Kind::malformed, file + ": bad offsets for '" + key + "'");
    if (*end < *begin) throw LoadError(Kind::invalidSize, file + ": negative span for '" + key + "'", *begin, *end);
    // The span must lie inside the data section; an end beyond the 64-bit
    // range counts as past the file's end.
    const bool endFits = *end <= kInt64Max - dataStart;
    const std::int64_t absoluteEnd = endFits ? dataStart + *end : kInt64Max;
    if (*begin < 0 || !endFits || size < absoluteEnd)
      throw LoadError(Kind::invalidSize, file + ": tensor '" + key + "' overflows file", size, absoluteEnd);
    tensor.byteOffset = dataStart + *begin;
    tensor.byteCount = *end - *begin;
    tensors.emplace(key, std::move(tensor));
  }
  return tensors;
}

PocketTtsVoiceCacheSnapshot loadVoiceSnapshot(std::string_view bytes, const std::string& voiceName) {
  const auto tensors = parseSafetensors(bytes, voiceName);
  const std::string label = voiceName + ".safetensors";

  static constexpr std::string_view kPrefix = "transformer.layers.";
  using Entry = std::pair<const std::string, SafetensorsTensor>;
  std::map<std::int64_t, const Entry*> caches, offsets;
  for (const Entry& entry : tensors) {
    const std::string& name = entry.first;
    if (name.rfind(kPrefix, 0) != 0) continue;
    const std::string_view rest = std::string_view(name).substr(kPrefix.size());
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) continue;
    const auto index = parseInt64(rest.substr(0, dot));
    if (!index) continue;
    const std::string_view suffix = rest.substr(dot);
    if (suffix == ".self_attn/cache")
      caches[*index] = &entry;
    else if (suffix == ".self_attn/offset")
      offsets[*index] = &entry;
  }
  if (caches.empty())
    throw LoadError(Kind::invalidSize, label + ": no transformer.layers.*.self_attn/cache entries", 1, 0);
  std::vector<std::int64_t> cacheIndices, offsetIndices;
  for (const auto& entry : caches) cacheIndices.push_back(entry.first);
  for (const auto& entry : offsets) offsetIndices.push_back(entry.first);
  if (cacheIndices != offsetIndices)
    throw LoadError(Kind::malformed, label + ": cache/offset layer indices differ (caches: " + listText(cacheIndices) +
                                         ", offsets: " + listText(offsetIndices) + ")");
  for (std::size_t j = 0; j < cacheIndices.size(); ++j) {
    if (cacheIndices[j] != static_cast<std::int64_t>(j))
      throw LoadError(Kind::invalidSize, label + ": layer indices not contiguous (gap at " + std::to_string(j) + ")",
                      static_cast<std::int64_t>(j), cacheIndices[j]);
  }

  const std::vector<std::int64_t>& firstShape = caches.at(0)->second.shape;
  if (firstShape.size() != 5 || firstShape[0] != 2 || firstShape[1] != 1 || firstShape[2] < 0 || firstShape[3] != 16 ||
      firstShape[4] != 64)
    throw LoadError(Kind::malformed, label + ": unexpected cache shape " + listText(firstShape));

  PocketTtsVoiceCacheSnapshot snapshot{.cacheSeqLen = firstShape[2]};
  for (const auto& [k, cacheEntry] : caches) {
    const std::string layer = std::to_string(k);
    const SafetensorsTensor* cache = &cacheEntry->second;
    if (cache->shape != firstShape)
      throw LoadError(Kind::malformed, label + ": cache shape mismatch at layer " + layer + " (" +
                                           listText(cache->shape) + " vs " + listText(firstShape) + ")");
    if (cache->dtype != "F32")
      throw LoadError(Kind::malformed, label + ": layer " + layer + " cache dtype " + cache->dtype + " (want F32)");
    requireShapeSpan(*cache, 4, label, cacheEntry->first);
    const SafetensorsTensor& offset = offsets.at(k)->second;
    if (offset.dtype != "I64" || offset.shape != std::vector<std::int64_t>{1})
      throw LoadError(Kind::malformed, label + ": layer " + layer + " offset shape/dtype unexpected (" +
                                           listText(offset.shape) + ", " + offset.dtype + ")");
    requireShapeSpan(offset, 8, label, offsets.at(k)->first);
    snapshot.layers.push_back({.cache = floatsOf(bytes, static_cast<std::size_t>(cache->byteOffset),
                                                 static_cast<std::size_t>(cache->byteCount / 4)),
                               .offset = int64At(bytes, static_cast<std::size_t>(offset.byteOffset))});
  }
  return snapshot;
}

bool keptInVoiceName(const std::string& cluster) {
  if (cluster == "_") return true;
  const std::u32string scalars = unicodeScalars(cluster);
  if (scalars.empty()) return false;
  const auto category = U_GET_GC_MASK(static_cast<UChar32>(scalars.front()));
  return (category & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

}  // namespace

PocketTtsVoiceCacheSnapshot PocketTtsConstantsLoader::voiceSnapshotFromBytes(std::string_view bytes,
                                                                            const std::string& voiceName) {
  return loadVoiceSnapshot(bytes, voiceName);
}

std::optional<std::vector<float>> PocketTtsConstantsLoader::projectionFromBytes(std::string_view bytes,
                                                                                std::int64_t expectedCount) {
  if (expectedCount < 0 || bytes.size() != static_cast<std::size_t>(expectedCount) * 4) return std::nullopt;
  return floatsOf(bytes, 0, static_cast<std::size_t>(expectedCount));
}

std::optional<std::vector<float>> PocketTtsConstantsLoader::loadProjectionFile(const fs::path& file,
                                                                               std::int64_t expectedCount,
                                                                               const AppLogger& logger) {
  std::string bytes;
  try {
    bytes = platform::sys::readFile(file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::optional<std::vector<float>> values = projectionFromBytes(bytes, expectedCount);
  if (!values)
    logger.warning("PocketTTS projection file " + file.filename().string() + " has " + std::to_string(bytes.size()) +
                   " bytes, expected " + std::to_string(4 * expectedCount) + "; ignoring.");
  return values;
}

std::vector<float> PocketTtsConstantsLoader::loadFloatArray(const fs::path& file, std::int64_t expectedCount,
                                                            const std::string& name) {
  if (!present(file)) throw LoadError(Kind::fileNotFound, name);
  return floatArrayFromBytes(platform::sys::readFile(file), expectedCount, name);
}

std::vector<float> PocketTtsConstantsLoader::floatArrayFromBytes(std::string_view bytes, std::int64_t expectedCount,
                                                                 const std::string& name) {
  const auto count = static_cast<std::int64_t>(bytes.size() / 4);
  if (count != expectedCount) throw LoadError(Kind::invalidSize, name, expectedCount, count);
  return floatsOf(bytes, 0, static_cast<std::size_t>(count));
}

PocketTtsConstantsBundle PocketTtsConstantsLoader::load(const fs::path& languageRoot) {
  const fs::path folder = languageRoot / "constants_bin";
  std::vector<float> bos = loadFloatArray(folder / "bos_emb.bin", 32, "bos_emb");
  std::vector<float> table = loadFloatArrayMultipleOf(folder / "text_embed_table.bin", kRowSize, "text_embed_table");
  const fs::path tokenizerFile = folder / "tokenizer.model";
  if (!present(tokenizerFile)) throw LoadError(Kind::fileNotFound, "tokenizer.model");
  const std::string model = platform::sys::readFile(tokenizerFile);
  std::optional<SentencePieceTokenizer> tokenizer;
  try {
    tokenizer.emplace(model);
  } catch (const SentencePieceProto::ParseError& error) {
    throw LoadError(Kind::tokenizerLoadFailed, error.what());
  }
  std::optional<std::vector<float>> bosBeforeVoice;
  if (present(folder / "bos_before_voice.bin")) {
    bosBeforeVoice = loadFloatArray(folder / "bos_before_voice.bin", kRowSize, "bos_before_voice");
  } else {
    logger().debug(
        "PocketTTS constants_bin/bos_before_voice.bin not present; cloned-voice v1 prefill will fail until the "
        "language pack is updated");
  }
  logger().info("Loaded PocketTTS constants from " + languageRoot.filename().string());
  return PocketTtsConstantsBundle{.bosEmbedding = std::move(bos),
                                  .textEmbedTable = std::move(table),
                                  .tokenizer = std::move(*tokenizer),
                                  .bosBeforeVoice = std::move(bosBeforeVoice)};
}

std::string PocketTtsConstantsLoader::sanitizedVoiceName(const std::string& voiceName) {
  std::string kept;
  for (const std::string& cluster : graphemeClusters(voiceName))
    if (keptInVoiceName(cluster)) kept += cluster;
  return kept;
}

PocketTtsVoiceData PocketTtsConstantsLoader::loadVoice(const std::string& voiceName, const fs::path& languageRoot) {
  const std::string name = sanitizedVoiceName(voiceName);
  if (name.empty()) throw LoadError(Kind::fileNotFound, "invalid voice name: " + voiceName);
  const fs::path file = languageRoot / "constants_bin" / (name + ".safetensors");
  if (!present(file)) throw LoadError(Kind::fileNotFound, name + ".safetensors");
  PocketTtsVoiceCacheSnapshot snapshot = loadVoiceSnapshot(platform::sys::readFile(file), name);
  logger().info("Loaded PocketTTS voice '" + name + "' from safetensors (" + std::to_string(snapshot.layers.size()) +
                " layers, seq=" + std::to_string(snapshot.cacheSeqLen) + ")");
  return PocketTtsVoiceData{.audioPrompt = {}, .promptLength = 0, .cacheSnapshot = std::move(snapshot)};
}

}  // namespace kestrelvox
