#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_layer_keys.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <limits>
#include <map>

#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/text/unicode_text.h"

namespace kestrelvox {
namespace {

using platform::ml::Shape;
constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();

const Shape* arrayShape(const platform::ml::FeatureDescription& feature) {
  if (feature.type != platform::ml::FeatureType::multiArray || !feature.multiArrayConstraint) return nullptr;
  return &feature.multiArrayConstraint->shape;
}

// Sorted by number (none last), then by name.
void sortByNumber(std::vector<std::string>& names, std::optional<std::int64_t> (*number)(std::string_view)) {
  std::stable_sort(names.begin(), names.end(), [number](const std::string& a, const std::string& b) {
    const std::int64_t na = number(a).value_or(kLast), nb = number(b).value_or(kLast);
    return na != nb ? na < nb : a < b;
  });
}

}  // namespace

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::shapeMismatch(const std::string& modelName,
                                                                                     int expectedLayers,
                                                                                     int actualCaches) {
  return DiscoveryError(Kind::shapeMismatch, "PocketTTS layer-key discovery on " + modelName + ": expected " +
                                                 std::to_string(expectedLayers) + " cache outputs, found " +
                                                 std::to_string(actualCaches));
}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::positionMismatch(const std::string& modelName,
                                                                                        int cacheCount,
                                                                                        int positionCount) {
  return DiscoveryError(Kind::positionMismatch, "PocketTTS layer-key discovery on " + modelName + ": " +
                                                    std::to_string(cacheCount) + " cache outputs but " +
                                                    std::to_string(positionCount) + " position outputs");
}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::missingFlowLMOutputs(
    const std::string& modelName, bool hasTransformer, bool hasEos) {
  return DiscoveryError(Kind::missingFlowLMOutputs, "PocketTTS " + modelName + " missing flowlm outputs (transformer=" +
                                                        (hasTransformer ? "true" : "false") +
                                                        ", eos=" + (hasEos ? "true" : "false") + ")");
}

std::optional<std::int64_t> PocketTtsLayerKeys::trailingNumber(std::string_view name) {
  const std::u32string scalars = unicodeScalars(name);
  std::size_t start = scalars.size();
  while (start > 0 && u_getIntPropertyValue(static_cast<UChar32>(scalars[start - 1]), UCHAR_NUMERIC_TYPE) != U_NT_NONE)
    --start;
  if (start == scalars.size()) return std::nullopt;
  // Only ASCII digits parse; a sign is not part of the suffix.
  const std::string digits = utf8FromScalars(std::u32string_view(scalars).substr(start));
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return parseInt64(digits);
}

std::optional<std::int64_t> PocketTtsLayerKeys::cacheLayerIndex(std::string_view name) {
  static constexpr std::string_view kPrefix = "new_cache_";
  if (name.rfind(kPrefix, 0) != 0) return std::nullopt;
  const std::string_view rest = name.substr(kPrefix.size());
  const std::size_t underscore = rest.find('_');
  if (underscore == std::string_view::npos || underscore == 0) return std::nullopt;
  const std::string_view digits = rest.substr(0, underscore);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  const auto n = parseInt64(digits);
  if (!n) return std::nullopt;
  return (*n - 1) / 2;
}

PocketTtsLayerKeys PocketTtsLayerKeys::discover(const platform::ml::ModelDescription& description, ModelKind kind,
                                                int expectedLayers, const std::string& modelName) {
  std::vector<std::string> caches, positions;
  std::optional<std::string> transformer, eos;
  for (const auto& output : description.outputs) {
    const Shape* shape = arrayShape(output);
    if (!shape) continue;
    if (*shape == Shape{2, 1, 512, 16, 64})
      caches.push_back(output.name);
    else if (*shape == Shape{1})
      positions.push_back(output.name);
    else if (*shape == Shape{1, 1, 1024})
      transformer = output.name;
    else if (*shape == Shape{1, 1, 1})
      eos = output.name;
  }
  sortByNumber(caches, &PocketTtsLayerKeys::cacheLayerIndex);
  sortByNumber(positions, &PocketTtsLayerKeys::trailingNumber);
  if (static_cast<int>(caches.size()) != expectedLayers)
    throw DiscoveryError::shapeMismatch(modelName, expectedLayers, static_cast<int>(caches.size()));
  if (static_cast<int>(positions.size()) != expectedLayers)
    throw DiscoveryError::positionMismatch(modelName, expectedLayers, static_cast<int>(positions.size()));
  PocketTtsLayerKeys keys{.cacheKeys = std::move(caches), .positionKeys = std::move(positions)};
  if (kind == ModelKind::flowLM) {
    if (!transformer || !eos)
      throw DiscoveryError::missingFlowLMOutputs(modelName, transformer.has_value(), eos.has_value());
    keys.transformerOut = std::move(transformer);
    keys.eosLogit = std::move(eos);
  }
  return keys;
}

PocketTtsLayerKeys PocketTtsLayerKeys::aneKeys(int layers, ModelKind kind) {
  PocketTtsLayerKeys keys{.cacheKeys = {}, .vCacheKeys = std::vector<std::string>{}};
  for (int i = 0; i < layers; ++i) {
    const std::string n = std::to_string(i);
    keys.cacheKeys.push_back("new_k_cache" + n);
    keys.vCacheKeys->push_back("new_v_cache" + n);
    keys.positionKeys.push_back("new_position" + n);
  }
  if (kind == ModelKind::flowLM) {
    keys.transformerOut = "transformer_out";
    keys.eosLogit = "is_eos";
  }
  return keys;
}

PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::unmatchedStateInput(const std::string& name,
                                                                                         const Shape& shape) {
  return DiscoveryError(Kind::unmatchedStateInput, "PocketTTS Mimi decoder: no output of shape " +
                                                       platform::ml::formatShape(shape) + " for state input '" + name +
                                                       "'");
}

PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::missingAudioOutput() {
  return DiscoveryError(Kind::missingAudioOutput, "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output");
}

const std::vector<std::string>& PocketTtsMimiKeys::canonicalStateOrder() {
  static const std::vector<std::string> order{
      "upsample_partial", "attn0_cache",      "attn0_offset",    "attn1_cache",     "attn1_offset",
      "conv0_prev",       "conv0_first",      "convtr0_partial", "res0_conv0_prev", "res0_conv0_first",
      "res0_conv1_prev",  "res0_conv1_first", "convtr1_partial", "res1_conv0_prev", "res1_conv0_first",
      "res1_conv1_prev",  "res1_conv1_first", "convtr2_partial", "res2_conv0_prev", "res2_conv0_first",
      "res2_conv1_prev",  "res2_conv1_first", "conv_final_prev", "conv_final_first"};
  return order;
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const platform::ml::ModelDescription& description) {
  const platform::ml::FeatureDescription* audio = nullptr;
  for (const auto& output : description.outputs) {
    const Shape* shape = arrayShape(output);
    if (shape && *shape == Shape{1, 1, 1920}) {
      audio = &output;
      break;
    }
  }
  if (!audio) throw DiscoveryError::missingAudioOutput();

  PocketTtsMimiKeys keys{.audioOutput = audio->name};
  std::map<std::string, Shape> inputShapes;
  for (const auto& input : description.inputs) {
    const Shape* shape = arrayShape(input);
    if (!shape || input.name == "latent") continue;
    keys.stateShapes.emplace_back(input.name, *shape);
    inputShapes.emplace(input.name, *shape);
  }

  std::map<std::string, std::string> sameNamed;  // input -> output
  std::map<Shape, std::vector<std::string>> byShape;
  for (const auto& output : description.outputs) {
    if (&output == audio) continue;
    const Shape* shape = arrayShape(output);
    if (inputShapes.count(output.name))
      sameNamed.emplace(output.name, output.name);
    else if (shape)
      byShape[*shape].push_back(output.name);
  }
  for (auto& [shape, names] : byShape) sortByNumber(names, &PocketTtsLayerKeys::trailingNumber);

  for (const std::string& name : canonicalStateOrder()) {
    const auto input = inputShapes.find(name);
    if (input == inputShapes.end()) continue;
    if (sameNamed.count(name)) {
      keys.stateMapping.push_back({name, name});
      continue;
    }
    auto group = byShape.find(input->second);
    if (group == byShape.end() || group->second.empty()) throw DiscoveryError::unmatchedStateInput(name, input->second);
    keys.stateMapping.push_back({name, group->second.front()});
    group->second.erase(group->second.begin());
  }
  return keys;
}

}  // namespace kestrelvox
