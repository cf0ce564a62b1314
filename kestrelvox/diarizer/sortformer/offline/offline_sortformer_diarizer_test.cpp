#include "kestrelvox/diarizer/sortformer/offline/offline_sortformer_diarizer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kestrelvox/diarizer/sortformer/sortformer_error.h"
#include "kestrelvox/shared/audio/audio_converter.h"
#include "test_support/audio/audio_generators.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/diarizer/synthetic_sortformer.h"
#include "test_support/ml/programmatic_model.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
namespace tml = test_support::ml;
using test_support::diarizer::SyntheticOfflineSortformer;
using test_support::diarizer::SyntheticSortformer;

using Turns = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Samples giving exactly `melFrames` centre-padded mel frames.
std::vector<float> samplesForMelFrames(std::int64_t melFrames) {
  return std::vector<float>(static_cast<std::size_t>((melFrames - 1) * 160 - 112), 0.01f);
}

// The turns of every slot.
std::map<std::int64_t, Turns> turnsBySlot(const DiarizerTimeline& timeline) {
  std::map<std::int64_t, Turns> out;
  for (const auto& [slot, speaker] : timeline.speakers()) {
    for (const auto& s : speaker->finalizedSegments()) out[slot].emplace_back(s.startFrame, s.endFrame);
  }
  return out;
}

// The scripted turns of each voice.
std::map<int, Turns> scriptTurns(const std::vector<int>& voices) {
  std::map<int, Turns> out;
  for (std::size_t f = 0; f < voices.size(); ++f) {
    if (voices[f] == 0) continue;
    auto& turns = out[voices[f]];
    if (f > 0 && voices[f - 1] == voices[f]) {
      turns.back().second = static_cast<std::int64_t>(f) + 1;
    } else {
      turns.emplace_back(static_cast<std::int64_t>(f), static_cast<std::int64_t>(f) + 1);
    }
  }
  return out;
}

void expectTurnsNear(const Turns& got, const Turns& expected, std::int64_t tolerance) {
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].first, expected[i].first, tolerance) << "turn " << i;
    EXPECT_NEAR(got[i].second, expected[i].second, tolerance) << "turn " << i;
  }
}

// A model whose prediction number n answers `values[n - 1]` on every frame
// and slot of "speaker_preds" [1, 384, 4].
struct CountingModel {
  explicit CountingModel(std::vector<float> values) {
    ml::ModelDescription description;
    description.inputs = {ml::FeatureDescription::array("mel", {1, 128, 3072}, ml::DataType::float32),
                          ml::FeatureDescription::array("mel_length", {1}, ml::DataType::int32)};
    description.outputs = {ml::FeatureDescription::array("speaker_preds", {}, ml::DataType::float32)};
    model = std::make_shared<tml::ProgrammaticModel>(
        description, [values](const ml::FeatureProvider&, tml::CallContext& context) {
          const float value = values.at(static_cast<std::size_t>(context.callNumber - 1));
          tml::Outputs outputs;
          outputs["speaker_preds"] = tml::makeFloatArray({1, 384, 4}, std::vector<float>(384 * 4, value));
          return outputs;
        });
    tml::registerModel(name, model);
  }
  ~CountingModel() { tml::unregisterModel(name); }
  std::vector<std::int64_t> melLengths() const {
    std::vector<std::int64_t> out;
    for (const auto& call : model->calls()) {
      out.push_back(static_cast<std::int64_t>(call.values.at("mel_length").at(0)));
    }
    return out;
  }
  std::string name = "offline-sortformer-counting";
  std::shared_ptr<tml::ProgrammaticModel> model;
};

class OfflineSortformer : public ::testing::Test {
 protected:
  std::unique_ptr<OfflineSortformerDiarizer> ready(OfflineSortformerConfig config = {},
                                                   std::optional<DiarizerTimelineConfig> timeline = std::nullopt) {
    auto diarizer = std::make_unique<OfflineSortformerDiarizer>(config, timeline);
    diarizer->initialize(kit_.installPackage(folder_.path()), ml::ComputeUnits::cpuOnly);
    return diarizer;
  }
  test_support::TemporaryDirectory folder_;
  SyntheticOfflineSortformer kit_;
};

