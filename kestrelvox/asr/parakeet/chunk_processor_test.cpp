#include "kestrelvox/asr/parakeet/chunk_processor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "kestrelvox/asr/parakeet/asr_manager.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "test_support/parakeet/synthetic_parakeet.h"

namespace kestrelvox {

namespace {

using test_support::parakeet::audioForFrameCodes;
using test_support::parakeet::ParakeetScript;
using test_support::parakeet::ScriptedDecision;
using test_support::parakeet::SyntheticParakeetModels;

using test_support::parakeet::kMark;
constexpr int kWordCodes = 700;
// Decoded with a four-frame duration: at the very end of a window it is
// emitted only by the last window's flush.
constexpr int kLongWordCode = 701;

ParakeetScript wordScript(int blankId) {
  ParakeetScript script(blankId);
  // Once a word has been emitted its frame reads as blank, as a trained model
  // does when the end-of-audio flush looks at the last frames again.
  const ScriptedDecision blank{.token = blankId, .probability = 1.0f};
  for (int code = 1; code <= kWordCodes; ++code) {
    script.on(code, ScriptedDecision{.token = code});
    script.on(code, code, blank);
  }
  script.on(kLongWordCode, ScriptedDecision{.token = kLongWordCode, .durationBin = 4});
  script.on(kLongWordCode, kLongWordCode, blank);
  return script;
}

TokenVocabulary wordVocabulary() {
  TokenVocabulary vocabulary;
  for (int id = 1; id <= kLongWordCode; ++id) vocabulary[id] = kMark + "w" + std::to_string(id);
  return vocabulary;
}

// One-frame words every `spacing` frames from frame 4 on, cycling through
// the word codes, then `trailingFrames` of silence. With `endsWithLongWord`
// the last word is the long one, on the last frame of speech.
struct Recording {
  std::vector<float> samples;
  std::string text;
  int words = 0;
};

Recording wordsRecording(int speechFrames, int spacing, int trailingFrames, bool endsWithLongWord = false) {
  std::vector<int> frames;
  for (int frame = 4; frame < speechFrames; frame += spacing) frames.push_back(frame);
  if (endsWithLongWord) frames.back() = speechFrames - 1;
  std::vector<int> codes(static_cast<std::size_t>(speechFrames + trailingFrames), 0);
  Recording recording;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const int code = endsWithLongWord && i + 1 == frames.size() ? kLongWordCode : static_cast<int>(i) % kWordCodes + 1;
    codes[static_cast<std::size_t>(frames[i])] = code;
    recording.text += (recording.text.empty() ? "w" : " w") + std::to_string(code);
  }
  recording.words = static_cast<int>(frames.size());
  recording.samples = audioForFrameCodes(codes, codes.size() * 1280);
  return recording;
}

ChunkProcessor decodingProcessorOver(const std::vector<float>& samples) {
  return ChunkProcessor{.sampleSource = std::make_shared<ArrayAudioSampleSource>(samples),
                        .totalSamples = static_cast<std::int64_t>(samples.size()),
                        .logger = AppLogger("ChunkProcessor"),
                        .overlapSeconds = 2.0,
                        .melContextSamples = 1280,
                        .noMelWarmupPrefixFrames = 0};
}

ASRConfig withWorkers(int workers) { return ASRConfig({.parallelChunkConcurrency = workers}); }

ASRResult transcribe(const SyntheticParakeetModels& models, const std::vector<float>& samples, int workers,
                     const ChunkProcessor::ProgressHandler& progress = {}, std::stop_token stop = {}) {
  AsrManager manager(withWorkers(workers), models.asrModels());
  return decodingProcessorOver(samples).process(manager, std::chrono::steady_clock::now(), progress, std::nullopt,
                                                stop);
}

TEST(ChunkProcessing, TenMinuteRecordingGivesExactlyTheScript) {
  SyntheticParakeetModels models(AsrModelVersion::v3, wordScript(8192), wordVocabulary());
  models.setRecordCalls(false);
  const Recording recording = wordsRecording(7500, 9, 0);
  const ASRResult result = transcribe(models, recording.samples, 4);
  EXPECT_EQ(result.text, recording.text);
  ASSERT_TRUE(result.tokenTimings);
  EXPECT_EQ(result.tokenTimings->size(), static_cast<std::size_t>(recording.words));
  EXPECT_DOUBLE_EQ(result.duration, 600.0);
  EXPECT_NEAR(result.confidence, 0.9f, 1e-4);
  for (std::size_t i = 1; i < result.tokenTimings->size(); ++i) {
    EXPECT_LT((*result.tokenTimings)[i - 1].startTime, (*result.tokenTimings)[i].startTime) << i;
  }
}

// Every version's layout: v3 with silence-aligned starts and trimming, the
// others on the regular grid with left context (tdtJa trimming too).
TEST(ChunkProcessing, EveryVersionTranscribesTheScript) {
  for (AsrModelVersion version :
       {AsrModelVersion::v3, AsrModelVersion::v2, AsrModelVersion::tdtCtc110m, AsrModelVersion::tdtJa}) {
    SyntheticParakeetModels models(version, wordScript(blankId(version)), wordVocabulary());
    const Recording recording = wordsRecording(800, 7, 30);
    EXPECT_EQ(transcribe(models, recording.samples, 2).text, recording.text) << toString(version);
  }
}

TEST(ChunkProcessing, SameResultWhateverOrderWindowsFinishIn) {
  SyntheticParakeetModels models(AsrModelVersion::v3, wordScript(8192), wordVocabulary());
  const Recording recording = wordsRecording(1000, 6, 0);
  const ASRResult oneWorker = transcribe(models, recording.samples, 1);
  EXPECT_EQ(oneWorker.text, recording.text);
  EXPECT_EQ(models.preprocessorProgram().maxConcurrentCalls(), 1);

  // The first windows handed out are held back longest, so later ones finish first.
  models.setPreprocessorHook([](int call) {
    if (call <= 4) std::this_thread::sleep_for(std::chrono::milliseconds(40 * (4 - call)));
  });
  models.preprocessorProgram().reset();
  const ASRResult reversed = transcribe(models, recording.samples, 4);
  EXPECT_GE(models.preprocessorProgram().maxConcurrentCalls(), 2);
  EXPECT_EQ(reversed.text, oneWorker.text);
  EXPECT_EQ(reversed.tokenTimings, oneWorker.tokenTimings);
  EXPECT_EQ(reversed.confidence, oneWorker.confidence);
}

// The recording ends in silence and its last word is only emitted by the
// decoder's end-of-audio flush: the window reaching the end of speech must
// be decoded as the last one.
TEST(ChunkProcessing, LastWordBeforeTrailingSilenceIsFlushed) {
  SyntheticParakeetModels models(AsrModelVersion::v3, wordScript(8192), wordVocabulary());
  for (int trailingFrames : {0, 75}) {
    const Recording recording = wordsRecording(300, 8, trailingFrames, true);
    ASSERT_NE(recording.text.find("w701"), std::string::npos);
    EXPECT_EQ(transcribe(models, recording.samples, 4).text, recording.text) << trailingFrames;
  }
}

TEST(ChunkProcessing, ProgressOncePerWindowButTheLast) {
  SyntheticParakeetModels models(AsrModelVersion::v3, wordScript(8192), wordVocabulary());
  // Loud throughout (a code the script leaves blank), so the starts stay on the grid.
  const std::vector<float> samples = audioForFrameCodes(std::vector<int>(234, 702), 300000);
  std::vector<double> reported;
  transcribe(models, samples, 1, [&](double fraction) { reported.push_back(fraction); });
  EXPECT_EQ(reported, (std::vector<double>{239360.0 / 300000.0}));
}

TEST(ChunkProcessing, SilenceGivesAnEmptyResult) {
  SyntheticParakeetModels models(AsrModelVersion::v3, wordScript(8192), wordVocabulary());
  const ASRResult result = transcribe(models, std::vector<float>(500000, 0.0f), 4);
  EXPECT_EQ(result.text, "");
  EXPECT_EQ(result.tokenTimings, std::vector<TokenTiming>{});
  EXPECT_FLOAT_EQ(result.confidence, 0.1f);
}

TEST(ChunkProcessing, FailuresEndTheTranscription) {
  SyntheticParakeetModels models(AsrModelVersion::v3, wordScript(8192), wordVocabulary());
  const Recording recording = wordsRecording(1000, 6, 0);

  models.preprocessorProgram().failOnCall(3);
  try {
    transcribe(models, recording.samples, 4);
    ADD_FAILURE() << "a failed window must fail the transcription";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find("Injected prediction failure"), std::string::npos) << error.what();
  }
  models.preprocessorProgram().reset();

