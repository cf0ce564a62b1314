#include "kestrelvox/diarizer/offline/extraction/offline_embedding_extractor.h"

#include <gtest/gtest.h>

#include <cmath>

#include "kestrelvox/diarizer/offline/extraction/weight_interpolation.h"
#include "kestrelvox/diarizer/offline/segmentation/offline_segmentation_processor.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "test_support/base/capture_log.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/diarizer/synthetic_diarizer.h"
#include "test_support/diarizer/synthetic_offline_diarizer.h"

namespace kestrelvox {
namespace {

namespace ml = platform::ml;
namespace tml = test_support::ml;
using test_support::diarizer::SyntheticDiarizer;
using test_support::diarizer::SyntheticOfflineDiarizer;
using WeightInterpolation::InterpolationCoefficients;

class ExtractorTest : public ::testing::Test {
 protected:
  void SetUp() override { kit_.install(folder_.path()); }
  ml::Model model(const char* name) const { return ml::Model::load(folder_ / name); }
  OfflineEmbeddingExtractor extractor(OfflineDiarizerConfig config = {}) const {
    return OfflineEmbeddingExtractor(model("FBank.mlmodelc"), model("Embedding.mlmodelc"),
                                     PLDATransform(model("PldaRho.mlmodelc"), SyntheticOfflineDiarizer::psi()),
                                     std::move(config));
  }
  // A window of `frames` frames whose speaker weights follow `active` (frame -> slots).
  static SegmentationChunk chunk(std::int64_t index, double offset, const std::vector<std::vector<float>>& rows) {
    return {index, offset, 10.0 / 589, FlatMatrix<float>(), FlatMatrix<float>::fromRows(rows)};
  }
  static std::vector<std::vector<float>> rows(std::size_t frames, std::size_t from, std::size_t to,
                                              std::size_t slot = 0) {
    std::vector<std::vector<float>> result(frames, std::vector<float>(3, 0.0f));
    for (std::size_t f = from; f < to && f < frames; ++f) result[f][slot] = 1.0f;
    return result;
  }
  std::vector<TimedEmbedding> run(const OfflineEmbeddingExtractor& e, const std::vector<float>& audio,
                                  const std::vector<SegmentationChunk>& chunks) const {
    AsyncStream<SegmentationChunk> stream;
    for (const auto& c : chunks) stream.yield(c);
    stream.finish();
    return e.extractEmbeddings(ArrayAudioSampleSource(audio), stream);
  }

