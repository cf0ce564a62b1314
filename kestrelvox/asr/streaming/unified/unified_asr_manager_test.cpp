#include "kestrelvox/asr/streaming/unified/unified_asr_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "test_support/audio/audio_generators.h"
#include "test_support/audio/tone_codes.h"
#include "test_support/base/capture_log.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/ctc/rescorer_kit.h"
#include "test_support/process/process_helpers.h"
#include "test_support/download/hub_test.h"
#include "test_support/streaming/synthetic_unified.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using test_support::streaming::kMark;
using test_support::streaming::kUnifiedBlank;
using test_support::streaming::StreamingScript;
using test_support::streaming::SyntheticUnifiedModels;

constexpr int kUnifiedFrameSamples = 1280;
const UnifiedConfig kUnifiedConfig{70, 13, 13, 16000, kUnifiedFrameSamples, 128, 2, 640, kUnifiedBlank, 10};

// Words on tone codes; id 99 is emitted but has no piece.
StreamingScript unifiedWordsScript() {
  return StreamingScript(kUnifiedBlank)
      .word(3, {30})
      .word(7, {70, 71})
      .word(12, {120})
      .word(5, {50})
      .word(4, {40})
      .word(9, {99});
}

std::map<std::int64_t, std::string> unifiedVocabulary() {
  return {{30, kMark + "hello"}, {70, kMark + "wor"}, {71, "ld"}, {120, kMark + "seam"},
          {50, kMark + "again"}, {40, kMark + "end"}};
}

// `frames` encoder frames of silence with a word code on each listed frame.
std::vector<float> recording(std::size_t frames, const std::vector<std::pair<std::size_t, int>>& marks) {
  std::vector<int> codes(frames, 0);
  for (const auto& [frame, code] : marks) codes.at(frame) = code;
  return test_support::audio::audioForToneCodes(codes, kUnifiedFrameSamples, frames * kUnifiedFrameSamples);
}

platform::audio::PCMBuffer unifiedBufferOf(const std::vector<float>& samples) {
  return test_support::audio::makeFloatBuffer({samples}, 16000);
}

TokenTiming timing(const std::string& piece, int id, double start, double end) {
  return {piece, id, start, end, SyntheticUnifiedModels::tokenProbability(id)};
}

void expectNotInitialized(const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << "no error";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
    EXPECT_STREQ(error.what(), "AsrManager not initialized. Call initialize() first.");
  }
}

class UnifiedAsrManagerTest : public testing::Test {
 protected:
  void SetUp() override { folder_ = kit_.install(dir_ / "models"); }

  std::unique_ptr<UnifiedAsrManager> loaded() const {
    auto recognizer = std::make_unique<UnifiedAsrManager>(std::nullopt, kUnifiedConfig, UnifiedEncoderPrecision::int8);
    recognizer->loadModelsFrom(folder_);
    return recognizer;
  }

  test_support::TemporaryDirectory dir_;
  SyntheticUnifiedModels kit_{unifiedWordsScript(), unifiedVocabulary()};
  fs::path folder_;
};

// 30 s: "seam" lies in the overlap of the first two windows, "again" in that
// of the last two; "wor" and "ld" share a frame; id 99 has no piece.
TEST_F(UnifiedAsrManagerTest, ThirtySecondsGiveTheScriptWithSeamWordsOnce) {
  const auto audio = recording(375, {{10, 3}, {100, 7}, {170, 12}, {250, 9}, {340, 5}, {370, 4}});
  ASSERT_EQ(audio.size(), 480000u);
  const auto recognizer = loaded();
  const auto result = recognizer->transcribeWithTimings(audio);
  EXPECT_EQ(result.text, "hello world seam again end");
  const std::vector<TokenTiming> expected = {
      timing(" hello", 30, 0.8, 0.88),
      timing(" wor", 70, 8.0, 8.0),  // a token followed on its own frame ends where it starts
      timing("ld", 71, 8.0, 8.08),
      timing(" seam", 120, 13.6, 13.68),
      timing(" again", 50, 27.2, 27.28),
      timing(" end", 40, 29.6, 29.68),
  };
  ASSERT_EQ(result.tokenTimings.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const TokenTiming& got = result.tokenTimings[k];
    EXPECT_EQ(got.token, expected[k].token) << k;
    EXPECT_EQ(got.tokenId, expected[k].tokenId) << k;
    EXPECT_NEAR(got.startTime, expected[k].startTime, 1e-9) << k;
    EXPECT_NEAR(got.endTime, expected[k].endTime, 1e-9) << k;
    EXPECT_EQ(got.confidence, expected[k].confidence) << k;
  }
  EXPECT_EQ(recognizer->transcribe(audio), result.text);

  // Three windows, each decoded from a zero-padded 15-second buffer; the last
  // holds 480000 - 414720 samples.
  std::vector<double> melLengths;
  for (const auto& call : kit_.encoderProgram().calls()) {
    ASSERT_EQ(call.inputs.multiArray("mel").shape(), (ml::Shape{1, 128, 1501}));
    melLengths.push_back(call.values.at("mel_length").at(0));
  }
  ASSERT_GE(melLengths.size(), 3u);
  EXPECT_EQ(std::vector<double>(melLengths.begin(), melLengths.begin() + 3),
            (std::vector<double>{239360 / 160, 239360 / 160, 65280 / 160}));
}