TEST_F(OfflineSortformer, ARecordingShorterThanAWindow) {
  kit_.model().setRecordValues(true);
  auto diarizer = ready();
  const auto timeline = diarizer->processComplete(samplesForMelFrames(1001));
  EXPECT_EQ(kit_.melLengths(), std::vector<std::int64_t>{1001});
  EXPECT_EQ(timeline->numFinalizedFrames(), 126);  // ⌈1001 / 8⌉
  const auto mel = kit_.model().calls().at(0).values.at("mel");
  for (std::int64_t f = 0; f < 128; ++f) {
    for (std::int64_t t = 1001; t < 3072; t += 97) ASSERT_EQ(mel[static_cast<std::size_t>(f * 3072 + t)], 0.0);
  }
  EXPECT_NE(mel[5 * 3072 + 1000], 0.0);

  EXPECT_EQ(diarizer->processComplete(std::vector<float>{})->numFrames(), 0);
  EXPECT_FALSE(OfflineSortformerDiarizer().isAvailable());
  EXPECT_THROW(OfflineSortformerDiarizer().processComplete(samplesForMelFrames(10)), SortformerError);
}

TEST(OfflineSortformerWindows, OverlapsAreAveragedAndAbutted) {
  struct Row {
    std::int64_t overlap;
    std::int64_t melFrames;
    std::vector<std::int64_t> melLengths;
    // Frame ranges holding each window's value (the second range averaged
    // when windows overlap).
    std::vector<std::pair<std::int64_t, float>> valueFrom;
  };
  const std::vector<Row> rows{
      {100, 3072, {3072, 800}, {{0, 0.2f}, {284, 0.4f}}},
      {100, 3100, {3072, 828}, {{0, 0.2f}, {284, 0.4f}, {384, 0.6f}}},
      {0, 3100, {3072, 28}, {{0, 0.2f}, {384, 0.6f}}},
      {-5, 3100, {3072, 28}, {{0, 0.2f}, {384, 0.6f}}},
      // 383 frames of overlap: a window every 8 mel frames.
      {400, 3084, {3072, 3072, 3068}, {{0, 0.2f}, {1, 0.4f}, {2, 0.7f}, {384, 0.8f}, {385, 1.0f}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("overlap " + std::to_string(row.overlap) + ", " + std::to_string(row.melFrames) + " mel frames");
    CountingModel counting({0.2f, 0.6f, 1.0f});
    test_support::TemporaryDirectory folder;
    OfflineSortformerConfig config;
    config.overlapOutputFrames = row.overlap;
    OfflineSortformerDiarizer diarizer(config);
    diarizer.initialize(tml::writeBundle(folder.path(), "Offline.mlmodelc", counting.name), ml::ComputeUnits::cpuOnly);
    const auto timeline = diarizer.processComplete(samplesForMelFrames(row.melFrames));
    EXPECT_EQ(counting.melLengths(), row.melLengths);
    const auto values = timeline->finalizedPredictions();
    const std::int64_t frames = (row.melFrames + 7) / 8;
    ASSERT_EQ(static_cast<std::int64_t>(values.size()), frames * 4);
    for (std::size_t r = 0; r < row.valueFrom.size(); ++r) {
      const std::int64_t end = r + 1 < row.valueFrom.size() ? row.valueFrom[r + 1].first : frames;
      for (std::int64_t f = row.valueFrom[r].first; f < end; ++f) {
        ASSERT_FLOAT_EQ(values[static_cast<std::size_t>(f * 4 + 3)], row.valueFrom[r].second) << "frame " << f;
      }
    }
  }
}

TEST_F(OfflineSortformer, WindowsThatDisagreeOnSlotsAreStitched) {
  // 90 s of three voices; every 100-frame overlap holds all three, and each
  // window meets them in another order than the one before.
  const int a = 2, b = 5, c = 8;
  std::vector<int> voices(1125, 0);
  const auto say = [&](int voice, int from, int to) { std::fill(voices.begin() + from, voices.begin() + to, voice); };
  say(a, 0, 60), say(b, 70, 130), say(c, 140, 200), say(a, 210, 270);
  say(c, 290, 315), say(b, 322, 347), say(a, 354, 379);
  say(b, 390, 450), say(c, 460, 520), say(a, 530, 560);
  say(b, 572, 597), say(a, 604, 629), say(c, 636, 661);
  say(c, 680, 740), say(a, 750, 800), say(b, 810, 845);
  say(a, 856, 881), say(c, 888, 913), say(b, 920, 945);
  say(b, 960, 1020), say(c, 1030, 1080), say(a, 1090, 1120);
  const auto samples = SyntheticSortformer::recording(voices);
  auto diarizer = ready();
  const auto timeline = diarizer->processComplete(samples);
  EXPECT_EQ(kit_.melLengths().size(), 4u);
  const auto got = turnsBySlot(*timeline);
  const auto expected = scriptTurns(voices);
  ASSERT_EQ(got.size(), 3u);
  expectTurnsNear(got.at(0), expected.at(a), 2);
  expectTurnsNear(got.at(1), expected.at(b), 2);
  expectTurnsNear(got.at(2), expected.at(c), 2);

  // The same recording as a 48 kHz file, and at 16 kHz stated explicitly.
  const auto wav = folder_ / "three-voices-48k.wav";
  const auto upsampled = AudioConverter(48000.0).resample(samples, 16000.0);
  test_support::audio::writeAudioFile(wav, {upsampled}, 48000, test_support::audio::FileKind::wavFloat);
  const auto fromFile = turnsBySlot(*diarizer->processComplete(wav));
  ASSERT_EQ(fromFile.size(), 3u);
  for (std::int64_t slot = 0; slot < 3; ++slot) expectTurnsNear(fromFile.at(slot), got.at(slot), 1);
  EXPECT_EQ(turnsBySlot(*diarizer->processComplete(samples, 16000.0)), got);
}

// NaN or infinity would reach every mel frame around it and leave the
// timeline empty without a word: refused, naming the first bad sample.
TEST_F(OfflineSortformer, NonFiniteSamplesAreRefused) {
  auto diarizer = ready();
  const fs::path file = folder_ / "bad.wav";
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    auto audio = samplesForMelFrames(1001);
    for (std::size_t i = 700; i < audio.size(); i += 1000) audio[i] = bad;
    test_support::audio::writeAudioFile(file, {audio}, 16000, test_support::audio::FileKind::wavFloat);
    // At another rate the file is checked before it is resampled, so its
    // own sample is named.
    auto fast = samplesForMelFrames(3003);
    fast[5000] = bad;
    const fs::path fastFile = folder_ / "bad-48k.wav";
    test_support::audio::writeAudioFile(fastFile, {fast}, 48000, test_support::audio::FileKind::wavFloat);
    const struct {
      const char* name;
      std::function<void()> call;
      const char* problem;
    } calls[] = {
        {"samples", [&] { diarizer->processComplete(audio); }, "Audio sample 700 is not finite"},
        {"samples at 48 kHz", [&] { diarizer->processComplete(audio, 48000.0); }, "Audio sample 700 is not finite"},
        {"file", [&] { diarizer->processComplete(file); }, "Audio sample 700 is not finite"},
        {"48 kHz file", [&] { diarizer->processComplete(fastFile); }, "Audio sample 5000 is not finite"},
    };
    for (const auto& [name, call, problem] : calls) {
      try {
        call();
        ADD_FAILURE() << name << ": no error";
      } catch (const SortformerError& error) {
        EXPECT_EQ(error.kind(), SortformerError::Kind::invalidAudioData) << name;
        EXPECT_NE(error.message().find(problem), std::string::npos) << name << ": " << error.message();
      }
    }
  }
  EXPECT_TRUE(kit_.model().calls().empty());
}

// A NaN prediction used to average into its neighbours and read as
// silence: the output is refused by name, wherever the window reads it.
TEST_F(OfflineSortformer, NonFinitePredictionsAreRefusedNamingTheOutput) {
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(bad);
    kit_.model().reset();
    kit_.model().overwriteOutputElement("speaker_preds", 125 * 4 + 3, bad);  // the last frame of 126 read
    auto diarizer = ready();
    try {
      diarizer->processComplete(samplesForMelFrames(1001));
      ADD_FAILURE() << "no error";
    } catch (const SortformerError& error) {
      EXPECT_EQ(error.kind(), SortformerError::Kind::inferenceFailed);
      EXPECT_STREQ(error.what(),
                   "Inference failed: Sortformer model output speaker_preds holds a value that is not finite at "
                   "index 503");
    }
  }
  // A value past the frames the window covers is not read.
  kit_.model().reset();
  kit_.model().overwriteOutputElement("speaker_preds", 126 * 4, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(ready()->processComplete(samplesForMelFrames(1001))->numFinalizedFrames(), 126);
}

TEST_F(OfflineSortformer, BadOutputsAndTimelinesFail) {
  // 3 slots do not divide 4 × 125 predictions.
  auto three = ready({}, DiarizerTimelineConfig::defaults(3, 0.08f));
  EXPECT_THROW(three->processComplete(samplesForMelFrames(993)), DiarizerTimelineError);  // 125 frames

  kit_.setRows(100);
  auto diarizer = ready();
  try {
    diarizer->processComplete(samplesForMelFrames(1001));
    FAIL() << "no error";
  } catch (const SortformerError& error) {
    EXPECT_STREQ(error.what(), "Inference failed: speaker_preds holds 400 values where the window needs 504");
  }
}

}  // namespace
}  // namespace kestrelvox