  test_support::TemporaryDirectory folder_;
  SyntheticOfflineDiarizer kit_;
};

// Models with chosen tensor declarations, for discovery.
ml::Model declaredModel(const test_support::TemporaryDirectory& folder, const std::string& name,
                        std::vector<ml::FeatureDescription> inputs, std::vector<ml::FeatureDescription> outputs,
                        std::vector<std::unique_ptr<tml::ScopedModelRegistration>>& keep) {
  ml::ModelDescription description;
  description.inputs = std::move(inputs);
  description.outputs = std::move(outputs);
  auto model = std::make_shared<tml::ProgrammaticModel>(description, [](const auto&, auto&) { return tml::Outputs{}; });
  keep.push_back(std::make_unique<tml::ScopedModelRegistration>(name, model));
  return ml::Model::load(tml::writeBundle(folder.path(), name + ".mlmodelc", name));
}

TEST_F(ExtractorTest, DiscoversTensorShapes) {
  std::vector<std::unique_ptr<tml::ScopedModelRegistration>> keep;
  const auto fbank = [&](ml::FeatureDescription audio) {
    return declaredModel(folder_, "fbank-" + std::to_string(keep.size()), {audio},
                         {ml::FeatureDescription::array("fbank_features", {}, ml::DataType::float32)}, keep);
  };
  const auto embedding = [&](std::optional<ml::FeatureDescription> weights, bool withOutput = true) {
    std::vector<ml::FeatureDescription> inputs{ml::FeatureDescription::array("fbank_features", {}, ml::DataType::float32)};
    if (weights) inputs.push_back(*weights);
    std::vector<ml::FeatureDescription> outputs;
    if (withOutput) outputs.push_back(ml::FeatureDescription::array("embedding", {1, 256}, ml::DataType::float32));
    return declaredModel(folder_, "embedding-" + std::to_string(keep.size()), inputs, outputs, keep);
  };
  const PLDATransform plda(model("PldaRho.mlmodelc"), {});
  const auto array = [](const char* name, ml::Shape shape) {
    return ml::FeatureDescription::array(name, std::move(shape), ml::DataType::float32);
  };
  const auto weights589 = array("weights", {1, 589});
  struct Case {
    const char* name;
    ml::FeatureDescription audio;
    std::optional<ml::FeatureDescription> weights;
    ml::Shape audioShape;
    std::int64_t samples;
    ml::Shape weightShape;
    std::int64_t frames;
  };
  ml::FeatureDescription noConstraint = array("weights", {});
  noConstraint.multiArrayConstraint->shape.clear();
  ml::ShapeConstraint enumerated;
  enumerated.type = ml::ShapeConstraint::Type::enumerated;
  enumerated.enumeratedShapes = {{1, 2, 8000}, {1, 1, 160000}};
  ml::ShapeConstraint ranges;
  ranges.type = ml::ShapeConstraint::Type::range;
  ranges.sizeRangeForDimension = {{0, 4}, {400, 800}};
  const std::vector<Case> cases = {
      {"as declared", array("audio", {1, 1, 160000}), weights589, {1, 1, 160000}, 160000, {1, 589}, 589},
      {"zero last", array("audio", {1, 1, 0}), weights589, {1, 1, 1}, 1, {1, 589}, 589},
      {"zeros", array("audio", {1, 0, 0}), weights589, {1, 1, 160000}, 160000, {1, 589}, 589},
      {"weights without shape", array("audio", {1, 1, 160000}), noConstraint, {1, 1, 160000}, 160000, {1, 589}, 589},
      {"first enumerated shape", ml::FeatureDescription::array("audio", {1, 1, 8000}, ml::DataType::float32, enumerated),
       weights589, {1, 2, 8000}, 8000, {1, 589}, 589},
      {"size ranges", array("audio", {1, 1, 160000}),
       ml::FeatureDescription::array("weights", {}, ml::DataType::float32, ranges), {1, 1, 160000}, 160000,
       {1, 400}, 589},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OfflineEmbeddingExtractor e(fbank(c.audio), embedding(c.weights), plda, {});
    EXPECT_EQ(e.fbankInputShape(), c.audioShape);
    EXPECT_EQ(e.audioSampleCount(), c.samples);
    EXPECT_EQ(e.weightInputShape(), c.weightShape);
    EXPECT_EQ(e.weightFrameCount(), c.frames);
  }
  for (const auto& [batch, limit] : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}, {64, 32}, {8, 8}}) {
    OfflineDiarizerConfig config;
    config.embedding.batchSize = batch;
    EXPECT_EQ(OfflineEmbeddingExtractor(fbank(array("audio", {1, 1, 160000})), embedding(weights589), plda, config)
                  .modelBatchLimit(),
              limit);
  }
  const auto failure = [&](const std::function<OfflineEmbeddingExtractor()>& make) {
    try {
      make();
    } catch (const OfflineDiarizationError& error) {
      return error.message();
    }
    return std::string("built");
  };
  const auto fbankOk = [&] { return fbank(array("audio", {1, 1, 160000})); };
  EXPECT_EQ(failure([&] {
              ml::FeatureDescription scalar = ml::FeatureDescription::scalar("audio", ml::FeatureType::double_);
              return OfflineEmbeddingExtractor(fbank(scalar), embedding(weights589), plda, {});
            }),
            "FBANK model is missing `audio` multiarray input; required for offline pipeline");
  EXPECT_EQ(failure([&] {
              return OfflineEmbeddingExtractor(declaredModel(folder_, "fbank-none", {array("audio", {1, 1, 160000})}, {}, keep),
                                               embedding(weights589), plda, {});
            }),
            "FBANK model missing `fbank_features` multiarray output");
  EXPECT_EQ(failure([&] {
              return OfflineEmbeddingExtractor(fbankOk(), declaredModel(folder_, "embedding-none", {weights589}, {}, keep),
                                               plda, {});
            }),
            "Embedding model missing `fbank_features` multiarray input");
  EXPECT_EQ(failure([&] { return OfflineEmbeddingExtractor(fbankOk(), embedding(std::nullopt), plda, {}); }),
            "Embedding model missing `weights` multiarray input");
  EXPECT_EQ(failure([&] { return OfflineEmbeddingExtractor(fbankOk(), embedding(weights589, false), plda, {}); }),
            "Embedding model missing `embedding` multiarray output");
}