// 60 s whose first two windows hear nothing: the first window with tokens is
// taken as it is, and the later seams still merge.
TEST_F(UnifiedAsrManagerTest, SixtySecondsAfterLeadingSilence) {
  const auto audio = recording(750, {{400, 3}, {495, 12}, {560, 7}, {660, 5}, {740, 4}});
  const auto recognizer = loaded();
  const auto result = recognizer->transcribeWithTimings(audio);
  EXPECT_EQ(result.text, "hello seam world again end");
  ASSERT_EQ(result.tokenTimings.size(), 6u);
  EXPECT_NEAR(result.tokenTimings.front().startTime, 32.0, 1e-9);
  EXPECT_NEAR(result.tokenTimings[1].startTime, 39.6, 1e-9);
  EXPECT_NEAR(result.tokenTimings.back().startTime, 59.2, 1e-9);
}

TEST(UnifiedAsrManagerTimings, TokenTimingsFromTimedTokens) {
  const Tokenizer::Vocabulary table = {{1, kMark + "a"}, {2, "b"}, {3, kMark + "c" + kMark}};
  const std::vector<WindowToken> tokens = {{1, 0, 0.5f, 0}, {7, 1, 0.1f, 0}, {2, 1, 0.6f, 0}, {3, 1, 0.7f, 0},
                                           {3, 9, 0.8f, 0}};
  const auto timings = UnifiedAsrManager::tokenTimings(tokens, 0.08, table, 0.76);
  // Unknown id 7 is skipped; equal frames end at their start but the last;
  // the final token is cut at the clip's end, 0.04 s after its start.
  ASSERT_EQ(timings.size(), 4u);
  const std::vector<std::tuple<std::string, int, double, double>> expected = {
      {" a", 1, 0.0, 0.08}, {"b", 2, 0.08, 0.08}, {" c ", 3, 0.08, 0.16}, {" c ", 3, 0.72, 0.76}};
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ(timings[k].token, std::get<0>(expected[k]));
    EXPECT_EQ(timings[k].tokenId, std::get<1>(expected[k]));
    EXPECT_NEAR(timings[k].startTime, std::get<2>(expected[k]), 1e-12);
    EXPECT_NEAR(timings[k].endTime, std::get<3>(expected[k]), 1e-12);
  }
  EXPECT_EQ(timings[3].confidence, 0.8f);
  EXPECT_TRUE(UnifiedAsrManager::tokenTimings(tokens, 0.08, {}, 1.0).empty());
  // A clip ending before the last start keeps it zero-length, not negative.
  const auto early = UnifiedAsrManager::tokenTimings({{1, 10, 1, 0}}, 0.08, table, 0.5);
  EXPECT_NEAR(early.at(0).endTime, 0.8, 1e-12);
}

TEST_F(UnifiedAsrManagerTest, TranscriptionNeedsLoadedModels) {
  UnifiedAsrManager recognizer(std::nullopt, kUnifiedConfig, UnifiedEncoderPrecision::int8);
  expectNotInitialized([&] { recognizer.transcribe(std::vector<float>(16000, 0.0f)); });
  expectNotInitialized([&] { recognizer.transcribeWithTimings({}); });
  expectNotInitialized([&] { recognizer.transcribe(unifiedBufferOf(std::vector<float>(1600, 0.0f))); });
  recognizer.loadModelsFrom(folder_);
  EXPECT_EQ(recognizer.transcribe(std::vector<float>{}), "");
  EXPECT_TRUE(recognizer.transcribeWithTimings({}).tokenTimings.empty());
  EXPECT_EQ(recognizer.transcribe(unifiedBufferOf(recording(40, {{10, 3}}))), "hello");
  recognizer.cleanup();
  expectNotInitialized([&] { recognizer.transcribe(std::vector<float>(16000, 0.0f)); });
}

