// Streaming generation and whole-text synthesis.
#include <chrono>
#include <cstdio>

#include "kestrelvox/shared/audio/audio_wav.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_frame_loop.h"
#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_frame_stream.h"
#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_model_store.h"
#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_session.h"
#include "kestrelvox/tts/pocket_tts/pocket_tts_error.h"
#include "kestrelvox/tts/pocket_tts/tokenizer/sentence_piece_tokenizer.h"
#include "kestrelvox/tts/shared/audio_post_processor.h"

namespace kestrelvox {

namespace pml = platform::ml;
using Synth = PocketTtsSynthesizer;

namespace {

std::string fixed2(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// One generation run of the step models: its own models, keys, Mimi state
// and generator, taken from the store when the run was prepared.
struct StreamingGenerator {
  std::shared_ptr<const PocketTtsConstantsBundle> constants;
  PocketTtsVoiceData voiceData;
  std::vector<Synth::TextChunk> chunks;
  pml::Model condModel, condPrefillModel;
  bool useCondPrefill = false;
  pml::Model stepModel, flowModel, mimiModel;
  PocketTtsLayerKeys condLayerKeys;
  std::optional<PocketTtsLayerKeys> condPrefillLayerKeys;
  PocketTtsLayerKeys flowlmLayerKeys;
  PocketTtsMimiKeys mimiKeys;
  Synth::MimiState mimiState;
  pml::MultiArray bosEmb;
  SeededRNG rng;
  float temperature;
  PocketTtsLanguage language;

  void generate(const AsyncStream<Synth::AudioFrame>& frames, std::stop_token stop);
  void generateChunk(int c, const AsyncStream<Synth::AudioFrame>& frames, std::stop_token stop);
};

void StreamingGenerator::generate(const AsyncStream<Synth::AudioFrame>& frames, std::stop_token stop) {
  try {
    for (int c = 0; c < static_cast<int>(chunks.size()) && !stop.stop_requested(); ++c)
      generateChunk(c, frames, stop);
    frames.finish();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    frames.finish(isCancellation(error) && stop.stop_requested() ? nullptr : error);
  }
}

void StreamingGenerator::generateChunk(int c, const AsyncStream<Synth::AudioFrame>& frames, std::stop_token stop) {
  const Synth::TextChunk& chunk = chunks[static_cast<std::size_t>(c)];
  const int chunkCount = static_cast<int>(chunks.size());
  const Synth::NormalizedText normalized = Synth::normalizeText(chunk.text, chunk.isMidSentence, language);
  const std::string label = "Stream chunk " + std::to_string(c + 1);
  Synth::logger().info(label + "/" + std::to_string(chunkCount) + ": '" + normalized.text + "'");
  const std::vector<std::vector<float>> embeddings =
      Synth::embedTokens(constants->tokenizer.encode(normalized.text), *constants);
  Synth::KVCacheState cache =
      Synth::prefillKVCache(voiceData, embeddings, constants->bosBeforeVoice, condModel, condLayerKeys,
                            condPrefillModel, condPrefillLayerKeys, useCondPrefill, stop);
  const int maxFrames = Synth::estimateMaxFrames(chunk.text);
  const int tail = normalized.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection;
  pml::MultiArray sequence = flowlmLayerKeys.vCacheKeys ? Synth::createSequenceFromLatent(constants->bosEmbedding)
                                                        : Synth::createNaNSequence();
  pml::MultiArray transformerOut;
  pocket_tts_frames::runChunkFrames(
      maxFrames, tail, stop, Synth::logger(), label, [&] { return Synth::cachePosition(cache); },
      [&](int) {
        Synth::FlowLMStep step = Synth::runFlowLMStep(sequence, bosEmb, cache, stepModel, flowlmLayerKeys, stop);
        transformerOut = std::move(step.transformerOut);
        return step.eosLogit;
      },
      [&](int step) {
        const std::vector<float> latent = Synth::flowDecode(transformerOut, temperature, flowModel, rng, stop);
        frames.yield(Synth::AudioFrame{.samples = Synth::runMimiDecoder(latent, mimiState, mimiModel, mimiKeys, stop),
                                       .frameIndex = step,
                                       .chunkIndex = c,
                                       .chunkCount = chunkCount,
                                       .utteranceIndex = std::nullopt});
        sequence = Synth::createSequenceFromLatent(latent);
      });
}

}  // namespace

// ---- The frame stream handle ----

PocketTtsFrameStream::PocketTtsFrameStream(AsyncStream<AudioFrame> frames, std::jthread producer)
    : frames_(std::move(frames)), producer_(std::move(producer)) {}

PocketTtsFrameStream::PocketTtsFrameStream(AsyncStream<AudioFrame> frames, std::shared_ptr<PocketTtsSession> session)
    : frames_(std::move(frames)), session_(std::move(session)) {}

PocketTtsFrameStream::PocketTtsFrameStream(PocketTtsFrameStream&& other) noexcept
    : frames_(other.frames_),
      producer_(std::move(other.producer_)),
      session_(std::move(other.session_)),
      owner_(std::exchange(other.owner_, false)) {}

PocketTtsFrameStream& PocketTtsFrameStream::operator=(PocketTtsFrameStream&& other) noexcept {
  if (this != &other) {
    release();
    frames_ = other.frames_;
    producer_ = std::move(other.producer_);
    session_ = std::move(other.session_);
    owner_ = std::exchange(other.owner_, false);
  }
  return *this;
}

PocketTtsFrameStream::~PocketTtsFrameStream() { release(); }

void PocketTtsFrameStream::release() {
  if (!owner_) return;
  owner_ = false;
  frames_.cancel();
  if (producer_.joinable()) {
    producer_.request_stop();
    producer_.join();
  }
  session_.reset();  // the session's own destructor waits for its thread
}

// ---- Streaming ----

PocketTtsFrameStream PocketTtsSynthesizer::synthesizeStreaming(const std::string& text, const std::string& voice,
                                                               float temperature, std::optional<std::uint64_t> seed,
                                                               int maxTokensPerChunk, PocketTtsLanguage language,
                                                               std::stop_token stop) {
  const PocketTtsVoiceData voiceData = requireModelStore()->voiceData(voice, stop);
  return synthesizeStreaming(text, voiceData, temperature, seed, maxTokensPerChunk, language, stop);
}

PocketTtsFrameStream PocketTtsSynthesizer::synthesizeStreaming(const std::string& text,
                                                               const PocketTtsVoiceData& voiceData, float temperature,
                                                               std::optional<std::uint64_t> seed,
                                                               int maxTokensPerChunk, PocketTtsLanguage language,
                                                               std::stop_token) {
  const std::shared_ptr<PocketTtsModelStore> store = requireModelStore();
  logger().info("PocketTTS streaming synthesis with custom voice: '" + text + "'");
  if (store->placement() == PocketTtsModelPlacement::aneState) {
    std::shared_ptr<PocketTtsSession> session =
        makeStateSession(voiceData, temperature, seed, language, maxTokensPerChunk);
    session->enqueue(text);
    session->finish();
    AsyncStream<AudioFrame> frames = session->frames();
    return PocketTtsFrameStream(std::move(frames), std::move(session));
  }

  auto constants = store->constants();
  std::vector<TextChunk> chunks = chunkTextWithMetadata(text, constants->tokenizer, maxTokensPerChunk, language);
  pml::Model condModel = store->condStep();
  pml::Model stepModel = store->flowlmStep();
  pml::Model flowModel = store->flowDecoder();
  pml::Model mimiModel = store->mimiDecoder();
  PocketTtsLayerKeys condLayerKeys = store->condStepLayerKeys();
  std::optional<PocketTtsLayerKeys> condPrefillLayerKeys = store->condPrefillStepLayerKeys();
  const bool useCondPrefill = store->hasCondPrefill() && condPrefillLayerKeys.has_value();
  pml::Model condPrefillModel = useCondPrefill ? store->condPrefill() : condModel;
  PocketTtsLayerKeys flowlmLayerKeys = store->flowLMStepLayerKeys();
  PocketTtsMimiKeys mimiKeys = store->mimiDecoderKeys();
  const std::filesystem::path languageRoot = store->repoDir();
  MimiState mimiState = loadMimiInitialState(languageRoot, mimiKeys);
  pml::MultiArray bosEmb = createBosEmbedding(constants->bosEmbedding);

  auto generator = std::make_shared<StreamingGenerator>(StreamingGenerator{
      .constants = std::move(constants),
      .voiceData = voiceData,
      .chunks = std::move(chunks),
      .condModel = std::move(condModel),
      .condPrefillModel = std::move(condPrefillModel),
      .useCondPrefill = useCondPrefill,
      .stepModel = std::move(stepModel),
      .flowModel = std::move(flowModel),
      .mimiModel = std::move(mimiModel),
      .condLayerKeys = std::move(condLayerKeys),
      .condPrefillLayerKeys = std::move(condPrefillLayerKeys),
      .flowlmLayerKeys = std::move(flowlmLayerKeys),
      .mimiKeys = std::move(mimiKeys),
      .mimiState = std::move(mimiState),
      .bosEmb = std::move(bosEmb),
      .rng = SeededRNG(seed ? *seed : freshSeed()),
      .temperature = temperature,
      .language = language});
  AsyncStream<AudioFrame> frames;
  std::jthread producer(
      [generator, frames](std::stop_token token) { generator->generate(frames, std::move(token)); });
  frames.onTermination([stop = producer.get_stop_source()]() mutable { stop.request_stop(); });
  return PocketTtsFrameStream(std::move(frames), std::move(producer));
}

// ---- Whole-text synthesis ----

PocketTtsSynthesizer::SynthesisResult PocketTtsSynthesizer::synthesize(const std::string& text,
                                                                       const std::string& voice, float temperature,
                                                                       std::optional<std::uint64_t> seed, bool deEss,
                                                                       int maxTokensPerChunk,
                                                                       PocketTtsLanguage language,
                                                                       std::stop_token stop) {
  const PocketTtsVoiceData voiceData = requireModelStore()->voiceData(voice, stop);
  return synthesize(text, voiceData, temperature, seed, deEss, maxTokensPerChunk, language, stop);
}

PocketTtsSynthesizer::SynthesisResult PocketTtsSynthesizer::synthesize(const std::string& text,
                                                                       const PocketTtsVoiceData& voiceData,
                                                                       float temperature,
                                                                       std::optional<std::uint64_t> seed, bool deEss,
                                                                       int maxTokensPerChunk,
                                                                       PocketTtsLanguage language,
                                                                       std::stop_token stop) {
  logger().info("PocketTTS synthesizing with custom voice: '" + text + "'");
  const auto start = std::chrono::steady_clock::now();
  PocketTtsFrameStream stream =
      synthesizeStreaming(text, voiceData, temperature, seed, maxTokensPerChunk, language, stop);
  SynthesisResult result;
  {
    // A stop request ends the stream; what was collected is then dropped.
    const std::stop_callback cancelStream(stop, [&stream] { stream.cancel(); });
    while (std::optional<AudioFrame> frame = stream.next()) {
      result.samples.insert(result.samples.end(), frame->samples.begin(), frame->samples.end());
      ++result.frameCount;
    }
  }
  checkCancellation(stop);
  logger().info("Generated " + std::to_string(result.frameCount) + " frames in " +
                fixed2(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()) + "s");
  if (deEss)
    AudioPostProcessor::applyTtsPostProcessing(result.samples, PocketTtsConstants::audioSampleRate, -3.0f, false);
  const std::vector<std::uint8_t> wav = AudioWAV::data(result.samples, PocketTtsConstants::audioSampleRate, true);
  result.audio.assign(wav.begin(), wav.end());
  logger().info("Audio duration: " +
                fixed2(static_cast<double>(result.samples.size()) / PocketTtsConstants::audioSampleRate) + "s");
  return result;
}

}  // namespace kestrelvox
