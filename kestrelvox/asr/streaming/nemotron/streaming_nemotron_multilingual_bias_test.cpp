// The multilingual recognizer's vocabulary bias and speculative blank
// decoding.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "kestrelvox/asr/streaming/nemotron/streaming_nemotron_multilingual_asr_manager.h"
#include "kestrelvox/asr/streaming/nemotron/streaming_nemotron_multilingual_test_peer.h"
#include "test_support/audio/tone_codes.h"
#include "test_support/base/capture_log.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/ml/programmatic_model.h"
#include "test_support/process/process_helpers.h"
#include "test_support/streaming/synthetic_multilingual.h"

namespace kestrelvox {
namespace multilingual_bias_test {

namespace fs = std::filesystem;
namespace ml = platform::ml;
namespace ids = test_support::streaming::multilingual_ids;
using Manager = StreamingNemotronMultilingualAsrManager;
using Peer = StreamingNemotronMultilingualAsrManagerTestPeer;
using Kit = test_support::streaming::SyntheticMultilingualModels;
using test_support::captureLog;
using test_support::process::ScopedEnvironmentVariable;
using test_support::streaming::kMark;
using test_support::streaming::MultilingualInstall;
using test_support::streaming::MultilingualLayout;
using test_support::streaming::StreamingScript;

constexpr int kThe = 20;
constexpr int kParisCapital = 22;

// Codes 2 to 5: the English tag, "hello", "world", "."; code 6: a comma
// whatever came before; code 7: "the" by `margin`, which the term Paris
// may overturn; code 8: a blank only 3 above every other score.
StreamingScript biasScript(float margin = 3.0f) {
  StreamingScript script(ids::kBlank);
  script.word(2, {ids::kTagEn}).word(3, {ids::kHello}).word(4, {ids::kWorld}).word(5, {ids::kPeriod});
  script.on(6, {ids::kComma});
  script.on(7, {kThe, margin}).on(7, kThe, {ids::kBlank}).on(7, kParisCapital, {ids::kBlank});
  script.on(8, {ids::kBlank, 3.0f}).on(8, kParisCapital, {ids::kBlank});
  return script;
}

std::vector<float> audioWith(std::size_t frames, const std::vector<std::pair<std::size_t, int>>& marks) {
  std::vector<int> codes(frames, 0);
  for (const auto& [frame, code] : marks) codes.at(frame) = code;
  return test_support::audio::audioForToneCodes(codes, 1280);
}

TokenTiming timing(const std::string& piece, int id, std::int64_t frame) {
  const double start = static_cast<double>(frame) * 0.08;
  return {piece, id, start, start + 0.08, 1.0f};
}

std::vector<CustomVocabularyTerm> paris() { return {CustomVocabularyTerm("Paris")}; }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct QuietEnvironment {
  ScopedEnvironmentVariable speculative{"KESTRELVOX_ENABLE_SMART_SPECULATIVE", std::nullopt};
  ScopedEnvironmentVariable tripleStage{"KESTRELVOX_DISABLE_TRIPLE_STAGE", std::nullopt};
  ScopedEnvironmentVariable prealloc{"KESTRELVOX_DISABLE_TOKEN_PREALLOC", std::nullopt};
};

const std::vector<std::string> kB1 = {Kit::encoderRole, Kit::decoderJointRole};
const std::vector<std::string> kB2 = {Kit::encoderRole, Kit::decoderJointArgmaxRole};
// Everything the speculative path needs, with B1 to drain.
const std::vector<std::string> kSpeculative = {Kit::encoderRole, Kit::decoderRole, Kit::jointRole,
                                               Kit::decoderJointRole, Kit::jointBatchedRole};

class MultilingualBiasTest : public ::testing::Test {
 protected:
  QuietEnvironment environment;
  test_support::TemporaryDirectory root;

