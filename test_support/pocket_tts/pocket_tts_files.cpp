#include "test_support/pocket_tts/pocket_tts_files.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kestrelvox/tts/pocket_tts/pocket_tts_error.h"
#include "platform/sys/files.h"
#include "test_support/base/text_file.h"

namespace test_support::pocket_tts {

std::string processingFailure(const std::function<void()>& call) {
  try {
    call();
  } catch (const kestrelvox::PocketTTSError& error) {
    EXPECT_EQ(error.kind(), kestrelvox::PocketTTSError::Kind::processingFailed) << error.what();
    return error.what();
  }
  return "no error";
}

fs::path tokenizerFixture() { return KV_POCKET_TTS_TOKENIZER_MODEL; }

std::string floatBytes(const std::vector<float>& values) {
  std::string bytes;
  bytes.reserve(values.size() * 4);
  for (float value : values) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((bits >> (8 * i)) & 0xFF);
  }
  return bytes;
}

void writeFloatFile(const fs::path& file, const std::vector<float>& values) { writeTextFile(file, floatBytes(values)); }

std::vector<float> bosEmbeddingValues() {
  std::vector<float> values(32);
  for (int i = 0; i < 32; ++i) values[i] = 0.5f + static_cast<float>(i) / 64;
  return values;
}

std::vector<float> textEmbedTableValues(int rows) {
  std::vector<float> values(static_cast<std::size_t>(rows) * 1024);
  for (int r = 0; r < rows; ++r)
    for (int j = 0; j < 1024; ++j)
      values[static_cast<std::size_t>(r) * 1024 + j] = static_cast<float>(r) + static_cast<float>(j) / 2048;
  return values;
}

std::vector<float> bosBeforeVoiceValues() {
  std::vector<float> values(1024);
  for (int j = 0; j < 1024; ++j) values[j] = -1.0f + static_cast<float>(j) / 1024;
  return values;
}

namespace {

std::string shapeJson(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) text += ",";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

}  // namespace

SafetensorsWriter& SafetensorsWriter::tensor(const std::string& name, const std::string& dtype,
                                             const std::vector<std::int64_t>& shape, const std::string& data) {
  const std::size_t begin = data_.size();
  data_ += data;
  entries_.emplace_back(name, "{\"dtype\":\"" + dtype + "\",\"shape\":" + shapeJson(shape) + ",\"data_offsets\":[" +
                                  std::to_string(begin) + "," + std::to_string(data_.size()) + "]}");
  return *this;
}

SafetensorsWriter& SafetensorsWriter::rawEntry(const std::string& name, const std::string& json) {
  entries_.emplace_back(name, json);
  return *this;
}

SafetensorsWriter& SafetensorsWriter::metadata() {
  entries_.emplace_back("__metadata__", "{\"format\":\"pt\"}");
  return *this;
}

SafetensorsWriter& SafetensorsWriter::padding(std::size_t bytes) {
  data_.append(bytes, '\0');
  return *this;
}

std::string SafetensorsWriter::bytes(std::optional<std::uint64_t> headerLength,
                                     std::optional<std::string> header) const {
  std::string text;
  if (header) {
    text = *header;
  } else {
    text = "{";
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (i) text += ",";
      text += "\"" + entries_[i].first + "\":" + entries_[i].second;
    }
    text += "}";
  }
  const std::uint64_t length = headerLength.value_or(text.size());
  std::string file;
  for (int i = 0; i < 8; ++i) file += static_cast<char>((length >> (8 * i)) & 0xFF);
  return file + text + data_;
}

std::vector<float> voiceCacheValues(int layer, std::int64_t cacheSeqLen) {
  std::vector<float> values(static_cast<std::size_t>(2 * cacheSeqLen * 16 * 64));
  for (std::size_t v = 0; v < values.size(); ++v)
    values[v] = static_cast<float>(layer * 1000 + static_cast<int>(v % 997));
  return values;
}

std::string voiceSafetensors(int layers, std::int64_t cacheSeqLen) {
  SafetensorsWriter writer;
  writer.metadata();
  for (int i = layers - 1; i >= 0; --i) {
    const std::string prefix = "transformer.layers." + std::to_string(i) + ".self_attn/";
    writer.tensor(prefix + "cache", "F32", {2, 1, cacheSeqLen, 16, 64}, floatBytes(voiceCacheValues(i, cacheSeqLen)));
    std::string offset;
    const std::int64_t value = cacheSeqLen + i;
    for (int b = 0; b < 8; ++b) offset += static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * b)) & 0xFF);
    writer.tensor(prefix + "offset", "I64", {1}, offset);
  }
  return writer.bytes();
}

fs::path writeLanguagePack(const fs::path& languageRoot, const LanguagePackOptions& options) {
  const fs::path folder = languageRoot / "constants_bin";
  fs::create_directories(folder);
  const std::string tokenizer = platform::sys::readFile(tokenizerFixture());
  writeTextFile(folder / "tokenizer.model", tokenizer);
  writeFloatFile(folder / "bos_emb.bin", bosEmbeddingValues());
  writeFloatFile(folder / "text_embed_table.bin", textEmbedTableValues(100));
  if (options.bosBeforeVoice) writeFloatFile(folder / "bos_before_voice.bin", bosBeforeVoiceValues());
  for (const std::string& voice : options.voices)
    writeTextFile(folder / (voice + ".safetensors"), voiceSafetensors(options.layers, options.voiceCacheSeqLen));
  for (const auto& [name, count] : options.mimiInitState) {
    std::vector<float> values(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) / 8;
    writeFloatFile(folder / "mimi_init_state" / (name + ".bin"), values);
  }
  return folder;
}

}  // namespace test_support::pocket_tts
