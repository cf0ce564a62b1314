// The multilingual recognizer's chunk pipeline, decoding and audio intake.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kestrelvox/asr/streaming/nemotron/streaming_nemotron_multilingual_asr_manager.h"
#include "kestrelvox/asr/streaming/nemotron/streaming_nemotron_multilingual_test_peer.h"
#include "test_support/audio/audio_generators.h"
#include "test_support/audio/tone_codes.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/ml/programmatic_model.h"
#include "test_support/process/process_helpers.h"
#include "test_support/streaming/synthetic_multilingual.h"

namespace kestrelvox {
namespace multilingual_pipeline_test {

namespace fs = std::filesystem;
namespace ml = platform::ml;
namespace ids = test_support::streaming::multilingual_ids;
using Manager = StreamingNemotronMultilingualAsrManager;
using Peer = StreamingNemotronMultilingualAsrManagerTestPeer;
using Kit = test_support::streaming::SyntheticMultilingualModels;
using test_support::process::ScopedEnvironmentVariable;
using test_support::streaming::MultilingualInstall;
using test_support::streaming::MultilingualLayout;
using test_support::streaming::StreamingScript;

constexpr std::size_t kPipelineChunk = 17920;
constexpr int kPipelineFrameSamples = 1280;

// Codes 2 to 5: the English tag, "hello", "world", "."; code 6 answers a
// comma whatever came before.
StreamingScript multilingualWordsScript() {
  StreamingScript script(ids::kBlank);
  script.word(2, {ids::kTagEn}).word(3, {ids::kHello}).word(4, {ids::kWorld}).word(5, {ids::kPeriod});
  script.on(6, {ids::kComma});
  return script;
}

// Frame codes over `frames` encoder frames, zero except `marks`.
std::vector<float> audioWith(std::size_t frames, const std::vector<std::pair<std::size_t, int>>& marks) {
  std::vector<int> codes(frames, 0);
  for (const auto& [frame, code] : marks) codes.at(frame) = code;
  return test_support::audio::audioForToneCodes(codes, kPipelineFrameSamples);
}

// Four chunks: the tag at frame 1, "hello" at 3, "world" at 20, "." at 47
// (frame 5 of the fourth chunk).
std::vector<float> sentence() { return audioWith(56, {{1, 2}, {3, 3}, {20, 4}, {47, 5}}); }

TokenTiming timing(const std::string& piece, int id, std::int64_t frame) {
  const double start = static_cast<double>(frame) * 0.08;
  return {piece, id, start, start + 0.08, 1.0f};
}

const std::vector<TokenTiming>& sentenceTimings() {
  static const std::vector<TokenTiming> timings = {timing(test_support::streaming::kMark + "hello", ids::kHello, 3),
                                                   timing(test_support::streaming::kMark + "world", ids::kWorld, 20),
                                                   timing(".", ids::kPeriod, 47)};
  return timings;
}

// The switches of the pipeline unset, whatever the environment holds.
struct QuietEnvironment {
  ScopedEnvironmentVariable speculative{"KESTRELVOX_ENABLE_SMART_SPECULATIVE", std::nullopt};
  ScopedEnvironmentVariable tripleStage{"KESTRELVOX_DISABLE_TRIPLE_STAGE", std::nullopt};
  ScopedEnvironmentVariable prealloc{"KESTRELVOX_DISABLE_TOKEN_PREALLOC", std::nullopt};
};

class MultilingualPipelineTest : public ::testing::Test {
 protected:
  QuietEnvironment environment;
  test_support::TemporaryDirectory root;