TEST_F(ExtractorTest, EmbedsSpansAsTheStartOfAWindow) {
  const OfflineEmbeddingExtractor e = extractor();
  const auto audio = SyntheticDiarizer::recording({{500, 20}});
  const ArrayAudioSampleSource source(audio);
  struct Case {
    double start, end;
    std::int64_t samples, ones;
    std::int64_t firstSample;
  };
  for (const Case& c : std::vector<Case>{{1.0, 3.5, 40000, 147, 16000},
                                         {2.0, 14.0, 160000, 589, 32000},
                                         {-1.0, 1.0, 16000, 59, 0},
                                         {19.0, 25.0, 16000, 59, 304000}}) {
    SCOPED_TRACE(c.start);
    kit_.fbank().reset();
    kit_.embedding().reset();
    const auto embedding = e.embedSpan(source, c.start, c.end);
    EXPECT_EQ(embedding, SyntheticDiarizer::voiceEmbedding(500));
    const auto fbankCalls = kit_.fbank().calls();
    const auto& seen = fbankCalls.at(0).values.at("audio");
    EXPECT_EQ(seen[0], static_cast<double>(audio[static_cast<std::size_t>(c.firstSample)]));
    EXPECT_EQ(seen[static_cast<std::size_t>(c.samples - 1)],
              static_cast<double>(audio[static_cast<std::size_t>(c.firstSample + c.samples - 1)]));
    EXPECT_TRUE(std::all_of(seen.begin() + c.samples, seen.end(), [](double v) { return v == 0; }));
    const auto embeddingCalls = kit_.embedding().calls();
    const auto& weights = embeddingCalls.at(0).values.at("weights");
    EXPECT_EQ(std::count(weights.begin(), weights.end(), 1.0), c.ones);
    EXPECT_EQ(weights[static_cast<std::size_t>(c.ones - 1)], 1.0);
  }
  for (const auto& [start, end, message] : std::vector<std::tuple<double, double, std::string>>{
           {12.5, 12.5, "embedSpan: empty span [12.5s, 12.5s)"},
           {20.0, 21.0, "embedSpan: empty span [20.0s, 21.0s)"},
           {NAN, 3.0, "embedSpan: empty span [nans, 3.0s)"},
           {1e300, 1e301, "embedSpan: empty span [1e+300s, 1e+301s)"}}) {
    try {
      e.embedSpan(source, start, end);
      ADD_FAILURE() << "embedded";
    } catch (const OfflineDiarizationError& error) {
      EXPECT_EQ(error.message(), message);
    }
  }
}

