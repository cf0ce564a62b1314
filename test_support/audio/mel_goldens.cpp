#include "test_support/audio/mel_goldens.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/sys/files.h"
#include "platform/sys/json_text.h"

namespace test_support::audio {

std::vector<float> melGoldenSignal(std::size_t count) {
  std::vector<float> samples(count);
  std::uint64_t state = 1;
  for (float& sample : samples) {
    state = (state * 1103515245u + 12345u) % (std::uint64_t{1} << 31);
    sample = static_cast<float>(static_cast<double>(state >> 8) / static_cast<double>(1u << 23) - 0.5);
  }
  return samples;
}

MelGolden melGolden(const std::string& name) {
  const std::string path = KV_TTS_MEL_GOLDENS;
  const nlohmann::json goldens = platform::sys::parseJson(platform::sys::readFile(path));
  if (!goldens.contains(name)) throw std::runtime_error(path + " holds no case " + name);
  const nlohmann::json& entry = goldens.at(name);
  MelGolden golden;
  golden.samples = entry.at("samples").get<std::size_t>();
  golden.frames = entry.at("frames").get<std::int64_t>();
  golden.bands = entry.at("bands").get<std::int64_t>();
  golden.mel = entry.at("mel").get<std::vector<float>>();
  return golden;
}

}  // namespace test_support::audio
