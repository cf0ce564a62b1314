#pragma once

#include <map>
#include <string>
#include <vector>

// The Kokoro engine's small files with values a test can recognise.
namespace test_support::kokoro {

// The 130560 values of a voice pack: element i of pack `seed` is
// i + seed / 4 (every value exact in 32 bits for seeds below 64).
std::vector<float> voicePackValues(int seed = 0);
// Those values as the binary form (little-endian 32-bit floats).
std::string binaryVoicePack(int seed = 0);
// The same values in the JSON form, members "1" ... "510".
std::string jsonVoicePack(int seed = 0);

// A "vocab.json" of the given symbols and ids.
std::string vocabJson(const std::map<std::string, int>& entries);

}  // namespace test_support::kokoro
