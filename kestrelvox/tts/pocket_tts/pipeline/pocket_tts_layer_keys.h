#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/model_description.h"

namespace kestrelvox {

// Which outputs of a PocketTTS transformer model carry each layer's cache
// and position, and, for the flow-LM step, the transformer output and the
// end-of-speech logit. Found by shape, since the output names of the builds
// differ; the Neural-Engine builds use fixed names.
struct PocketTtsLayerKeys {
  enum class ModelKind { conditioner, flowLM };

  class DiscoveryError : public std::runtime_error {
   public:
    enum class Kind { shapeMismatch, positionMismatch, missingFlowLMOutputs };
    static DiscoveryError shapeMismatch(const std::string& modelName, int expectedLayers, int actualCaches);
    static DiscoveryError positionMismatch(const std::string& modelName, int cacheCount, int positionCount);
    static DiscoveryError missingFlowLMOutputs(const std::string& modelName, bool hasTransformer, bool hasEos);
    Kind kind() const { return kind_; }

   private:
    DiscoveryError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind_;
  };

  std::vector<std::string> cacheKeys;                    // per layer, in layer order
  std::optional<std::vector<std::string>> vCacheKeys{};  // split (Neural-Engine) layout only
  std::vector<std::string> positionKeys{};               // per layer
  std::optional<std::string> transformerOut{};           // flow-LM only
  std::optional<std::string> eosLogit{};                 // flow-LM only

  bool operator==(const PocketTtsLayerKeys&) const = default;

  // Outputs of shape [2, 1, 512, 16, 64] are caches, [1] positions,
  // [1, 1, 1024] the transformer output and [1, 1, 1] the logit; caches
  // ordered by their layer index, positions by their trailing number. Throws
  // DiscoveryError.
  static PocketTtsLayerKeys discover(const platform::ml::ModelDescription& description, ModelKind kind,
                                     int expectedLayers, const std::string& modelName);
  // "new_k_cache<i>", "new_v_cache<i>", "new_position<i>" (and
  // "transformer_out", "is_eos" for the flow-LM step).
  static PocketTtsLayerKeys aneKeys(int layers, ModelKind kind);
  // The integer of a name's trailing digits; none when it has none or they
  // do not parse.
  static std::optional<std::int64_t> trailingNumber(std::string_view name);
  // The layer of "new_cache_<n>_..." ((n − 1) / 2); none for other names.
  static std::optional<std::int64_t> cacheLayerIndex(std::string_view name);
};

// The Mimi decoder's audio output, and the output that carries each state
// input's next value.
struct PocketTtsMimiKeys {
  class DiscoveryError : public std::runtime_error {
   public:
    enum class Kind { unmatchedStateInput, missingAudioOutput };
    static DiscoveryError unmatchedStateInput(const std::string& name, const platform::ml::Shape& shape);
    static DiscoveryError missingAudioOutput();
    Kind kind() const { return kind_; }

   private:
    DiscoveryError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind_;
  };

  struct StatePair {
    std::string input, output;
    bool operator==(const StatePair&) const = default;
  };

  std::string audioOutput;
  std::vector<StatePair> stateMapping{};  // in canonical state order
  // Every multi-array input but "latent", with its shape, in input order.
  std::vector<std::pair<std::string, platform::ml::Shape>> stateShapes{};

  bool operator==(const PocketTtsMimiKeys&) const = default;

  static const std::vector<std::string>& canonicalStateOrder();
  // Throws DiscoveryError.
  static PocketTtsMimiKeys discover(const platform::ml::ModelDescription& description);
};

}  // namespace kestrelvox
