#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The value types of a Supertonic-3 model set and its voices: the model
// set's configuration ("tts.json"), the voice-style files, the preset voices,
// the weight quantizations and the choice of vector-estimator model.
namespace kestrelvox {

// "tts.json". Decoding needs every key below with a value of its exact JSON
// type (an integer field holding 1.5 or "1" fails); other keys are ignored.
struct Supertonic3Config {
  struct AEConfig {
    std::int64_t sampleRate = 44100;   // "sample_rate"
    std::int64_t baseChunkSize = 512;  // "base_chunk_size", audio samples per base chunk
    bool operator==(const AEConfig&) const = default;
  };
  struct TTLConfig {
    std::int64_t chunkCompressFactor = 6;  // "chunk_compress_factor", base chunks per latent frame
    std::int64_t latentDim = 24;           // "latent_dim", latent channels per base chunk
    bool operator==(const TTLConfig&) const = default;
  };

  AEConfig ae;    // "ae"
  TTLConfig ttl;  // "ttl"

  bool operator==(const Supertonic3Config&) const = default;

  // 44100, 512, 6, 24: what a model set without a usable "tts.json" runs with.
  static Supertonic3Config defaults() { return {}; }

  // Throws the JSON reader's error (a std::exception) for text that is not
  // such a record.
  static Supertonic3Config decode(std::string_view json);
  std::string encode() const;
};

// A voice-style file: the two style tensors, each nested outermost
// dimension first, with its shape and element-type name.
struct Supertonic3VoiceStyleData {
  struct Component {
    std::vector<std::vector<std::vector<float>>> data;  // "data"
    std::vector<std::int64_t> dims;                     // "dims"
    std::string type;                                   // "type", kept, never interpreted
    bool operator==(const Component&) const = default;
  };

  Component styleTtl;  // "style_ttl"
  Component styleDp;   // "style_dp"

  bool operator==(const Supertonic3VoiceStyleData&) const = default;

  // Every key required, of its exact JSON type; throws the JSON reader's
  // error otherwise.
  static Supertonic3VoiceStyleData decode(std::string_view json);
  // Throws std::invalid_argument for a value that is not finite.
  std::string encode() const;
};

// What synthesis consumes: both style tensors flattened in row-major order,
// with their shapes.
struct Supertonic3VoiceStyle {
  std::string name;
  std::vector<float> ttlValues;
  std::vector<std::int64_t> ttlDims;
  std::vector<float> dpValues;
  std::vector<std::int64_t> dpDims;

  bool operator==(const Supertonic3VoiceStyle&) const = default;

  // Reads a voice-style file; its name is the file name without extension.
  // Throws Supertonic3Error: voiceStyleLoadFailed (the file cannot be read,
  // or "decode: " + the reader's error, or a component whose data does not
  // fill its dims block by block and row by row), voiceStyleShapeMismatch
  // when "style_ttl" is not [1, 50, 256] (checked first) or "style_dp" is not
  // [1, 8, 16].
  static Supertonic3VoiceStyle load(const std::filesystem::path& file);
};

// The ten preset voices.
enum class Supertonic3Voice { f1, f2, f3, f4, f5, m1, m2, m3, m4, m5 };

inline constexpr std::array<Supertonic3Voice, 10> allSupertonic3Voices{
    Supertonic3Voice::f1, Supertonic3Voice::f2, Supertonic3Voice::f3, Supertonic3Voice::f4, Supertonic3Voice::f5,
    Supertonic3Voice::m1, Supertonic3Voice::m2, Supertonic3Voice::m3, Supertonic3Voice::m4, Supertonic3Voice::m5};
inline constexpr Supertonic3Voice defaultSupertonic3Voice = Supertonic3Voice::m1;

// "F1" … "M5".
std::string_view rawValue(Supertonic3Voice voice);
// Exactly one of the raw values; none otherwise.
std::optional<Supertonic3Voice> supertonic3VoiceFromRawValue(std::string_view raw);
// The name upper-cased, then matched like a raw value ("m2" and "M2" give m2).
std::optional<Supertonic3Voice> supertonic3VoiceFromName(std::string_view name);
// "voice_styles/" + raw value + ".json", in the repository and in the local
// Supertonic-3 folder.
std::string fileName(Supertonic3Voice voice);

// The weight precision of a vector-estimator variant.
enum class Supertonic3Quantization { int8, int6, int4 };

inline constexpr std::array<Supertonic3Quantization, 3> allSupertonic3Quantizations{
    Supertonic3Quantization::int8, Supertonic3Quantization::int6, Supertonic3Quantization::int4};

// "int8", "int6", "int4".
std::string_view rawValue(Supertonic3Quantization quantization);
std::optional<Supertonic3Quantization> supertonic3QuantizationFromRawValue(std::string_view raw);

// Which vector-estimator model the engine runs: one quantized model for any
// latent length (dynamic), three fixed-length quantized models of 128, 256
// and 512 frames (aneBucketed), or the half-precision model for any length.
struct Supertonic3VectorEstimator {
  enum class Kind { dynamic, aneBucketed, fp16Dynamic };

  Kind kind = Kind::aneBucketed;
  // Present exactly for dynamic and aneBucketed.
  std::optional<Supertonic3Quantization> quantization = Supertonic3Quantization::int4;

  bool operator==(const Supertonic3VectorEstimator&) const = default;

  static Supertonic3VectorEstimator dynamic(Supertonic3Quantization q) { return {Kind::dynamic, q}; }
  static Supertonic3VectorEstimator aneBucketed(Supertonic3Quantization q) { return {Kind::aneBucketed, q}; }
  static Supertonic3VectorEstimator fp16Dynamic() { return {Kind::fp16Dynamic, std::nullopt}; }
  // aneBucketed(int4).
  static Supertonic3VectorEstimator default_() { return aneBucketed(Supertonic3Quantization::int4); }

  // The variant the downloader fetches: "dyn-" or "ane-" + the
  // quantization's raw value; none for fp16Dynamic.
  std::optional<std::string> downloadVariant() const;
};

}  // namespace kestrelvox
