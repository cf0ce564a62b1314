// The multilingual recognizer's blank-span rescue.

#include <gtest/gtest.h>

#include <cstdlib>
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
namespace multilingual_rescue_test {

namespace fs = std::filesystem;
namespace ids = test_support::streaming::multilingual_ids;
using Manager = StreamingNemotronMultilingualAsrManager;
using Peer = StreamingNemotronMultilingualAsrManagerTestPeer;
using Kit = test_support::streaming::SyntheticMultilingualModels;
using test_support::captureLog;
using test_support::process::ScopedEnvironmentVariable;
using test_support::streaming::kMark;
using test_support::streaming::MultilingualInstall;
using test_support::streaming::StreamingScript;

constexpr std::size_t kRescueWindow = 1280;
constexpr std::size_t kRescueChunk = 17920;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Windows of a constant level: 'L' loud (0.1), '.' quiet.
std::vector<float> windows(const std::string& pattern) {
  std::vector<float> samples;
  for (char c : pattern) samples.insert(samples.end(), kRescueWindow, c == 'L' ? 0.1f : 0.0f);
  return samples;
}

TokenTiming timing(const std::string& piece, int id, std::int64_t frame) {
  const double start = static_cast<double>(frame) * 0.08;
  return {piece, id, start, start + 0.08, 1.0f};
}

// ---- settings and the lexical test ----

TEST(MultilingualRescueSettingsTest, TheReadersFollowTheirVariables) {
  const std::vector<std::pair<std::optional<std::string>, bool>> switches = {
      {std::nullopt, true}, {"no", true},  {"No", true},  {"0", true},  {"false", true},
      {"1", false},         {"true", false}, {"yes", false}, {"", false}};
  for (const auto& [value, expected] : switches) {
    ScopedEnvironmentVariable variable("KESTRELVOX_DISABLE_BLANK_RESCUE", value);
    EXPECT_EQ(Manager::readBlankRescueEnabled(), expected) << value.value_or("(unset)");
  }
  const std::vector<std::pair<std::optional<std::string>, float>> thresholds = {
      {std::nullopt, 0.0025f}, {"0.01", 0.01f}, {"0", 0.0f}, {"-1", -1.0f}, {"abc", 0.0025f}, {"", 0.0025f},
      {"2", 2.0f}};
  for (const auto& [value, expected] : thresholds) {
    ScopedEnvironmentVariable variable("KESTRELVOX_RESCUE_RMS_THRESHOLD", value);
    EXPECT_EQ(Manager::readRescueRmsThreshold(), expected) << value.value_or("(unset)");
  }
}

TEST(MultilingualRescueSettingsTest, LexicalContentIsALetterAMarkOrANumber) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {kMark + "hello", true}, {"7", true},       {"\xC3\xA9", true}, {"\xCC\x81", true},   {"\xE4\xB8\xAD", true},
      {kMark, false},          {".,!?", false},   {"", false},        {" \t", false},       {"\xFF", false}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(Manager::containsLexicalContent(text), expected) << text;
}

// ---- tracking (without models: a span handed to the rescue only counts) ----

TEST(MultilingualRescueTrackingTest, WindowsGroupIntoSpans) {
  ASSERT_TRUE(Manager::blankRescueEnabled());
  ASSERT_EQ(Manager::rescueRmsThreshold(), 0.0025f);
  struct Case {
    std::string name;
    std::string pattern;
    std::vector<TokenTiming> timings;
    std::int64_t counted;
    bool open;
  };
  const std::vector<Case> cases = {
      {"short chunk", "", {}, 0, false},
      {"one loud window", "L..", {}, 0, false},
      {"two loud windows", "LL..", {}, 1, false},
      {"punctuation in range", "LL..", {timing(".", ids::kPeriod, 0), timing(kMark, ids::kMarkOnly, 6)}, 1, false},
      {"letter in range", "LL..", {timing(kMark + "hello", ids::kHello, 6)}, 0, false},
      {"digit at the range start", "..LL..", {timing("7", 17, 1)}, 0, false},
      {"letter before the range", "...LL..", {timing(kMark + "hello", ids::kHello, 1)}, 1, false},
      {"loud quiet loud", "L.L", {}, 0, true},
  };
  for (const Case& test : cases) {
    Manager manager;
    Peer::timings(manager) = test.timings;
    std::vector<float> samples = windows(test.pattern);
    if (test.pattern.empty()) samples.assign(kRescueWindow - 1, 0.1f);
    Peer::updateRescueSpans(manager, samples, 0);
    EXPECT_EQ(manager.detectedBlankSpanCount(), test.counted) << test.name;
    EXPECT_EQ(Peer::tracker(manager).open, test.open) << test.name;
    if (test.pattern.empty()) {
      EXPECT_EQ(Peer::tracker(manager).tailSamples, 0u) << test.name;
    }
  }
}