TEST(WeightInterpolationTest, ResamplesWithCentreAlignedPositions) {
  EXPECT_EQ(InterpolationCoefficients(2, 4).interpolate({0, 1}), (std::vector<float>{0, 0.25f, 0.75f, 1}));
  EXPECT_EQ(InterpolationCoefficients(3, 3).interpolate({0.5f, 2, 7}), (std::vector<float>{0.5f, 2, 7}));
  EXPECT_EQ(InterpolationCoefficients(1, 3).interpolate({4}), (std::vector<float>{4, 4, 4}));
  std::vector<float> mask(293, 0.0f);
  std::fill(mask.begin() + 100, mask.begin() + 200, 1.0f);
  const auto weights = InterpolationCoefficients(293, 589).interpolate(mask);
  ASSERT_EQ(weights.size(), 589u);
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const double source = (static_cast<double>(i) + 0.5) * 293.0 / 589.0 - 0.5;
    if (std::abs(source - 99.5) > 1 && std::abs(source - 199.5) > 1) {
      EXPECT_EQ(weights[i], source > 99.5 && source < 199.5 ? 1.0f : 0.0f) << i;
    }
  }
  EXPECT_THROW(InterpolationCoefficients(0, 3), std::invalid_argument);
  EXPECT_THROW(InterpolationCoefficients(4, 2).interpolate({1, 2}), std::invalid_argument);
}

TEST(MaskCosineSimilarityTest, Table) {
  EXPECT_EQ(OfflineEmbeddingExtractor::maskCosineSimilarity({1, 0}, {1, 0}), 1.0f);
  EXPECT_EQ(OfflineEmbeddingExtractor::maskCosineSimilarity({1, 0}, {0, 1}), 0.0f);
  EXPECT_EQ(OfflineEmbeddingExtractor::maskCosineSimilarity({1, 0}, {1, 0, 0}), 0.0f);
  EXPECT_EQ(OfflineEmbeddingExtractor::maskCosineSimilarity({}, {}), 0.0f);
  EXPECT_EQ(OfflineEmbeddingExtractor::maskCosineSimilarity({0, 0}, {1, 0}), 0.0f);
}

TEST_F(ExtractorTest, MasksNeedAFifthOfTheWindowWithoutOverlap) {
  const OfflineEmbeddingExtractor e = extractor();
  const auto audio = SyntheticDiarizer::recording({{300, 40}});
  // 118 frames pass the 20 % bar (117.8), 117 do not.
  auto embeddings = run(e, audio, {chunk(0, 0, rows(589, 0, 117)), chunk(1, 2, rows(589, 0, 118))});
  ASSERT_EQ(embeddings.size(), 1u);
  EXPECT_EQ(embeddings[0].chunkIndex, 1);
  EXPECT_EQ(embeddings[0].embedding256, SyntheticDiarizer::voiceEmbedding(300));
  EXPECT_EQ(embeddings[0].rho128.size(), 128u);

  // Overlap (both above 0.001) is removed from both masks; exactly 0.001 is not overlap.
  auto overlapping = rows(589, 0, 300);
  for (std::size_t f = 0; f < 589; ++f) overlapping[f][1] = f >= 150 ? 1.0f : 0.001f;
  embeddings = run(e, audio, {chunk(0, 0, overlapping)});
  ASSERT_EQ(embeddings.size(), 2u);
  EXPECT_EQ(embeddings[0].startFrame, 0);
  EXPECT_EQ(embeddings[0].endFrame, 149);
  EXPECT_EQ(embeddings[1].speakerIndex, 1);
  EXPECT_EQ(embeddings[1].startFrame, 300);
  EXPECT_EQ(embeddings[1].endFrame, 588);

  // Frames 10-20 active (with a long enough mask): times o + 10d and o + 21d.
  auto ten = rows(589, 0, 0);
  for (std::size_t f = 10; f <= 20; ++f) ten[f][0] = 11.0f;  // heavy enough for the 20 % bar
  for (std::size_t f = 21; f < 589; ++f) ten[f][0] = 0.001f;  // not above 0.001: outside the range
  const auto few = run(e, audio, {chunk(0, 4.0, ten)});
  ASSERT_EQ(few.size(), 1u);
  const double d = 10.0 / 589;
  EXPECT_EQ(few[0].startFrame, 10);
  EXPECT_EQ(few[0].endFrame, 20);
  EXPECT_DOUBLE_EQ(few[0].startTime, 4.0 + 10 * d);
  EXPECT_DOUBLE_EQ(few[0].endTime, 4.0 + 21 * d);
}

