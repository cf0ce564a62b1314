#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

// Where the time of one transcription went.
namespace kestrelvox {

struct ASRPerformanceMetrics {
  double preprocessorTime = 0;     // seconds in the preprocessor
  double encoderTime = 0;          // seconds in the encoder
  double decoderTime = 0;          // seconds in decoding
  double totalProcessingTime = 0;  // seconds for the whole transcription
  float rtfx = 0;                  // times faster than real time
  float peakMemoryMB = 0;          // peak memory in megabytes
  std::optional<float> gpuUtilization;  // percent; absent when not measured

  // Eight lines joined by line feeds, no line feed after the last:
  //   Performance Metrics:
  //   - Preprocessor: 0.123s          (%.3f)
  //   - Encoder: ...s  - Decoder: ...s  - Total: ...s
  //   - RTFx: 42.0x real-time         (%.1f)
  //   - Peak Memory: 512.0 MB         (%.1f)
  //   - GPU Utilization: 12.3%        (%.1f%%, or "N/A" when absent)
  std::string summary() const;

  bool operator==(const ASRPerformanceMetrics&) const = default;
};

// JSON object with the field names as keys; "gpuUtilization" is left out when
// absent. nlohmann::json keeps its keys sorted; write into an
// nlohmann::ordered_json to keep the declared field order. 32-bit floats are written in their shortest form
// (0.1f as 0.1). A value that is not finite cannot be written as JSON and
// throws std::invalid_argument.
// Reading requires the first six keys (a missing key or a value that is not a
// number throws nlohmann::json::exception); "gpuUtilization" missing or null
// reads as absent; other keys are ignored. Include <nlohmann/json.hpp> to use.
void to_json(nlohmann::json& json, const ASRPerformanceMetrics& metrics);
void to_json(nlohmann::ordered_json& json, const ASRPerformanceMetrics& metrics);
void from_json(const nlohmann::json& json, ASRPerformanceMetrics& metrics);
void from_json(const nlohmann::ordered_json& json, ASRPerformanceMetrics& metrics);

}  // namespace kestrelvox
