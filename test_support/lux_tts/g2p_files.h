#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Pronunciation files for tests of the LuxTTS front end, written in the
// formats the converter reads.
namespace test_support::lux_tts {

// `text` as a raw DEFLATE stream (no zlib header or checksum).
std::string deflateRaw(std::string_view text);

struct G2pFiles {
  std::filesystem::path lexicon;
  std::filesystem::path aux;
};

// Writes "lexicon.tsv.zz" (`lexiconText` deflated) and "aux.json" into
// `folder`.
G2pFiles writeG2pFiles(const std::filesystem::path& folder, std::string_view lexiconText, std::string_view auxJson);

// An auxiliary file with the four members, each the given JSON text.
std::string auxJson(std::string_view phrases = "{}", std::string_view homographs = "{}",
                    std::string_view flagSets = "{}", std::string_view letters = "{}");

}  // namespace test_support::lux_tts
