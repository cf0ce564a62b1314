#include "kestrelvox/diarizer/diarizer_types.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "platform/sys/json_text.h"

namespace kestrelvox {
namespace {

std::vector<std::string> keysOf(const nlohmann::ordered_json& json) {
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  return keys;
}

TEST(DiarizerTypes, DefaultConfig) {
  EXPECT_EQ(DiarizerConfig::defaultConfig(),
            (DiarizerConfig{0.7f, 1.0f, 2.0f, 0.5f, -1, 10.0f, false, 10.0f, 0.0f}));
  DiarizerConfig changed = DiarizerConfig::defaultConfig();
  changed.numClusters = 3;
  EXPECT_NE(changed, DiarizerConfig::defaultConfig());
}

TEST(DiarizerTypes, PipelineTimingsTotalsPercentagesAndBottleneck) {
  const PipelineTimings t(1, 2, 3, 4, 5, 6);
  EXPECT_EQ(t.totalInferenceSeconds(), 12.0);
  EXPECT_EQ(t.totalProcessingSeconds(), 21.0);
  const auto percentages = t.stagePercentages();
  EXPECT_EQ(percentages.size(), 6u);
  EXPECT_DOUBLE_EQ(percentages.at("Post Processing"), 6.0 / 21.0 * 100);
  EXPECT_DOUBLE_EQ(percentages.at("Model Compilation"), 1.0 / 21.0 * 100);
  EXPECT_EQ(t.bottleneckStage(), "Post Processing");

  const PipelineTimings idle(0, 0, 0, 0, 0, 0);
  EXPECT_TRUE(idle.stagePercentages().empty());
  EXPECT_EQ(idle.bottleneckStage(), "Model Compilation");
  EXPECT_EQ(PipelineTimings(1, 0.5, 7, 7, 2, 0).bottleneckStage(), "Segmentation");
  EXPECT_EQ(PipelineTimings(1, 0.5, 2, 7, 7, 0).bottleneckStage(), "Embedding Extraction");
}

TEST(DiarizerTypes, PipelineTimingsJson) {
  const PipelineTimings t(1, 2, 3, 4, 5, 6.5);
  const nlohmann::ordered_json json = t;
  EXPECT_EQ(keysOf(json), (std::vector<std::string>{"modelCompilationSeconds", "audioLoadingSeconds",
                                                    "segmentationSeconds", "embeddingExtractionSeconds",
                                                    "speakerClusteringSeconds", "postProcessingSeconds",
                                                    "totalInferenceSeconds", "totalProcessingSeconds"}));
  EXPECT_EQ(json["totalProcessingSeconds"], 21.5);
  EXPECT_EQ(platform::sys::parseJson(platform::sys::dumpJson(json)).get<PipelineTimings>(), t);

  // Totals are kept as read, not recomputed.
  nlohmann::json disagreeing = json;
  disagreeing["totalInferenceSeconds"] = 100;
  disagreeing["totalProcessingSeconds"] = 0;
  const auto read = disagreeing.get<PipelineTimings>();
  EXPECT_EQ(read.totalInferenceSeconds(), 100.0);
  EXPECT_EQ(read.totalProcessingSeconds(), 0.0);
  EXPECT_TRUE(read.stagePercentages().empty());
  EXPECT_EQ(read.segmentationSeconds(), 3.0);

  for (const char* key : {"audioLoadingSeconds", "totalProcessingSeconds"}) {
    nlohmann::json missing = json;
    missing.erase(key);
    EXPECT_THROW(static_cast<void>(missing.get<PipelineTimings>()), nlohmann::json::exception) << key;
  }
  nlohmann::json wrongType = json;
  wrongType["segmentationSeconds"] = "3";
  EXPECT_THROW(static_cast<void>(wrongType.get<PipelineTimings>()), nlohmann::json::exception);
  EXPECT_THROW(static_cast<void>(nlohmann::json(PipelineTimings(NAN, 0, 0, 0, 0, 0))), std::invalid_argument);
}

TEST(DiarizerTypes, ChunkEmbeddingJson) {
  ChunkEmbedding e{"S2", 3, 1, 30.0, 40.5, {0.1f, -0.25f}, {0.1, 1e-9}};
  const nlohmann::ordered_json json = e;
  EXPECT_EQ(platform::sys::dumpJson(json),
            R"({"speakerId":"S2","chunkIndex":3,"speakerIndex":1,"startTimeSeconds":30.0,"endTimeSeconds":40.5,)"
            R"("embedding256":[0.1,-0.25],"rho128":[0.1,1e-09]})");
  EXPECT_EQ(platform::sys::parseJson(platform::sys::dumpJson(json)).get<ChunkEmbedding>(), e);

  for (const char* key : {"speakerId", "chunkIndex", "rho128"}) {
    nlohmann::json missing = json;
    missing.erase(key);
    EXPECT_THROW(static_cast<void>(missing.get<ChunkEmbedding>()), nlohmann::json::exception) << key;
  }
  nlohmann::json fractional = json;
  fractional["chunkIndex"] = 1.5;
  EXPECT_THROW(static_cast<void>(fractional.get<ChunkEmbedding>()), nlohmann::json::exception);
}

TEST(DiarizerTypes, TimedSpeakerSegment) {
  const TimedSpeakerSegment backwards("A", {1, 2}, 4.0f, 2.5f, 0.9f);
  EXPECT_EQ(backwards.durationSeconds(), -1.5f);
  EXPECT_EQ(backwards.speakerId(), "A");
  EXPECT_EQ(backwards.embedding(), (std::vector<float>{1, 2}));
  EXPECT_EQ(backwards.qualityScore(), 0.9f);
  const TimedSpeakerSegment twin("A", {1, 2}, 4.0f, 2.5f, 0.9f);
  EXPECT_NE(backwards.id(), twin.id());
}

TEST(DiarizerTypes, ProcessingFailedWithEmptyMessage) {
  EXPECT_STREQ(DiarizerError::processingFailed("").what(), "Processing failed: ");
}

}  // namespace
}  // namespace kestrelvox
