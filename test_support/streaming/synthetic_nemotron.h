#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/hub/fixture_hub.h"
#include "test_support/streaming/streaming_model_kit.h"
#include "test_support/streaming/streaming_script.h"

// The synthetic English Nemotron family: a cache-aware streaming encoder, a
// prediction network and a joint network answering logits, and the fused
// "decoder_joint", with the real feature names, plus a "metadata.json" per
// chunk size.
//
//   encoder        "mel" [1, bins, preEncodeCache + chunk frames], "mel_length",
//                  "cache_channel", "cache_time", "cache_len" -> "encoded"
//                  [1, encoderDim, T], T = (mel frames - preEncodeCache) / 8,
//                  frame f holding kNemotronCodeBase + the tone code the mel
//                  carries in samples [f * 1280, (f + 1) * 1280) of the chunk
//                  (read from the frames after the pre-encode cache), in every
//                  value; "cache_*_out" are the inputs with 1 added to their
//                  first element, so they count the chunks they went through
//   decoder        "token", "token_length", "h_in", "c_in" -> "decoder_out"
//                  [1, predictorWidth, decoderSteps] (the token in time step 0,
//                  NaN in the others), "h_out" counting the predictor's runs,
//                  "c_out" holding the token
//   joint          "encoder", "decoder" -> "logits" [1, 1, 1, blank + 1]: the
//                  script's decision for (frame code, last token) ahead of the
//                  rest by its margin
//   decoder_joint  both in one model
//
// No shape is fixed in the descriptions, so the models run under any
// geometry the recognizer holds.
namespace test_support::streaming {

inline constexpr int kNemotronBlank = 1024;
// Encoder values are offset so that no chunk, silence included, gives an
// all-zero output (which the recognizer's load-time probe refuses).
inline constexpr int kNemotronCodeBase = 100;
inline constexpr const char* kNemotronHubRepository = "Kestrelworks/nemotron-speech-streaming-en-0.6b-coreml";
inline constexpr const char* kNemotronLocalFolder = "nemotron-streaming";

// What SyntheticNemotronModels::install writes besides the three models and
// the vocabulary.
struct NemotronInstallOptions {
  bool withFused = false;
  bool withMetadata = true;
};

// What the kit writes to "metadata.json", and the widths its models use.
struct NemotronLayout {
  std::int64_t chunkMs = 2240;
  std::int64_t chunkMelFrames = 224;
  std::int64_t preEncodeCache = 9;
  std::int64_t totalMelFrames = 233;
  std::int64_t melFeatures = 128;
  // Small widths and caches keep the tests fast; the recognizer takes them
  // from the metadata.
  std::int64_t encoderDim = 8;
  std::int64_t decoderHidden = 4;
  std::int64_t decoderLayers = 2;
  std::vector<std::int64_t> cacheChannelShape{1, 2, 3, 4};
  std::vector<std::int64_t> cacheTimeShape{1, 2, 4, 2};
  // Width and time steps of the predictor's "decoder_out".
  std::int64_t predictorWidth = 6;
  std::int64_t decoderSteps = 1;

  // The 2240, 1120 and 560 ms geometries.
  static NemotronLayout forChunkMs(std::int64_t chunkMs);
  // The "metadata.json" text of this layout.
  std::string metadataJson() const;
};

class SyntheticNemotronModels : public StreamingModelKit {
 public:
  static inline const std::string encoderRole = "encoder";
  static inline const std::string decoderRole = "decoder";
  static inline const std::string jointRole = "joint";
  static inline const std::string fusedRole = "decoder_joint";

  explicit SyntheticNemotronModels(StreamingScript script, std::map<std::int64_t, std::string> vocabulary = {},
                                   NemotronLayout layout = {});

  const NemotronLayout& layout() const { return layout_; }
  test_support::ml::ProgrammaticModel& encoderProgram() const { return program(encoderRole); }
  test_support::ml::ProgrammaticModel& decoderProgram() const { return program(decoderRole); }
  test_support::ml::ProgrammaticModel& jointProgram() const { return program(jointRole); }
  test_support::ml::ProgrammaticModel& fusedProgram() const { return program(fusedRole); }

  // The encoder answers with zeros only (an encoder that did not come up).
  void setEncoderSilent(bool silent) const;
  // The encoder answers with this many frames instead of its own count.
  void setEncodedFrames(std::optional<std::int64_t> frames) const;

  // Writes "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc",
  // "joint.mlmodelc", "tokenizer.json" and, as asked,
  // "decoder_joint.mlmodelc" and "metadata.json" into `folder`, creating it;
  // returns it.
  std::filesystem::path install(const std::filesystem::path& folder, NemotronInstallOptions options) const;
  std::filesystem::path install(const std::filesystem::path& folder) const { return install(folder, {}); }
  // install() into <modelsRoot>/nemotron-streaming/<chunkMs>ms, where a
  // download from the hub puts a chunk size's files.
  std::filesystem::path installUnder(const std::filesystem::path& modelsRoot,
                                     NemotronInstallOptions options = {}) const;
  // Serves the layout's chunk size in its hub folder ("nemotron_coreml_<ms>ms")
  // with every file the family's download expects (the fused model, the
  // metadata and a placeholder "preprocessor.mlmodelc" included).
  void serve(test_support::FixtureHub& hub) const;

 private:
  struct Switches;
  NemotronLayout layout_;
  std::shared_ptr<const StreamingScript> script_;
  std::shared_ptr<Switches> switches_;
  std::map<std::int64_t, std::string> vocabulary_;
};

}  // namespace test_support::streaming