  // A recognizer loaded from `bundles` of `kit`, call counts from zero.
  std::unique_ptr<Manager> load(const Kit& kit, const std::vector<std::string>& bundles, const std::string& name) {
    const fs::path folder = kit.install(root / name, MultilingualInstall{bundles, {}});
    auto manager = std::make_unique<Manager>();
    manager->loadModels(folder);
    for (const std::string& role : Kit::roles()) {
      if (kit.hasModel(role)) kit.program(role).reset();
    }
    return manager;
  }
};

const std::vector<std::string> kB3 = {Kit::encoderRole, Kit::decoderJointNoEncProjRole};
const std::vector<std::string> kB2 = {Kit::encoderRole, Kit::decoderJointArgmaxRole};
const std::vector<std::string> kB1 = {Kit::encoderRole, Kit::decoderJointRole};
const std::vector<std::string> kBare = {Kit::encoderRole, Kit::decoderRole, Kit::jointRole};

TEST_F(MultilingualPipelineTest, EveryDecodePathTranscribesTheScriptWithItsTimings) {
  const Kit kit{multilingualWordsScript()};
  struct Case {
    std::string name;
    std::vector<std::string> bundles;
    std::string role;
  };
  const std::vector<Case> cases = {{"b3", kB3, Kit::decoderJointNoEncProjRole},
                                   {"b2", kB2, Kit::decoderJointArgmaxRole},
                                   {"b1", kB1, Kit::decoderJointRole},
                                   {"bare", kBare, Kit::jointRole}};
  for (const Case& test : cases) {
    auto manager = load(kit, test.bundles, test.name);
    std::vector<std::string> partials;
    manager->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    manager->process(sentence());
    EXPECT_EQ(manager->getTokenTimings(), sentenceTimings()) << test.name;
    const Manager::FinishResult result = manager->finishWithTokenTimings();
    EXPECT_EQ(result.text, "hello world.") << test.name;
    EXPECT_EQ(result.timings, sentenceTimings()) << test.name;
    EXPECT_EQ(manager->detectedLanguage(), "en") << test.name;
    EXPECT_EQ(manager->lastDecodeStats(), (Manager::DecodeStats{4, "en", 4})) << test.name;
    // One callback per chunk that emitted, with the whole transcript.
    EXPECT_EQ(partials, (std::vector<std::string>{"hello", "hello world", "hello world."})) << test.name;
    // 56 frames, one blank step each, plus one step per emitted token.
    EXPECT_EQ(kit.program(test.role).callCount(), 56 + 4) << test.name;
    EXPECT_GT(manager->decNanos(), 0u);
    EXPECT_EQ(manager->chunkCount(), 4);
  }
}

TEST_F(MultilingualPipelineTest, TenTokensEndAFrameAndTheStateAdvancesOnlyWithTokens) {
  const Kit kit{multilingualWordsScript()};
  auto manager = load(kit, kB1, "b1");
  manager->process(audioWith(14, {{4, 6}}));
  const std::vector<TokenTiming> timings = manager->getTokenTimings();
  ASSERT_EQ(timings.size(), 10u);
  for (const TokenTiming& entry : timings) EXPECT_EQ(entry, timing(",", ids::kComma, 4));
  // 13 blank frames of one call each, and ten calls at frame 4.
  const std::vector<test_support::ml::RecordedCall> calls = kit.program(Kit::decoderJointRole).calls();
  ASSERT_EQ(calls.size(), 23u);
  // The step after the tenth token is the next frame's, fed the tenth token.
  EXPECT_EQ(calls[14].values.at("token"), std::vector<double>{ids::kComma});
  EXPECT_EQ(calls[3].values.at("token"), std::vector<double>{ids::kBlank});
  EXPECT_EQ(calls[4].values.at("token"), std::vector<double>{ids::kBlank});
  EXPECT_EQ(Peer::lastToken(*manager), ids::kComma);
}

TEST_F(MultilingualPipelineTest, B3WithoutAProjectionFallsToTheNextPath) {
  MultilingualLayout layout;
  layout.encoderProjection = false;
  const Kit kit{multilingualWordsScript(), layout};
  auto manager = load(kit, {Kit::encoderRole, Kit::decoderJointNoEncProjRole, Kit::decoderRole, Kit::jointRole}, "b3");
  manager->process(sentence());
  EXPECT_EQ(manager->finish(), "hello world.");
  EXPECT_EQ(kit.program(Kit::decoderJointNoEncProjRole).callCount(), 0);
  EXPECT_EQ(kit.program(Kit::jointRole).callCount(), 60);
}

TEST_F(MultilingualPipelineTest, OutputsAreReadThroughTheirElementTypeAndStrides) {
  const Kit kit{multilingualWordsScript()};
  struct Case {
    std::string name;
    std::vector<std::string> bundles;
    std::string role;
    bool float16;
  };
  const std::vector<Case> cases = {{"b1-half", kB1, Kit::decoderJointRole, true},
                                   {"b1-strided", kB1, Kit::decoderJointRole, false},
                                   {"b2-strided", kB2, Kit::decoderJointArgmaxRole, false},
                                   {"b3-half", kB3, Kit::decoderJointNoEncProjRole, true},
                                   {"encoder-strided", kB3, Kit::encoderRole, false},
                                   {"bare-half", kBare, Kit::decoderRole, true}};
  for (const Case& test : cases) {
    auto manager = load(kit, test.bundles, test.name);
    if (test.float16) {
      kit.program(test.role).setFloat16Outputs(true);
    } else {
      kit.program(test.role).setStridedOutputs(true);
    }
    manager->process(sentence());
    const Manager::FinishResult result = manager->finishWithTokenTimings();
    EXPECT_EQ(result.text, "hello world.") << test.name;
    EXPECT_EQ(result.timings, sentenceTimings()) << test.name;
    kit.program(test.role).reset();
  }
}

TEST_F(MultilingualPipelineTest, AChunkThatFailsInItsDecodingLeavesTheStreamAsItWasAndARetryFinishesIt) {
  const Kit kit{multilingualWordsScript()};
  for (const bool prefetch : {true, false}) {
    ScopedEnvironmentVariable tripleStage("KESTRELVOX_DISABLE_TRIPLE_STAGE",
                                          prefetch ? std::nullopt : std::optional<std::string>("1"));
    auto manager = load(kit, kB1, prefetch ? "prefetch" : "serial");
    const std::vector<float> audio = sentence();
    manager->process(std::span<const float>(audio.data(), kPipelineChunk));
    const ml::MultiArray h = Peer::array(*manager, "hState");
    const std::int32_t token = Peer::lastToken(*manager);
    // The second chunk emits "world" at its frame 6 (calls 7 and 8), then
    // fails at frame 8.
    kit.program(Kit::decoderJointRole).reset();
    kit.program(Kit::decoderJointRole).failOnCall(10);
    try {
      manager->process(std::span<const float>(audio.data() + kPipelineChunk, audio.size() - kPipelineChunk));
      ADD_FAILURE() << "the chunk did not fail";
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find("Injected"), std::string::npos) << error.what();
    }
    EXPECT_EQ(Peer::tokenIds(*manager), (std::vector<std::int64_t>{ids::kTagEn, ids::kHello}));
    EXPECT_EQ(manager->getTokenTimings(), std::vector<TokenTiming>{sentenceTimings()[0]});
    EXPECT_TRUE(Peer::array(*manager, "hState") == h);
    EXPECT_EQ(Peer::lastToken(*manager), token);
    EXPECT_EQ(Peer::absoluteFrameBase(*manager), 14);
    EXPECT_EQ(Peer::audioBufferOffset(*manager), static_cast<std::int64_t>(kPipelineChunk));

    // The retry decodes the failed chunk once, with its own encoder output.
    manager->process(std::vector<float>{});
    const Manager::FinishResult result = manager->finishWithTokenTimings();
    EXPECT_EQ(result.text, "hello world.") << prefetch;
    EXPECT_EQ(result.timings, sentenceTimings()) << prefetch;
  }
}

TEST_F(MultilingualPipelineTest, AMissingOutputFailsTheStepNamingModelAndOutput) {
  const Kit kit{multilingualWordsScript()};
  struct Case {
    std::vector<std::string> bundles;
    std::string role;
    std::string output;
  };
  const std::vector<Case> cases = {
      {kB1, Kit::decoderJointRole, "c_out"},         {kB2, Kit::decoderJointArgmaxRole, "token_id"},
      {kB3, Kit::decoderJointNoEncProjRole, "logits"}, {kBare, Kit::decoderRole, "decoder_out"},
      {kBare, Kit::jointRole, "logits"},               {kB1, Kit::encoderRole, "encoded"},
  };
  for (const Case& test : cases) {
    const std::string message =
        "Model " + test.role + ".mlmodelc: the prediction did not produce output '" + test.output + "'";
    auto manager = load(kit, test.bundles, test.role + test.output);
    kit.program(test.role).omitOutput(test.output);
    try {
      manager->process(sentence());
      ADD_FAILURE() << message;
    } catch (const ml::MLError& error) {
      EXPECT_EQ(error.code(), ml::MLError::Code::predictionFailed);
      EXPECT_EQ(std::string(error.what()), message);
    }
    EXPECT_EQ(manager->chunkCount(), 1) << message;
    EXPECT_EQ(Peer::processedChunks(*manager), 0) << message;
    kit.program(test.role).reset();
  }
}

// NaN never won the arg-max and B2 decides inside the model, so a step model
// answering NaN still wrote tokens: the logits of every path, and the
// states B2 hands on, are refused by name and the chunk is not consumed.
TEST_F(MultilingualPipelineTest, NonFiniteStepOutputsFailTheChunkNamingThem) {
  const Kit kit{multilingualWordsScript()};
  const std::vector<std::string> speculative = {Kit::encoderRole, Kit::decoderRole, Kit::jointRole,
                                                Kit::decoderJointRole, Kit::jointBatchedRole};
  struct Case {
    std::vector<std::string> bundles;
    std::string role;
    std::string output;
    std::int64_t index;
    std::string named;
  };
  const std::vector<Case> cases = {
      {kB1, Kit::decoderJointRole, "logits", 3, "Nemotron decoder_joint output logits"},
      {kB2, Kit::decoderJointArgmaxRole, "h_out", 5, "Nemotron decoder_joint_argmax output h_out"},
      {kB2, Kit::decoderJointArgmaxRole, "c_out", 30, "Nemotron decoder_joint_argmax output c_out"},
      {kB3, Kit::decoderJointNoEncProjRole, "logits", 3, "Nemotron decoder_joint_noencproj output logits"},
      {kBare, Kit::jointRole, "logits", 3, "Nemotron joint output logits"},
      {speculative, Kit::jointBatchedRole, "logits", 3, "Nemotron joint_noencproj_batched output logits"},
  };
  for (const Case& test : cases) {
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
      SCOPED_TRACE(test.role + " " + test.output + " " + std::to_string(bad));
      auto manager = load(kit, test.bundles, test.role + test.output);
      kit.program(test.role).overwriteOutputElement(test.output, test.index, bad);
      try {
        manager->process(sentence());
        ADD_FAILURE() << "no error";
      } catch (const ASRError& error) {
        EXPECT_EQ(std::string(error.what()), "ASR processing failed: " + test.named +
                                                 " holds a value that is not finite at index " +
                                                 std::to_string(test.index));
      }
      EXPECT_EQ(Peer::processedChunks(*manager), 0);
      kit.program(test.role).reset();
    }
  }
}

