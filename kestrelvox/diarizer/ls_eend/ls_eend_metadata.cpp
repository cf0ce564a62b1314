#include "kestrelvox/diarizer/ls_eend/ls_eend_metadata.h"

#include <cctype>
#include <cmath>
#include <map>

#include "kestrelvox/shared/base/json_values.h"
#include "kestrelvox/shared/ml/ane_memory_utils.h"
#include "kestrelvox/shared/ml/ml_model_configuration_utils.h"
#include "platform/sys/json_text.h"

namespace kestrelvox {

namespace ml = platform::ml;
namespace jv = json_values;

namespace {

std::string camelFromSnake(const std::string& key) {
  std::string out;
  bool upper = false;
  for (char c : key) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upper = false;
  }
  return out;
}

}  // namespace

std::int64_t LSEENDMetadata::nFFT() const {
  if (winLength <= 0) return 0;
  std::int64_t n = 1;
  while (n < winLength) n *= 2;
  return n;
}

LSEENDMetadata LSEENDMetadata::fromJSON(std::string_view text) {
  const auto parsed = platform::sys::parseJson(text);
  jv::requireObject(parsed);
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [key, value] : parsed.items()) json[camelFromSnake(key)] = value;
  const auto integer = [&](const char* key) { return jv::asInt64(jv::field(json, key), key); };
  LSEENDMetadata m;
  m.chunkSize = integer("chunkSize");
  m.frameDurationSeconds = jv::asFloat(jv::field(json, "frameDurationSeconds"), "frameDurationSeconds");
  m.maxSpeakers = integer("maxSpeakers");
  m.sampleRate = integer("sampleRate");
  m.maxNspks = integer("maxNspks");
  m.hopLength = integer("hopLength");
  m.winLength = integer("winLength");
  m.nMels = integer("nMels");
  m.contextSize = integer("contextSize");
  m.subsampling = integer("subsampling");
  m.convDelay = integer("convDelay");
  m.nUnits = integer("nUnits");
  m.nHeads = integer("nHeads");
  m.encNLayers = integer("encNLayers");
  m.decNLayers = integer("decNLayers");
  m.convKernelSize = integer("convKernelSize");
  return m;
}

std::string LSEENDMetadata::toJSON() const {
  nlohmann::json json{
      {"chunkSize", chunkSize},
      {"frameDurationSeconds", jv::writableFloat(frameDurationSeconds, "frameDurationSeconds")},
      {"maxSpeakers", maxSpeakers},
      {"sampleRate", sampleRate},
      {"maxNspks", maxNspks},
      {"hopLength", hopLength},
      {"winLength", winLength},
      {"nMels", nMels},
      {"contextSize", contextSize},
      {"subsampling", subsampling},
      {"convDelay", convDelay},
      {"nUnits", nUnits},
      {"nHeads", nHeads},
      {"encNLayers", encNLayers},
      {"decNLayers", decNLayers},
      {"convKernelSize", convKernelSize},
  };
  return platform::sys::dumpJson(json);
}

void LSEENDMetadata::validate() const {
  const auto refuse = [](const std::string& field, const std::string& value, const char* why) {
    throw LSEENDError::initializationFailed("LS-EEND configuration field " + field + " = " + value + " " + why);
  };
  const std::pair<const char*, std::int64_t> positive[] = {
      {"chunkSize", chunkSize},     {"maxSpeakers", maxSpeakers}, {"sampleRate", sampleRate},
      {"maxNspks", maxNspks},       {"hopLength", hopLength},     {"winLength", winLength},
      {"nMels", nMels},             {"contextSize", contextSize}, {"subsampling", subsampling},
      {"nUnits", nUnits},           {"nHeads", nHeads},           {"encNLayers", encNLayers},
      {"decNLayers", decNLayers},   {"convKernelSize", convKernelSize},
  };
  for (const auto& [field, value] : positive) {
    if (value < 1) refuse(field, std::to_string(value), "is below 1");
  }
  if (convDelay < 0) refuse("convDelay", std::to_string(convDelay), "is below 0");
  if (contextSize < subsampling - 1) refuse("contextSize", std::to_string(contextSize), "is below subsampling - 1");
  if (!std::isfinite(frameDurationSeconds) || frameDurationSeconds <= 0) {
    refuse("frameDurationSeconds", formatFloat(frameDurationSeconds), "is not a positive duration");
  }
  if (headDim() < 1) refuse("nHeads", std::to_string(nHeads), "is more than nUnits");
  if (hopLength > nFFT() / 2) refuse("hopLength", std::to_string(hopLength), "is more than half the FFT size");
}

// ---- State ----

LSEENDState::LSEENDState(ml::MultiArray encRetKv, ml::MultiArray encRetScale, ml::MultiArray encConvCache,
                         ml::MultiArray cnnWindow, ml::MultiArray decRetKv, ml::MultiArray decRetScale)
    : encRetKv(std::move(encRetKv)),
      encRetScale(std::move(encRetScale)),
      encConvCache(std::move(encConvCache)),
      cnnWindow(std::move(cnnWindow)),
      decRetKv(std::move(decRetKv)),
      decRetScale(std::move(decRetScale)) {}

LSEENDState LSEENDState::make(const LSEENDMetadata& m) {
  const auto zeros = [](const ml::Shape& shape) {
    auto array = ANEMemoryUtils::createAlignedArray(shape, ml::DataType::float32, true);
    kestrelvox::reset(array, 0.0);
    return array;
  };
  const std::int64_t head = m.headDim();
  return LSEENDState(zeros({m.encNLayers, 1, m.nHeads, head, head}), zeros({m.encNLayers, 1}),
                     zeros({m.encNLayers, 1, m.convKernelSize, m.nUnits}), zeros({1, m.nUnits, 2 * m.convDelay}),
                     zeros({m.decNLayers, m.maxNspks, m.nHeads, head, head}), zeros({m.decNLayers, 1}));
}

LSEENDState LSEENDState::copy() const {
  const auto deep = [](const ml::MultiArray& source) {
    auto array = ANEMemoryUtils::createAlignedArray(source.shape(), source.dataType(), true);
    ANEMemoryUtils::strideAwareCopy(source, array);
    return array;
  };
  return LSEENDState(deep(encRetKv), deep(encRetScale), deep(encConvCache), deep(cnnWindow), deep(decRetKv),
                     deep(decRetScale));
}

void LSEENDState::copyTo(const LSEENDState& other) const {
  ANEMemoryUtils::strideAwareCopy(encRetKv, other.encRetKv);
  ANEMemoryUtils::strideAwareCopy(encRetScale, other.encRetScale);
  ANEMemoryUtils::strideAwareCopy(encConvCache, other.encConvCache);
  ANEMemoryUtils::strideAwareCopy(cnnWindow, other.cnnWindow);
  ANEMemoryUtils::strideAwareCopy(decRetKv, other.decRetKv);
  ANEMemoryUtils::strideAwareCopy(decRetScale, other.decRetScale);
}

void LSEENDState::reset() const {
  for (const auto* array : {&encRetKv, &encRetScale, &encConvCache, &cnnWindow, &decRetKv, &decRetScale}) {
    kestrelvox::reset(*array, 0.0);
  }
}

}  // namespace kestrelvox
