#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrelvox/diarizer/diarization_der.h"
#include "kestrelvox/diarizer/diarizer_manager.h"
#include "kestrelvox/shared/ml/diarizer_error.h"
#include "platform/ml/ml_error.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/diarizer/synthetic_diarizer.h"

namespace kestrelvox {
namespace {

namespace ml = platform::ml;
using test_support::diarizer::SyntheticDiarizer;

constexpr double kVoiceA = 300.0;
constexpr double kVoiceB = 700.0;

struct SpeakerTurn {
  std::string speaker;
  float start;
  float end;
  bool operator==(const SpeakerTurn&) const = default;
};

std::ostream& operator<<(std::ostream& out, const SpeakerTurn& turn) {
  return out << turn.speaker << " [" << turn.start << ", " << turn.end << ")";
}

std::vector<SpeakerTurn> turnsOf(const DiarizationResult& result) {
  std::vector<SpeakerTurn> turns;
  for (const TimedSpeakerSegment& segment : result.segments) {
    turns.push_back({segment.speakerId(), segment.startTimeSeconds(), segment.endTimeSeconds()});
  }
  return turns;
}

float frameTime(std::size_t frame, double start = 0.0) {
  return static_cast<float>(start + DiarizerManager::frameStep * static_cast<double>(frame));
}

// Frame classes: `count` frames of `c` for each (c, count), in order.
std::vector<int> classes(const std::vector<std::pair<int, std::size_t>>& runs) {
  std::vector<int> result;
  for (const auto& [c, count] : runs) result.insert(result.end(), count, c);
  return result;
}

class DiarizerManagerTest : public testing::Test {
 protected:
  DiarizerManagerTest() : models_(load(kit_)) {
    kit_.segmentation().setRecordValues(false);
    kit_.embedding().setRecordValues(false);
  }

  DiarizerModels load(const SyntheticDiarizer& kit) {
    const auto folder = kit.install(folder_ / std::to_string(++installs_));
    return DiarizerModels::load(folder / "pyannote_segmentation.mlmodelc", folder / "wespeaker_v2.mlmodelc");
  }
  std::unique_ptr<DiarizerManager> manager(DiarizerConfig config = DiarizerConfig::defaultConfig()) {
    auto result = std::make_unique<DiarizerManager>(config);
    result->initialize(models_);
    return result;
  }

