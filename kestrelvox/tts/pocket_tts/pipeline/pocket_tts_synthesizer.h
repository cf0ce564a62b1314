#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/tts/pocket_tts/assets/pocket_tts_voice_data.h"
#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_layer_keys.h"
#include "kestrelvox/tts/pocket_tts/pipeline/seeded_rng.h"
#include "kestrelvox/tts/pocket_tts/pocket_tts_constants.h"
#include "platform/ml/model.h"
#include "platform/ml/multi_array.h"

namespace kestrelvox {

class SentencePieceTokenizer;
class PocketTtsModelStore;
class PocketTtsSession;
class PocketTtsFrameStream;

// The PocketTTS synthesizer's operations; all static.
struct PocketTtsSynthesizer {
  PocketTtsSynthesizer() = delete;

  // ---- Shared types and context ----

  // One generated frame: 1920 samples of 24 kHz audio.
  struct AudioFrame {
    std::vector<float> samples;
    int frameIndex = 0;  // generation step within its chunk, from 0
    int chunkIndex = 0;
    int chunkCount = 0;
    // The pushed text of a streaming session; absent for a generation run.
    std::optional<int> utteranceIndex{};

    bool operator==(const AudioFrame&) const = default;
  };

  struct SynthesisResult {
    std::string audio;           // the WAV file's bytes
    std::vector<float> samples;  // after post-processing, before the WAV writer's normalisation
    int frameCount = 0;
    std::optional<int> eosStep{};
  };

  // The logger of every operation ("PocketTtsSynthesizer").
  static const AppLogger& logger();

  // The model store the manager binds for the calls it makes on this
  // thread. Work started on another thread receives what it needs from the
  // entry point that started it.
  class Context {
   public:
    // Binds `store` until the scope ends, then restores the earlier binding.
    class Scope {
     public:
      explicit Scope(std::shared_ptr<PocketTtsModelStore> store);
      ~Scope();
      Scope(const Scope&) = delete;
      Scope& operator=(const Scope&) = delete;

     private:
      std::shared_ptr<PocketTtsModelStore> previous_;
    };
    static std::shared_ptr<PocketTtsModelStore> modelStore();
  };
  // The bound store; throws PocketTTSError::processingFailed when none is.
  static std::shared_ptr<PocketTtsModelStore> requireModelStore();

  // ---- Whole-text and streaming synthesis ----

  // The frames of `text` spoken by `voice` (looked up in the bound store)
  // or `voiceData`: chunk after chunk, each chunk's frames in step order.
  // Missing models, keys or constants are thrown here; an error during the
  // run ends the stream after the frames already produced. On aneState a
  // state session speaks the text.
  static PocketTtsFrameStream synthesizeStreaming(const std::string& text, const std::string& voice,
                                                  float temperature, std::optional<std::uint64_t> seed,
                                                  int maxTokensPerChunk, PocketTtsLanguage language,
                                                  std::stop_token stop = {});
  static PocketTtsFrameStream synthesizeStreaming(const std::string& text, const PocketTtsVoiceData& voiceData,
                                                  float temperature, std::optional<std::uint64_t> seed,
                                                  int maxTokensPerChunk, PocketTtsLanguage language,
                                                  std::stop_token stop = {});
  // Every frame of the text in one WAV (24 kHz mono, 16-bit, peak
  // normalised), de-essed first when asked. A stop request throws
  // CancellationError.
  static SynthesisResult synthesize(const std::string& text, const std::string& voice, float temperature,
                                    std::optional<std::uint64_t> seed, bool deEss, int maxTokensPerChunk,
                                    PocketTtsLanguage language, std::stop_token stop = {});
  static SynthesisResult synthesize(const std::string& text, const PocketTtsVoiceData& voiceData, float temperature,
                                    std::optional<std::uint64_t> seed, bool deEss, int maxTokensPerChunk,
                                    PocketTtsLanguage language, std::stop_token stop = {});

  // ---- Streaming sessions ----

