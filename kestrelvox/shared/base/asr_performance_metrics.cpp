#include "kestrelvox/shared/base/asr_performance_metrics.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "kestrelvox/shared/base/text_format.h"
#include "platform/sys/number_text.h"

namespace kestrelvox {
namespace {

void requireFinite(double value, const char* key) {
  if (!std::isfinite(value)) {
    throw std::invalid_argument(std::string("ASRPerformanceMetrics: the value of \"") + key +
                                "\" is not finite and cannot be encoded as JSON");
  }
}

// The JSON shows 0.1 for 0.1f (not 0.10000000149011612).
double shortestFloatAsDouble(float value, const char* key) {
  requireFinite(value, key);
  return floatAsShortestDouble(value);
}

template <typename Json>
void write(Json& json, const ASRPerformanceMetrics& metrics) {
  requireFinite(metrics.preprocessorTime, "preprocessorTime");
  requireFinite(metrics.encoderTime, "encoderTime");
  requireFinite(metrics.decoderTime, "decoderTime");
  requireFinite(metrics.totalProcessingTime, "totalProcessingTime");
  Json object = Json::object();
  object["preprocessorTime"] = metrics.preprocessorTime;
  object["encoderTime"] = metrics.encoderTime;
  object["decoderTime"] = metrics.decoderTime;
  object["totalProcessingTime"] = metrics.totalProcessingTime;
  object["rtfx"] = shortestFloatAsDouble(metrics.rtfx, "rtfx");
  object["peakMemoryMB"] = shortestFloatAsDouble(metrics.peakMemoryMB, "peakMemoryMB");
  if (metrics.gpuUtilization) {
    object["gpuUtilization"] = shortestFloatAsDouble(*metrics.gpuUtilization, "gpuUtilization");
  }
  json = std::move(object);
}

// A number (integer or floating point); booleans and strings are refused.
template <typename Json>
double readDouble(const Json& json, const char* key) {
  const Json& value = json.at(key);
  if (!value.is_number()) {
    throw nlohmann::json::type_error::create(
        302, std::string("type must be number for key \"") + key + "\", but is " + value.type_name(), &value);
  }
  return value.template get<double>();
}

template <typename Json>
float readFloat(const Json& json, const char* key) {
  const double wide = readDouble(json, key);
  const float narrow = static_cast<float>(wide);
  if (std::isinf(narrow) && std::isfinite(wide)) {
    throw nlohmann::json::out_of_range::create(
        406, std::string("number for key \"") + key + "\" does not fit in a 32-bit float", &json.at(key));
  }
  return narrow;
}

template <typename Json>
void read(const Json& json, ASRPerformanceMetrics& metrics) {
  if (!json.is_object()) {
    throw nlohmann::json::type_error::create(302, std::string("type must be object, but is ") + json.type_name(),
                                             &json);
  }
  ASRPerformanceMetrics result;
  result.preprocessorTime = readDouble(json, "preprocessorTime");
  result.encoderTime = readDouble(json, "encoderTime");
  result.decoderTime = readDouble(json, "decoderTime");
  result.totalProcessingTime = readDouble(json, "totalProcessingTime");
  result.rtfx = readFloat(json, "rtfx");
  result.peakMemoryMB = readFloat(json, "peakMemoryMB");
  if (const auto it = json.find("gpuUtilization"); it != json.end() && !it->is_null()) {
    result.gpuUtilization = readFloat(json, "gpuUtilization");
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
