#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kestrelvox/asr/streaming/nemotron/streaming_nemotron_multilingual_asr_manager.h"

namespace kestrelvox {

// Reads and writes the recognizer's fields for the tests.
struct StreamingNemotronMultilingualAsrManagerTestPeer {
  using Manager = StreamingNemotronMultilingualAsrManager;
  using Model = std::optional<platform::ml::Model>;
  using Options = std::optional<platform::ml::PredictionOptions>;

  static std::vector<std::pair<std::string, Model*>> models(Manager& m) {
    return {{"encoder", &m.encoder_},
            {"decoder", &m.decoder_},
            {"joint", &m.joint_},
            {"decoder_joint", &m.decoderJoint_},
            {"decoder_joint_argmax", &m.decoderJointArgmax_},
            {"decoder_joint_noencproj", &m.decoderJointNoEncProj_},
            {"joint_noencproj_batched", &m.jointNoEncProjBatched_}};
  }
  static std::vector<std::pair<std::string, Options*>> options(Manager& m) {
    return {{"encoder", &m.encoderPredictionOptions_},
            {"decoder", &m.decoderPredictionOptions_},
            {"joint", &m.jointPredictionOptions_},
            {"decoder_joint", &m.decoderJointPredictionOptions_},
            {"decoder_joint_argmax", &m.decoderJointArgmaxPredictionOptions_},
            {"decoder_joint_noencproj", &m.decoderJointNoEncProjPredictionOptions_},
            {"joint_noencproj_batched", &m.jointNoEncProjBatchedPredictionOptions_}};
  }
  static std::vector<std::pair<std::string, platform::ml::MultiArray*>> arrays(Manager& m) {
    return {{"cacheChannel", &m.cacheChannel_},
            {"cacheTime", &m.cacheTime_},
            {"cacheLen", &m.cacheLen_},
            {"hState", &m.hState_},
            {"cState", &m.cState_},
            {"encoderStepBuf", &m.encoderStepBuf_},
            {"encoderProjStepBuf", &m.encoderProjStepBuf_},
            {"tokenInputBuf", &m.tokenInputBuf_},
            {"tokenLenBuf", &m.tokenLenBuf_}};
  }
  // Loaded model names.
  static std::vector<std::string> loaded(Manager& m) {
    std::vector<std::string> names;
    for (const auto& [name, model] : models(m)) {
      if (*model) names.push_back(name);
    }
    return names;
  }
  static Model& model(Manager& m, const std::string& name) {
    for (const auto& [n, model] : models(m)) {
      if (n == name) return *model;
    }
    throw std::out_of_range(name);
  }
  static Options& optionsOf(Manager& m, const std::string& name) {
    for (const auto& [n, options] : options(m)) {
      if (n == name) return *options;
    }
    throw std::out_of_range(name);
  }
  static platform::ml::MultiArray& array(Manager& m, const std::string& name) {
    for (const auto& [n, array] : arrays(m)) {
      if (n == name) return *array;
    }
    throw std::out_of_range(name);
  }
  static std::optional<std::filesystem::path>& modelDirectory(Manager& m) { return m.modelDirectory_; }
  static std::optional<NemotronMelExtractor>& melExtractor(Manager& m) { return m.melExtractor_; }
  static std::optional<NemotronMelExtractor>& prefetchMelExtractor(Manager& m) { return m.prefetchMelExtractor_; }
  static std::shared_ptr<const NemotronMultilingualTokenizer>& tokenizer(Manager& m) { return m.tokenizer_; }
  static std::optional<platform::ml::State>& encoderState(Manager& m) { return m.encoderState_; }
  static std::int64_t& batchK(Manager& m) { return m.jointNoEncProjBatchedK_; }
  static std::int32_t& lastToken(Manager& m) { return m.lastToken_; }
  static std::optional<std::string>& languageCode(Manager& m) { return m.currentLanguageCode_; }
  static std::vector<std::int64_t>& tokenIds(Manager& m) { return m.accumulatedTokenIds_; }
  static std::vector<TokenTiming>& lastFinishTimings(Manager& m) { return m.lastFinishTokenTimings_; }
  static platform::ml::MultiArray& prefetchedEncoded(Manager& m) { return m.prefetchedEncoded_; }
  static platform::ml::MultiArray& prefetchedEncoderProj(Manager& m) { return m.prefetchedEncoderProj_; }
  static platform::ml::MultiArray& melCache(Manager& m) { return m.melCache_; }
  static std::int64_t& absoluteFrameBase(Manager& m) { return m.absoluteFrameBase_; }
  static std::int64_t& processedChunks(Manager& m) { return m.processedChunks_; }
  static std::int64_t& quietChunks(Manager& m) { return m.vadConsecutiveLowChunks_; }
  static std::vector<float>& audioBuffer(Manager& m) { return m.audioBuffer_; }
  static std::int64_t& audioBufferOffset(Manager& m) { return m.audioBufferOffset_; }
  static std::exception_ptr processChunk(Manager& m, std::span<const float> chunk,
                                         std::optional<std::vector<float>> next = std::nullopt) {
    std::lock_guard lock(m.mutex_);
    return m.processChunk(chunk, std::move(next));
  }
  // The rescue tracker.
  struct Tracker {
    std::int64_t cursor, start, lastLoud, loudWindows, preRollFrames, quietRun;
    bool open, overflowed;
    std::size_t spanSamples, tailSamples;
  };
  static Tracker tracker(Manager& m) {
    return {m.rescueFrameCursor_,      m.rescueSpanStartFrame_,   m.rescueSpanLastSpeechFrame_,
            m.rescueSpanSpeechWindows_, m.rescueSpanPreRollFrames_, m.rescueSilentWindowRun_,
            m.rescueSpanOpen_,         m.rescueSpanOverflowed_,   m.rescueSpanAudio_.size(),
            m.rescuePreRollTail_.size()};
  }
  static std::vector<TokenTiming>& timings(Manager& m) { return m.accumulatedTokenTimings_; }
  static void updateRescueSpans(Manager& m, std::span<const float> chunk, std::int64_t startFrame) {
    std::lock_guard lock(m.mutex_);
    m.updateRescueSpans(chunk, startFrame);
  }
  static void rescueDecode(Manager& m, std::span<const float> span, std::int64_t startFrame, std::int64_t endFrame) {
    std::lock_guard lock(m.mutex_);
    m.rescueDecode(span, startFrame, endFrame);
  }
  static platform::ml::MultiArray& batch(Manager& m) { return m.encProjBatchReusable_; }
  static std::unique_ptr<NemotronVocabularyBias>& bias(Manager& m) { return m.vocabularyBias_; }
  static std::int64_t selectToken(Manager& m, const platform::ml::MultiArray& logits) {
    std::lock_guard lock(m.mutex_);
    return m.selectToken(logits, "logits");
  }
  static void setCounters(Manager& m, std::int64_t value) {
    m.prepNanos_ = m.encNanos_ = m.decNanos_ = static_cast<std::uint64_t>(value);
    m.chunkCount_ = m.vadSkipCount_ = m.specWindowsTotal_ = m.specWindowsAllBlank_ = m.specWindowsHitNonBlank_ = value;
    m.lastFinishTokenCount_ = value;
    m.lastFinishDetectedLanguage_ = "fr";
    m.lastFinishProcessedChunks_ = value;
  }
};

}  // namespace kestrelvox
