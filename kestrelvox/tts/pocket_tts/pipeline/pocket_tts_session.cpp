#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_session.h"

#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/shared/text/unicode_text.h"
#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_frame_loop.h"
#include "kestrelvox/tts/pocket_tts/pocket_tts_error.h"
#include "kestrelvox/tts/pocket_tts/tokenizer/sentence_piece_tokenizer.h"
#include "platform/sys/operating_system_version.h"

namespace kestrelvox {

namespace pml = platform::ml;
using Synth = PocketTtsSynthesizer;

namespace {

const AppLogger& sessionLogger() {
  static const AppLogger instance("PocketTtsSession");
  return instance;
}

constexpr std::size_t kRow = PocketTtsConstants::embeddingDim;

std::vector<float> flatten(const std::vector<std::vector<float>>& rows) {
  std::vector<float> flat;
  flat.reserve(rows.size() * kRow);
  for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
  return flat;
}

}  // namespace

// Everything the generation thread works on. Only that thread touches the
// mutable parts (Mimi state, generator, engine, snapshot); the streams are
// thread-safe.
struct PocketTtsSession::Core {
  Core(Common common, IOPath io, StatePath state)
      : common(std::move(common)), io(std::move(io)), state(std::move(state)), rng(this->common.seed) {}

  Common common;
  IOPath io;
  StatePath state;
  AsyncStream<std::string> texts;
  AsyncStream<AudioFrame> frames;
  SeededRNG rng;
  std::optional<PocketTtsStateEngine> engine;
  std::optional<PocketTtsStateEngine::Fp16Snapshot> voiceSnapshot;

