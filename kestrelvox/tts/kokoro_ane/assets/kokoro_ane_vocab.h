#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrelvox {

// Phoneme symbols to the ids the Kokoro models take. A symbol is one
// grapheme cluster, kept in NFC so that canonically equivalent spellings of
// a symbol find the same id.
struct KokoroAneVocab {
  std::unordered_map<std::string, std::int32_t> map;

  // Reads "vocab.json": a top-level object whose members keyed by one
  // character with an integral value in the signed 32-bit range become
  // entries; every other member is skipped. Throws KokoroAneError
  // (vocabMissing, vocabParseFailed for a top level that is not an object);
  // read and JSON errors pass through.
  static KokoroAneVocab load(const std::filesystem::path& file);

  // The boundary id, the id of each character the map holds (the others are
  // dropped) and the boundary id again. Throws
  // KokoroAneError::phonemeSequenceTooLong above 510 characters.
  std::vector<std::int32_t> encode(std::string_view phonemes) const;
};

}  // namespace kestrelvox