  test_support::TemporaryDirectory folder_;
  int installs_ = 0;
  SyntheticDiarizer kit_;
  DiarizerModels models_;
};

TEST_F(DiarizerManagerTest, EmptyInputReportsDoneOnce) {
  DiarizerConfig config;
  config.debugMode = true;
  const auto diarizer = manager(config);
  std::vector<double> progress;
  const DiarizationResult result =
      diarizer->performCompleteDiarization({}, 16000, 0.0, [&](double value) { progress.push_back(value); });
  EXPECT_EQ(progress, std::vector<double>{1.0});
  EXPECT_TRUE(result.segments.empty());
  ASSERT_TRUE(result.timings);
  EXPECT_EQ(result.timings->modelCompilationSeconds(), models_.compilationDuration());
  EXPECT_EQ(result.timings->audioLoadingSeconds(), 0.0);
  EXPECT_EQ(result.timings->segmentationSeconds(), 0.0);
  EXPECT_EQ(result.timings->embeddingExtractionSeconds(), 0.0);
  EXPECT_EQ(result.timings->speakerClusteringSeconds(), 0.0);
  EXPECT_GE(result.timings->postProcessingSeconds(), 0.0);
  // Two clock readings in a row; generous for a loaded machine.
  EXPECT_LT(result.timings->postProcessingSeconds(), 0.25);
  EXPECT_EQ(result.speakerDatabase, (std::map<std::string, std::vector<float>>{}));
  EXPECT_FALSE(result.chunkEmbeddings);

  const DiarizationResult plain = manager()->performCompleteDiarization({});
  EXPECT_FALSE(plain.speakerDatabase);
  EXPECT_FALSE(plain.timings);
}

TEST_F(DiarizerManagerTest, FifteenSecondsMakeTwoChunksTheSecondPaddedWithSilence) {
  kit_.segmentation().setRecordValues(true);
  const std::vector<float> audio = SyntheticDiarizer::recording({{kVoiceA, 15.0}});
  DiarizerConfig config;
  config.debugMode = true;
  std::vector<double> progress;
  const DiarizationResult result = manager(config)->performCompleteDiarization(
      audio, 16000, 0.0, [&](double value) { progress.push_back(value); });

  ASSERT_EQ(progress.size(), 3u);
  EXPECT_DOUBLE_EQ(progress[0], 160000.0 / 240000.0);
  EXPECT_EQ(progress[1], 1.0);
  EXPECT_EQ(progress[2], 1.0);
  const auto calls = kit_.segmentation().calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::vector<double>& second = calls[1].values.at("audio");
  for (std::size_t i = 0; i < 80000; i += 97) ASSERT_EQ(second[i], audio[160000 + i]) << i;
  for (std::size_t i = 80000; i < 160000; ++i) ASSERT_EQ(second[i], 0.0) << i;

  EXPECT_EQ(turnsOf(result), (std::vector<SpeakerTurn>{{"1", 0.0f, frameTime(589)}, {"1", 10.0f, frameTime(296, 10.0)}}));
  ASSERT_TRUE(result.timings);
  EXPECT_GT(result.timings->segmentationSeconds(), 0.0);
  EXPECT_GT(result.timings->embeddingExtractionSeconds(), 0.0);
  EXPECT_GT(result.timings->speakerClusteringSeconds(), 0.0);
  EXPECT_EQ(result.speakerDatabase->size(), 1u);
}

TEST_F(DiarizerManagerTest, ChunkSettingsAndTimeOffset) {
  const std::vector<float> audio = SyntheticDiarizer::recording({{kVoiceA, 15.0}});
  const struct {
    const char* label;
    float duration;
    float overlap;
    double atTime;
    std::vector<SpeakerTurn> expected;
  } cases[] = {
      {"10.4 s rounds to 10 s", 10.4f, 0.0f, 0.0, {{"1", 0.0f, frameTime(589)}, {"1", 10.0f, frameTime(296, 10.0)}}},
      {"5 s overlap",
       10.0f,
       5.0f,
       0.0,
       {{"1", 0.0f, frameTime(589)}, {"1", 5.0f, frameTime(589, 5.0)}, {"1", 10.0f, frameTime(296, 10.0)}}},
      {"shifted by a minute",
       10.0f,
       0.0f,
       60.0,
       {{"1", 60.0f, frameTime(589, 60.0)}, {"1", 70.0f, frameTime(296, 70.0)}}},
  };
  for (const auto& test : cases) {
    DiarizerConfig config;
    config.chunkDuration = test.duration;
    config.chunkOverlap = test.overlap;
    EXPECT_EQ(turnsOf(manager(config)->performCompleteDiarization(audio, 16000, test.atTime)), test.expected)
        << test.label;
  }
}

TEST_F(DiarizerManagerTest, ALocalSpeakerNeedsMoreThanTheMinimumActivity) {
  const std::vector<float> audio = SyntheticDiarizer::recording({{kVoiceA, 10.0}});
  DiarizerConfig config;
  config.minSpeechDuration = 0.1f;
  for (const std::size_t frames : {10u, 11u}) {
    kit_.setClasses(classes({{0, 100}, {1, frames}}));
    const auto diarizer = manager(config);
    const std::vector<SpeakerTurn> turns = turnsOf(diarizer->performCompleteDiarization(audio));
    if (frames == 10) {
      EXPECT_TRUE(turns.empty());
      EXPECT_EQ(diarizer->speakerManager().speakerCount(), 0u);
    } else {
      EXPECT_EQ(turns, (std::vector<SpeakerTurn>{{"1", frameTime(100), frameTime(111)}}));
    }
  }
}

TEST_F(DiarizerManagerTest, ARunMustLastTheMinimumSpeechDuration) {
  const std::vector<float> audio = SyntheticDiarizer::recording({{kVoiceA, 10.0}});
  DiarizerConfig config;
  config.minSpeechDuration = static_cast<float>(DiarizerManager::frameStep * 60);
  // Two runs of local speaker 0: 60 frames (exactly long enough) and 59.
  kit_.setClasses(classes({{1, 60}, {0, 40}, {1, 59}}));
  const DiarizationResult result = manager(config)->performCompleteDiarization(audio);
  EXPECT_EQ(turnsOf(result), (std::vector<SpeakerTurn>{{"1", 0.0f, frameTime(60)}}));
}

TEST_F(DiarizerManagerTest, QualityDividesTheChunkActivityByEachRun) {
  const std::vector<float> audio = SyntheticDiarizer::recording({{kVoiceA, 10.0}});
  DiarizerConfig config;
  config.minSpeechDuration = 0.1f;
  kit_.setClasses(classes({{1, 280}, {0, 20}, {1, 20}}));
  const DiarizationResult result = manager(config)->performCompleteDiarization(audio);
  ASSERT_EQ(result.segments.size(), 2u);
  // Unit embeddings: the magnitude factor is 0.1.
  EXPECT_FLOAT_EQ(result.segments[0].qualityScore(), 300.0f / 280.0f * 0.1f);
  EXPECT_FLOAT_EQ(result.segments[1].qualityScore(), 300.0f / 20.0f * 0.1f);
  EXPECT_EQ(result.segments[1].embedding(), SyntheticDiarizer::voiceEmbedding(kVoiceA));
}

TEST_F(DiarizerManagerTest, TurnsOfAChunkAreSortedByStartStably) {
  // Local speakers 1 and 2 start together, speaker 0 later; each ends with
  // clean frames of its own voice (B, A, C).
  constexpr double kVoiceC = 900.0;
  const std::vector<float> audio =
      SyntheticDiarizer::recording({{kVoiceB, 81000.0 / 16000.0}, {kVoiceA, 27000.0 / 16000.0}, {kVoiceC, 40000.0 / 16000.0}});
  kit_.setClasses(classes({{6, 100}, {4, 100}, {2, 100}, {1, 100}, {3, 100}}));
  const DiarizationResult result = manager()->performCompleteDiarization(audio);
  EXPECT_EQ(turnsOf(result), (std::vector<SpeakerTurn>{{"2", 0.0f, frameTime(300)},
                                                {"3", 0.0f, frameTime(100)},
                                                {"1", frameTime(100), frameTime(200)},
                                                {"1", frameTime(300), frameTime(400)},
                                                {"3", frameTime(400), frameTime(500)}}));
}

TEST_F(DiarizerManagerTest, VoicesKeepTheirIdsAcrossCallsAndKnownSpeakersAreListed) {
  const std::vector<float> audio = SyntheticDiarizer::recording({{kVoiceA, 4.0}, {kVoiceB, 4.0}, {kVoiceA, 4.0}, {kVoiceB, 8.0}});
  DiarizerConfig config;
  config.debugMode = true;
  const auto diarizer = manager(config);
  const std::vector<float> known = SyntheticDiarizer::voiceEmbedding(1500.0);
  diarizer->initializeKnownSpeakers({Speaker(std::string("alice"), std::string("Alice"), known)});

  const DiarizationResult first = diarizer->performCompleteDiarization(audio);
  const DiarizationResult second = diarizer->performCompleteDiarization(audio);
  std::vector<std::string> firstIds, secondIds;
  for (const auto& segment : first.segments) firstIds.push_back(segment.speakerId());
  for (const auto& segment : second.segments) secondIds.push_back(segment.speakerId());
  EXPECT_EQ(firstIds, (std::vector<std::string>{"1", "2", "1", "1", "2"}));
  EXPECT_EQ(secondIds, firstIds);
  ASSERT_TRUE(second.speakerDatabase);
  EXPECT_EQ(second.speakerDatabase->size(), 3u);
  EXPECT_EQ(second.speakerDatabase->count("alice"), 1u);

  // A new manager has a database of its own.
  EXPECT_EQ(manager()->performCompleteDiarization(SyntheticDiarizer::recording({{kVoiceB, 5.0}})).segments.at(0).speakerId(),
            "1");
}

TEST_F(DiarizerManagerTest, MissingModelsOrExtractorFail) {
  const std::vector<float> audio = SyntheticDiarizer::recording({{kVoiceA, 5.0}});
  const auto expectNotInitialized = [](const auto& call, const char* label) {
    try {
      call();
      ADD_FAILURE() << label;
    } catch (const DiarizerError& error) {
      EXPECT_EQ(error.kind(), DiarizerError::Kind::notInitialized) << label;
    }
  };
  DiarizerManager fresh;
  EXPECT_FALSE(fresh.isAvailable());
  expectNotInitialized([&] { fresh.performCompleteDiarization(audio); }, "never initialized");
  expectNotInitialized([&] { fresh.extractSpeakerEmbedding(audio); }, "extraction, never initialized");
  EXPECT_TRUE(fresh.validateAudio(audio).isValid);

  const auto diarizer = manager();
  EXPECT_TRUE(diarizer->isAvailable());
  EXPECT_EQ(diarizer->segmentationModel(), models_.segmentationModel());
  diarizer->cleanup();
  EXPECT_FALSE(diarizer->segmentationModel().has_value());
  int progressCalls = 0;
  expectNotInitialized([&] { diarizer->performCompleteDiarization(audio, 16000, 0, [&](double) { ++progressCalls; }); },
                       "after cleanup");
  EXPECT_EQ(progressCalls, 0);
  EXPECT_TRUE(diarizer->embeddingExtractor());

  // An extractor cleared through the accessor fails after the segmentation.
  const auto cleared = manager();
  cleared->setEmbeddingExtractor(nullptr);
  expectNotInitialized([&] { cleared->performCompleteDiarization(audio); }, "extractor cleared");
  EXPECT_EQ(kit_.segmentation().callCount(), 1);
  EXPECT_EQ(kit_.embedding().callCount(), 0);
}

TEST_F(DiarizerManagerTest, SingleEmbeddingNeedsADeclaredFrameCount) {
  const std::vector<float> audio = SyntheticDiarizer::recording({{kVoiceB, 3.0}});
  EXPECT_EQ(manager()->extractSpeakerEmbedding(audio), SyntheticDiarizer::voiceEmbedding(kVoiceB));
  EXPECT_EQ(kit_.embedding().callCount(), 1);

  for (const std::optional<ml::Shape>& declared : {std::optional<ml::Shape>(), std::optional<ml::Shape>(ml::Shape{589})}) {
    SyntheticDiarizer odd({.voices = {kVoiceA, kVoiceB}, .declaredSegmentsShape = declared});
    DiarizerManager diarizer;
    diarizer.initialize(load(odd));
    try {
      diarizer.extractSpeakerEmbedding(audio);
      ADD_FAILURE() << "no frame count";
    } catch (const DiarizerError& error) {
      EXPECT_STREQ(error.what(), "Processing failed: Cannot determine segmentation frame count from model output shape");
    }
  }
}

TEST_F(DiarizerManagerTest, AFailingChunkDropsTheResultButTheDatabaseKeepsEarlierSpeakers) {
  const std::vector<float> audio = SyntheticDiarizer::recording({{kVoiceA, 10.0}, {kVoiceB, 10.0}, {kVoiceA, 10.0}});
  kit_.segmentation().failOnCall(3);
  const auto diarizer = manager();
  std::vector<double> progress;
  EXPECT_THROW(
      diarizer->performCompleteDiarization(audio, 16000, 0, [&](double value) { progress.push_back(value); }),
      ml::MLError);
  EXPECT_EQ(progress.size(), 2u);
  EXPECT_EQ(diarizer->speakerManager().speakerIds(), (std::vector<std::string>{"1", "2"}));
}

TEST_F(DiarizerManagerTest, SettingsItCannotHonourAreRefusedBeforeAnyWork) {
  const std::vector<float> audio = SyntheticDiarizer::recording({{kVoiceA, 12.0}});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float duration;
    float overlap;
    int sampleRate;
    std::string named;
    double atTime = 0;
  } cases[] = {
      {10.5f, 0.0f, 16000, "10.5"},   // 11 s chunks would leave a second unsegmented
      {10.0f, 10.0f, 16000, "10.0"},  // no step: the loop would never advance
      {6.0f, 7.0f, 16000, "7.0"},
      {10.0f, -1.0f, 16000, "-1.0"},
      {nan, 0.0f, 16000, "nan"},
      {10.0f, nan, 16000, "nan"},
      {std::numeric_limits<float>::infinity(), 0.0f, 16000, "inf"},
      {10.0f, 0.0f, 8000, "8000"},
      {10.0f, 0.0f, 16000, "atTime nan", std::numeric_limits<double>::quiet_NaN()},
      {10.0f, 0.0f, 16000, "atTime -inf", -std::numeric_limits<double>::infinity()},
  };
  for (const auto& test : cases) {
    DiarizerConfig config;
    config.chunkDuration = test.duration;
    config.chunkOverlap = test.overlap;
    const auto diarizer = manager(config);
    int progressCalls = 0;
    try {
      diarizer->performCompleteDiarization(audio, test.sampleRate, test.atTime, [&](double) { ++progressCalls; });
      ADD_FAILURE() << test.named;
    } catch (const DiarizerError& error) {
      EXPECT_EQ(error.kind(), DiarizerError::Kind::processingFailed) << test.named;
      EXPECT_NE(error.message().find(test.named), std::string::npos) << error.what();
    }
    EXPECT_EQ(progressCalls, 0) << test.named;
  }
  EXPECT_EQ(kit_.segmentation().callCount(), 0);

