#include "kestrelvox/shared/asr_performance_metrics.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "kestrelvox/shared/json_values.h"

namespace kestrelvox {
namespace {

// printf's "%.<digits>f", independent of the process's C locale.
std::string fixed(double value, int digits) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char text[400];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, digits);
  if (error != std::errc()) return "nan";
  return std::string(text, end);
}

template <typename Json>
void write(Json& json, const ASRPerformanceMetrics& metrics) {
  using json_values::writableDouble;
  using json_values::writableFloat;
  Json object = Json::object();
  object["preprocessorTime"] = writableDouble(metrics.preprocessorTime, "preprocessorTime");
  object["encoderTime"] = writableDouble(metrics.encoderTime, "encoderTime");
  object["decoderTime"] = writableDouble(metrics.decoderTime, "decoderTime");
  object["totalProcessingTime"] = writableDouble(metrics.totalProcessingTime, "totalProcessingTime");
  object["rtfx"] = writableFloat(metrics.rtfx, "rtfx");
  object["peakMemoryMB"] = writableFloat(metrics.peakMemoryMB, "peakMemoryMB");
  if (metrics.gpuUtilization) {
    object["gpuUtilization"] = writableFloat(*metrics.gpuUtilization, "gpuUtilization");
  }
  json = std::move(object);
}

template <typename Json>
void read(const Json& json, ASRPerformanceMetrics& metrics) {
  using json_values::asDouble;
  using json_values::asFloat;
  using json_values::field;
  ASRPerformanceMetrics result;
  result.preprocessorTime = asDouble(field(json, "preprocessorTime"), "preprocessorTime");
  result.encoderTime = asDouble(field(json, "encoderTime"), "encoderTime");
  result.decoderTime = asDouble(field(json, "decoderTime"), "decoderTime");
  result.totalProcessingTime = asDouble(field(json, "totalProcessingTime"), "totalProcessingTime");
  result.rtfx = asFloat(field(json, "rtfx"), "rtfx");
  result.peakMemoryMB = asFloat(field(json, "peakMemoryMB"), "peakMemoryMB");
  if (const auto it = json.find("gpuUtilization"); it != json.end() && !it->is_null()) {
    result.gpuUtilization = asFloat(*it, "gpuUtilization");
  }
  metrics = result;
}

}  // namespace

std::string ASRPerformanceMetrics::summary() const {
  std::string text = "Performance Metrics:";
  text += "\n- Preprocessor: " + fixed(preprocessorTime, 3) + "s";
  text += "\n- Encoder: " + fixed(encoderTime, 3) + "s";
  text += "\n- Decoder: " + fixed(decoderTime, 3) + "s";
  text += "\n- Total: " + fixed(totalProcessingTime, 3) + "s";
  text += "\n- RTFx: " + fixed(rtfx, 1) + "x real-time";
  text += "\n- Peak Memory: " + fixed(peakMemoryMB, 1) + " MB";
  text += "\n- GPU Utilization: " +
          (gpuUtilization ? fixed(*gpuUtilization, 1) + "%" : std::string("N/A"));
  return text;
}

void to_json(nlohmann::json& json, const ASRPerformanceMetrics& metrics) { write(json, metrics); }
void to_json(nlohmann::ordered_json& json, const ASRPerformanceMetrics& metrics) { write(json, metrics); }
void from_json(const nlohmann::json& json, ASRPerformanceMetrics& metrics) { read(json, metrics); }
void from_json(const nlohmann::ordered_json& json, ASRPerformanceMetrics& metrics) { read(json, metrics); }

}  // namespace kestrelvox
