#include "kestrelvox/tts/pocket_tts/assets/pocket_tts_constants_loader.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>

#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"
#include "test_support/pocket_tts/pocket_tts_files.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
namespace kit = test_support::pocket_tts;
using LoadError = PocketTtsConstantsLoader::LoadError;
using LoadKind = LoadError::Kind;

std::string offsetBytes(std::int64_t value) {
  std::string bytes;
  for (int b = 0; b < 8; ++b) bytes += static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * b)) & 0xFF);
  return bytes;
}

std::string cacheBytes(std::int64_t seqLen) { return kit::floatBytes(std::vector<float>(2 * seqLen * 16 * 64, 1.0f)); }

// A voice file "v" with the given layers, each of shape [2, 1, T, 16, 64];
// `data` replaces the cache bytes of the layers it names.
std::string layersFile(const std::vector<int>& layers, std::int64_t seqLen = 4,
                       const std::map<int, std::string>& data = {}) {
  kit::SafetensorsWriter writer;
  for (int i : layers) {
    const std::string prefix = "transformer.layers." + std::to_string(i) + ".self_attn/";
    const auto replaced = data.find(i);
    writer.tensor(prefix + "cache", "F32", {2, 1, seqLen, 16, 64},
                  replaced != data.end() ? replaced->second : cacheBytes(seqLen));
    writer.tensor(prefix + "offset", "I64", {1}, offsetBytes(seqLen));
  }
  return writer.bytes();
}

std::string entryFile(const std::string& json, std::size_t padding = 16) {
  return kit::SafetensorsWriter().rawEntry("x", json).padding(padding).bytes();
}