TEST_F(MultilingualPipelineTest, AChunkWithoutEncoderFramesDecodesNothingEvenWithoutADecodePath) {
  const Kit kit{multilingualWordsScript()};
  auto manager = load(kit, kB1, "b1");
  Peer::model(*manager, "decoder_joint").reset();
  Peer::prefetchedEncoded(*manager) = ml::MultiArray::make({1, 32, 0}, ml::DataType::float32);
  const std::vector<float> chunk(kPipelineChunk, 0.0f);
  EXPECT_EQ(Peer::processChunk(*manager, chunk), nullptr);
  EXPECT_EQ(Peer::processedChunks(*manager), 1);
  EXPECT_EQ(Peer::absoluteFrameBase(*manager), 0);
  EXPECT_EQ(Peer::lastToken(*manager), ids::kBlank);

  // An encoder output of fewer than three dimensions is refused.
  Peer::prefetchedEncoded(*manager) = ml::MultiArray::make({1, 32}, ml::DataType::float32);
  EXPECT_THROW(Peer::processChunk(*manager, chunk), ASRError);
}

TEST_F(MultilingualPipelineTest, LanguageTagsAreDetectedButNotTimedAndTokenArraysMayBeFresh) {
  const Kit kit{multilingualWordsScript()};
  for (const bool fresh : {false, true}) {
    ScopedEnvironmentVariable prealloc("KESTRELVOX_DISABLE_TOKEN_PREALLOC",
                                       fresh ? std::optional<std::string>("") : std::nullopt);
    auto manager = load(kit, kB1, fresh ? "fresh" : "reused");
    manager->process(audioWith(14, {{1, 2}, {3, 3}}));
    EXPECT_EQ(manager->detectedLanguage(), "en");
    EXPECT_EQ(Peer::tokenIds(*manager), (std::vector<std::int64_t>{ids::kTagEn, ids::kHello}));
    EXPECT_EQ(manager->getTokenTimings(), std::vector<TokenTiming>{sentenceTimings()[0]});
    const ml::MultiArray reusable = Peer::array(*manager, "tokenInputBuf");
    for (const test_support::ml::RecordedCall& call : kit.program(Kit::decoderJointRole).calls()) {
      EXPECT_EQ(call.inputs.multiArray("token") == reusable, !fresh);
    }
  }
}

