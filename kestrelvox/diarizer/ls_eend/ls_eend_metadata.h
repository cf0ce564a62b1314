#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/ml/multi_array.h"

namespace kestrelvox {

// The LS-EEND model's own configuration, a JSON document stored in each
// bundle; every size of the model input, the state, the front end and the
// diarizer derives from it.
struct LSEENDMetadata {
  std::int64_t chunkSize = 0;
  float frameDurationSeconds = 0;
  std::int64_t maxSpeakers = 0;
  std::int64_t sampleRate = 0;
  std::int64_t maxNspks = 0;
  std::int64_t hopLength = 0;
  std::int64_t winLength = 0;
  std::int64_t nMels = 0;
  std::int64_t contextSize = 0;
  std::int64_t subsampling = 0;
  std::int64_t convDelay = 0;
  std::int64_t nUnits = 0;
  std::int64_t nHeads = 0;
  std::int64_t encNLayers = 0;
  std::int64_t decNLayers = 0;
  std::int64_t convKernelSize = 0;

  // Feature frames of one model input.
  std::int64_t melFrames() const { return (chunkSize - 1) * subsampling + 2 * contextSize + 1; }
  // The smallest power of two at least winLength; 0 for a window below 1.
  std::int64_t nFFT() const;
  std::int64_t headDim() const { return nHeads != 0 ? nUnits / nHeads : 0; }

  // Decodes a JSON object whose keys are snake case ("chunk_size") or camel
  // case ("chunkSize"): each key has its underscores removed and the letter
  // after each one upper-cased. Every field is required; a missing key or a
  // value of the wrong type throws nlohmann's error.
  static LSEENDMetadata fromJSON(std::string_view text);
  // The sixteen values under their camel-case names.
  std::string toJSON() const;

  // Throws LSEENDError::initializationFailed naming the first field that
  // cannot give valid shapes.
  void validate() const;

  bool operator==(const LSEENDMetadata&) const = default;
};

// The error of the LS-EEND family. what() is the message itself;
// notInitialized, which has none, reads "LSEENDError.notInitialized".
class LSEENDError : public std::runtime_error {
 public:
  enum class Kind { initializationFailed, inferenceFailed, invalidInputSize, notInitialized, invalidAudioData };

  static LSEENDError initializationFailed(std::string message) {
    return {Kind::initializationFailed, std::move(message)};
  }
  static LSEENDError inferenceFailed(std::string message) { return {Kind::inferenceFailed, std::move(message)}; }
  static LSEENDError invalidInputSize(std::string message) { return {Kind::invalidInputSize, std::move(message)}; }
  // invalidInputSize with "Input size mismatch: new=<given> expected=<expected>".
  static LSEENDError inputSizeMismatch(std::int64_t given, std::int64_t expected) {
    return invalidInputSize("Input size mismatch: new=" + std::to_string(given) +
                            " expected=" + std::to_string(expected));
  }
  static LSEENDError notInitialized() { return {Kind::notInitialized, "LSEENDError.notInitialized"}; }
  // Audio the model cannot be run on, e.g. a sample that is not finite.
  static LSEENDError invalidAudioData(std::string message) { return {Kind::invalidAudioData, std::move(message)}; }

  Kind kind() const noexcept { return kind_; }

 private:
  LSEENDError(Kind kind, std::string message) : std::runtime_error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

// The six recurrent state tensors (32-bit floats), shared handles: two
// copies of a state see the same tensors. The model reads each as an input
// and rewrites it in place as the output of the same name with "_new".
struct LSEENDState {
  platform::ml::MultiArray encRetKv;      // [encNLayers, 1, nHeads, headDim, headDim]
  platform::ml::MultiArray encRetScale;   // [encNLayers, 1]
  platform::ml::MultiArray encConvCache;  // [encNLayers, 1, convKernelSize, nUnits]
  platform::ml::MultiArray cnnWindow;     // [1, nUnits, 2 × convDelay]
  platform::ml::MultiArray decRetKv;      // [decNLayers, maxNspks, nHeads, headDim, headDim]
  platform::ml::MultiArray decRetScale;   // [decNLayers, 1]

  LSEENDState() = default;
  LSEENDState(platform::ml::MultiArray encRetKv, platform::ml::MultiArray encRetScale,
              platform::ml::MultiArray encConvCache, platform::ml::MultiArray cnnWindow,
              platform::ml::MultiArray decRetKv, platform::ml::MultiArray decRetScale);
  // All zeros, aligned. Allocation errors pass on.
  static LSEENDState make(const LSEENDMetadata& metadata);

  // A deep copy into new aligned arrays.
  LSEENDState copy() const;
  // This state's values into `other`'s arrays, which stay the same objects.
  void copyTo(const LSEENDState& other) const;
  void reset() const;
};

}  // namespace kestrelvox
