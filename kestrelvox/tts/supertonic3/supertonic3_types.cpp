#include "kestrelvox/tts/supertonic3/supertonic3_types.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "kestrelvox/shared/base/json_values.h"
#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/tts/supertonic3/supertonic3_constants.h"
#include "kestrelvox/tts/supertonic3/supertonic3_error.h"
#include "platform/ml/multi_array.h"
#include "platform/sys/files.h"
#include "platform/sys/json_text.h"

namespace kestrelvox {

using nlohmann::json;
namespace jv = json_values;
namespace constants = Supertonic3Constants;

namespace {

const json& array(const json& value, const std::string& key) {
  if (!value.is_array()) jv::failType(value, "array", key);
  return value;
}

Supertonic3VoiceStyleData::Component decodeComponent(const json& object) {
  Supertonic3VoiceStyleData::Component component;
  for (const json& outer : array(jv::field(object, "data"), "data")) {
    auto& rows = component.data.emplace_back();
    for (const json& row : array(outer, "data")) rows.push_back(jv::asFloats(row, "data"));
  }
  for (const json& dim : array(jv::field(object, "dims"), "dims")) component.dims.push_back(jv::asInt64(dim, "dims"));
  component.type = jv::asString(jv::field(object, "type"), "type");
  return component;
}

json encodeComponent(const Supertonic3VoiceStyleData::Component& component) {
  json data = json::array();
  for (const auto& outer : component.data) {
    json rows = json::array();
    for (const auto& row : outer) rows.push_back(jv::floatArray<json>(row, "data"));
    data.push_back(std::move(rows));
  }
  return json{{"data", std::move(data)}, {"dims", component.dims}, {"type", component.type}};
}

std::vector<float> flatten(const Supertonic3VoiceStyleData::Component& component) {
  std::size_t count = 0;
  for (const auto& outer : component.data) {
    for (const auto& row : outer) count += row.size();
  }
  std::vector<float> values;
  values.reserve(count);
  for (const auto& outer : component.data) {
    for (const auto& row : outer) values.insert(values.end(), row.begin(), row.end());
  }
  return values;
}

// Why a component's data does not fill its three dims block by block and
// row by row; none when it does. Data cut short or padded would otherwise
// load as a tensor of another size and fail only when a model is given it.
std::optional<std::string> dataMismatch(const Supertonic3VoiceStyleData::Component& component,
                                        const std::string& name) {
  const auto& dims = component.dims;
  const std::string declared = ", its dims " + platform::ml::formatShape(dims) + " declare ";
  if (static_cast<std::int64_t>(component.data.size()) != dims[0]) {
    return name + " data holds " + std::to_string(component.data.size()) + " blocks" + declared +
           std::to_string(dims[0]);
  }
  for (std::size_t b = 0; b < component.data.size(); ++b) {
    const auto& block = component.data[b];
    if (static_cast<std::int64_t>(block.size()) != dims[1]) {
      return name + " data block " + std::to_string(b) + " holds " + std::to_string(block.size()) + " rows" +
             declared + std::to_string(dims[1]);
    }
    for (std::size_t r = 0; r < block.size(); ++r) {
      if (static_cast<std::int64_t>(block[r].size()) != dims[2]) {
        return name + " data row " + std::to_string(r) + " of block " + std::to_string(b) + " holds " +
               std::to_string(block[r].size()) + " values" + declared + std::to_string(dims[2]);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

Supertonic3Config Supertonic3Config::decode(std::string_view text) {
  const json document = platform::sys::parseJson(text);
  const json& ae = jv::field(document, "ae");
  const json& ttl = jv::field(document, "ttl");
  Supertonic3Config config;
  config.ae.sampleRate = jv::asInt64(jv::field(ae, "sample_rate"), "sample_rate");
  config.ae.baseChunkSize = jv::asInt64(jv::field(ae, "base_chunk_size"), "base_chunk_size");
  config.ttl.chunkCompressFactor = jv::asInt64(jv::field(ttl, "chunk_compress_factor"), "chunk_compress_factor");
  config.ttl.latentDim = jv::asInt64(jv::field(ttl, "latent_dim"), "latent_dim");
  return config;
}

std::string Supertonic3Config::encode() const {
  const json document{
      {"ae", {{"sample_rate", ae.sampleRate}, {"base_chunk_size", ae.baseChunkSize}}},
      {"ttl", {{"chunk_compress_factor", ttl.chunkCompressFactor}, {"latent_dim", ttl.latentDim}}},
  };
  return platform::sys::dumpJson(document);
}

Supertonic3VoiceStyleData Supertonic3VoiceStyleData::decode(std::string_view text) {
  const json document = platform::sys::parseJson(text);
  Supertonic3VoiceStyleData data;
  data.styleTtl = decodeComponent(jv::field(document, "style_ttl"));
  data.styleDp = decodeComponent(jv::field(document, "style_dp"));
  return data;
}

std::string Supertonic3VoiceStyleData::encode() const {
  return platform::sys::dumpJson(
      json{{"style_ttl", encodeComponent(styleTtl)}, {"style_dp", encodeComponent(styleDp)}});
}

Supertonic3VoiceStyle Supertonic3VoiceStyle::load(const std::filesystem::path& file) {
  std::string bytes;
  try {
    bytes = platform::sys::readFile(file);
  } catch (const std::exception& error) {
    throw Supertonic3Error::voiceStyleLoadFailed(file.string(), error.what());
  }
  Supertonic3VoiceStyleData data;
  try {
    data = Supertonic3VoiceStyleData::decode(bytes);
  } catch (const std::exception& error) {
    throw Supertonic3Error::voiceStyleLoadFailed(file.string(), std::string("decode: ") + error.what());
  }
  const std::vector<std::int64_t> ttlShape{1, constants::ttlStyleTokens, constants::ttlStyleDim};
  if (data.styleTtl.dims != ttlShape) {
    throw Supertonic3Error::voiceStyleShapeMismatch("style_ttl", ttlShape, data.styleTtl.dims);
  }
  const std::vector<std::int64_t> dpShape{1, constants::dpStyleTokens, constants::dpStyleDim};
  if (data.styleDp.dims != dpShape) {
    throw Supertonic3Error::voiceStyleShapeMismatch("style_dp", dpShape, data.styleDp.dims);
  }
  for (const auto& [component, name] : {std::pair{&data.styleTtl, "style_ttl"}, std::pair{&data.styleDp, "style_dp"}}) {
    if (const auto mismatch = dataMismatch(*component, name)) {
      throw Supertonic3Error::voiceStyleLoadFailed(file.string(), *mismatch);
    }
  }
  return {file.stem().string(), flatten(data.styleTtl), data.styleTtl.dims, flatten(data.styleDp),
          data.styleDp.dims};
}

std::string_view rawValue(Supertonic3Voice voice) {
  switch (voice) {
    case Supertonic3Voice::f1: return "F1";
    case Supertonic3Voice::f2: return "F2";
    case Supertonic3Voice::f3: return "F3";
    case Supertonic3Voice::f4: return "F4";
    case Supertonic3Voice::f5: return "F5";
    case Supertonic3Voice::m1: return "M1";
    case Supertonic3Voice::m2: return "M2";
    case Supertonic3Voice::m3: return "M3";
    case Supertonic3Voice::m4: return "M4";
    case Supertonic3Voice::m5: return "M5";
  }
  return "M1";
}

std::optional<Supertonic3Voice> supertonic3VoiceFromRawValue(std::string_view raw) {
  for (const Supertonic3Voice voice : allSupertonic3Voices) {
    if (rawValue(voice) == raw) return voice;
  }
  return std::nullopt;
}

std::optional<Supertonic3Voice> supertonic3VoiceFromName(std::string_view name) {
  // Only ASCII letters upper-case to the raw values' letters, so the ASCII
  // mapping decides the same as the full one.
  const std::string upper = uppercasedAscii(name);
  return supertonic3VoiceFromRawValue(upper);
}

std::string fileName(Supertonic3Voice voice) {
  std::string name = "voice_styles/";
  name += rawValue(voice);
  return name + ".json";
}

std::string_view rawValue(Supertonic3Quantization quantization) {
  switch (quantization) {
    case Supertonic3Quantization::int8: return "int8";
    case Supertonic3Quantization::int6: return "int6";
    case Supertonic3Quantization::int4: return "int4";
  }
  return "int4";
}

std::optional<Supertonic3Quantization> supertonic3QuantizationFromRawValue(std::string_view raw) {
  for (const Supertonic3Quantization quantization : allSupertonic3Quantizations) {
    if (rawValue(quantization) == raw) return quantization;
  }
  return std::nullopt;
}

std::optional<std::string> Supertonic3VectorEstimator::downloadVariant() const {
  if (kind == Kind::fp16Dynamic || !quantization) return std::nullopt;
  std::string variant = kind == Kind::dynamic ? "dyn-" : "ane-";
  variant += rawValue(*quantization);
  return variant;
}

}  // namespace kestrelvox