  std::stop_source cancelled;
  cancelled.request_stop();
  EXPECT_THROW(transcribe(models, recording.samples, 4, {}, cancelled.get_token()), CancellationError);
  EXPECT_EQ(models.preprocessorProgram().callCount(), 0);

  // Cancelled while windows are in flight.
  std::stop_source midway;
  models.setPreprocessorHook([&](int call) {
    if (call == 2) midway.request_stop();
  });
  EXPECT_THROW(transcribe(models, recording.samples, 2, {}, midway.get_token()), CancellationError);
  models.setPreprocessorHook({});

  class FailingSource final : public AudioSampleSource {
   public:
    std::int64_t sampleCount() const override { return 600000; }
    void copySamples(float*, std::int64_t, std::int64_t) const override { throw std::runtime_error("source gone"); }
  };
  AsrManager manager(withWorkers(4), models.asrModels());
  const ChunkProcessor broken{.sampleSource = std::make_shared<FailingSource>(), .totalSamples = 600000};
  EXPECT_THROW(broken.process(manager, std::chrono::steady_clock::now()), std::runtime_error);
}

// The decoder's and the joint's failures leave the decoding loop through its
// error paths, which an empty unwind entry once made end the process.
TEST(ChunkProcessing, DecoderAndJointFailuresFailTheTranscription) {
  SyntheticParakeetModels models(AsrModelVersion::v3, wordScript(8192), wordVocabulary());
  const Recording recording = wordsRecording(1000, 6, 0);
  for (test_support::ml::ProgrammaticModel* program : {&models.decoderProgram(), &models.jointProgram()}) {
    for (const int call : {1, 2, 7}) {
      for (const int workers : {1, 4}) {
        program->reset();
        program->failOnCall(call);
        try {
          transcribe(models, recording.samples, workers);
          ADD_FAILURE() << "call " << call << " failed, " << workers << " workers: no error";
        } catch (const std::exception& error) {
          EXPECT_NE(std::string(error.what()).find("Injected prediction failure"), std::string::npos)
              << error.what();
        }
      }
    }
    program->reset();
  }
  EXPECT_EQ(transcribe(models, recording.samples, 4).text, recording.text);
}