TEST_F(UnifiedAsrManagerTest, EncoderWithoutItsOutputsFailsTheClip) {
  const auto recognizer = loaded();
  for (const std::string output : {"encoder", "encoder_length"}) {
    kit_.encoderProgram().reset();
    kit_.encoderProgram().omitOutput(output);
    try {
      recognizer->transcribe(recording(30, {{10, 3}}));
      ADD_FAILURE() << output;
    } catch (const ml::MLError& error) {
      EXPECT_EQ(error.code(), ml::MLError::Code::predictionFailed);
      EXPECT_EQ(error.what(),
                "Model parakeet_unified_encoder_int8.mlmodelc: the prediction did not produce output '" + output + "'");
    }
  }
}

TEST_F(UnifiedAsrManagerTest, EncoderLengthIsBoundedByTheFramesItGave) {
  const auto recognizer = loaded();
  const std::pair<double, const char*> cases[] = {
      {1e30, "hello"}, {std::numeric_limits<double>::quiet_NaN(), ""}, {-1e30, ""}};
  for (const auto& [length, text] : cases) {
    auto value = ml::MultiArray::make({1}, ml::DataType::float32);
    value.setValue(0, length);
    kit_.encoderProgram().replaceOutput("encoder_length", ml::FeatureValue(value));
    EXPECT_EQ(recognizer->transcribe(recording(30, {{10, 3}})), text) << length;
  }
}

TEST_F(UnifiedAsrManagerTest, StreamingProtocolTranscribesAtFinish) {
  const auto recognizer = loaded();
  std::vector<std::string> calls;
  recognizer->setPartialTranscriptCallback([&](const std::string& text) { calls.push_back(text); });
  EXPECT_EQ(recognizer->finish(), "");
  EXPECT_EQ(calls, std::vector<std::string>{""});

  const auto audio = recording(60, {{10, 3}, {40, 7}});
  recognizer->appendAudio(unifiedBufferOf(std::vector<float>(audio.begin(), audio.begin() + 30 * kUnifiedFrameSamples)));
  recognizer->processBufferedAudio();
  recognizer->appendAudio(unifiedBufferOf(std::vector<float>(audio.begin() + 30 * kUnifiedFrameSamples, audio.end())));
  recognizer->processBufferedAudio();
  EXPECT_EQ(calls.size(), 1u) << "no partial text while audio is collected";
  EXPECT_EQ(recognizer->getPartialTranscript(), "");
  EXPECT_EQ(recognizer->finish(), "hello world");
  EXPECT_EQ(calls, (std::vector<std::string>{"", "hello world"}));
  EXPECT_EQ(recognizer->getPartialTranscript(), "hello world");
  // The audio was consumed.
  EXPECT_EQ(recognizer->finish(), "");
}

