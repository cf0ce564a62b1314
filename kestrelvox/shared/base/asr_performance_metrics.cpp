#include "kestrelvox/shared/base/asr_performance_metrics.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <stdexcept>

#include "kestrelvox/shared/base/json_values.h"
#include "kestrelvox/shared/base/text_format.h"
#include "platform/sys/number_text.h"

namespace kestrelvox {
namespace {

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
  using platform::sys::formatFixed;
  std::string text = "Performance Metrics:";
  text += "\n- Preprocessor: " + formatFixed(preprocessorTime, 3) + "s";
  text += "\n- Encoder: " + formatFixed(encoderTime, 3) + "s";
  text += "\n- Decoder: " + formatFixed(decoderTime, 3) + "s";
  text += "\n- Total: " + formatFixed(totalProcessingTime, 3) + "s";
  text += "\n- RTFx: " + formatFixed(rtfx, 1) + "x real-time";
  text += "\n- Peak Memory: " + formatFixed(peakMemoryMB, 1) + " MB";
  text += "\n- GPU Utilization: " +
          (gpuUtilization ? formatFixed(*gpuUtilization, 1) + "%" : std::string("N/A"));
  return text;
}

void to_json(nlohmann::json& json, const ASRPerformanceMetrics& metrics) { write(json, metrics); }
void to_json(nlohmann::ordered_json& json, const ASRPerformanceMetrics& metrics) { write(json, metrics); }
void from_json(const nlohmann::json& json, ASRPerformanceMetrics& metrics) { read(json, metrics); }
void from_json(const nlohmann::ordered_json& json, ASRPerformanceMetrics& metrics) { read(json, metrics); }

}  // namespace kestrelvox