  // Shorter chunks are fine: each is padded with silence.
  DiarizerConfig shortChunks;
  shortChunks.chunkDuration = 4.0f;
  EXPECT_EQ(turnsOf(manager(shortChunks)->performCompleteDiarization(audio)).size(), 3u);
}

// One NaN every 1000 samples made the embeddings of its chunks NaN and two
// voices one speaker: refused before any work, naming the first bad sample.
TEST_F(DiarizerManagerTest, NonFiniteSamplesAreRefusedBeforeAnyWork) {
  const auto diarizer = manager();
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()}) {
    auto audio = SyntheticDiarizer::recording({{kVoiceA, 6.0}, {kVoiceB, 6.0}});
    for (std::size_t i = 999; i < audio.size(); i += 1000) audio[i] = bad;
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"performCompleteDiarization", [&] { diarizer->performCompleteDiarization(audio); }},
        {"extractSpeakerEmbedding", [&] { diarizer->extractSpeakerEmbedding(audio); }},
    };
    for (const auto& [name, call] : calls) {
      try {
        call();
        ADD_FAILURE() << name << ": no error";
      } catch (const DiarizerError& error) {
        EXPECT_EQ(error.kind(), DiarizerError::Kind::invalidAudioData) << name;
        EXPECT_EQ(error.message().rfind("Audio sample 999 is not finite", 0), 0u) << name << ": " << error.what();
      }
    }
  }
  EXPECT_EQ(kit_.segmentation().callCount(), 0);
}