// ---- the look-ahead of the next chunk ----

TEST_F(MultilingualPipelineTest, TheLookAheadChangesNothingButWhereTheEncoderRuns) {
  const Kit kit{multilingualWordsScript()};
  MultilingualLayout withoutCacheTime;
  withoutCacheTime.cacheTimeOutput = false;
  const Kit kitWithoutCacheTime{multilingualWordsScript(), withoutCacheTime};
  struct Case {
    std::string name;
    std::optional<std::string> disable;
    bool stateful;
    bool cacheTimeOutput;
    bool adopts;
  };
  const std::vector<Case> cases = {
      {"on", std::nullopt, false, true, true},
      {"off", "1", false, true, false},
      {"off-by-zero", "0", false, true, false},
      {"stateful", std::nullopt, true, true, false},
      {"no-cache-time", std::nullopt, false, false, false},
  };
  for (const Case& test : cases) {
    const Kit& models = test.cacheTimeOutput ? kit : kitWithoutCacheTime;
    ScopedEnvironmentVariable tripleStage("KESTRELVOX_DISABLE_TRIPLE_STAGE", test.disable);
    auto manager =
        load(models, {test.stateful ? Kit::statefulEncoderRole : Kit::encoderRole, Kit::decoderJointRole}, test.name);
    const std::vector<float> audio = sentence();
    // Two chunks: the first carries the second as look-ahead.
    manager->process(std::span<const float>(audio.data(), 2 * kPipelineChunk + 100));
    const std::string role = test.stateful ? Kit::statefulEncoderRole : Kit::encoderRole;
    // A look-ahead whose result cannot be adopted is encoded again.
    const bool wasted = !test.cacheTimeOutput;
    EXPECT_EQ(models.program(role).callCount(), wasted ? 3 : 2) << test.name;
    manager->process(std::span<const float>(audio.data() + 2 * kPipelineChunk + 100, 2 * kPipelineChunk - 100));
    // The third chunk had the fourth buffered behind it.
    EXPECT_EQ(static_cast<bool>(Peer::prefetchedEncoded(*manager)), false) << test.name;
    const Manager::FinishResult result = manager->finishWithTokenTimings();
    EXPECT_EQ(result.text, "hello world.") << test.name;
    EXPECT_EQ(result.timings, sentenceTimings()) << test.name;
    EXPECT_EQ(models.program(role).callCount(), wasted ? 6 : 4) << test.name;
    models.program(Kit::encoderRole).reset();

    // Whether the first of three chunks left the second's encoder output.
    auto probe = load(models, {test.stateful ? Kit::statefulEncoderRole : Kit::encoderRole, Kit::decoderJointRole},
                      test.name + "-probe");
    const std::vector<float> chunks(audio.begin(), audio.begin() + 2 * kPipelineChunk);
    EXPECT_EQ(Peer::processChunk(*probe, std::span<const float>(chunks.data(), kPipelineChunk),
                                 std::vector<float>(chunks.begin() + kPipelineChunk, chunks.end())),
              nullptr);
    EXPECT_EQ(static_cast<bool>(Peer::prefetchedEncoded(*probe)), test.adopts) << test.name;
    models.program(Kit::encoderRole).reset();
  }
}

