#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "test_support/streaming/streaming_model_kit.h"
#include "test_support/streaming/streaming_script.h"

// The synthetic multilingual family: the cache-aware streaming encoder (with
// its caches as inputs and outputs, or as model state), the bare prediction
// network and joint, the three fused step models and the batched joint, with
// the real feature names and shapes, and the model folder around them.
//
// Encoder frames carry (frame code, prompt id): every value of frame t is
// the code the audio carries in samples [t * 1280, (t + 1) * 1280) of the
// chunk, except the second value, which holds the "prompt_id" the encoder was
// given. The encoder projection's rows are built the same way, 640 wide. The
// step models read both back, so the script may decide by prompt
// (StreamingScript::onPrompt).
//
//   encoder           "mel" [1, melFeatures, totalMelFrames] (the mel cache's
//                     preEncodeCache columns, then the chunk's log-mel),
//                     "mel_length" [1], "cache_channel", "cache_time",
//                     "cache_len" [1], "prompt_id" [1] -> "encoded" [1, D, T]
//                     with T = chunkMelFrames / 8, "encoder_proj" [1, T, 640]
//                     (unless left out by the layout), and the caches back as
//                     "cache_channel_out", "cache_time_out", "cache_len_out",
//                     each its input with 1 added to its first element (so
//                     they count the chunks they went through)
//   encoder_stateful  the same with "cache_channel" and "cache_time" as model
//                     state (counted in place) and without them as inputs
//                     and outputs; installed as "encoder"
//   decoder           "token" [1, 1], "token_length" [1], "h_in", "c_in"
//                     [layers, 1, hidden] -> "decoder_out" [1, 640, 1] holding
//                     the token, "h_out" counting the predictor's runs,
//                     "c_out" holding the token
//   joint             "encoder" [1, D, 1], "decoder" [1, 640, 1] -> "logits"
//                     [1, 1, 1, V]
//   decoder_joint (B1), decoder_joint_argmax (B2), decoder_joint_noencproj
//                     (B3): "token", "token_length", "h_in", "c_in" and the
//                     frame ("encoder" [1, D, 1], or "encoder_proj" [1, 1, 640]
//                     for B3) -> "logits" [1, 1, 1, V] (B2: "token_id"
//                     [1, 1, 1] int32), "h_out", "c_out"
//   joint_noencproj_batched  "encoder_proj" [1, K, 640], "decoder" [1, 640, 1]
//                     -> "logits" [1, K, 1, V], one decision per row
//
// The decision for a frame is the script's for (frame code, last token,
// prompt id); the last token is the "token" input, or the value the
// "decoder" input carries. Logits are 0 except the decided token's, which
// lies the decision's margin (kMultilingualMargin when absent) above; the
// decision's topK entries set their tokens' logits as given.
namespace test_support::streaming {

// Ids of the default vocabulary: 32 pieces, the blank last.
namespace multilingual_ids {
inline constexpr int kUnknown = 0;
inline constexpr int kTagEn = 1;
inline constexpr int kTagDe = 2;
inline constexpr int kTagFr = 3;
inline constexpr int kTagEs = 4;
inline constexpr int kHello = 5;
inline constexpr int kWorld = 6;
inline constexpr int kGuten = 7;
inline constexpr int kTag = 8;
inline constexpr int kBonjour = 9;
inline constexpr int kLe = 10;
inline constexpr int kMonde = 11;
inline constexpr int kHola = 12;
inline constexpr int kMundo = 13;
inline constexpr int kPeriod = 14;
inline constexpr int kComma = 15;
inline constexpr int kMarkOnly = 16;
inline constexpr int kTagPt = 31;
inline constexpr int kBlank = 32;
}  // namespace multilingual_ids

inline constexpr float kMultilingualMargin = 8.0f;

struct MultilingualLayout {
  // "metadata.json": T = chunkMelFrames / 8 encoder frames of 1280 samples.
  std::int64_t chunkMelFrames = 112;
  std::int64_t preEncodeCache = 9;
  std::int64_t melFeatures = 128;
  // The encoder width D.
  std::int64_t encoderDim = 32;
  std::int64_t decoderLayers = 2;
  std::int64_t decoderHidden = 16;
  std::vector<std::int64_t> cacheChannelShape{1, 2, 4, 8};
  std::vector<std::int64_t> cacheTimeShape{1, 2, 8, 2};
  // The blank is vocabSize; the logits have vocabSize + 1 scores.
  std::int64_t vocabSize = 32;
  std::int64_t numPrompts = 128;
  std::int64_t defaultPromptId = 100;
  std::map<std::string, std::int64_t> promptDictionary{{"auto", 100}, {"en-US", 10}, {"de", 20},
                                                       {"fr", 30},    {"es", 40},    {"pt-BR", 50}};
  std::set<std::int64_t> langTagTokenIds{multilingual_ids::kTagEn, multilingual_ids::kTagDe, multilingual_ids::kTagFr,
                                         multilingual_ids::kTagEs, multilingual_ids::kTagPt};
  // "tokenizer.json".
  std::map<std::int64_t, std::string> vocabulary = defaultVocabulary();