  void run(std::stop_token stop);
  void generateChunk(const Synth::TextChunk& chunk, int chunkIndex, int chunkCount, int utterance,
                     std::stop_token stop);
  void generateChunkStateful(const Synth::TextChunk& chunk, int chunkIndex, int chunkCount, int utterance,
                             std::stop_token stop);
  PocketTtsStateEngine& stateEngine();
  const PocketTtsStateEngine::Fp16Snapshot& stateVoiceFp16Snapshot(PocketTtsStateEngine& engine, std::stop_token stop);
  // The chunk's normalized text, its embeddings, its frame budget and tail.
  struct PreparedChunk {
    Synth::NormalizedText normalized;
    std::vector<std::vector<float>> embeddings;
    int maxFrames = 0;
    int tail = 0;
  };
  PreparedChunk prepare(const Synth::TextChunk& chunk) const;
  void deliver(const std::vector<float>& latent, int step, int chunkIndex, int chunkCount, int utterance,
               std::stop_token stop);
};

void PocketTtsSession::Core::run(std::stop_token stop) {
  try {
    int utterance = 0;
    while (!stop.stop_requested()) {
      const std::optional<std::string> text = texts.next();
      if (!text || stop.stop_requested()) break;
      const std::string trimmed(trimUnicodeWhitespace(*text));
      if (trimmed.empty()) continue;
      const std::vector<Synth::TextChunk> chunks = Synth::chunkTextWithMetadata(
          trimmed, common.constants->tokenizer, common.maxTokensPerChunk, common.language);
      const int count = static_cast<int>(chunks.size());
      sessionLogger().info("Session enqueued '" + trimmed + "', " + std::to_string(count) + " chunk(s)");
      for (int c = 0; c < count && !stop.stop_requested(); ++c) {
        if (state.stateModels) {
          if (platform::sys::operatingSystemVersion() < platform::sys::OperatingSystemVersion{15, 0, 0})
            throw PocketTTSError::processingFailed("PocketTTS `.aneState` placement requires macOS 15+/iOS 18+");
          generateChunkStateful(chunks[static_cast<std::size_t>(c)], c, count, utterance, stop);
        } else {
          generateChunk(chunks[static_cast<std::size_t>(c)], c, count, utterance, stop);
        }
      }
      ++utterance;
    }
    frames.finish();
  } catch (...) {
    // A prediction stopped by the session's own stop request is the end of
    // the session, not a failure.
    const std::exception_ptr error = std::current_exception();
    frames.finish(isCancellation(error) && stop.stop_requested() ? nullptr : error);
  }
}

PocketTtsSession::Core::PreparedChunk PocketTtsSession::Core::prepare(const Synth::TextChunk& chunk) const {
  PreparedChunk prepared;
  prepared.normalized = Synth::normalizeText(chunk.text, chunk.isMidSentence, common.language);
  prepared.embeddings =
      Synth::embedTokens(common.constants->tokenizer.encode(prepared.normalized.text), *common.constants);
  prepared.maxFrames = Synth::estimateMaxFrames(chunk.text);
  prepared.tail = prepared.normalized.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection;
  return prepared;
}

void PocketTtsSession::Core::deliver(const std::vector<float>& latent, int step, int chunkIndex, int chunkCount,
                                     int utterance, std::stop_token stop) {
  std::vector<float> samples = Synth::runMimiDecoder(latent, common.mimiState, common.mimiModel, common.mimiKeys, stop);
  frames.yield(AudioFrame{.samples = std::move(samples),
                          .frameIndex = step,
                          .chunkIndex = chunkIndex,
                          .chunkCount = chunkCount,
                          .utteranceIndex = utterance});
}

void PocketTtsSession::Core::generateChunk(const Synth::TextChunk& chunk, int chunkIndex, int chunkCount,
                                           int utterance, std::stop_token stop) {
  if (!io.condModel || !io.stepModel || !io.flowModel || !io.condLayerKeys || !io.flowlmLayerKeys ||
      !io.voiceKVSnapshot)
    throw PocketTTSError::processingFailed("PocketTTS session misconfigured: IO models missing");
  const PreparedChunk prepared = prepare(chunk);
  const std::string label = "Session chunk " + std::to_string(chunkIndex);
  sessionLogger().info(label + ": '" + prepared.normalized.text + "'");

  Synth::KVCacheState cache = Synth::cloneKVCacheState(*io.voiceKVSnapshot);
  const pml::Model& prefillModel = io.condPrefillModel ? *io.condPrefillModel : *io.condModel;
  Synth::conditionOnText(cache, prepared.embeddings, *io.condModel, *io.condLayerKeys, prefillModel,
                         io.condPrefillLayerKeys, io.useCondPrefill, stop);

  pml::MultiArray sequence = io.flowlmLayerKeys->vCacheKeys
                                 ? Synth::createSequenceFromLatent(common.constants->bosEmbedding)
                                 : Synth::createNaNSequence();
  pml::MultiArray transformerOut;
  pocket_tts_frames::runChunkFrames(
      prepared.maxFrames, prepared.tail, stop, sessionLogger(), label, [&] { return Synth::cachePosition(cache); },
      [&](int) {
        Synth::FlowLMStep step =
            Synth::runFlowLMStep(sequence, common.bosEmb, cache, *io.stepModel, *io.flowlmLayerKeys, stop);
        transformerOut = std::move(step.transformerOut);
        return step.eosLogit;
      },
      [&](int step) {
        const std::vector<float> latent =
            Synth::flowDecode(transformerOut, common.temperature, *io.flowModel, rng, stop);
        deliver(latent, step, chunkIndex, chunkCount, utterance, stop);
        sequence = Synth::createSequenceFromLatent(latent);
      });
}

PocketTtsStateEngine& PocketTtsSession::Core::stateEngine() {
  if (!engine) {
    if (!state.stateModels)
      throw PocketTTSError::processingFailed("PocketTTS state session missing multifunction models");
    engine.emplace(*state.stateModels, transformerLayers(common.language));
  }
  return *engine;
}

const PocketTtsStateEngine::Fp16Snapshot& PocketTtsSession::Core::stateVoiceFp16Snapshot(PocketTtsStateEngine& engine,
                                                                                       std::stop_token stop) {
  if (voiceSnapshot) return *voiceSnapshot;
  if (!state.voiceData) throw PocketTTSError::processingFailed("PocketTTS state session missing voice data");
  const PocketTtsVoiceData& voice = *state.voiceData;
  if (voice.cacheSnapshot) {
    voiceSnapshot = PocketTtsStateEngine::fp16Snapshot(*voice.cacheSnapshot, transformerLayers(common.language));
  } else if (voice.promptLength < 1) {
    engine.resetToZero();
    voiceSnapshot = engine.captureSnapshot();
  } else {
    const std::optional<std::vector<float>>& bos = common.constants->bosBeforeVoice;
    if (!bos)
      throw PocketTTSError::processingFailed(
          "PocketTTS cloned-voice prefill requires bos_before_voice constant. Re-download the language pack.");
    if (bos->size() != kRow)
      throw PocketTTSError::processingFailed("bos_before_voice has " + std::to_string(bos->size()) +
                                             " floats, expected " + std::to_string(kRow));
    const std::size_t promptValues = static_cast<std::size_t>(voice.promptLength) * kRow;
    if (voice.audioPrompt.size() < promptValues)
      throw PocketTTSError::processingFailed("Voice audio prompt holds " + std::to_string(voice.audioPrompt.size()) +
                                             " values for " + std::to_string(voice.promptLength) + " frames of " +
                                             std::to_string(kRow));
    std::vector<float> flat(*bos);
    flat.insert(flat.end(), voice.audioPrompt.begin(),
                voice.audioPrompt.begin() + static_cast<std::ptrdiff_t>(promptValues));
    engine.resetToZero();
    engine.prefill(flat, static_cast<int>(voice.promptLength + 1), stop);
    voiceSnapshot = engine.captureSnapshot();
  }
  sessionLogger().info("Session state voice snapshot ready at position " +
                       Synth::positionText(voiceSnapshot->position));
  return *voiceSnapshot;
}

void PocketTtsSession::Core::generateChunkStateful(const Synth::TextChunk& chunk, int chunkIndex, int chunkCount,
                                                   int utterance, std::stop_token stop) {
  PocketTtsStateEngine& engine = stateEngine();
  const PocketTtsStateEngine::Fp16Snapshot& snapshot = stateVoiceFp16Snapshot(engine, stop);
  const PreparedChunk prepared = prepare(chunk);
  const std::string label = "Session chunk " + std::to_string(chunkIndex) + " (state)";
  sessionLogger().info(label + ": '" + prepared.normalized.text + "'");
  engine.reset(snapshot);
  engine.prefill(flatten(prepared.embeddings), static_cast<int>(prepared.embeddings.size()), stop);
  sessionLogger().info("State KV prefilled to position " + Synth::positionText(engine.position()));

  std::vector<float> sequence = common.constants->bosEmbedding;
  std::vector<float> latent;
  pocket_tts_frames::runChunkFrames(
      prepared.maxFrames, prepared.tail, stop, sessionLogger(), label, [&] { return engine.position(); },
      [&](int) {
        PocketTtsStateEngine::Frame frame =
            engine.generateFrame(sequence, Synth::flowNoise(common.temperature, rng), stop);
        latent = std::move(frame.latent);
        return frame.eosLogit;
      },
      [&](int step) {
        deliver(latent, step, chunkIndex, chunkCount, utterance, stop);
        sequence = latent;
      });
}

PocketTtsSession::PocketTtsSession(Common common, IOPath io)
    : core_(std::make_shared<Core>(std::move(common), std::move(io), StatePath{})) {}

PocketTtsSession::PocketTtsSession(Common common, StatePath state)
    : core_(std::make_shared<Core>(std::move(common), IOPath{}, std::move(state))) {}

PocketTtsSession::~PocketTtsSession() { cancel(); }

AsyncStream<PocketTtsSession::AudioFrame> PocketTtsSession::frames() const { return core_->frames; }

void PocketTtsSession::enqueue(std::string text) { core_->texts.yield(std::move(text)); }

void PocketTtsSession::finish() { core_->texts.finish(); }

void PocketTtsSession::start() {
  std::lock_guard lock(mutex_);
  if (started_ || cancelled_) return;
  started_ = true;
  thread_ = std::jthread([core = core_](std::stop_token stop) { core->run(stop); });
  // Whatever ends the frame stream stops the loop and closes the text input.
  // It may run on the generation thread itself, so it never joins.
  core_->frames.onTermination([stop = thread_.get_stop_source(), texts = core_->texts]() mutable {
    stop.request_stop();
    texts.finish();
  });
}

void PocketTtsSession::cancel() {
  std::jthread thread;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    thread = std::move(thread_);
  }
  thread.request_stop();
  core_->texts.finish();
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  // Nothing more will be generated; a consumer still waiting sees the end.
  core_->frames.finish();
}

}  // namespace kestrelvox
