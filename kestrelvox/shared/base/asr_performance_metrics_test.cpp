#include "kestrelvox/shared/base/asr_performance_metrics.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

#include "platform/sys/json_text.h"

namespace kestrelvox {
namespace {

ASRPerformanceMetrics sample() {
  return ASRPerformanceMetrics{0.1234, 1.5, 0.0005, 2.25, 42.44f, 512.25f, std::nullopt};
}

TEST(ASRPerformanceMetrics, SummaryWithoutGpu) {
  EXPECT_EQ(sample().summary(),
            "Performance Metrics:\n"
            "- Preprocessor: 0.123s\n"
            "- Encoder: 1.500s\n"
            "- Decoder: 0.001s\n"
            "- Total: 2.250s\n"
            "- RTFx: 42.4x real-time\n"
            "- Peak Memory: 512.2 MB\n"  // 512.25 is exact: printf rounds half to even
            "- GPU Utilization: N/A");
}

TEST(ASRPerformanceMetrics, SummaryWithGpu) {
  auto metrics = sample();
  metrics.gpuUtilization = 12.34f;
  const std::string text = metrics.summary();
  const std::string last = text.substr(text.rfind('\n') + 1);
  EXPECT_EQ(last, "- GPU Utilization: 12.3%");
  EXPECT_EQ(text.back(), '%');
}

TEST(ASRPerformanceMetrics, EncodesSixKeysWithoutGpu) {
  const nlohmann::json json = sample();
  ASSERT_TRUE(json.is_object());
  EXPECT_EQ(json.size(), 6u);
  EXPECT_FALSE(json.contains("gpuUtilization"));
  for (const char* key : {"preprocessorTime", "encoderTime", "decoderTime", "totalProcessingTime", "rtfx",
                          "peakMemoryMB"}) {
    EXPECT_TRUE(json.contains(key)) << key;
  }
}

TEST(ASRPerformanceMetrics, OrderedJsonKeepsFieldOrderAndShortestFloats) {
  ASRPerformanceMetrics metrics{1.0, 0.25, 0.1, 3.0, 0.1f, 300.7f, 55.5f};
  const nlohmann::ordered_json json = metrics;
  EXPECT_EQ(platform::sys::dumpJson(json),
            R"({"preprocessorTime":1.0,"encoderTime":0.25,"decoderTime":0.1,"totalProcessingTime":3.0,)"
            R"("rtfx":0.1,"peakMemoryMB":300.7,"gpuUtilization":55.5})");
}

TEST(ASRPerformanceMetrics, RoundTrip) {
  ASRPerformanceMetrics metrics{0.1, 0.2, 0.3, 0.6000000000000001, 123.456f, 1.0e-7f, 99.9f};
  const auto back = platform::sys::parseJson(nlohmann::json(metrics).dump()).get<ASRPerformanceMetrics>();
  EXPECT_EQ(back, metrics);
  const auto none = nlohmann::json(sample()).get<ASRPerformanceMetrics>();
  EXPECT_EQ(none, sample());
  EXPECT_FALSE(none.gpuUtilization.has_value());
}

TEST(ASRPerformanceMetrics, DecodingOptionalAndRequiredKeys) {
  auto json = platform::sys::parseJson(
      R"({"preprocessorTime":1,"encoderTime":2,"decoderTime":3,"totalProcessingTime":6,"rtfx":10,"peakMemoryMB":20,"extra":"x"})");
  auto metrics = json.get<ASRPerformanceMetrics>();
  EXPECT_FALSE(metrics.gpuUtilization.has_value());
  EXPECT_EQ(metrics.totalProcessingTime, 6.0);
  EXPECT_EQ(metrics.rtfx, 10.0f);

  json["gpuUtilization"] = nullptr;
  EXPECT_FALSE(json.get<ASRPerformanceMetrics>().gpuUtilization.has_value());
  json["gpuUtilization"] = 7.5;
  EXPECT_EQ(json.get<ASRPerformanceMetrics>().gpuUtilization, 7.5f);

  auto missing = json;
  missing.erase("rtfx");
  EXPECT_THROW(missing.get<ASRPerformanceMetrics>(), nlohmann::json::exception);

  auto wrongType = json;
  wrongType["encoderTime"] = "fast";
  EXPECT_THROW(wrongType.get<ASRPerformanceMetrics>(), nlohmann::json::exception);
  wrongType["encoderTime"] = true;
  EXPECT_THROW(wrongType.get<ASRPerformanceMetrics>(), nlohmann::json::exception);

  auto tooBig = json;
  tooBig["peakMemoryMB"] = 1e300;
  EXPECT_THROW(tooBig.get<ASRPerformanceMetrics>(), nlohmann::json::exception);

  EXPECT_THROW(nlohmann::json::array().get<ASRPerformanceMetrics>(), nlohmann::json::exception);
}

TEST(ASRPerformanceMetrics, NonFiniteValuesAreNotEncoded) {
  auto metrics = sample();
  metrics.rtfx = std::numeric_limits<float>::infinity();
  EXPECT_THROW(static_cast<void>(nlohmann::json(metrics)), std::invalid_argument);
  metrics = sample();
  metrics.encoderTime = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(static_cast<void>(nlohmann::json(metrics)), std::invalid_argument);
}

}  // namespace
}  // namespace kestrelvox