TEST_F(ExtractorTest, ShortCleanMasksFallBackToTheFullMask) {
  OfflineDiarizerConfig config;
  config.embedding.minSegmentDurationSeconds = 5.0;  // 295 frames
  const auto audio = SyntheticDiarizer::recording({{300, 12}});
  std::string log;
  std::vector<TimedEmbedding> embeddings;
  log = test_support::captureLog([&] { embeddings = run(extractor(config), audio, {chunk(0, 0, rows(589, 0, 150))}); });
  ASSERT_EQ(embeddings.size(), 1u);
  EXPECT_NE(log.find("fallbackMasks=1"), std::string::npos) << log;
}

TEST_F(ExtractorTest, ReusesEmbeddingsOfSimilarMasksWithinOneBatch) {
  OfflineDiarizerConfig config;
  config.embedding.batchSize = 2;
  config.embedding.skipStrategy = EmbeddingSkipStrategy::maskSimilarity(0.9f);
  const auto audio = SyntheticDiarizer::recording({{300, 20}});
  const auto e = extractor(config);
  kit_.embedding().reset();
  const auto embeddings = run(e, audio, {chunk(0, 0, rows(589, 0, 300)), chunk(1, 2, rows(589, 0, 300)),
                                         chunk(2, 4, rows(589, 0, 300))});
  EXPECT_EQ(embeddings.size(), 3u);
  // The warm-up, window 0, (window 1 reused), window 2 in the next batch.
  EXPECT_EQ(kit_.embedding().callCount(), 3);
}

TEST_F(ExtractorTest, BatchesWindowsAndEmbeddings) {
  kit_.setRecordCalls(false);
  const auto audio = SyntheticDiarizer::recording({{300, 80}});
  std::vector<SegmentationChunk> chunks;
  for (std::int64_t i = 0; i < 33; ++i) chunks.push_back(chunk(i, 2.0 * static_cast<double>(i), rows(589, 0, 589)));
  const auto e = extractor();
  kit_.fbank().reset();
  kit_.pldaRho().reset();
  kit_.fbank().setRecordCalls(true);
  kit_.fbank().setRecordValues(false);
  kit_.pldaRho().setRecordCalls(true);
  kit_.pldaRho().setRecordValues(false);
  const auto embeddings = run(e, audio, chunks);
  EXPECT_EQ(embeddings.size(), 33u);
  EXPECT_EQ(kit_.fbank().callCount(), 34);  // the warm-up and 33 windows
  std::vector<std::int64_t> pldaRows;
  for (const auto& call : kit_.pldaRho().calls()) pldaRows.push_back(call.inputs.multiArray("embeddings").shape()[0]);
  EXPECT_EQ(pldaRows, (std::vector<std::int64_t>{1, 32, 1, 1}));  // warm-up, 32, warm-up, 1
  for (std::size_t i = 0; i < 33; ++i) EXPECT_EQ(embeddings[i].chunkIndex, static_cast<std::int64_t>(i));
}

TEST_F(ExtractorTest, WindowsOutsideTheAudioAndOddOffsets) {
  const auto audio = SyntheticDiarizer::recording({{300, 12}});
  std::string log;
  std::vector<TimedEmbedding> embeddings;
  log = test_support::captureLog([&] {
    embeddings = run(extractor(), audio, {chunk(0, 12.0, rows(589, 0, 589)), chunk(1, NAN, rows(589, 0, 589))});
  });
  ASSERT_EQ(embeddings.size(), 1u);  // the first lies past the audio
  EXPECT_EQ(embeddings[0].chunkIndex, 1);
  EXPECT_DOUBLE_EQ(embeddings[0].startTime, 10.0);  // index x window

  log = test_support::captureLog([&] { embeddings = run(extractor(), audio, {}); });
  EXPECT_TRUE(embeddings.empty());
  EXPECT_NE(log.find("Embedding extractor produced no valid speaker masks"), std::string::npos) << log;
  EXPECT_EQ(log.find("[Profiling]"), std::string::npos) << log;
}

