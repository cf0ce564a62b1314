// The Mimi decoder's state and one decoder step, for PocketTtsSynthesizer.
#include <algorithm>
#include <cstring>

#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_synthesizer.h"
#include "kestrelvox/tts/pocket_tts/pocket_tts_error.h"
#include "platform/sys/files.h"

namespace kestrelvox {

namespace pml = platform::ml;

PocketTtsSynthesizer::MimiState PocketTtsSynthesizer::loadMimiInitialState(const std::filesystem::path& languageRoot,
                                                                           const PocketTtsMimiKeys& mimiKeys) {
  const std::filesystem::path folder = languageRoot / "constants_bin" / "mimi_init_state";
  MimiState state;
  for (const auto& [name, shape] : mimiKeys.stateShapes) {
    pml::MultiArray array = pml::MultiArray::make(shape, pml::DataType::float32);
    const std::int64_t count = array.count();
    if (count > 0) {
      const std::filesystem::path file = folder / (name + ".bin");
      std::error_code error;
      if (std::filesystem::exists(file, error)) {
        const std::string bytes = platform::sys::readFile(file);
        // Any other size leaves the zeros.
        if (bytes.size() == static_cast<std::size_t>(count) * 4) {
          float* data = array.dataAs<float>();
          for (std::int64_t i = 0; i < count; ++i) {
            std::uint32_t bits = 0;
            for (int b = 3; b >= 0; --b) bits = (bits << 8) | static_cast<std::uint8_t>(bytes[4 * i + b]);
            std::memcpy(&data[i], &bits, sizeof bits);
          }
        }
      }
    }
    state.tensors.insert_or_assign(name, std::move(array));
  }
  return state;
}

std::vector<float> PocketTtsSynthesizer::runMimiDecoder(const std::vector<float>& latent, MimiState& state,
                                                        const pml::Model& model, const PocketTtsMimiKeys& mimiKeys,
                                                        std::stop_token stop) {
  constexpr int kLatentDim = PocketTtsConstants::latentDim;
  if (latent.size() < kLatentDim)
    throw PocketTTSError::processingFailed("Latent holds " + std::to_string(latent.size()) + " values, " +
                                           std::to_string(kLatentDim) + " needed");
  pml::MultiArray flat = pml::MultiArray::make({1, kLatentDim}, pml::DataType::float32);
  std::copy_n(latent.begin(), kLatentDim, flat.dataAs<float>());
  pml::DictionaryFeatureProvider inputs;
  inputs.set("latent", flat);
  for (const auto& [input, output] : mimiKeys.stateMapping) {
    const auto found = state.tensors.find(input);
    if (found == state.tensors.end())
      throw PocketTTSError::processingFailed("Mimi state missing tensor '" + input + "'");
    inputs.set(input, found->second);
  }
  const pml::DictionaryFeatureProvider outputs = model.prediction(inputs, {}, std::move(stop));

  const auto audio = outputs.featureValue(mimiKeys.audioOutput);
  const pml::MultiArray audioArray = audio ? audio->multiArrayValue() : pml::MultiArray();
  if (!audioArray) throw PocketTTSError::processingFailed("Missing Mimi audio output");
  std::vector<float> samples = readFloatArray(audioArray, PocketTtsConstants::samplesPerFrame, "Mimi audio output");

  for (const auto& [input, output] : mimiKeys.stateMapping) {
    const auto value = outputs.featureValue(output);
    const pml::MultiArray next = value ? value->multiArrayValue() : pml::MultiArray();
    if (!next) throw PocketTTSError::processingFailed("Missing Mimi state output: " + output + " (for " + input + ")");
    state.tensors.insert_or_assign(input, next);
  }
  return samples;
}

}  // namespace kestrelvox