TEST(ChunkProcessing, EveryEntryThatReadsAudioRefusesAMissingSource) {
  const ChunkProcessor sourceless{.sampleSource = nullptr, .totalSamples = 600000};
  AsrManager manager;
  std::vector<float> buffer(1280);
  const ChunkProcessor::WindowPlan plan{.readStart = 0, .readEnd = 240000};
  const std::vector<std::pair<const char*, std::function<void()>>> entries = {
      {"process", [&] { sourceless.process(manager, std::chrono::steady_clock::now()); }},
      {"speechEndSamples", [&] { sourceless.speechEndSamples(); }},
      {"silenceAlignedChunkStarts", [&] { sourceless.silenceAlignedChunkStarts(239360, 207360, true); }},
      {"shouldUseWarmupPrefix", [&] { sourceless.shouldUseWarmupPrefix(1280); }},
      {"boundaryEnergyScore", [&] { sourceless.boundaryEnergyScore(12800, 640); }},
      {"adaptiveSpeechRmsThreshold", [&] { sourceless.adaptiveSpeechRmsThreshold(); }},
      {"speechLikeSeconds", [&] { sourceless.speechLikeSeconds(0, 128000, 0.01f); }},
      {"repairSeamGaps",
       [&] {
         sourceless.repairSeamGaps({{1, 0}, {2, 100}}, manager, 2, 240000, 0.5, 0.01f, std::nullopt, {});
       }},
      {"decodeOneChunk", [&] { sourceless.decodeOneChunk(plan, manager, 2, 240000, std::nullopt, {}); }},
      {"readSamples", [&] { sourceless.readSamples(buffer.data(), 0, 1280); }},
      {"processWithDualDecodeArbitration",
       [&] {
         sourceless.processWithDualDecodeArbitration(manager, {&manager}, 2, 240000, AsrModelVersion::v3,
                                                      std::chrono::steady_clock::now());
       }},
  };
  for (const auto& [name, entry] : entries) {
    try {
      entry();
      ADD_FAILURE() << name << " ran without a source";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed) << name;
      EXPECT_EQ(error.payload(), "Window processor has no audio source") << name;
    }
  }
}

TEST(ChunkProcessing, WorkerPool) {
  SyntheticParakeetModels models(AsrModelVersion::v3, wordScript(8192), wordVocabulary());
  AsrManager manager(withWorkers(4), models.asrModels());
  const ChunkProcessor processor = decodingProcessorOver({});
  const auto pool = processor.makeWorkerPool(manager, 4);
  ASSERT_TRUE(pool);
  ASSERT_EQ(pool->workers.size(), 4u);
  EXPECT_EQ(pool->workers[0], &manager);
  EXPECT_EQ(pool->workers[3]->decoderModel(), manager.decoderModel());
  EXPECT_EQ(models.decoderProgram().loadCount(), 1);

  AsrManager empty;
  EXPECT_FALSE(processor.makeWorkerPool(empty, 4).has_value());
}

}  // namespace

}  // namespace kestrelvox
