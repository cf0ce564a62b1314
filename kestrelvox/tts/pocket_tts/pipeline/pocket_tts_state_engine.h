#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "kestrelvox/tts/pocket_tts/assets/pocket_tts_voice_data.h"
#include "platform/dsp/half.h"
#include "platform/ml/model.h"

namespace kestrelvox {

// The stateful transformer of the ane-state placement: one bundle loaded
// twice, with its "prefill" and its "generate" function.
struct PocketTtsStateModels {
  platform::ml::Model prefill;
  platform::ml::Model generate;

  // Loads `bundle` (pocket_state.mlmodelc) for both functions with
  // `computeUnits`.
  static PocketTtsStateModels load(const std::filesystem::path& bundle, platform::ml::ComputeUnits computeUnits,
                                   std::stop_token stop = {});
};

// Drives the stateful transformer: the key and value caches of every layer
// stay in one model state shared by both functions ("k_cache<i>",
// "v_cache<i>": half precision, 512 positions of 1024 values), and only the
// conditioning, a frame's inputs and the position cross the boundary. Its
// operations run one at a time (one internal mutex held through each).
class PocketTtsStateEngine {
 public:
  using HalfBits = platform::dsp::HalfBits;

  // Elements of one state buffer: 512 positions of 1024 values.
  static constexpr std::int64_t kBufferElements = 524288;

  struct Fp16Snapshot {
    std::vector<std::vector<HalfBits>> kBuffers;  // one per layer
    std::vector<std::vector<HalfBits>> vBuffers{};
    float position = 0;

    bool operator==(const Fp16Snapshot&) const = default;
  };

  class StateError : public std::runtime_error {
   public:
    enum class Kind { stateBufferMismatch, unsupportedStateLayout, missingOutput };
    static StateError stateBufferMismatch(const std::string& name, std::int64_t expected, std::int64_t actual);
    static StateError unsupportedStateLayout(const std::string& name);
    static StateError missingOutput(const std::string& name);
    Kind kind() const { return kind_; }
    const std::string& name() const { return name_; }
    std::int64_t expected() const { return expected_; }
    std::int64_t actual() const { return actual_; }

   private:
    StateError(Kind kind, std::string name, const std::string& description, std::int64_t expected = 0,
               std::int64_t actual = 0)
        : std::runtime_error(description), kind_(kind), name_(std::move(name)), expected_(expected), actual_(actual) {}
    Kind kind_;
    std::string name_;
    std::int64_t expected_, actual_;
  };

  struct Frame {
    std::vector<float> latent;  // 32 values
    float eosLogit = 0;
  };

  // Makes the shared state from the generate model; position 0.
  PocketTtsStateEngine(PocketTtsStateModels models, int layers);

  float position() const;
  int layers() const { return layers_; }

  // Writes every layer's buffers from the snapshot, then takes its position.
  void reset(const Fp16Snapshot& snapshot);
  void resetToZero();
  Fp16Snapshot captureSnapshot() const;
  // Conditions on `tokenCount` vectors of 1024 values in windows of 256.
  void prefill(const std::vector<float>& flatConditioning, int tokenCount, std::stop_token stop = {});
  // One frame from the previous latent and the noise (32 values each).
  Frame generateFrame(const std::vector<float>& sequence, const std::vector<float>& noise, std::stop_token stop = {});

  // A preset voice's cache as a state snapshot. Throws
  // PocketTTSError::processingFailed for a snapshot of the wrong shape.
  static Fp16Snapshot fp16Snapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers);

  // The buffer functions over one half-precision array: a block copy when
  // dense, a walk of its strides when it has rank 4; any other layout is
  // unsupportedStateLayout.
  static void writeBuffer(const platform::ml::MultiArray& buffer, const std::vector<HalfBits>& values,
                          const std::string& name);
  static std::vector<HalfBits> readBuffer(const platform::ml::MultiArray& buffer, const std::string& name);

 private:
  PocketTtsStateModels models_;
  platform::ml::State state_;
  int layers_;
  mutable std::mutex mutex_;
  float position_ = 0;  // guarded by mutex_
};

}  // namespace kestrelvox