TEST_F(UnifiedAsrManagerTest, FailedFinishKeepsTheAudioForALaterOne) {
  UnifiedAsrManager recognizer(std::nullopt, kUnifiedConfig, UnifiedEncoderPrecision::int8);
  recognizer.reset();  // harmless before any load
  recognizer.appendAudio(unifiedBufferOf(recording(30, {{10, 3}})));
  expectNotInitialized([&] { recognizer.finish(); });
  recognizer.loadModelsFrom(folder_);
  EXPECT_EQ(recognizer.finish(), "hello");

  recognizer.appendAudio(unifiedBufferOf(recording(30, {{10, 3}})));
  recognizer.reset();
  EXPECT_EQ(recognizer.getPartialTranscript(), "");
  EXPECT_EQ(recognizer.finish(), "");

  const std::string log = test_support::captureLog([&] {
    recognizer.cleanup();
    recognizer.cleanup();
  });
  std::size_t lines = 0;
  for (auto at = log.find("UnifiedAsrManager resources cleaned up"); at != std::string::npos;
       at = log.find("UnifiedAsrManager resources cleaned up", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u);
  recognizer.loadModelsFrom(folder_);
  recognizer.appendAudio(unifiedBufferOf(recording(30, {{10, 3}})));
  EXPECT_EQ(recognizer.finish(), "hello");
}

TEST(UnifiedAsrManagerModels, FilesVariantsAndEncoderConfiguration) {
  EXPECT_EQ(UnifiedAsrManager::requiredFiles(UnifiedEncoderPrecision::int8),
            (ModelNames::NameSet{"parakeet_unified_encoder_int8.mlmodelc", "parakeet_unified_decoder.mlmodelc",
                                 "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json"}));
  EXPECT_EQ(UnifiedAsrManager::requiredFiles(UnifiedEncoderPrecision::fp16),
            (ModelNames::NameSet{"parakeet_unified_encoder.mlmodelc", "parakeet_unified_decoder.mlmodelc",
                                 "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json"}));
  EXPECT_EQ(UnifiedAsrManager::hubVariant(UnifiedEncoderPrecision::int8), "offline");
  EXPECT_EQ(UnifiedAsrManager::hubVariant(UnifiedEncoderPrecision::fp16), "offline-fp16");
  for (const auto precision : {UnifiedEncoderPrecision::int8, UnifiedEncoderPrecision::fp16}) {
    EXPECT_EQ(UnifiedAsrManager(std::nullopt, kUnifiedConfig, precision).displayName(),
              "Parakeet Unified 0.6B (offline 15s batch)");
  }
}

TEST_F(UnifiedAsrManagerTest, EncoderLoadsWithTheConfigurationForItsPrecision) {
  kit_.install(dir_ / "models", UnifiedEncoderPrecision::fp16);
  const auto all = [] {
    ml::ModelConfiguration configuration;
    configuration.computeUnits = ml::ComputeUnits::all;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
  }();
  ml::ModelConfiguration cpuOnly;
  cpuOnly.computeUnits = ml::ComputeUnits::cpuOnly;
  struct Case {
    std::optional<ml::ModelConfiguration> given;
    UnifiedEncoderPrecision precision;
    ml::ComputeUnits units;
    bool lowPrecision;
  };
  const std::vector<Case> cases = {
      {std::nullopt, UnifiedEncoderPrecision::int8, ml::ComputeUnits::cpuAndNeuralEngine, true},
      // A fresh configuration: nothing of the given one is copied.
      {all, UnifiedEncoderPrecision::int8, ml::ComputeUnits::cpuAndNeuralEngine, false},
      {cpuOnly, UnifiedEncoderPrecision::int8, ml::ComputeUnits::cpuOnly, false},
      {all, UnifiedEncoderPrecision::fp16, ml::ComputeUnits::all, true},
  };
  for (const Case& c : cases) {
    kit_.encoderProgram().reset();
    kit_.decoderProgram().reset();
    UnifiedAsrManager recognizer(c.given, kUnifiedConfig, c.precision);
    recognizer.loadModelsFrom(folder_);
    EXPECT_EQ(recognizer.transcribe(recording(30, {{10, 3}})), "hello");
    const auto encoderCalls = kit_.encoderProgram().calls();
    const auto decoderCalls = kit_.decoderProgram().calls();
    ASSERT_FALSE(encoderCalls.empty());
    ASSERT_FALSE(decoderCalls.empty());
    EXPECT_EQ(encoderCalls.front().computeUnits, c.units) << toString(c.precision);
    EXPECT_EQ(decoderCalls.front().computeUnits, ml::ComputeUnits::cpuOnly);
    const ml::ModelConfiguration chosen =
        UnifiedAsrManager::encoderConfiguration(c.precision, recognizer.mlConfiguration());
    EXPECT_EQ(chosen.computeUnits, c.units);
    EXPECT_EQ(chosen.allowLowPrecisionAccumulationOnGPU, c.lowPrecision);
  }
}

// One recording both kits read: the unified kit hears tone codes, the CTC
// kit reads the sample at the start of each frame, which a smooth bump there
// sets to the CTC frame code while leaving the tones' bands alone.
std::vector<float> withCtcCodes(std::vector<float> audio, const std::vector<std::pair<std::size_t, int>>& ctcCodes) {
  constexpr int kHalfWidth = 640;
  for (const auto& [frame, code] : ctcCodes) {
    const auto center = static_cast<std::int64_t>(frame) * kUnifiedFrameSamples;
    const double peak = 0.25 + code / 1024.0 - audio.at(static_cast<std::size_t>(center));
    for (std::int64_t k = -kHalfWidth + 1; k < kHalfWidth; ++k) {
      const std::int64_t at = center + k;
      if (at < 0 || at >= static_cast<std::int64_t>(audio.size())) continue;
      const double shape = 0.5 * (1 + std::cos(3.14159265358979323846 * static_cast<double>(k) / kHalfWidth));
      audio[static_cast<std::size_t>(at)] += static_cast<float>(peak * shape);
    }
  }
  return audio;
}

TEST(UnifiedAsrManagerBoosting, TheWholeClipIsRescoredOnceAndTimingsKeepTheTokens) {
  namespace kit = test_support::ctc::rescorer_kit;
  test_support::TemporaryDirectory home;
  test_support::process::ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", home.path().string());
  constexpr int kTermCode = 1;
  test_support::ctc::CtcScript ctcScript(static_cast<int>(kit::pieces().size()) + 1);
  ctcScript.on(kTermCode, static_cast<int>(kit::idOf("kubernetes")));
  const test_support::ctc::SyntheticCtcModels ctc(ctcScript, kit::pieces());
  const fs::path ctcFolder = ctc.install(home.path() / "Kestrelvox" / "Models", CtcModelVariant::ctc110m);

  const SyntheticUnifiedModels unified(
      StreamingScript(kUnifiedBlank).word(3, {30}).word(7, {70}).word(12, {120}),
      {{30, kMark + "we"}, {70, kMark + "kubernets"}, {120, kMark + "daily"}});
  const fs::path folder = unified.install(home.path() / "unified");
  const auto audio = withCtcCodes(recording(40, {{10, 3}, {20, 7}, {21, 7}, {30, 12}}), {{20, kTermCode}, {21, kTermCode}});

  UnifiedAsrManager recognizer(std::nullopt, kUnifiedConfig, UnifiedEncoderPrecision::int8);
  recognizer.loadModelsFrom(folder);
  ASSERT_EQ(recognizer.transcribe(audio), "we kubernets daily");
  const auto plain = recognizer.transcribeWithTimings(audio);

  const std::string log = test_support::captureLog([&] {
    recognizer.configureVocabularyBoosting(kit::vocabularyOf({kit::term("Kubernetes", {"kubernetes"})}),
                                           CtcModels::loadDirect(ctcFolder, CtcModelVariant::ctc110m));
  });
  EXPECT_NE(log.find("Vocabulary boosting configured with 1 terms"), std::string::npos);
  ctc.melProgram().reset();
  EXPECT_EQ(recognizer.transcribe(audio), "we Kubernetes daily");
  // One call over the whole clip.
  EXPECT_EQ(ctc.melProgram().callCount(), 1);
  const auto boosted = recognizer.transcribeWithTimings(audio);
  EXPECT_EQ(boosted.text, "we Kubernetes daily");
  EXPECT_EQ(boosted.tokenTimings, plain.tokenTimings);
  EXPECT_EQ(boosted.tokenTimings.at(1).token, " kubernets");
  // Boosting outlives a clean-up.
  recognizer.cleanup();
  EXPECT_TRUE(recognizer.hasVocabularyBoosting());
}

class UnifiedAsrManagerHubTest : public HubTest {};

TEST_F(UnifiedAsrManagerHubTest, DownloadsIntoTheModelsRootAndLoadsFirstTime) {
  const SyntheticUnifiedModels kit(unifiedWordsScript(), unifiedVocabulary());
  const test_support::TemporaryDirectory staging;
  kit.install(staging.path(), UnifiedEncoderPrecision::int8);
  hub->addFolder("Kestrelworks/parakeet-unified-en-0.6b-coreml", staging.path());
  // The repository ships its metadata beside the models.
  hub->addFile("Kestrelworks/parakeet-unified-en-0.6b-coreml", "metadata.json", "{}");
  test_support::TemporaryDirectory root;

  UnifiedAsrManager recognizer(std::nullopt, kUnifiedConfig, UnifiedEncoderPrecision::int8);
  recognizer.loadModels(root.path(), std::nullopt);
  EXPECT_TRUE(fs::exists(root / "parakeet-unified-en-0.6b" / "parakeet_unified_encoder_int8.mlmodelc"));
  EXPECT_TRUE(fs::exists(root / "parakeet-unified-en-0.6b" / "vocab.json"));
  EXPECT_FALSE(fs::exists(root / "parakeet-unified-en-0.6b" / "parakeet-unified-en-0.6b"));
  // Downloaded once: no purge and second download after a failed load.
  std::size_t vocabDownloads = 0;
  for (const auto& request : hub->requests()) {
    if (request.path.ends_with("/vocab.json")) ++vocabDownloads;
  }
  EXPECT_EQ(vocabDownloads, 1u);
  EXPECT_EQ(recognizer.transcribe(recording(30, {{10, 3}})), "hello");
}

}  // namespace
}  // namespace kestrelvox