TEST(MultilingualRescueTrackingTest, QuietWindowsBeforeASpanAreItsPreRoll) {
  Manager manager;
  // Frames 10 to 13 quiet after a close, frame 14 loud.
  Peer::updateRescueSpans(manager, windows("LL.."), 6);
  EXPECT_EQ(manager.detectedBlankSpanCount(), 1);
  Peer::updateRescueSpans(manager, windows("....L"), 10);
  Peer::Tracker tracker = Peer::tracker(manager);
  EXPECT_TRUE(tracker.open);
  EXPECT_EQ(tracker.start, 14);
  EXPECT_EQ(tracker.preRollFrames, 3);
  EXPECT_EQ(tracker.spanSamples, 4 * kRescueWindow);
  // The span closes with its two quiet windows in its audio.
  Peer::updateRescueSpans(manager, windows("L.."), 15);
  tracker = Peer::tracker(manager);
  EXPECT_FALSE(tracker.open);
  EXPECT_EQ(tracker.tailSamples, 0u);
  EXPECT_EQ(manager.detectedBlankSpanCount(), 2);
}

TEST(MultilingualRescueTrackingTest, AnOverflowingSpanIsClosedButNeverRescued) {
  Manager manager;
  // 188 loud windows are 240640 samples, just past the cap.
  Peer::updateRescueSpans(manager, windows(std::string(188, 'L')), 0);
  Peer::Tracker tracker = Peer::tracker(manager);
  EXPECT_TRUE(tracker.overflowed);
  EXPECT_EQ(tracker.spanSamples, 0u);
  EXPECT_EQ(tracker.loudWindows, 188);
  Peer::updateRescueSpans(manager, windows(".."), 188);
  EXPECT_FALSE(Peer::tracker(manager).open);
  EXPECT_EQ(manager.detectedBlankSpanCount(), 0);
}

// ---- the rescue pass with the synthetic models ----

// Code 3 is "hello", code 2 the English tag, code 4 "world". Code 7 gives
// "bonjour" then "monde" from a fresh start and blank after anything the
// live stream says; code 8 gives only a comma and the French tag.
StreamingScript rescueScript() {
  StreamingScript script(ids::kBlank);
  script.word(2, {ids::kTagEn}).word(3, {ids::kHello}).word(4, {ids::kWorld});
  script.on(7, {ids::kBlank}).on(7, ids::kBlank, {ids::kBonjour}).on(7, ids::kBonjour, {ids::kMonde});
  script.on(8, {ids::kBlank}).on(8, ids::kBlank, {ids::kTagFr}).on(8, ids::kTagFr, {ids::kComma});
  return script;
}

std::vector<float> toneAudio(std::size_t frames, const std::vector<std::pair<std::size_t, int>>& marks) {
  std::vector<int> codes(frames, 0);
  for (const auto& [frame, code] : marks) codes.at(frame) = code;
  std::vector<float> audio = test_support::audio::audioForToneCodes(codes, static_cast<int>(kRescueWindow));
  // Silence between the tones, so only the tones count as loud.
  for (std::size_t f = 0; f < frames; ++f) {
    if (codes[f] == 0) std::fill(audio.begin() + f * kRescueWindow, audio.begin() + (f + 1) * kRescueWindow, 0.0f);
  }
  return audio;
}

class MultilingualRescueTest : public ::testing::Test {
 protected:
  ScopedEnvironmentVariable speculative{"KESTRELVOX_ENABLE_SMART_SPECULATIVE", std::nullopt};
  ScopedEnvironmentVariable tripleStage{"KESTRELVOX_DISABLE_TRIPLE_STAGE", std::nullopt};
  test_support::TemporaryDirectory root;
  Kit kit{rescueScript()};

