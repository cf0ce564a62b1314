#include "kestrelvox/asr/parakeet/dual_decode_arbitration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "kestrelvox/asr/parakeet/asr_manager.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "test_support/parakeet/synthetic_parakeet.h"

namespace kestrelvox {
namespace {

using test_support::parakeet::audioForFrameCodes;
using test_support::parakeet::ParakeetScript;
using test_support::parakeet::SyntheticParakeetModels;
using test_support::parakeet::WindowFlaws;

constexpr float kInf = std::numeric_limits<float>::infinity();
using test_support::parakeet::kBlank;
using test_support::parakeet::kHum;
using test_support::parakeet::kMark;

TEST(DualDecodeChoice, FollowsCountsAgreementAndConfidence) {
  struct Case {
    std::int64_t nA, nB, nC;
    float agreement, meanA, meanB, meanC;
    DualDecodeLayout choice;
  } cases[] = {
      {100, 95, 130, 0.8f, 0.80f, 0.82f, 0.79f, DualDecodeLayout::C},
      {100, 95, 130, 0.8f, 0.80f, 0.82f, 0.84f, DualDecodeLayout::A},
      {100, 95, 130, 0.7f, 0.80f, 0.82f, 0.79f, DualDecodeLayout::A},
      {100, 80, 100, 1.0f, 0.80f, 0.85f, 0.80f, DualDecodeLayout::B},
      {100, 80, 100, 1.0f, 0.80f, 0.8005f, 0.80f, DualDecodeLayout::A},
      {100, 50, 100, 1.0f, 0.80f, 0.95f, 0.80f, DualDecodeLayout::A},
      {100, 95, 100, 1.0f, 0.80f, 0.95f, 0.80f, DualDecodeLayout::A},
      {0, 10, 10, 1.0f, -kInf, 0.9f, 0.9f, DualDecodeLayout::A},
  };
  for (const Case& c : cases) {
    DualDecodeMeasures m{c.nA, c.nB, c.nC, c.meanA, c.meanB, c.meanC, 1.0f, 1.0f, c.agreement};
    if (c.nA > 0) {
      m.ratioB = static_cast<float>(c.nB) / static_cast<float>(c.nA);
      m.ratioC = static_cast<float>(c.nC) / static_cast<float>(c.nA);
    }
    EXPECT_EQ(DualDecodeArbitration::choose(m), c.choice) << c.nB << " " << c.nC << " " << c.meanC;
  }
}

TEST(DualDecodeChoice, MeasuresAgreementWithinHalfTheOverlap) {
  EXPECT_EQ(DualDecodeArbitration::agreementToleranceFrames(2.0), 12);
  // Overlaps that are not numbers or too large for a frame count are clamped.
  EXPECT_EQ(DualDecodeArbitration::agreementToleranceFrames(std::nan("")), 0);
  EXPECT_EQ(DualDecodeArbitration::agreementToleranceFrames(-1.0), 0);
  EXPECT_EQ(DualDecodeArbitration::agreementToleranceFrames(1e300), 500000000);
  EXPECT_EQ(DualDecodeArbitration::agreementToleranceFrames(std::numeric_limits<double>::infinity()), 500000000);

  DualDecodeReading a;
  DualDecodeReading b;
  DualDecodeReading c;
  a.add({{5, 100, 0.5f, 1}, {6, 120, 0.5f, 1}, {7, 140, 1.0f, 1}});
  a.add({{5, 300, 1.0f, 1}});
  c.add({{5, 112, 0.9f, 1}, {6, 133, 0.9f, 1}, {7, 140, 0.9f, 1}});
  c.add({{8, 300, 0.9f, 1}});
  const DualDecodeMeasures m = DualDecodeArbitration::measure(a, b, c, 12);
  EXPECT_EQ(m.countA, 4);
  EXPECT_EQ(m.countB, 0);
  EXPECT_FLOAT_EQ(m.meanA, 0.75f);
  EXPECT_EQ(m.meanB, -kInf);
  EXPECT_FLOAT_EQ(m.ratioB, 0.0f);
  EXPECT_FLOAT_EQ(m.ratioC, 1.0f);
  EXPECT_FLOAT_EQ(m.agreementC, 0.5f);  // 5 within 12 frames and 7; not 6 (13 away), not the other window's 5
  EXPECT_EQ(DualDecodeArbitration::logLine(m, DualDecodeLayout::A),
            "[dual-decode probe] A=(n=4, conf=0.75) B=(n=0, conf=-inf) C=(n=4, conf=0.9) B/A=0.0 C/A=1.0 "
            "C-agree=0.5 -> A");
  EXPECT_EQ(DualDecodeArbitration::logLine(DualDecodeArbitration::measure({}, {}, {}, 12), DualDecodeLayout::A),
            "[dual-decode probe] A=(n=0, conf=-inf) B=(n=0, conf=-inf) C=(n=0, conf=-inf) B/A=1.0 C/A=1.0 "
            "C-agree=1.0 -> A");
}

// Words of three frames (word id i is code i * 10), hum that is loud but
// no word, digital silence elsewhere.
class DualDecode : public ::testing::Test {
 protected:
  static ParakeetScript script() {
    ParakeetScript s(kBlank);
    for (int id = 1; id <= 9; ++id) {
      s.on(id * 10, {.token = id});
      s.on(id * 10, id, {.token = kBlank, .probability = 1.0f});
    }
    return s;
  }
  static std::vector<float> audio(int frames, const std::vector<std::pair<int, int>>& hum,
                                  const std::map<int, int>& words) {
    std::vector<int> codes(static_cast<std::size_t>(frames), 0);
    for (auto [from, to] : hum) std::fill(codes.begin() + from, codes.begin() + to, kHum);
    for (auto [frame, id] : words) std::fill_n(codes.begin() + frame, 3, id * 10);
    return audioForFrameCodes(codes, static_cast<std::size_t>(frames) * 1280);
  }
  ASRResult transcribe(const std::vector<float>& samples, bool dualDecode) {
    // The normal path's repair would hide what the layouts read.
    AsrManager manager(ASRConfig({.dualDecodeArbitration = dualDecode, .seamGapRepair = false}), models.asrModels());
    TdtDecoderState state = TdtDecoderState::make(2);
    return manager.transcribe(samples, state);
  }
  static float confidenceOf(const ASRResult& result, int tokenId) {
    for (const TokenTiming& timing : *result.tokenTimings) {
      if (timing.tokenId == tokenId) return timing.confidence;
    }
    return -1;
  }