TEST_F(MultilingualPipelineTest, AFailingLookAheadStillConsumesTheDecodedChunk) {
  const Kit kit{multilingualWordsScript()};
  auto manager = load(kit, kB1, "b1");
  std::vector<std::string> partials;
  manager->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
  // Call 1 encodes the first chunk, call 2 is the look-ahead at the second.
  kit.program(Kit::encoderRole).failOnCall(2);
  const std::vector<float> audio = sentence();
  EXPECT_THROW(manager->process(std::span<const float>(audio.data(), 2 * kPipelineChunk)), ml::MLError);
  EXPECT_EQ(partials, std::vector<std::string>{"hello"});
  EXPECT_EQ(Peer::absoluteFrameBase(*manager), 14);
  EXPECT_EQ(Peer::processedChunks(*manager), 1);
  EXPECT_EQ(Peer::audioBufferOffset(*manager), static_cast<std::int64_t>(kPipelineChunk));
  manager->process(std::span<const float>(audio.data() + 2 * kPipelineChunk, 2 * kPipelineChunk));
  const Manager::FinishResult result = manager->finishWithTokenTimings();
  EXPECT_EQ(result.text, "hello world.");
  EXPECT_EQ(result.timings, sentenceTimings());
}

// ---- the energy gate ----

TEST(MultilingualGateSettingsTest, TheReadersKeepOnlyValuesInTheirRange) {
  const std::vector<std::pair<std::optional<std::string>, float>> thresholds = {
      {"0.02", 0.02f}, {"1", 0.0f}, {"0", 0.0f}, {"-0.1", 0.0f}, {"abc", 0.0f}, {"", 0.0f}, {std::nullopt, 0.0f}};
  for (const auto& [value, expected] : thresholds) {
    ScopedEnvironmentVariable variable("KESTRELVOX_VAD_RMS_THRESHOLD", value);
    EXPECT_EQ(Manager::readVadRmsThreshold(), expected) << value.value_or("(unset)");
  }
  const std::vector<std::pair<std::optional<std::string>, std::int64_t>> hangovers = {
      {"5", 5}, {"+5", 5}, {"0", 2}, {"-3", 2}, {"2.5", 2}, {" 3", 2}, {"", 2}, {std::nullopt, 2}};
  for (const auto& [value, expected] : hangovers) {
    ScopedEnvironmentVariable variable("KESTRELVOX_VAD_HANGOVER_CHUNKS", value);
    EXPECT_EQ(Manager::readVadHangoverChunks(), expected) << value.value_or("(unset)");
  }
}

// The gate's settings are read once per process: this test runs the gate
// test below in a child process with them set.
TEST(MultilingualGateTest, QuietChunksAreSkippedAfterTheHangover) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const test_support::process::CommandResult result = test_support::process::runCommand(
      "KV_MULTILINGUAL_GATE_CHILD=1 KESTRELVOX_VAD_RMS_THRESHOLD=0.0009765625 KESTRELVOX_VAD_HANGOVER_CHUNKS=2 " +
      test_support::process::shellQuoted(self) + " --gtest_filter=MultilingualGateChildTest.* 2>&1");
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

