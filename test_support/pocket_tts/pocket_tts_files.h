#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Files of a synthetic PocketTTS language pack for tests: constants_bin float
// files, the tokenizer fixture, Mimi initial states and safetensors voices.
namespace test_support::pocket_tts {

namespace fs = std::filesystem;

// The description of the PocketTTSError::processingFailed that `call`
// throws (a test failure for any other outcome), or "no error".
std::string processingFailure(const std::function<void()>& call);

// The tokenizer model trained from testdata/pocket_tts/corpus.txt (100
// pieces).
fs::path tokenizerFixture();

// Little-endian float32 values, and the bytes of one.
std::string floatBytes(const std::vector<float>& values);
void writeFloatFile(const fs::path& file, const std::vector<float>& values);

// The values the pack writer puts into its files, so tests can check what was
// read: bos_emb[i] = 0.5 + i / 64; text_embed_table row r, column j =
// r + j / 2048; bos_before_voice[j] = -1 + j / 1024.
std::vector<float> bosEmbeddingValues();
std::vector<float> textEmbedTableValues(int rows);
std::vector<float> bosBeforeVoiceValues();

// A safetensors container, built tensor by tensor, with knobs for broken
// files.
class SafetensorsWriter {
 public:
  // A tensor whose data follows the earlier tensors' data.
  SafetensorsWriter& tensor(const std::string& name, const std::string& dtype, const std::vector<std::int64_t>& shape,
                            const std::string& data);
  // A header entry written as the JSON text given, taking no data.
  SafetensorsWriter& rawEntry(const std::string& name, const std::string& json);
  // The header's "__metadata__" entry.
  SafetensorsWriter& metadata();
  // Extra data bytes after the tensors.
  SafetensorsWriter& padding(std::size_t bytes);

  // The whole file. `headerLength` replaces the length field; `header`
  // replaces the header text.
  std::string bytes(std::optional<std::uint64_t> headerLength = std::nullopt,
                    std::optional<std::string> header = std::nullopt) const;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;  // name, JSON value
  std::string data_;
};

// A voice snapshot of `layers` layers holding `cacheSeqLen` positions: in
// layer i, value v of the cache holds i * 1000 + v % 997 and the offset is
// cacheSeqLen + i. Tensors are written from the last layer down.
std::string voiceSafetensors(int layers, std::int64_t cacheSeqLen);
std::vector<float> voiceCacheValues(int layer, std::int64_t cacheSeqLen);

struct LanguagePackOptions {
  int layers = 6;
  std::int64_t voiceCacheSeqLen = 4;
  std::vector<std::string> voices{"alba"};
  bool bosBeforeVoice = true;
  // Mimi initial-state files: name to float count.
  std::vector<std::pair<std::string, std::int64_t>> mimiInitState{};
};

// Writes `<languageRoot>/constants_bin` with bos_emb.bin, text_embed_table.bin
// (one row per tokenizer piece), tokenizer.model, bos_before_voice.bin, the
// voices and mimi_init_state. Returns the constants_bin folder.
fs::path writeLanguagePack(const fs::path& languageRoot, const LanguagePackOptions& options = {});

}  // namespace test_support::pocket_tts