TEST(PocketTtsConstantsLoader, FailuresOfEveryFile) {
  struct Case {
    const char* row;
    std::function<void(const fs::path& folder)> breakPack;
    std::string voice;  // empty: load the constants
    LoadKind kind;
    std::string message;
    std::int64_t expected = 0, actual = 0;
  };
  const auto write = [](const char* name, std::string bytes) {
    return [name, bytes](const fs::path& folder) { test_support::writeTextFile(folder / name, bytes); };
  };
  const auto voice = [](std::string bytes) {
    return [bytes](const fs::path& folder) { test_support::writeTextFile(folder / "v.safetensors", bytes); };
  };
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::string kSpan17 = R"({"dtype":"F32","shape":[1],"data_offsets":[0,17]})";
  const std::string kNegative = R"({"dtype":"F32","shape":[1],"data_offsets":[-4,4]})";
  const std::string kHuge = R"({"dtype":"F32","shape":[1],"data_offsets":[0,18446744073709551615]})";
  const auto fileSize = [](const std::string& json) { return static_cast<std::int64_t>(entryFile(json).size()); };
  const std::string header20 = std::string("\x64\0\0\0\0\0\0\0", 8) + "{\"a\":{}}" + std::string(4, ' ');
  const Case cases[] = {
      {"F1", [](const fs::path& f) { fs::remove(f / "bos_emb.bin"); }, "", LoadKind::fileNotFound, "bos_emb"},
      {"F2", write("bos_emb.bin", std::string(124, '\0')), "", LoadKind::invalidSize, "bos_emb", 32, 31},
      {"F1", [](const fs::path& f) { fs::remove(f / "text_embed_table.bin"); }, "", LoadKind::fileNotFound,
       "text_embed_table"},
      {"F3", write("text_embed_table.bin", "abc"), "", LoadKind::invalidSize, "text_embed_table", 1024, 0},
      {"F3", write("text_embed_table.bin", ""), "", LoadKind::invalidSize, "text_embed_table", 1024, 0},
      {"F4", write("text_embed_table.bin", std::string(4100, '\0')), "", LoadKind::invalidSize, "text_embed_table", 1024,
       1025},
      {"F5", [](const fs::path& f) { fs::remove(f / "tokenizer.model"); }, "", LoadKind::fileNotFound, "tokenizer.model"},
      {"F6", write("tokenizer.model", "\x0A\x10short"), "", LoadKind::tokenizerLoadFailed, "unexpectedEnd"},
      {"F2", write("bos_before_voice.bin", std::string(512 * 4, '\0')), "", LoadKind::invalidSize, "bos_before_voice", 1024,
       512},
      {"F7", nullptr, "!! ?", LoadKind::fileNotFound, "invalid voice name: !! ?"},
      {"F8", nullptr, "bob", LoadKind::fileNotFound, "bob.safetensors"},
      {"S1", voice("1234567"), "v", LoadKind::invalidSize, "v.safetensors: too small", 8, 7},
      {"S2", voice(kit::SafetensorsWriter().bytes(std::uint64_t{1} << 63)), "v", LoadKind::invalidSize,
       "v.safetensors: header length 9223372036854775808 exceeds Int.max", max, 10},
      {"S3", voice(header20), "v", LoadKind::invalidSize, "v.safetensors: header overflow", 20, 100},
      {"S4", voice(std::string(8, '\0')), "v", LoadKind::malformed, "v.safetensors: header JSON parse failed: "},
      {"S4", voice(kit::SafetensorsWriter().bytes(std::nullopt, "1")), "v", LoadKind::malformed,
       "v.safetensors: header JSON parse failed: "},
      {"S5", voice(kit::SafetensorsWriter().bytes(std::nullopt, "[1]")), "v", LoadKind::malformed,
       "v.safetensors: header is not a JSON object"},
      {"S6", voice(entryFile("{}")), "v", LoadKind::malformed, "v.safetensors: malformed entry 'x'"},
      {"S6", voice(entryFile(R"({"dtype":"F32","shape":[1],"data_offsets":[0]})")), "v", LoadKind::malformed,
       "v.safetensors: malformed entry 'x'"},
      {"S7", voice(entryFile(R"({"dtype":"F32","shape":["a"],"data_offsets":[0,4]})")), "v", LoadKind::malformed,
       "v.safetensors: bad shape for 'x'"},
      {"S8", voice(entryFile(R"({"dtype":"F32","shape":[1],"data_offsets":["0",4]})")), "v", LoadKind::malformed,
       "v.safetensors: bad offsets for 'x'"},
      {"S9", voice(entryFile(R"({"dtype":"F32","shape":[1],"data_offsets":[10,5]})")), "v", LoadKind::invalidSize,
       "v.safetensors: negative span for 'x'", 10, 5},
      {"S10", voice(entryFile(kSpan17)), "v", LoadKind::invalidSize, "v.safetensors: tensor 'x' overflows file",
       fileSize(kSpan17), fileSize(kSpan17) - 16 + 17},
      // A span before the data section, and one past the 64-bit range.
      {"S10", voice(entryFile(kNegative)), "v", LoadKind::invalidSize, "v.safetensors: tensor 'x' overflows file",
       fileSize(kNegative), fileSize(kNegative) - 16 + 4},
      {"S10", voice(entryFile(kHuge)), "v", LoadKind::invalidSize, "v.safetensors: tensor 'x' overflows file",
       fileSize(kHuge), max},
      {"V1", voice(kit::SafetensorsWriter().metadata().bytes()), "v", LoadKind::invalidSize,
       "v.safetensors: no transformer.layers.*.self_attn/cache entries", 1, 0},
      {"V2",
       voice(kit::SafetensorsWriter()
                 .tensor("transformer.layers.0.self_attn/cache", "F32", {2, 1, 4, 16, 64}, cacheBytes(4))
                 .tensor("transformer.layers.1.self_attn/cache", "F32", {2, 1, 4, 16, 64}, cacheBytes(4))
                 .tensor("transformer.layers.0.self_attn/offset", "I64", {1}, offsetBytes(4))
                 .bytes()),
       "v", LoadKind::malformed, "v.safetensors: cache/offset layer indices differ (caches: [0, 1], offsets: [0])"},
      {"V3", voice(layersFile({0, 1, 3})), "v", LoadKind::invalidSize,
       "v.safetensors: layer indices not contiguous (gap at 2)", 2, 3},
      {"V3", voice(layersFile({1, 2})), "v", LoadKind::invalidSize,
       "v.safetensors: layer indices not contiguous (gap at 0)", 0, 1},
      {"V4",
       voice(kit::SafetensorsWriter()
                 .tensor("transformer.layers.0.self_attn/cache", "F32", {2, 1, 4, 16, 32}, cacheBytes(2))
                 .tensor("transformer.layers.0.self_attn/offset", "I64", {1}, offsetBytes(4))
                 .bytes()),
       "v", LoadKind::malformed, "v.safetensors: unexpected cache shape [2, 1, 4, 16, 32]"},
      {"V5",
       voice(kit::SafetensorsWriter()
                 .tensor("transformer.layers.0.self_attn/cache", "F32", {2, 1, 4, 16, 64}, cacheBytes(4))
                 .tensor("transformer.layers.0.self_attn/offset", "I64", {1}, offsetBytes(4))
                 .tensor("transformer.layers.1.self_attn/cache", "F32", {2, 1, 5, 16, 64}, cacheBytes(5))
                 .tensor("transformer.layers.1.self_attn/offset", "I64", {1}, offsetBytes(5))
                 .bytes()),
       "v", LoadKind::malformed, "v.safetensors: cache shape mismatch at layer 1 ([2, 1, 5, 16, 64] vs [2, 1, 4, 16, 64])"},
      {"V6",
       voice(kit::SafetensorsWriter()
                 .tensor("transformer.layers.0.self_attn/cache", "F16", {2, 1, 4, 16, 64}, cacheBytes(2))
                 .tensor("transformer.layers.0.self_attn/offset", "I64", {1}, offsetBytes(4))
                 .bytes()),
       "v", LoadKind::malformed, "v.safetensors: layer 0 cache dtype F16 (want F32)"},
      {"V7",
       voice(kit::SafetensorsWriter()
                 .tensor("transformer.layers.0.self_attn/cache", "F32", {2, 1, 4, 16, 64}, cacheBytes(4))
                 .tensor("transformer.layers.0.self_attn/offset", "I32", {1}, offsetBytes(4).substr(0, 4))
                 .bytes()),
       "v", LoadKind::malformed, "v.safetensors: layer 0 offset shape/dtype unexpected ([1], I32)"},
      // A tensor holds exactly what its shape declares: an offset of fewer
      // than 8 bytes is never read past, and a cache span shorter or longer
      // than [2, 1, T, 16, 64] floats is refused at load, naming the tensor.
      {"offset",
       voice(kit::SafetensorsWriter()
                 .tensor("transformer.layers.0.self_attn/cache", "F32", {2, 1, 4, 16, 64}, cacheBytes(4))
                 .tensor("transformer.layers.0.self_attn/offset", "I64", {1}, "1234")
                 .bytes()),
       "v", LoadKind::invalidSize,
       "v.safetensors: tensor 'transformer.layers.0.self_attn/offset' holds 4 bytes, its shape [1] of I64 needs 8", 8,
       4},
      {"span", voice(layersFile({0, 1}, 4, {{1, cacheBytes(3)}})), "v", LoadKind::invalidSize,
       "v.safetensors: tensor 'transformer.layers.1.self_attn/cache' holds 24576 bytes, its shape [2, 1, 4, 16, 64] "
       "of F32 needs 32768",
       32768, 24576},
      {"span", voice(layersFile({0}, 4, {{0, cacheBytes(5)}})), "v", LoadKind::invalidSize,
       "v.safetensors: tensor 'transformer.layers.0.self_attn/cache' holds 40960 bytes, its shape [2, 1, 4, 16, 64] "
       "of F32 needs 32768",
       32768, 40960},
      {"span", voice(layersFile({0}, std::int64_t{1} << 55, {{0, cacheBytes(1)}})), "v", LoadKind::invalidSize,
       "v.safetensors: tensor 'transformer.layers.0.self_attn/cache' holds 8192 bytes, its shape [2, 1, "
       "36028797018963968, 16, 64] of F32 needs more than the file can hold",
       -1, 8192},
      {"V4", voice(layersFile({0}, -1, {{0, ""}})), "v", LoadKind::malformed,
       "v.safetensors: unexpected cache shape [2, 1, -1, 16, 64]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.row) + ": " + c.message);
    const test_support::TemporaryDirectory root;
    const fs::path folder = kit::writeLanguagePack(root.path());
    if (c.breakPack) c.breakPack(folder);
    try {
      if (c.voice.empty())
        PocketTtsConstantsLoader::load(root.path());
      else
        PocketTtsConstantsLoader::loadVoice(c.voice, root.path());
      ADD_FAILURE() << "loaded";
    } catch (const LoadError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      if (std::string(c.row) == "S4")
        EXPECT_EQ(error.message().rfind(c.message, 0), 0u) << error.message();
      else
        EXPECT_EQ(error.message(), c.message);
      EXPECT_EQ(error.expected(), c.expected);
      EXPECT_EQ(error.actual(), c.actual);
    }
  }
}

TEST(PocketTtsConstantsLoader, LoadsTheBundle) {
  const test_support::TemporaryDirectory root;
  const fs::path folder = kit::writeLanguagePack(root.path());
  // One to three trailing bytes are ignored.
  test_support::writeTextFile(folder / "bos_emb.bin", kit::floatBytes(kit::bosEmbeddingValues()) + "xy");
  PocketTtsConstantsBundle bundle = PocketTtsConstantsLoader::load(root.path());
  EXPECT_EQ(bundle.bosEmbedding, kit::bosEmbeddingValues());
  EXPECT_EQ(bundle.textEmbedTable, kit::textEmbedTableValues(100));
  EXPECT_EQ(bundle.tokenizer.pieces().size(), 100u);
  EXPECT_EQ(bundle.bosBeforeVoice, kit::bosBeforeVoiceValues());

  fs::remove(folder / "bos_before_voice.bin");
  test_support::writeTextFile(folder / "text_embed_table.bin", std::string(4096, '\0'));
  bundle = PocketTtsConstantsLoader::load(root.path());
  EXPECT_EQ(bundle.bosBeforeVoice, std::nullopt);
  EXPECT_EQ(bundle.textEmbedTable.size(), 1024u);
}

TEST(PocketTtsConstantsLoader, LoadsVoicesByLayerWhateverTheHeaderOrder) {
  for (const int layers : {6, 24}) {
    const test_support::TemporaryDirectory root;
    kit::writeLanguagePack(root.path(), {.layers = layers, .voiceCacheSeqLen = 3});
    // Spaces and punctuation leave the name "alba".
    const PocketTtsVoiceData voice = PocketTtsConstantsLoader::loadVoice(" al-ba! ", root.path());
    EXPECT_TRUE(voice.audioPrompt.empty());
    EXPECT_EQ(voice.promptLength, 0);
    ASSERT_TRUE(voice.cacheSnapshot);
    EXPECT_EQ(voice.cacheSnapshot->cacheSeqLen, 3);
    ASSERT_EQ(voice.cacheSnapshot->layers.size(), static_cast<std::size_t>(layers));
    for (int i = 0; i < layers; ++i) {
      EXPECT_EQ(voice.cacheSnapshot->layers[i].offset, 3 + i);
      EXPECT_EQ(voice.cacheSnapshot->layers[i].cache, kit::voiceCacheValues(i, 3));
    }
  }
  // Other tensors, zero-length ones and entries that are no objects are
  // ignored.
  const test_support::TemporaryDirectory root;
  const fs::path folder = kit::writeLanguagePack(root.path());
  kit::SafetensorsWriter writer;
  writer.rawEntry("note", "\"text\"").rawEntry("count", "3");
  writer.tensor("transformer.layers.0.self_attn/cache", "F32", {2, 1, 1, 16, 64}, cacheBytes(1));
  writer.tensor("transformer.layers.0.self_attn/offset", "I64", {1}, offsetBytes(7));
  writer.rawEntry("empty", R"({"dtype":"F32","shape":[0],"data_offsets":[10,10]})");
  writer.tensor("transformer.layers.x.self_attn/cache", "F32", {1}, "1234");
  test_support::writeTextFile(folder / "v_2.safetensors", writer.bytes());
  const PocketTtsVoiceData voice = PocketTtsConstantsLoader::loadVoice("v_2", root.path());
  ASSERT_EQ(voice.cacheSnapshot->layers.size(), 1u);
  EXPECT_EQ(voice.cacheSnapshot->layers[0].offset, 7);
}

}  // namespace
}  // namespace kestrelvox