TEST(MultilingualGateChildTest, GateWithThresholdAndHangover) {
  if (std::getenv("KV_MULTILINGUAL_GATE_CHILD") == nullptr) GTEST_SKIP() << "runs inside MultilingualGateTest";
  QuietEnvironment environment;
  const float threshold = 0.0009765625f;
  ASSERT_EQ(Manager::vadRmsThreshold(), threshold);
  test_support::TemporaryDirectory root;
  const Kit kit{multilingualWordsScript()};
  Manager manager;
  manager.loadModels(kit.install(root / "b1", MultilingualInstall{kB1, {}}));
  kit.program(Kit::encoderRole).reset();

  const std::vector<float> quiet(kPipelineChunk, 0.0f);
  std::vector<float> loud = audioWith(14, {{3, 3}});
  std::vector<float> three = quiet;
  three.insert(three.end(), quiet.begin(), quiet.end());
  three.insert(three.end(), quiet.begin(), quiet.end());
  manager.process(three);
  EXPECT_EQ(manager.chunkCount(), 3);
  EXPECT_EQ(manager.vadSkipCount(), 2);
  EXPECT_EQ(Peer::processedChunks(manager), 1);
  EXPECT_EQ(Peer::quietChunks(manager), 3);
  EXPECT_EQ(Peer::absoluteFrameBase(manager), 42);
  // Only the first quiet chunk reached the encoder; the quiet look-aheads
  // were not encoded.
  EXPECT_EQ(kit.program(Kit::encoderRole).callCount(), 1);

  manager.process(loud);
  EXPECT_EQ(Peer::quietChunks(manager), 0);
  EXPECT_EQ(manager.getTokenTimings(), std::vector<TokenTiming>{timing(test_support::streaming::kMark + "hello",
                                                                          ids::kHello, 42 + 3)});

  // An empty chunk is quiet (here the second in a row, so skipped); a chunk
  // exactly at the threshold is loud.
  EXPECT_EQ(Peer::processChunk(manager, quiet), nullptr);
  EXPECT_EQ(Peer::processChunk(manager, std::vector<float>{}), nullptr);
  EXPECT_EQ(Peer::quietChunks(manager), 2);
  EXPECT_EQ(manager.vadSkipCount(), 3);
  EXPECT_EQ(Peer::processChunk(manager, std::vector<float>(kPipelineChunk, threshold)), nullptr);
  EXPECT_EQ(Peer::quietChunks(manager), 0);
  EXPECT_EQ(manager.vadSkipCount(), 3);
}

// ---- mel cache and steps ----

ml::MultiArray melOf(std::int64_t bins, std::int64_t frames, float base) {
  ml::MultiArray mel = ml::MultiArray::make({1, bins, frames}, ml::DataType::float32);
  for (std::int64_t m = 0; m < bins; ++m) {
    for (std::int64_t f = 0; f < frames; ++f) mel.setValue({0, m, f}, base + static_cast<float>(m * 1000 + f));
  }
  return mel;
}

TEST(MultilingualMelCacheTest, TheCacheJoinsChunksWithTheirLeftContext) {
  const ml::MultiArray first = melOf(128, 112, 1);
  const ml::MultiArray joined = Manager::prependMelCachePure({}, first, 121, 128, 9);
  ASSERT_EQ(joined.shape(), (ml::Shape{1, 128, 121}));
  for (const std::int64_t m : {0, 127}) {
    for (std::int64_t f = 0; f < 9; ++f) EXPECT_EQ(joined.value({0, m, f}), 0.0);
    for (std::int64_t f = 0; f < 112; ++f) EXPECT_EQ(joined.value({0, m, 9 + f}), first.value({0, m, f}));
  }
  const ml::MultiArray cache = Manager::extractMelCachePure(first, 128, 9);
  ASSERT_EQ(cache.shape(), (ml::Shape{1, 128, 9}));
  EXPECT_EQ(cache.value({0, 5, 0}), first.value({0, 5, 103}));
  EXPECT_EQ(cache.value({0, 5, 8}), first.value({0, 5, 111}));

  // A longer chunk enters only up to the input's width; a shorter one leaves
  // trailing zeros; the cache always comes from the chunk's end.
  const ml::MultiArray longer = melOf(128, 120, 1);
  const ml::MultiArray cut = Manager::prependMelCachePure(cache, longer, 121, 128, 9);
  EXPECT_EQ(cut.value({0, 3, 0}), cache.value({0, 3, 0}));
  EXPECT_EQ(cut.value({0, 3, 120}), longer.value({0, 3, 111}));
  EXPECT_EQ(Manager::extractMelCachePure(longer, 128, 9).value({0, 3, 8}), longer.value({0, 3, 119}));
  const ml::MultiArray shorter = Manager::prependMelCachePure(cache, melOf(128, 100, 1), 121, 128, 9);
  EXPECT_EQ(shorter.value({0, 3, 108}), melOf(128, 100, 1).value({0, 3, 99}));
  EXPECT_EQ(shorter.value({0, 3, 109}), 0.0);
  EXPECT_EQ(shorter.value({0, 3, 120}), 0.0);

  // A chunk of four frames leaves a cache of four.
  const ml::MultiArray four = Manager::extractMelCachePure(melOf(128, 4, 7), 128, 9);
  ASSERT_EQ(four.shape(), (ml::Shape{1, 128, 4}));
  const ml::MultiArray next = Manager::prependMelCachePure(four, first, 121, 128, 9);
  EXPECT_EQ(next.value({0, 2, 3}), four.value({0, 2, 3}));
  for (std::int64_t f = 4; f < 9; ++f) EXPECT_EQ(next.value({0, 2, f}), 0.0);

  EXPECT_THROW(Manager::prependMelCachePure({}, melOf(64, 112, 1), 121, 128, 9), ASRError);
}