TEST_F(ExtractorTest, StreamErrorsStopsAndPldaMismatches) {
  const auto audio = SyntheticDiarizer::recording({{300, 12}});
  const auto e = extractor();
  AsyncStream<SegmentationChunk> failing;
  failing.yield(chunk(0, 0, rows(589, 0, 589)));
  failing.finish(std::make_exception_ptr(std::runtime_error("segmentation broke")));
  EXPECT_THROW(
      {
        try {
          e.extractEmbeddings(ArrayAudioSampleSource(audio), failing);
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "segmentation broke");
          throw;
        }
      },
      std::runtime_error);

  std::stop_source stop;
  stop.request_stop();
  AsyncStream<SegmentationChunk> one;
  one.yield(chunk(0, 0, rows(589, 0, 589)));
  one.finish();
  EXPECT_THROW(e.extractEmbeddings(ArrayAudioSampleSource(audio), one, stop.get_token()), CancellationError);

  OfflineDiarizerConfig three;
  three.embedding.batchSize = 3;
  auto wide = rows(589, 0, 200, 0);
  for (std::size_t f = 200; f < 400; ++f) wide[f][1] = 1;
  for (std::size_t f = 400; f < 589; ++f) wide[f][2] = 1;
  kit_.setPldaRowShortfall(1);
  try {
    run(extractor(three), SyntheticDiarizer::recording({{300, 4}, {500, 3}, {700, 5}}), {chunk(0, 0, wide)});
    FAIL() << "extracted";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_EQ(error.message(), "PldaRho output holds 256 values, expected 384");
  }
}

TEST_F(ExtractorTest, ScriptThroughSegmentationGivesOneVoiceVectorPerWindowAndVoice) {
  kit_.setRecordCalls(false);
  const std::vector<std::pair<double, double>> script{{300, 5}, {500, 6}, {300, 4}, {700, 7.5}};
  const auto voiceAt = [&](double time) {
    double t = 0;
    for (const auto& [voice, length] : script) {
      if (time < t + length) return voice;
      t += length;
    }
    return 0.0;
  };
  const auto audio = SyntheticDiarizer::recording(script);
  OfflineSegmentationProcessor processor;
  const SegmentationOutput segmentation =
      processor.process(ArrayAudioSampleSource(audio), model("Segmentation.mlmodelc"), {});
  const auto fromOutput = extractor().extractEmbeddings(audio, segmentation);
  const auto fromSource = extractor().extractEmbeddings(ArrayAudioSampleSource(audio), segmentation);
  ASSERT_EQ(fromOutput.size(), fromSource.size());
  std::size_t expected = 0;
  for (std::int64_t c = 0; c < segmentation.numChunks; ++c) {
    const double start = segmentation.chunkOffsets[static_cast<std::size_t>(c)];
    double t = 0;
    std::map<double, double> seconds;
    for (const auto& [voice, length] : script) {
      seconds[voice] += std::max(0.0, std::min(t + length, start + 10) - std::max(t, start));
      t += length;
    }
    for (const auto& [voice, s] : seconds) expected += s >= 2.0 ? 1 : 0;
  }
  EXPECT_EQ(fromOutput.size(), expected);
  for (std::size_t i = 0; i < fromOutput.size(); ++i) {
    const TimedEmbedding& e = fromOutput[i];
    EXPECT_EQ(e.embedding256, fromSource[i].embedding256);
    const double firstFrame = e.startTime + segmentation.frameDuration * 2;  // clear of a turn edge
    EXPECT_EQ(e.embedding256, SyntheticDiarizer::voiceEmbedding(voiceAt(firstFrame))) << "embedding " << i;
  }
}

}  // namespace
}  // namespace kestrelvox