  std::unique_ptr<Manager> load() {
    auto manager = std::make_unique<Manager>();
    manager->loadModels(kit.install(root / "b1", MultilingualInstall{{Kit::encoderRole, Kit::decoderJointRole}, {}}));
    return manager;
  }
};

TEST_F(MultilingualRescueTest, RescuedWordsAreInsertedByTimeAndTheStreamStateIsRestored) {
  auto manager = load();
  std::vector<std::string> partials;
  manager->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
  // hello at 1, a blank span of code 7 at 4 and 5, the tag at 10, world at 11.
  std::string log = captureLog([&] { manager->process(toneAudio(14, {{1, 3}, {4, 7}, {5, 7}, {10, 2}, {11, 4}})); });
  EXPECT_EQ(Peer::tracker(*manager).cursor, 14);
  EXPECT_EQ(manager->detectedBlankSpanCount(), 1);
  EXPECT_EQ(manager->blankRescueCount(), 1);
  EXPECT_TRUE(contains(log, "Blank-span rescue recovered 2 token(s) from a 0.32s span at frame 4")) << log;
  EXPECT_EQ(Peer::tokenIds(*manager),
            (std::vector<std::int64_t>{ids::kHello, ids::kTagEn, ids::kBonjour, ids::kMonde, ids::kWorld}));
  EXPECT_EQ(manager->getTokenTimings(),
            (std::vector<TokenTiming>{timing(kMark + "hello", ids::kHello, 1),
                                      timing(kMark + "bonjour", ids::kBonjour, 4),
                                      timing(kMark + "monde", ids::kMonde, 4), timing(kMark + "world", ids::kWorld, 11)}));
  // The live chunk's callback, then the rescue's once with the whole text.
  EXPECT_EQ(partials, (std::vector<std::string>{"hello world", "hello bonjour monde world"}));
  EXPECT_EQ(manager->chunkCount(), 1);
  EXPECT_EQ(Peer::processedChunks(*manager), 1);
  EXPECT_EQ(Peer::absoluteFrameBase(*manager), 14);
  EXPECT_EQ(Peer::lastToken(*manager), ids::kWorld);
  EXPECT_EQ(Peer::array(*manager, "cacheLen").value(0), 2);

  // The live stream goes on from its own state.
  manager->process(toneAudio(14, {{2, 3}}));
  EXPECT_EQ(manager->finish(), "hello bonjour monde world hello");
}

TEST_F(MultilingualRescueTest, ATokenPastTheSpanEndIsPlacedAtTheLimitAndTheBiasFollowsTheLiveText) {
  auto manager = load();
  manager->setCustomVocabulary({CustomVocabularyTerm("Paris")});
  manager->process(toneAudio(14, {{1, 3}}));
  ASSERT_TRUE(Peer::bias(*manager));
  const std::u32string liveMatch = Peer::bias(*manager)->matchState();
  EXPECT_FALSE(liveMatch.empty());
  // Both words come at rescue frame 0, that is frame 20, past a span that
  // ends at frame 19.
  Peer::rescueDecode(*manager, toneAudio(2, {{0, 7}, {1, 7}}), 20, 19);
  const std::vector<TokenTiming> timings = manager->getTokenTimings();
  ASSERT_EQ(timings.size(), 3u);
  EXPECT_EQ(timings[1], timing(kMark + "bonjour", ids::kBonjour, 19));
  EXPECT_EQ(timings[2], timing(kMark + "monde", ids::kMonde, 19));
  EXPECT_EQ(Peer::bias(*manager)->matchState(), liveMatch);
}

TEST_F(MultilingualRescueTest, ARescueOfTagsAndPunctuationChangesNothing) {
  auto manager = load();
  std::vector<std::string> partials;
  manager->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
  const std::string log =
      captureLog([&] { manager->process(toneAudio(14, {{1, 3}, {4, 8}, {5, 8}, {6, 8}})); });
  EXPECT_TRUE(contains(log, "Blank-span rescue found no lexical content in a 0.40s span at frame 4")) << log;
  EXPECT_EQ(manager->detectedBlankSpanCount(), 1);
  EXPECT_EQ(manager->blankRescueCount(), 0);
  EXPECT_EQ(Peer::tokenIds(*manager), std::vector<std::int64_t>{ids::kHello});
  EXPECT_EQ(manager->getTokenTimings(), std::vector<TokenTiming>{timing(kMark + "hello", ids::kHello, 1)});
  EXPECT_EQ(partials, std::vector<std::string>{"hello"});
  // The discarded pass's tag does not become the detected language.
  EXPECT_EQ(manager->detectedLanguage(), std::nullopt);
}