TEST(MultilingualStepTest, StepsAreTheLastColumnOrRowThroughAnyLayout) {
  ml::MultiArray encoded = ml::MultiArray::make({1, 1024, 14}, ml::DataType::float32);
  for (std::int64_t d = 0; d < 1024; ++d) encoded.setValue({0, d, 13}, static_cast<double>(d) + 0.5);
  ml::MultiArray buffer = ml::MultiArray::make({1, 1024, 1}, ml::DataType::float32);
  Manager::fillEncoderStep(buffer, encoded, 13);
  const ml::MultiArray extracted = Manager::extractEncoderStep(encoded.converted(ml::DataType::float16), 13);
  EXPECT_EQ(extracted.shape(), (ml::Shape{1, 1024, 1}));
  for (const std::int64_t d : {0, 511, 1023}) {
    EXPECT_EQ(buffer.value(d), static_cast<double>(d) + 0.5);
    EXPECT_EQ(extracted.value(d), static_cast<double>(d) + 0.5);
  }

  ml::MultiArray projection =
      ml::MultiArray::make({1, 14, 640}, ml::DataType::float32, ml::Strides{14 * 656, 656, 1});
  for (std::int64_t p = 0; p < 640; ++p) projection.setValue({0, 13, p}, static_cast<double>(p) - 3.0);
  ml::MultiArray row = ml::MultiArray::make({1, 1, 640}, ml::DataType::float32);
  Manager::fillEncoderProjStep(row, projection, 13);
  const ml::MultiArray extractedRow = Manager::extractEncoderProjStep(projection, 13);
  for (const std::int64_t p : {0, 639}) {
    EXPECT_EQ(row.value(p), static_cast<double>(p) - 3.0);
    EXPECT_EQ(extractedRow.value(p), static_cast<double>(p) - 3.0);
  }
  // Never past the destination, never outside the source.
  EXPECT_THROW(Manager::fillEncoderProjStep(ml::MultiArray::make({1, 1, 320}, ml::DataType::float32), projection, 13),
               ASRError);
  EXPECT_THROW(Manager::extractEncoderStep(encoded, 14), ASRError);
}

// ---- audio intake ----

TEST_F(MultilingualPipelineTest, IntakeCutsChunksWithLookAheadAndCompactsTheBuffer) {
  const Kit kit{multilingualWordsScript()};
  auto manager = load(kit, kB1, "b1");
  EXPECT_EQ(manager->process(std::vector<float>(kPipelineChunk - 1, 0.0f)), "");
  EXPECT_EQ(manager->chunkCount(), 0);
  manager->reset();

  manager->process(std::vector<float>(2 * kPipelineChunk + 100, 0.0f));
  EXPECT_EQ(manager->chunkCount(), 2);
  EXPECT_EQ(Peer::audioBuffer(*manager).size() - static_cast<std::size_t>(Peer::audioBufferOffset(*manager)), 100u);
  manager->reset();

  // 160-sample pieces: one chunk on every 112th call.
  for (int piece = 1; piece <= 224; ++piece) {
    manager->process(std::vector<float>(160, 0.0f));
    EXPECT_EQ(manager->chunkCount(), 2 + piece / 112) << piece;
  }
  manager->reset();

  // The 17th consumed chunk compacts the buffer to what is pending.
  const std::int64_t before = manager->chunkCount();
  manager->process(std::vector<float>(16 * kPipelineChunk + 50, 0.0f));
  EXPECT_EQ(Peer::audioBufferOffset(*manager), static_cast<std::int64_t>(16 * kPipelineChunk));
  manager->process(std::vector<float>(kPipelineChunk, 0.0f));
  EXPECT_EQ(manager->chunkCount(), before + 17);
  EXPECT_EQ(Peer::audioBufferOffset(*manager), 0);
  EXPECT_EQ(Peer::audioBuffer(*manager).size(), 50u);
}

