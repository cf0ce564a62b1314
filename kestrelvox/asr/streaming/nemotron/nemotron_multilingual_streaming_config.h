#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The geometry of one multilingual cache-aware streaming model folder (audio
// rate, mel layout, chunk size, encoder cache shapes, vocabulary and blank,
// decoder state size) and its prompt table, which maps language codes to the
// prompt ids the encoder takes. Read from the folder's "metadata.json";
// until a folder is loaded the recognizer holds the built-in defaults.
namespace kestrelvox {

struct NemotronMultilingualStreamingConfig {
  std::int64_t sampleRate = 16000;
  std::int64_t melFeatures = 128;
  std::int64_t chunkMelFrames = 112;
  std::int64_t chunkMs = 1120;
  std::int64_t preEncodeCache = 9;
  std::int64_t totalMelFrames = 121;
  std::int64_t vocabSize = 13087;
  std::int64_t blankIdx = 13087;
  std::int64_t encoderDim = 1024;
  std::int64_t decoderHidden = 640;
  std::int64_t decoderLayers = 2;
  std::vector<std::int64_t> cacheChannelShape{1, 24, 56, 1024};
  std::vector<std::int64_t> cacheTimeShape{1, 24, 1024, 8};
  std::int64_t numPrompts = 128;
  std::int64_t defaultPromptId = 101;
  std::map<std::string, std::int64_t, std::less<>> promptDictionary{{"auto", 101}};
  std::set<std::int64_t> langTagTokenIds{};

  // The built-in defaults above.
  NemotronMultilingualStreamingConfig() = default;

  // Reads a "metadata.json". Every key is optional: one that is absent or
  // whose value has another type (an integer is a JSON number with an exact
  // integral value, 112 or 112.0; a Boolean is not a number) takes its
  // default, and an array or object with one wrongly typed element takes the
  // whole default. "chunk_mel_frames" is read first: "chunk_ms" defaults to
  // ten times it and "total_mel_frames" to it plus 9. A "blank_idx" that is
  // absent follows an integral "vocab_size". No value is range-checked here
  // (see checkStreamingGeometry).
  //
  // Throws std::filesystem::filesystem_error when the file cannot be read,
  // nlohmann::json::parse_error when it is not JSON, and
  // ASRError::processingFailed("Invalid multilingual metadata.json format")
  // when its top level is not an object.
  explicit NemotronMultilingualStreamingConfig(const std::filesystem::path& metadataFile);

  // Samples of new audio per chunk: chunkMelFrames mel hops of 160 samples
  // (saturated at the 64-bit limits).
  std::int64_t chunkSamples() const;

  // The prompt id for a language code, first match wins: the default for no
  // or an empty code; the code as given; the code with every "_" made "-";
  // for a code of two pieces around its first "-", the first piece in lower
  // case, "-", the second in upper case (EN_us and en-us both try en-US);
  // the first piece alone in lower case (pt-BR falls back to pt); else the
  // default. Lookups are exact and case-sensitive.
  std::int64_t promptId(std::optional<std::string_view> language) const;

  // Refuses a geometry the streaming pipeline cannot run: fewer than one
  // frame per chunk or mel band, fewer total frames than one or than the
  // cached frames, a negative cache, a chunk whose samples overflow, and a
  // blank or default prompt id beyond the 32-bit token and prompt inputs.
  // Throws ASRError::processingFailed naming the metadata key.
  void checkStreamingGeometry() const;

  bool operator==(const NemotronMultilingualStreamingConfig&) const = default;
};

}  // namespace kestrelvox