// A NaN score never won a frame and a NaN embedding was dropped as
// unusable, so a model answering NaN gave no speakers and no error: each
// output is refused by name, whichever entry point reads it.
TEST_F(DiarizerManagerTest, NonFiniteModelOutputsFailNamingTheOutput) {
  const auto audio = SyntheticDiarizer::recording({{kVoiceA, 6.0}, {kVoiceB, 6.0}});
  const struct {
    test_support::ml::ProgrammaticModel* model;
    const char* output;
    std::int64_t index;
    const char* message;
  } cases[] = {
      {&kit_.segmentation(), "segments", 703,
       "Segmentation model output segments holds a value that is not finite at index 703"},
      {&kit_.embedding(), "embedding", 17, "Embedding model output embedding holds a value that is not finite at index 17"},
  };
  for (const auto& c : cases) {
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()}) {
      SCOPED_TRACE(std::string(c.output) + " " + std::to_string(bad));
      c.model->overwriteOutputElement(c.output, c.index, bad);
      const auto diarizer = manager();
      std::vector<std::pair<const char*, std::function<void()>>> calls = {
          {"performCompleteDiarization", [&] { diarizer->performCompleteDiarization(audio); }}};
      if (c.model == &kit_.embedding()) {
        calls.emplace_back("extractSpeakerEmbedding", [&] { diarizer->extractSpeakerEmbedding(audio); });
      }
      for (const auto& [name, call] : calls) {
        try {
          call();
          ADD_FAILURE() << name << ": no error";
        } catch (const DiarizerError& error) {
          EXPECT_EQ(error.kind(), DiarizerError::Kind::processingFailed) << name;
          EXPECT_EQ(error.message(), c.message) << name;
        }
      }
      EXPECT_TRUE(diarizer->speakerManager().speakerIds().empty());
      c.model->reset();
    }
  }
}