TEST_F(MultilingualPipelineTest, IntakeAndPartialTranscriptDoNotWaitForAChunk) {
  using namespace std::chrono_literals;
  const Kit kit{multilingualWordsScript()};
  auto manager = load(kit, kB1, "slow");
  const std::vector<float> audio = sentence();
  manager->process(std::span<const float>(audio.data(), kPipelineChunk));
  ASSERT_EQ(manager->getPartialTranscript(), "hello");

  // The next chunk's encoder call takes a second and a half.
  test_support::ml::ProgrammaticModel& encoder = kit.program(Kit::encoderRole);
  encoder.reset();
  encoder.setCost(1500ms);
  std::atomic<bool> decoded = false;
  std::thread decoding([&] {
    manager->process(std::span<const float>(audio.data() + kPipelineChunk, kPipelineChunk));
    decoded = true;
  });
  while (encoder.callCount() == 0) std::this_thread::sleep_for(1ms);

  const auto start = std::chrono::steady_clock::now();
  manager->appendAudio(test_support::audio::makeFloatBuffer({std::vector<float>(160, 0.0f)}, 16000));
  const std::string partial = manager->getPartialTranscript();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(decoded) << "the chunk ended first: the test proves nothing";
  decoding.join();
  EXPECT_LT(waited, 500ms);
  EXPECT_EQ(partial, "hello");  // the transcript before the chunk being decoded
  EXPECT_EQ(manager->getPartialTranscript(), "hello world");
  EXPECT_EQ(Peer::audioBuffer(*manager).size() - static_cast<std::size_t>(Peer::audioBufferOffset(*manager)), 160u);
}

TEST_F(MultilingualPipelineTest, FinishDecodesEveryPendingSampleOnce) {
  const Kit kit{multilingualWordsScript()};
  auto manager = load(kit, kB1, "b1");
  const std::vector<float> audio = sentence();
  // Three chunks and 100 samples appended without decoding: all of them
  // are decoded, the rest padded.
  const std::vector<float> appended(audio.begin(), audio.begin() + 3 * kPipelineChunk + 100);
  manager->appendAudio(test_support::audio::makeFloatBuffer({appended}, 16000));
  EXPECT_EQ(manager->chunkCount(), 0);
  EXPECT_EQ(manager->finish(), "hello world");
  EXPECT_EQ(manager->chunkCount(), 4);
  EXPECT_TRUE(Peer::audioBuffer(*manager).empty());
  EXPECT_EQ(manager->lastDecodeStats(), (Manager::DecodeStats{3, "en", 4}));

  // Nothing pending: no chunk; twice: the empty text, the same language and
  // chunk count, no tokens.
  manager->process(std::span<const float>(audio.data() + 3 * kPipelineChunk, kPipelineChunk));
  EXPECT_EQ(manager->finish(), ".");
  EXPECT_EQ(manager->chunkCount(), 5);
  EXPECT_EQ(manager->finish(), "");
  EXPECT_EQ(manager->lastDecodeStats(), (Manager::DecodeStats{0, "en", 5}));

  Manager unloaded;
  EXPECT_THROW(unloaded.process(audio), ASRError);
  EXPECT_TRUE(Peer::audioBuffer(unloaded).empty());
  EXPECT_THROW(unloaded.finish(), ASRError);
}

TEST(MultilingualPunctuationTest, TheFinalTextGetsACapitalAndATerminalMark) {
  struct Case {
    std::string text;
    std::optional<std::string> language;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"hello world", "en", "Hello world."},
      {"\xE4\xBD\xA0\xE5\xA5\xBD", "zh-CN", "\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82"},
      {"\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF", "ja",
       "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF\xE3\x80\x82"},
      {"hello?", "en", "Hello?"},
      {"ok\xE2\x80\xA6", std::nullopt, "Ok\xE2\x80\xA6"},
      {"hola", std::nullopt, "Hola."},
      {"hello", "ZH", "Hello."},
      {"", "en", ""},
      {"  ", "en", "  "},
      {" \xC3\x9F" "e \n", "de", "SSe."},
      {"wow\xEF\xBC\x81", "ja", "Wow\xEF\xBC\x81"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(Manager::tidyTerminalPunctuation(test.text, test.language), test.expected) << test.text;
  }
}

}  // namespace multilingual_pipeline_test
}  // namespace kestrelvox
