#include "kestrelvox/diarizer/offline/segmentation/offline_segmentation_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <numeric>
#include <string>
#include <vector>

#include "kestrelvox/shared/base/cancellation.h"
#include "test_support/base/capture_stderr.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/diarizer/synthetic_diarizer.h"
#include "test_support/diarizer/synthetic_offline_diarizer.h"

namespace kestrelvox {
namespace {

namespace ml = platform::ml;
namespace tml = test_support::ml;
using test_support::diarizer::SyntheticDiarizer;
using test_support::diarizer::SyntheticOfflineDiarizer;
using Kind = OfflineDiarizationError::Kind;

std::vector<float> ramp(std::int64_t count) {
  std::vector<float> samples(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) samples[static_cast<std::size_t>(i)] = static_cast<float>(i % 1000) * 1e-3f;
  return samples;
}

class SegmentationTest : public ::testing::Test {
 protected:
  ml::Model kitModel() {
    kit_.install(folder_.path());
    return ml::Model::load(folder_ / "Segmentation.mlmodelc");
  }
  // A model answering every window with these frame scores (frames x classes) under `name`.
  ml::Model fixedModel(std::vector<std::vector<float>> frames, std::string name = "segments", int rank = 3) {
    ml::ModelDescription description;
    ml::ShapeConstraint batch;
    batch.type = ml::ShapeConstraint::Type::range;
    batch.sizeRangeForDimension = {{1, 32}, {1, 1}, {160000, 160000}};
    description.inputs.push_back(ml::FeatureDescription::array("audio", {1, 1, 160000}, ml::DataType::float32, batch));
    description.outputs.push_back(ml::FeatureDescription::array(name, {}, ml::DataType::float32));
    fixed_ = std::make_shared<tml::ProgrammaticModel>(
        description, [frames, name, rank](const ml::FeatureProvider& inputs, tml::CallContext&) {
          const auto n = inputs.featureValue("audio")->multiArrayValue().shape().front();
          std::vector<float> values;
          for (std::int64_t w = 0; w < n; ++w) {
            for (const auto& frame : frames) values.insert(values.end(), frame.begin(), frame.end());
          }
          const auto f = static_cast<std::int64_t>(frames.size());
          const auto c = static_cast<std::int64_t>(frames.front().size());
          ml::Shape shape = rank == 4 ? ml::Shape{n, f, c, 1} : ml::Shape{n, f, c};
          return tml::Outputs{{name, tml::makeFloatArray(shape, values)}};
        });
    fixedRegistration_.emplace("offline-segmentation-fixed", fixed_);
    return ml::Model::load(tml::writeBundle(folder_.path(), "Fixed.mlmodelc", "offline-segmentation-fixed"));
  }