  // A started session for `voiceData`, its voice conditioning done, from
  // the bound store's models (on aneState: makeStateSession with 50 chunk
  // tokens). Without a seed one comes from std::random_device.
  static std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                       std::optional<std::uint64_t> seed, PocketTtsLanguage language,
                                                       std::stop_token stop = {});
  // A started session on the stateful model; its voice is conditioned on
  // the first chunk.
  static std::shared_ptr<PocketTtsSession> makeStateSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                            std::optional<std::uint64_t> seed,
                                                            PocketTtsLanguage language, int maxTokensPerChunk);
  // Eight bytes of the system's random source.
  static std::uint64_t freshSeed();

  // ---- Flow decoding, noise, embeddings and small arrays ----

  // The starting noise of one flow decode: 32 Gaussian values scaled by
  // √temperature, two unit draws each (u1 first). Throws processingFailed
  // for a negative or non-finite temperature, before any draw.
  static std::vector<float> flowNoise(float temperature, SeededRNG& rng);
  // One prediction of the fused flow decoder on the transformer output
  // (1024 values) and the seeded noise; the 32 values of its "latent_final"
  // output (or its first output).
  static std::vector<float> flowDecode(const platform::ml::MultiArray& transformerOut, float temperature,
                                       const platform::ml::Model& model, SeededRNG& rng, std::stop_token stop = {});
  // One row of 1024 values per token; ids outside the table are clamped,
  // with a warning.
  static std::vector<std::vector<float>> embedTokens(const std::vector<std::int64_t>& tokenIds,
                                                     const PocketTtsConstantsBundle& constants);
  // One second of frames per word, plus two.
  static int estimateMaxFrames(std::string_view text);
  // [1, 1, 32] of the latent; [1, 1, 32] of NaN; [32] of the BOS embedding.
  static platform::ml::MultiArray createSequenceFromLatent(const std::vector<float>& latent);
  static platform::ml::MultiArray createNaNSequence();
  static platform::ml::MultiArray createBosEmbedding(const std::vector<float>& bos);
  // The first `count` values of `array` in logical order, read in its own
  // element type. Throws processingFailed naming `what` and the counts when
  // it holds fewer.
  static std::vector<float> readFloatArray(const platform::ml::MultiArray& array, std::int64_t count,
                                           std::string_view what = "Array");

  // ---- The transformer's key/value cache ----

  // Each layer's cache and write position, carried between predictions.
  // Stacked layout: caches [2, 1, 512, 16, 64] (keys, then values); split
  // layout: key caches [1, 512, 16, 64] and vCaches of the same shape.
  // Positions are [1] arrays. Copies share the arrays; model outputs become
  // the state without a copy.
  struct KVCacheState {
    std::vector<platform::ml::MultiArray> caches;
    std::optional<std::vector<platform::ml::MultiArray>> vCaches{};
    std::vector<platform::ml::MultiArray> positions{};
  };

  struct FlowLMStep {
    platform::ml::MultiArray transformerOut;
    float eosLogit = 0;
  };

  static KVCacheState emptyKVCacheState(int layers, bool splitKV);
  // A state continuing after a preset voice's cached positions.
  static KVCacheState kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers, bool splitKV);
  // A deep copy with arrays of its own, in each array's element type.
  static KVCacheState cloneKVCacheState(const KVCacheState& state);
  // [1, 1, dim] of the `dim` values from `offset`.
  static platform::ml::MultiArray createConditioningToken(const std::vector<float>& flat, std::size_t offset,
                                                          int dim = PocketTtsConstants::embeddingDim);
  // Sets "cache<i>"/"position<i>" (or "k_cache<i>", "v_cache<i>",
  // "position<i>" when the state is split) for `layers` layers.
  static void addCacheInputs(platform::ml::DictionaryFeatureProvider& inputs, const KVCacheState& state, int layers);
  // Adopts the cache and position outputs the keys name.
  static void extractCacheOutputs(const platform::ml::FeatureProvider& outputs, KVCacheState& state,
                                  const PocketTtsLayerKeys& layerKeys, std::string_view modelLabel);
  // Conditions the cache on `tokenCount` rows of 1024 values, up to 256 per
  // prediction of the prefill model.
  static void runCondPrefill(const std::vector<float>& flatConditioning, int tokenCount, KVCacheState& state,
                             const platform::ml::Model& model, const PocketTtsLayerKeys& layerKeys,
                             std::stop_token stop = {});
  // One generation step.
  static FlowLMStep runFlowLMStep(const platform::ml::MultiArray& sequence, const platform::ml::MultiArray& bosEmb,
                                  KVCacheState& state, const platform::ml::Model& model,
                                  const PocketTtsLayerKeys& layerKeys, std::stop_token stop = {});
  // A state conditioned on the voice and then on the text: batched through
  // the prefill model when `useFastPrefill` and it has keys, else one
  // conditioner step per row.
  static KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData,
                                     const std::vector<std::vector<float>>& textEmbeddings,
                                     const std::optional<std::vector<float>>& bosBeforeVoice,
                                     const platform::ml::Model& model, const PocketTtsLayerKeys& layerKeys,
                                     const platform::ml::Model& prefillModel,
                                     const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill,
                                     std::stop_token stop = {});
  // The two halves of prefillKVCache: a state holding the voice (a snapshot,
  // or the BOS-before-voice row and the audio prompt), and the text's rows
  // added to it. Sessions condition on the voice once and on each chunk's
  // text separately.
  static KVCacheState conditionOnVoice(const PocketTtsVoiceData& voiceData,
                                       const std::optional<std::vector<float>>& bosBeforeVoice,
                                       const platform::ml::Model& model, const PocketTtsLayerKeys& layerKeys,
                                       const platform::ml::Model& prefillModel,
                                       const std::optional<PocketTtsLayerKeys>& prefillLayerKeys,
                                       bool useFastPrefill, std::stop_token stop = {});
  static void conditionOnText(KVCacheState& state, const std::vector<std::vector<float>>& textEmbeddings,
                              const platform::ml::Model& model, const PocketTtsLayerKeys& layerKeys,
                              const platform::ml::Model& prefillModel,
                              const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill,
                              std::stop_token stop = {});
  // The write position of a state (its first layer's position).
  static float cachePosition(const KVCacheState& state);
  // A cache position as logged: the integer when it is one in range, else
  // the float's own text.
  static std::string positionText(float position);
  // Throws processingFailed when writing `rows` more positions from
  // `position` would pass the 512-position cache.
  static void requireCacheRoom(float position, std::int64_t rows);

  // ---- The Mimi decoder's state ----

  struct MimiState {
    // Every state input's current value, by input name.
    std::map<std::string, platform::ml::MultiArray> tensors;
  };

  // Zeros of every state shape, or the pack's mimi_init_state files where
  // one has exactly the right size.
  static MimiState loadMimiInitialState(const std::filesystem::path& languageRoot, const PocketTtsMimiKeys& mimiKeys);
  // One decoder step: the frame's 1920 samples; each state input replaced by
  // its paired output array.
  static std::vector<float> runMimiDecoder(const std::vector<float>& latent, MimiState& state,
                                           const platform::ml::Model& model, const PocketTtsMimiKeys& mimiKeys,
                                           std::stop_token stop = {});

  // ---- Text chunking and normalization ----

  // One piece of text that fits the token budget of a prefill.
  struct TextChunk {
    std::string text;
    // The second or a later part of a sentence that had to be cut.
    bool isMidSentence = false;

    bool operator==(const TextChunk&) const = default;
  };

  // A chunk's text as tokenized, and the frames generation runs after its
  // end of speech.
  struct NormalizedText {
    std::string text;
    int framesAfterEos = 0;

    bool operator==(const NormalizedText&) const = default;
  };

  // Lower-case abbreviations (without their dot) that do not end a sentence:
  // for the French pack, and for every other.
  static const std::unordered_set<std::string>& abbreviations();
  static const std::unordered_set<std::string>& frenchAbbreviations();

  // Cuts `text` into chunks of at most `maxTokens` tokens along sentence,
  // clause and word boundaries (a single word is never cut). Never empty.
  static std::vector<TextChunk> chunkTextWithMetadata(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                                      int maxTokens, PocketTtsLanguage language);
  // A chunk's text as spoken: one space for each run of white space; a
  // chunk that starts a sentence loses trailing clause marks, starts with a
  // capital and ends with a sentence mark; a short one is padded.
  static NormalizedText normalizeText(std::string_view text, bool isMidSentence, PocketTtsLanguage language);

  static std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language);
  static std::vector<std::string> splitOversizedSentence(std::string_view sentence,
                                                         const SentencePieceTokenizer& tokenizer, int maxTokens);
  static std::vector<std::string> splitAtClauseBoundaries(std::string_view text);
  static std::vector<std::string> splitAtWordBoundaries(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                                        int maxTokens);
};

}  // namespace kestrelvox