  // Whether the encoder gives "encoder_proj".
  bool encoderProjection = true;
  // Whether the encoder without states gives "cache_time_out".
  bool cacheTimeOutput = true;
  // The batched joint's declared "encoder_proj" input: [1, K, 640] with K =
  // batchFrames, [1, flexible, 640], or one dimension of K * 640 values.
  enum class BatchInput { fixed, flexible, oneDimensional };
  BatchInput batchInput = BatchInput::fixed;
  std::int64_t batchFrames = 8;

  std::int64_t totalMelFrames() const { return chunkMelFrames + preEncodeCache; }
  std::int64_t encoderFrames() const { return chunkMelFrames / 8; }
  std::int64_t chunkMs() const { return chunkMelFrames * 10; }
  std::int64_t chunkSamples() const { return chunkMelFrames * 160; }

  static std::map<std::int64_t, std::string> defaultVocabulary();
};

// What install() writes.
struct MultilingualInstall {
  // Roles written as compiled bundles ("<stem>.mlmodelc") and as packages
  // ("<stem>.mlpackage"); the stateful encoder's stem is "encoder".
  std::vector<std::string> bundles{"encoder", "decoder", "joint", "decoder_joint_argmax", "joint_noencproj_batched"};
  std::vector<std::string> packages{};
  bool metadata = true;
  bool tokenizer = true;
};

class SyntheticMultilingualModels : public StreamingModelKit {
 public:
  static inline const std::string encoderRole = "encoder";
  static inline const std::string statefulEncoderRole = "encoder_stateful";
  static inline const std::string decoderRole = "decoder";
  static inline const std::string jointRole = "joint";
  static inline const std::string decoderJointRole = "decoder_joint";
  static inline const std::string decoderJointArgmaxRole = "decoder_joint_argmax";
  static inline const std::string decoderJointNoEncProjRole = "decoder_joint_noencproj";
  static inline const std::string jointBatchedRole = "joint_noencproj_batched";
  static const std::vector<std::string>& roles();

  // Throws std::invalid_argument when the script's blank is not the
  // layout's vocabSize, or the geometry is one the kit cannot encode.
  explicit SyntheticMultilingualModels(StreamingScript script, MultilingualLayout layout = {});

  const MultilingualLayout& layout() const { return layout_; }
  const StreamingScript& script() const { return *script_; }

  // The file stem a role is installed under.
  static std::string fileStem(const std::string& role);

  // The frame (code, prompt) as the encoder lays it out: "encoded"
  // [1, D, frames] or "encoder_proj" [1, frames, 640].
  pml::MultiArray encodedFor(const std::vector<int>& codes, int promptId, std::int64_t frames) const;
  pml::MultiArray projectionFor(const std::vector<int>& codes, int promptId, std::int64_t frames) const;

  std::string metadataJson() const;
  std::string tokenizerJson() const;

  // Writes `what` into `folder` (creating it) and returns the folder.
  std::filesystem::path install(const std::filesystem::path& folder, const MultilingualInstall& what = {}) const;
  // The same into the hub's layout: <root>/<family>/<chunkMs>ms.
  std::filesystem::path installVariant(const std::filesystem::path& root, const std::string& family,
                                       const MultilingualInstall& what = {}) const;

 private:
  MultilingualLayout layout_;
  std::shared_ptr<const StreamingScript> script_;
};

}  // namespace test_support::streaming
