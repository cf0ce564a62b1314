#include "test_support/kokoro/kokoro_files.h"

#include <bit>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "platform/sys/json_text.h"

namespace test_support::kokoro {

namespace {
constexpr std::size_t elementCount = 510 * 256;
}

std::vector<float> voicePackValues(int seed) {
  std::vector<float> values(elementCount);
  for (std::size_t i = 0; i < elementCount; ++i) values[i] = static_cast<float>(i) + static_cast<float>(seed) / 4.0f;
  return values;
}

std::string binaryVoicePack(int seed) {
  std::string bytes;
  bytes.reserve(elementCount * 4);
  for (const float value : voicePackValues(seed)) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((bits >> shift) & 0xFF));
  }
  return bytes;
}

std::string jsonVoicePack(int seed) {
  const std::vector<float> values = voicePackValues(seed);
  nlohmann::json document = nlohmann::json::object();
  for (std::size_t row = 0; row < 510; ++row) {
    nlohmann::json numbers = nlohmann::json::array();
    for (std::size_t col = 0; col < 256; ++col) numbers.push_back(values[row * 256 + col]);
    document[std::to_string(row + 1)] = std::move(numbers);
  }
  return platform::sys::dumpJson(document);
}

std::string vocabJson(const std::map<std::string, int>& entries) {
  nlohmann::json document = nlohmann::json::object();
  for (const auto& [symbol, id] : entries) document[symbol] = id;
  return platform::sys::dumpJson(document);
}

}  // namespace test_support::kokoro
