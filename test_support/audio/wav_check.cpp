#include "test_support/audio/wav_check.h"

#include <cstdint>
#include <fstream>

#include "kestrelvox/shared/audio/audio_wav.h"
#include "test_support/process/process_helpers.h"

namespace test_support::audio {

std::vector<std::string> soxWavMismatches(const std::vector<float>& samples, int sampleRate,
                                          const std::filesystem::path& file) {
  const std::vector<std::uint8_t> wav = kestrelvox::AudioWAV::data(samples, sampleRate, false);
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
  std::vector<std::string> mismatches;
  const struct {
    const char* option;
    std::string expected;
  } fields[] = {{"-r", std::to_string(sampleRate)}, {"-c", "1"}, {"-s", std::to_string(samples.size())}};
  for (const auto& field : fields) {
    const std::string read = test_support::process::soxiField(field.option, file.string());
    if (read != field.expected) {
      mismatches.push_back(std::string("soxi ") + field.option + " reads " + read + ", not " + field.expected);
    }
  }
  return mismatches;
}

}  // namespace test_support::audio