  test_support::TemporaryDirectory folder_;
  SyntheticOfflineDiarizer kit_;
  std::shared_ptr<tml::ProgrammaticModel> fixed_;
  std::optional<tml::ScopedModelRegistration> fixedRegistration_;
  OfflineSegmentationProcessor processor_;
};

TEST_F(SegmentationTest, WindowsSlideOverTheRecording) {
  const ml::Model model = kitModel();
  const std::vector<float> samples = ramp(400000);
  const SegmentationOutput output =
      processor_.process(ArrayAudioSampleSource(samples), model, OfflineDiarizerConfig::defaults());
  EXPECT_EQ(output.numChunks, 13);
  EXPECT_EQ(output.chunkOffsets.front(), 0.0);
  EXPECT_EQ(output.chunkOffsets.back(), 24.0);
  EXPECT_EQ(output.numFrames, 589);
  EXPECT_DOUBLE_EQ(output.frameDuration, 10.0 / 589);
  const auto calls = kit_.segmentation().calls();
  ASSERT_EQ(calls.size(), 2u);  // the warm-up and one batch of 13
  const std::vector<double>& seen = calls[1].values.at("audio");
  ASSERT_EQ(seen.size(), 13u * 160000u);
  // The last window: 1 s of audio, then zeros.
  EXPECT_EQ(seen[12 * 160000 + 15999], static_cast<double>(samples[399999]));
  EXPECT_TRUE(std::all_of(seen.begin() + 12 * 160000 + 16000, seen.end(), [](double v) { return v == 0; }));

  const SegmentationOutput shortOne =
      processor_.process(ArrayAudioSampleSource(ramp(1000)), model, OfflineDiarizerConfig::defaults());
  EXPECT_EQ(shortOne.numChunks, 1);
  try {
    processor_.process(ArrayAudioSampleSource({}), model, OfflineDiarizerConfig::defaults());
    FAIL() << "segmented";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_EQ(error.kind(), Kind::noSpeechDetected);
  }
}

TEST_F(SegmentationTest, SlidingBufferHoldsExactlyEachWindow) {
  const ml::Model model = kitModel();
  const std::vector<float> samples = ramp(371234);
  for (const double ratio : {0.2, 0.3, 1.0}) {
    SCOPED_TRACE(ratio);
    kit_.segmentation().reset();
    OfflineDiarizerConfig config;
    config.segmentation.stepRatio = ratio;
    const SegmentationOutput output = processor_.process(ArrayAudioSampleSource(samples), model, config);
    const auto step = config.samplesPerStep();
    const auto calls = kit_.segmentation().calls();
    const std::vector<double>& seen = calls.at(1).values.at("audio");
    for (std::int64_t w = 0; w < output.numChunks; ++w) {
      for (std::int64_t i = 0; i < 160000; i += 997) {
        const std::int64_t at = w * step + i;
        const double expected = at < 371234 ? samples[static_cast<std::size_t>(at)] : 0.0;
        ASSERT_EQ(seen[static_cast<std::size_t>(w * 160000 + i)], expected) << "window " << w << " sample " << i;
      }
    }
  }
}

TEST_F(SegmentationTest, BatchesOf32AndHandlerStops) {
  const ml::Model model = kitModel();
  kit_.setRecordCalls(false);
  std::vector<std::int64_t> indices;
  const auto handler = [&](const SegmentationChunk& chunk) {
    indices.push_back(chunk.chunkIndex);
    return SegmentationChunkContinuation::proceed;
  };
  const std::int64_t samples = 32 * 32000 + 1;  // 33 window starts
  std::string log;
  SegmentationOutput output;
  log = test_support::captureStderr(
      [&] { output = processor_.process(ArrayAudioSampleSource(ramp(samples)), model, {}, handler); });
  EXPECT_EQ(output.numChunks, 33);
  EXPECT_EQ(kit_.segmentation().callCount(), 3);  // warm-up, 32, 1
  std::vector<std::int64_t> expected(33);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(indices, expected);
  EXPECT_EQ(output.chunkOffsets[32], 64.0);
  EXPECT_NE(log.find("[Profiling] Segmentation timings: windows=33 prepareTotal="), std::string::npos) << log;

  int calls = 0;
  output = processor_.process(ArrayAudioSampleSource(ramp(samples)), model, {}, [&](const SegmentationChunk&) {
    ++calls;
    return SegmentationChunkContinuation::stop;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(output.numChunks, 33);

  std::stop_source stop;
  EXPECT_THROW(processor_.process(ArrayAudioSampleSource(ramp(samples)), model, {},
                                  [&](const SegmentationChunk&) {
                                    stop.request_stop();
                                    return SegmentationChunkContinuation::proceed;
                                  },
                                  stop.get_token()),
               CancellationError);
}

TEST_F(SegmentationTest, DecodesFramesIntoLogProbabilitiesAndHardWeights) {
  // Classes 1 and 4 tie; a frame of class 6; a frame of class 7.
  const ml::Model model = fixedModel(
      {{0, 2, 0, 0, 2, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 3, 0}, {0, 0, 0, 0, 0, 0, 0, 5}, {1, 0, 0, 0, 0, 0, 0, 0}},
      "scores");
  const SegmentationOutput output = processor_.process(ArrayAudioSampleSource(ramp(100)), model, {});
  ASSERT_EQ(output.numChunks, 1);
  EXPECT_EQ(output.speakerWeights[0].toRows(),
            (std::vector<std::vector<float>>{{1, 0, 0}, {0, 1, 1}, {1, 1, 1}, {0, 0, 0}}));
  for (std::size_t f = 0; f < 4; ++f) {
    double sum = 0;
    for (const float l : output.logProbs[0].row(f)) sum += std::exp(static_cast<double>(l));
    EXPECT_NEAR(sum, 1.0, 1e-6);
  }
  EXPECT_DOUBLE_EQ(output.frameDuration, 2.5);
}

// A model of 64 classes used to be decoded as if its classes were the
// powerset's, with an error in the log only: a count other than the
// powerset's 7 or 8 is refused, naming both.
TEST_F(SegmentationTest, ClassCountsThePowersetDoesNotHaveAreRefused) {
  for (const std::size_t classes : {1, 2, 6, 9, 64}) {
    SCOPED_TRACE(classes);
    std::vector<float> frame(classes, 0.0f);
    frame.back() = 1.0f;
    const ml::Model model = fixedModel({frame, frame});
    try {
      processor_.process(ArrayAudioSampleSource(ramp(100)), model, {});
      ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& error) {
      EXPECT_EQ(error.kind(), Kind::processingFailed);
      EXPECT_EQ(error.message(), "Segmentation model returned " + std::to_string(classes) +
                                     " classes per frame; its powerset of 3 local speakers has 7 or 8");
    }
  }
}

TEST_F(SegmentationTest, SevenClassesNeverMakeThreeSpeakersButEightDo) {
  const ml::Model model = kitModel();
  kit_.setRecordCalls(false);
  const auto recording = SyntheticDiarizer::recording({{300, 2}, {500, 2}, {0, 1}, {700, 2}, {0, 3}});
  std::vector<float> chord(recording.size());
  for (std::size_t i = 0; i < chord.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    chord[i] = static_cast<float>(0.3 * (std::sin(2 * std::numbers::pi * 300 * t) + std::sin(2 * std::numbers::pi * 500 * t) +
                                         std::sin(2 * std::numbers::pi * 700 * t)));
  }
  for (const std::int64_t classes : {7, 8}) {
    kit_.setSegmentationClasses(classes);
    const SegmentationOutput output = processor_.process(ArrayAudioSampleSource(chord), model, {});
    bool three = false;
    for (const auto& weights : output.speakerWeights) {
      for (std::size_t f = 0; f < weights.rows(); ++f) three = three || (weights(f, 0) + weights(f, 1) + weights(f, 2) == 3);
    }
    EXPECT_EQ(three, classes == 8) << classes;
  }
}

TEST_F(SegmentationTest, OutputsAreFoundByNameAndBadOnesRefused) {
  const ml::Model model = kitModel();
  kit_.setRecordCalls(false);
  const ArrayAudioSampleSource source(ramp(200000));  // two windows
  for (const char* name : {"log_probs", "other"}) {
    EXPECT_EQ(processor_.process(source, fixedModel({{1, 0, 0, 0, 0, 0, 0}}, name), {}).numChunks, 7) << name;
  }
  const auto failure = [&](const std::function<void()>& change) {
    change();
    try {
      processor_.process(source, model, {});
    } catch (const OfflineDiarizationError& error) {
      EXPECT_EQ(error.kind(), Kind::processingFailed);
      return std::string(error.message());
    } catch (const ml::MLError& error) {
      // The runtime's: an output the model left out.
      EXPECT_EQ(error.code(), ml::MLError::Code::predictionFailed);
      return std::string(error.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(failure([&] { kit_.setSegmentationWindowShortfall(1); }),
            "Segmentation model returned 6 windows for a batch of 7");
  EXPECT_EQ(failure([&] {
              kit_.setSegmentationWindowShortfall(0);
              kit_.setTwoDimensionalSegmentation(true);
            }),
            "Segmentation model returned 1 windows for a batch of 7");
  EXPECT_EQ(failure([&] {
              kit_.setTwoDimensionalSegmentation(false);
              kit_.setShortSegmentation(true);
            }),
            "Unexpected segmentation output shape [28860]");
  kit_.setShortSegmentation(false);
  EXPECT_EQ(failure([&] { kit_.setSegmentationClasses(0); }), "Unexpected segmentation output shape [7, 589, 0]");
  kit_.setSegmentationClasses(7);
  kit_.segmentation().omitOutput("segments");
  EXPECT_EQ(failure([] {}), "Model Segmentation.mlmodelc: the prediction did not produce output 'segments'");
  const ml::Model fourD = fixedModel({{0, 1}}, "segments", 4);
  try {
    processor_.process(source, fourD, {});
    FAIL() << "decoded";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_EQ(error.message(), "Unexpected segmentation output shape [7, 1, 2, 1]");
  }
}

TEST_F(SegmentationTest, TwoVoicesGiveWeightsByFirstAppearance) {
  const ml::Model model = kitModel();
  kit_.setRecordCalls(false);
  // 500 Hz for 3 s, then 300 Hz for 4 s, then 500 Hz for 5 s.
  const auto samples = SyntheticDiarizer::recording({{500, 3}, {300, 4}, {500, 5}});
  const SegmentationOutput output = processor_.process(ArrayAudioSampleSource(samples), model, {});
  const double fd = output.frameDuration;
  const auto voiceAt = [](double t) { return t < 3 ? 500 : t < 7 ? 300 : t < 12 ? 500 : 0; };
  for (std::int64_t c = 0; c < output.numChunks; ++c) {
    const auto& weights = output.speakerWeights[static_cast<std::size_t>(c)];
    std::vector<int> slotOf;  // voices in order of first appearance in this window
    for (std::size_t f = 0; f < weights.rows(); ++f) {
      const double t = output.chunkOffsets[static_cast<std::size_t>(c)] + (static_cast<double>(f) + 0.5) * fd;
      const int voice = voiceAt(t);
      if (voice != 0 && std::find(slotOf.begin(), slotOf.end(), voice) == slotOf.end()) slotOf.push_back(voice);
      // Away from turn edges only.
      const double edge = std::min({std::abs(t - 3), std::abs(t - 7), std::abs(t - 12)});
      if (edge < 0.1) continue;
      for (std::size_t s = 0; s < 3; ++s) {
        const bool active = voice != 0 && s < slotOf.size() && slotOf[s] == voice;
        ASSERT_EQ(weights(f, s), active ? 1.0f : 0.0f) << "window " << c << " frame " << f << " slot " << s;
      }
    }
  }
}

}  // namespace
}  // namespace kestrelvox