TEST_F(MultilingualRescueTest, AFailingRescueChunkRestoresEverythingAndReachesTheIntakeCall) {
  auto manager = load();
  test_support::ml::ProgrammaticModel& encoder = kit.program(Kit::encoderRole);
  encoder.reset();
  // Call 1 is the live chunk, call 2 the rescue's first chunk, call 3 its
  // zero chunk.
  encoder.failOnCall(3);
  EXPECT_ANY_THROW(manager->process(toneAudio(14, {{1, 3}, {4, 7}, {5, 7}})));
  EXPECT_EQ(manager->detectedBlankSpanCount(), 1);
  EXPECT_EQ(Peer::tokenIds(*manager), std::vector<std::int64_t>{ids::kHello});
  EXPECT_EQ(manager->getTokenTimings(), std::vector<TokenTiming>{timing(kMark + "hello", ids::kHello, 1)});
  EXPECT_EQ(manager->chunkCount(), 1);
  EXPECT_EQ(Peer::absoluteFrameBase(*manager), 14);
  EXPECT_EQ(Peer::lastToken(*manager), ids::kHello);
  EXPECT_EQ(Peer::array(*manager, "cacheLen").value(0), 2);
  // The chunk was consumed: nothing is decoded twice afterwards.
  EXPECT_EQ(Peer::audioBufferOffset(*manager), static_cast<std::int64_t>(kRescueChunk));
  EXPECT_EQ(manager->finish(), "hello");
}

TEST_F(MultilingualRescueTest, FinishClosesAnOpenSpanBeforeTheText) {
  auto manager = load();
  // The audio ends inside a span; nothing is pending, so finish() decodes
  // no chunk and only its close can rescue the span.
  manager->process(toneAudio(14, {{1, 3}, {12, 7}, {13, 7}}));
  EXPECT_TRUE(Peer::tracker(*manager).open);
  EXPECT_EQ(manager->finish(), "hello bonjour monde");
  EXPECT_EQ(manager->blankRescueCount(), 1);
  EXPECT_FALSE(Peer::tracker(*manager).open);
}

// ---- switched off, in a child process with the variables set ----

TEST(MultilingualRescueSwitchTest, TrackingIsOffWhenDisabledOrWithoutAThreshold) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (const std::string variables :
       {"KESTRELVOX_DISABLE_BLANK_RESCUE=1", "KESTRELVOX_DISABLE_BLANK_RESCUE=", "KESTRELVOX_RESCUE_RMS_THRESHOLD=0",
        "KESTRELVOX_RESCUE_RMS_THRESHOLD=-0.5"}) {
    const test_support::process::CommandResult result = test_support::process::runCommand(
        "KV_MULTILINGUAL_RESCUE_CHILD=1 " + variables + " " + test_support::process::shellQuoted(self) +
        " --gtest_filter=MultilingualRescueOffChildTest.* 2>&1");
    EXPECT_EQ(result.exitCode, 0) << variables << result.output;
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << variables << result.output;
  }
}

TEST(MultilingualRescueOffChildTest, NoSpanIsTracked) {
  if (std::getenv("KV_MULTILINGUAL_RESCUE_CHILD") == nullptr) GTEST_SKIP() << "runs inside MultilingualRescueSwitchTest";
  test_support::TemporaryDirectory root;
  const Kit kit{rescueScript()};
  Manager manager;
  manager.loadModels(kit.install(root / "b1", MultilingualInstall{{Kit::encoderRole, Kit::decoderJointRole}, {}}));
  manager.process(toneAudio(14, {{1, 3}, {4, 7}, {5, 7}, {12, 7}, {13, 7}}));
  EXPECT_EQ(Peer::tracker(manager).cursor, 0);
  EXPECT_EQ(manager.finish(), "hello");
  EXPECT_EQ(manager.detectedBlankSpanCount(), 0);
}

}  // namespace multilingual_rescue_test
}  // namespace kestrelvox