TEST_F(DiarizerManagerTest, AlternatingVoicesAreTwoSpeakersWithALowErrorRate) {
  std::vector<std::pair<double, double>> plan;
  std::vector<DERSpeakerSegment> reference;
  double at = 0.0;
  for (int turn = 0; turn < 8; ++turn) {
    const double length = turn % 2 == 0 ? 7.0 : 8.0;
    plan.emplace_back(turn % 2 == 0 ? kVoiceA : kVoiceB, length);
    reference.push_back({turn % 2 == 0 ? "A" : "B", at, at + length});
    at += length;
  }
  const DiarizationResult result = manager()->performCompleteDiarization(SyntheticDiarizer::recording(plan));

  std::vector<DERSpeakerSegment> hypothesis;
  std::set<std::string> speakers;
  for (const TimedSpeakerSegment& segment : result.segments) {
    hypothesis.push_back({segment.speakerId(), segment.startTimeSeconds(), segment.endTimeSeconds()});
    speakers.insert(segment.speakerId());
  }
  EXPECT_EQ(speakers, (std::set<std::string>{"1", "2"}));
  const DERResult der = DiarizationDER::compute(reference, hypothesis, 0.01, 0.25);
  EXPECT_LT(der.der, 0.02) << "miss " << der.miss << " false alarm " << der.falseAlarm << " confusion "
                           << der.confusion;
  EXPECT_EQ(der.mapping, (std::map<std::string, std::string>{{"1", "A"}, {"2", "B"}}));
}

}  // namespace
}  // namespace kestrelvox