  SyntheticParakeetModels models{AsrModelVersion::v3, script(),
                                 TokenVocabulary{{1, kMark + "one"},
                                                 {2, kMark + "two"},
                                                 {3, kMark + "three"},
                                                 {4, kMark + "four"},
                                                 {5, kMark + "five"},
                                                 {6, kMark + "six"},
                                                 {7, kMark + "seven"}}};
};

TEST_F(DualDecode, SingleWindowIsDecodedOnceAndOnlySorted) {
  AsrManager manager(ASRConfig::defaultConfig(), models.asrModels());
  auto source = std::make_shared<ArrayAudioSampleSource>(audio(150, {}, {{20, 1}, {60, 2}}));
  const ChunkProcessor processor{.sampleSource = source, .totalSamples = source->sampleCount()};
  std::vector<double> progress;
  const ASRResult result = processor.processWithDualDecodeArbitration(
      manager, {}, 2, 240000, AsrModelVersion::v3, std::chrono::steady_clock::now(),
      [&](double fraction) { progress.push_back(fraction); });
  EXPECT_EQ(result.text, "one two");
  EXPECT_EQ(models.preprocessorProgram().callCount(), 1);
  EXPECT_EQ(progress, std::vector<double>{1.0});
}

// In the next two recordings window 1 of the silence-aligned layouts starts
// in the pause at frame 171 (sound follows at once, so with a warm-up prefix
// too), the grid's at frame 162, and window 2 at 324 in every layout. Hum
// keeps every other frame loud, so no other start is taken for a pause.
TEST_F(DualDecode, PlainGridIsChosenWhenItReadsClearlyMore) {
  // The silence-aligned window 1 starts right before "two" and "three" and
  // misses them; the grid's window starts in the hum before.
  models.setWindowFlaws(WindowFlaws{.deafLeadingFrames = 40});
  const std::vector<float> samples =
      audio(400, {{105, 170}, {172, 400}}, {{50, 1}, {203, 2}, {206, 3}, {220, 4}, {260, 5}, {300, 6}, {353, 7}});
  EXPECT_EQ(transcribe(samples, false).text, "one four five six seven");
  EXPECT_EQ(transcribe(samples, true).text, "one two three four five six seven");
}

TEST_F(DualDecode, WarmupPrefixIsChosenWhenItReadsTheWindowStartMoreSurely) {
  // Words at the very start of a window are read with less confidence; the
  // warm-up prefix moves "two" out of that zone.
  models.setWindowFlaws(WindowFlaws{.leadingFrames = 20, .leadingProbability = 0.5f});
  const std::vector<float> samples =
      audio(400, {{105, 170}, {172, 400}}, {{50, 1}, {188, 2}, {220, 3}, {260, 4}, {300, 5}, {353, 6}});
  const ASRResult plain = transcribe(samples, false);
  const ASRResult arbitrated = transcribe(samples, true);
  EXPECT_EQ(arbitrated.text, "one two three four five six");
  EXPECT_FLOAT_EQ(confidenceOf(plain, 2), 0.5f);
  EXPECT_FLOAT_EQ(confidenceOf(arbitrated, 2), 0.9f);
}

TEST_F(DualDecode, EndOfTheAudioIsDecodedPastTheLastListedWindow) {
  // The layouts' window 1 starts in the pause at 112 and ends at frame 299,
  // 21 frames before the end; "three" lies after it.
  const std::vector<float> samples = audio(320, {{0, 111}, {113, 320}}, {{50, 1}, {150, 2}, {305, 3}});
  EXPECT_EQ(transcribe(samples, true).text, "one two three");
}

TEST_F(DualDecode, CancellationDuringTheProbeEndsTheCall) {
  std::stop_source stop;
  models.setPreprocessorHook([&](int call) {
    if (call == 2) stop.request_stop();
  });
  AsrManager manager(ASRConfig::defaultConfig(), models.asrModels());
  auto source = std::make_shared<ArrayAudioSampleSource>(audio(400, {{0, 400}}, {}));
  const ChunkProcessor processor{.sampleSource = source, .totalSamples = source->sampleCount()};
  EXPECT_THROW(
      processor.processWithDualDecodeArbitration(manager, {}, 2, 240000, AsrModelVersion::v3,
                                                 std::chrono::steady_clock::now(), {}, std::nullopt, stop.get_token()),
      CancellationError);
}

}  // namespace
}  // namespace kestrelvox