  fs::path folder(const Kit& kit, const std::string& name, const MultilingualInstall& what) const {
    return kit.install(root / name, what);
  }
  std::unique_ptr<Manager> load(const Kit& kit, const std::vector<std::string>& bundles, const std::string& name) {
    auto manager = std::make_unique<Manager>();
    manager->loadModels(folder(kit, name, MultilingualInstall{bundles, {}}));
    resetPrograms(kit);
    return manager;
  }
  static void resetPrograms(const Kit& kit) {
    for (const std::string& role : Kit::roles()) {
      if (kit.hasModel(role)) kit.program(role).reset();
    }
  }
  static int calls(const Kit& kit, const std::string& role) { return kit.program(role).callCount(); }
};

// ---- the bias in decoding ----

TEST_F(MultilingualBiasTest, ATermWinsAStepWhenItsBoostOutweighsThePlainMargin) {
  for (const bool speculative : {false, true}) {
    for (const float margin : {3.0f, 6.0f}) {
      const Kit kit{biasScript(margin)};
      const std::string name = std::string(speculative ? "spec" : "b1") + std::to_string(static_cast<int>(margin));
      auto manager = load(kit, speculative ? kSpeculative : kB1, name);
      manager->setCustomVocabulary(paris());
      manager->process(audioWith(14, {{3, 7}}));
      const bool biased = margin < 4.5f;
      EXPECT_EQ(manager->getTokenTimings(),
                std::vector<TokenTiming>{biased ? timing(kMark + "Paris", kParisCapital, 3)
                                                : timing(kMark + "the", kThe, 3)})
          << name;
      EXPECT_EQ(manager->finish(), biased ? "Paris" : "the") << name;
      EXPECT_EQ(manager->specWindowsTotal() > 0, speculative) << name;
    }
  }
}

TEST_F(MultilingualBiasTest, TermsSetBeforeLoadingTakeEffectWhenTheModelsLoad) {
  const Kit kit{biasScript()};
  Manager manager;
  const std::string early = captureLog([&] { manager.setCustomVocabulary(paris()); });
  EXPECT_TRUE(early.empty()) << early;
  EXPECT_EQ(Peer::bias(manager), nullptr);
  manager.loadModels(folder(kit, "b1", MultilingualInstall{kB1, {}}));
  ASSERT_NE(Peer::bias(manager), nullptr);
  manager.process(audioWith(14, {{3, 7}}));
  EXPECT_EQ(manager.finish(), "Paris");

  // Clearing the terms removes the bias.
  manager.setCustomVocabulary({});
  EXPECT_EQ(Peer::bias(manager), nullptr);
  manager.reset();
  manager.process(audioWith(14, {{3, 7}}));
  EXPECT_EQ(manager.finish(), "the");
}

TEST_F(MultilingualBiasTest, B2AloneLoadsB1ForTheBiasOrDecodesUnbiased) {
  const Kit kit{biasScript()};
  const std::string disabled = "Custom vocabulary requires a logits-producing step decoder";
  Manager bare;
  bare.setCustomVocabulary(paris());
  const std::string bareLog = captureLog([&] { bare.loadModels(folder(kit, "b2", MultilingualInstall{kB2, {}})); });
  EXPECT_TRUE(test_support::loggedAtWarningOrAbove(bareLog, disabled)) << bareLog;
  EXPECT_EQ(Peer::bias(bare), nullptr);
  bare.process(audioWith(14, {{3, 7}}));
  EXPECT_EQ(bare.finish(), "the");

  const fs::path packaged = folder(kit, "b2-package", MultilingualInstall{kB2, {Kit::decoderJointRole}});
  for (int load = 0; load < 2; ++load) {
    Manager manager;
    manager.setCustomVocabulary(paris());
    const std::string log = captureLog([&] { manager.loadModels(packaged); });
    EXPECT_EQ(contains(log, "Compiling decoder_joint.mlpackage"), load == 0) << log;
    EXPECT_TRUE(contains(log, "Loaded decoder_joint for custom vocabulary")) << log;
    EXPECT_TRUE(contains(log, "Custom vocabulary active: preferring the logits-producing step decoder")) << log;
    EXPECT_FALSE(contains(log, disabled));
    resetPrograms(kit);
    manager.process(audioWith(14, {{3, 7}}));
    EXPECT_EQ(manager.finish(), "Paris");
    EXPECT_EQ(calls(kit, Kit::decoderJointArgmaxRole), 0);
    EXPECT_EQ(calls(kit, Kit::decoderJointRole), 14 + 1);
  }
}

TEST_F(MultilingualBiasTest, WithB2AndB1HeldTheBiasDecodesOnB1) {
  for (const bool speculative : {false, true}) {
    const Kit kit{biasScript()};
    Manager manager;
    std::vector<std::string> withB1 = speculative ? kSpeculative : kB1;
    std::vector<std::string> withB2 = withB1;
    std::replace(withB2.begin(), withB2.end(), Kit::decoderJointRole, Kit::decoderJointArgmaxRole);
    manager.loadModels(folder(kit, speculative ? "s1" : "p1", MultilingualInstall{withB1, {}}));
    manager.loadModels(folder(kit, speculative ? "s2" : "p2", MultilingualInstall{withB2, {}}));
    ASSERT_TRUE(Peer::model(manager, "decoder_joint").has_value());
    ASSERT_TRUE(Peer::model(manager, "decoder_joint_argmax").has_value());
    const std::vector<float> audio = audioWith(14, {{3, 3}, {6, 7}});

    resetPrograms(kit);
    manager.process(audio);
    EXPECT_EQ(manager.finish(), "hello the");
    EXPECT_GT(calls(kit, Kit::decoderJointArgmaxRole), 0);
    EXPECT_EQ(calls(kit, Kit::decoderJointRole), 0);

    manager.setCustomVocabulary(paris());
    resetPrograms(kit);
    manager.process(audio);
    EXPECT_EQ(manager.finish(), "hello Paris");
    EXPECT_EQ(calls(kit, Kit::decoderJointArgmaxRole), 0);
    EXPECT_GT(calls(kit, Kit::decoderJointRole), 0);
  }
}

TEST_F(MultilingualBiasTest, OnlyAStrictlyBetterCandidateInsideTheScoresWins) {
  const Kit kit{biasScript()};
  auto manager = load(kit, kB1, "b1");
  const std::map<std::int64_t, std::string> pieces = {{2, kMark + "paris"}, {40, kMark + "zurich"}};
  Peer::bias(*manager) = NemotronVocabularyBias::make(
      {CustomVocabularyTerm("Paris", 2.0f), CustomVocabularyTerm("Zurich", 5.0f)}, pieces, 4.5f);
  ASSERT_NE(Peer::bias(*manager), nullptr);
  // Id 2 scores 1 + 2 = 3: it ties the plain maximum and does not win; id 40
  // lies beyond the scores and is ignored.
  const ml::MultiArray tie = test_support::ml::makeFloatArray({1, 1, 1, 5}, {0, 3, 1, 0, 0});
  EXPECT_EQ(Peer::selectToken(*manager, tie), 1);
  const ml::MultiArray win = test_support::ml::makeFloatArray({1, 1, 1, 5}, {0, 3, 1.5f, 0, 0});
  EXPECT_EQ(Peer::selectToken(*manager, win), 2);
  // Scores of another element type are read as what they are.
  EXPECT_EQ(Peer::selectToken(*manager, win.converted(ml::DataType::float16)), 2);
}

// The bias log is read once per process: the child test below runs with
// each value of the switch.
TEST(MultilingualBiasLogTest, AFlipIsTracedOnlyWhenTheSwitchIsOn) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string line = "bias-flip: '<blank>'(3.0) -> '" + kMark + "Paris'(0.0)";
  const std::vector<std::pair<std::string, bool>> values = {
      {"1", true}, {"0", false}, {"false", false}, {"FALSE", false}, {"", false}};
  for (const auto& [value, traced] : values) {
    const test_support::process::CommandResult result = test_support::process::runCommand(
        "KV_MULTILINGUAL_BIAS_CHILD=1 KESTRELVOX_BIAS_LOG=" + test_support::process::shellQuoted(value) + " " +
        test_support::process::shellQuoted(self) + " --gtest_filter=MultilingualBiasLogChildTest.* 2>&1");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_TRUE(contains(result.output, "[  PASSED  ] 1 test")) << result.output;
    // Once from the per-frame path, once from a speculative window.
    std::size_t lines = 0;
    for (std::size_t at = result.output.find(line); at != std::string::npos; at = result.output.find(line, at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, traced ? 2u : 0u) << value << "\n" << result.output;
  }
}

TEST(MultilingualBiasLogChildTest, BlankFramesFlipToTheTerm) {
  if (std::getenv("KV_MULTILINGUAL_BIAS_CHILD") == nullptr) GTEST_SKIP() << "runs inside MultilingualBiasLogTest";
  QuietEnvironment environment;
  test_support::TemporaryDirectory root;
  const Kit kit{biasScript()};
  for (const bool speculative : {false, true}) {
    Manager manager;
    manager.loadModels(kit.install(root / (speculative ? "spec" : "b1"),
                                   MultilingualInstall{speculative ? kSpeculative : kB1, {}}));
    manager.setCustomVocabulary(paris());
    manager.process(audioWith(14, {{5, 8}}));
    EXPECT_EQ(manager.getTokenTimings(), std::vector<TokenTiming>{timing(kMark + "Paris", kParisCapital, 5)});
    EXPECT_EQ(manager.specWindowsHitNonBlank(), speculative ? 1 : 0);
  }
}

// ---- speculative blank decoding ----

// Four chunks: the tag at frame 1, "hello" at 3, "world" at 20, "." at 47.
std::vector<float> sentence() { return audioWith(56, {{1, 2}, {3, 3}, {20, 4}, {47, 5}}); }
std::vector<TokenTiming> sentenceTimings() {
  return {timing(kMark + "hello", ids::kHello, 3), timing(kMark + "world", ids::kWorld, 20),
          timing(".", ids::kPeriod, 47)};
}

TEST_F(MultilingualBiasTest, SpeculativeDecodingMatchesThePerFramePath) {
  const Kit kit{biasScript()};
  const std::vector<std::pair<std::optional<std::string>, bool>> switches = {
      {std::nullopt, true}, {"off", true}, {"1", true}, {"", true}, {"No", false}, {"FALSE", false}};
  for (const auto& [value, on] : switches) {
    ScopedEnvironmentVariable variable("KESTRELVOX_ENABLE_SMART_SPECULATIVE", value);
    auto manager = load(kit, kSpeculative, "switch-" + value.value_or("unset"));
    manager->process(sentence());
    const Manager::FinishResult result = manager->finishWithTokenTimings();
    const std::string name = value.value_or("(unset)");
    EXPECT_EQ(result.text, "hello world.") << name;
    EXPECT_EQ(result.timings, sentenceTimings()) << name;
    EXPECT_EQ(manager->detectedLanguage(), "en") << name;
    EXPECT_EQ(calls(kit, Kit::jointBatchedRole) > 0, on) << name;
    EXPECT_EQ(manager->specWindowsTotal(), manager->specWindowsAllBlank() + manager->specWindowsHitNonBlank());
    if (on) {
      // 4 chunks of 14 frames, K = 8: every hit restarts the window after it.
      EXPECT_EQ(manager->specWindowsHitNonBlank(), 4) << name;
    }
  }
}

TEST_F(MultilingualBiasTest, SpeculativeScoresAndProjectionsAreReadThroughTheirTypeAndStrides) {
  const Kit kit{biasScript()};
  struct Case {
    std::string role;
    bool float16;
  };
  const std::vector<Case> cases = {{Kit::jointBatchedRole, true},
                                   {Kit::jointBatchedRole, false},
                                   {Kit::encoderRole, true},
                                   {Kit::encoderRole, false}};
  for (const Case& test : cases) {
    const std::string name = test.role + (test.float16 ? "-half" : "-strided");
    auto manager = load(kit, kSpeculative, name);
    if (test.float16) {
      kit.program(test.role).setFloat16Outputs(true);
    } else {
      kit.program(test.role).setStridedOutputs(true);
    }
    manager->process(sentence());
    const Manager::FinishResult result = manager->finishWithTokenTimings();
    EXPECT_EQ(result.text, "hello world.") << name;
    EXPECT_EQ(result.timings, sentenceTimings()) << name;
    EXPECT_GT(manager->specWindowsTotal(), 0) << name;
    kit.program(test.role).reset();
  }
}

TEST_F(MultilingualBiasTest, AProjectionOfAnotherWidthIsDecodedFrameByFrame) {
  const Kit kit{biasScript()};
  auto manager = load(kit, kSpeculative, "narrow-projection");
  std::vector<int> codes(14, 0);
  codes[3] = 3;
  Peer::prefetchedEncoded(*manager) = kit.encodedFor(codes, 100, 14);
  Peer::prefetchedEncoderProj(*manager) = ml::MultiArray::make({1, 14, 320}, ml::DataType::float32);
  EXPECT_EQ(Peer::processChunk(*manager, std::vector<float>(17920, 0.0f)), nullptr);
  EXPECT_EQ(manager->getTokenTimings(), std::vector<TokenTiming>{timing(kMark + "hello", ids::kHello, 3)});
  EXPECT_EQ(calls(kit, Kit::jointBatchedRole), 0);
  EXPECT_EQ(calls(kit, Kit::decoderJointRole), 15);
}

TEST_F(MultilingualBiasTest, WindowsOfKFramesCostTwoCallsAndResumeAfterAHit) {
  MultilingualLayout layout;
  layout.chunkMelFrames = 80;  // T = 10
  layout.batchFrames = 4;
  const Kit kit{biasScript(), layout};
  struct Case {
    std::string name;
    std::vector<std::pair<std::size_t, int>> marks;
    std::int64_t windows, allBlank, hits;
    std::vector<TokenTiming> timings;
  };
  const std::vector<Case> cases = {
      {"blank", {}, 3, 3, 0, {}},
      // A hit at frame 2 resumes at 3: windows [0, 4), [3, 7), [7, 10) with
      // the hit on the last frame.
      {"hits", {{2, 3}, {9, 5}}, 3, 1, 2, {timing(kMark + "hello", ids::kHello, 2), timing(".", ids::kPeriod, 9)}},
  };
  for (const Case& test : cases) {
    auto manager = load(kit, kSpeculative, test.name);
    manager->process(audioWith(10, test.marks));
    EXPECT_EQ(manager->specWindowsTotal(), test.windows) << test.name;
    EXPECT_EQ(manager->specWindowsAllBlank(), test.allBlank) << test.name;
    EXPECT_EQ(manager->specWindowsHitNonBlank(), test.hits) << test.name;
    EXPECT_EQ(manager->getTokenTimings(), test.timings) << test.name;
    EXPECT_EQ(calls(kit, Kit::jointBatchedRole), test.windows) << test.name;
    // One window decoder call each; the bare decoder never drains while B1
    // is loaded.
    EXPECT_EQ(calls(kit, Kit::decoderRole), test.windows) << test.name;
    EXPECT_EQ(calls(kit, Kit::decoderJointRole), test.hits) << test.name;
    EXPECT_EQ(Peer::batch(*manager).shape(), (ml::Shape{1, 4, 640}));
    if (test.name == "blank") {
      // The last window holds frames 8 and 9; rows 2 and 3 are zero.
      const std::vector<double> rows = kit.program(Kit::jointBatchedRole).calls().back().values.at("encoder_proj");
      ASSERT_EQ(rows.size(), 4u * 640u);
      EXPECT_EQ(rows[640 + 1], 100.0);  // the prompt rides in every real row
      EXPECT_TRUE(std::all_of(rows.begin() + 2 * 640, rows.end(), [](double v) { return v == 0.0; }));
    }
  }

  // Fewer frames than K: one window, the rest of the batch zero.
  MultilingualLayout wide;
  wide.batchFrames = 16;
  const Kit wideKit{biasScript(), wide};
  auto manager = load(wideKit, kSpeculative, "wide");
  manager->process(audioWith(14, {}));
  EXPECT_EQ(manager->specWindowsTotal(), 1);
  EXPECT_EQ(calls(wideKit, Kit::decoderRole) + calls(wideKit, Kit::jointBatchedRole), 2);
  const std::vector<double> rows = wideKit.program(Kit::jointBatchedRole).calls().back().values.at("encoder_proj");
  EXPECT_TRUE(std::all_of(rows.begin() + 14 * 640, rows.end(), [](double v) { return v == 0.0; }));

  // A reload with another K replaces the batch.
  EXPECT_EQ(Peer::batch(*manager).shape(), (ml::Shape{1, 16, 640}));
  manager->loadModels(folder(kit, "narrow", MultilingualInstall{kSpeculative, {}}));
  manager->process(audioWith(10, {}));
  EXPECT_EQ(Peer::batch(*manager).shape(), (ml::Shape{1, 4, 640}));
}

TEST_F(MultilingualBiasTest, AFrameYieldsAtMostTenTokensOnTheSpeculativePath) {
  const Kit kit{biasScript()};
  for (const bool bare : {false, true}) {
    std::vector<std::string> bundles = kSpeculative;
    if (bare) bundles.erase(std::find(bundles.begin(), bundles.end(), Kit::decoderJointRole));
    auto manager = load(kit, bundles, bare ? "bare" : "b1");
    manager->process(audioWith(14, {{4, 6}}));
    EXPECT_EQ(manager->getTokenTimings(), std::vector<TokenTiming>(10, timing(",", ids::kComma, 4)));
    // Nine drain steps, on B1 or on the bare pair with its joint.
    EXPECT_EQ(calls(kit, bare ? Kit::jointRole : Kit::decoderJointRole), 9) << bare;
    EXPECT_EQ(manager->specWindowsHitNonBlank(), 1);
  }
}

}  // namespace multilingual_bias_test
}  // namespace kestrelvox
