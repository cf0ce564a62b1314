#pragma once

#include <filesystem>
#include <string>

namespace test_support::vocabulary {

// A "tokenizer.json" (model type "BPE") equivalent to a sentencepiece BPE
// model, made from the model's ".vocab" file (one "piece<TAB>score" line per
// piece, best first):
// - model.vocab: every piece with its line number (from 0) as id;
// - model.merges: for each piece in file order, every split of it at a
//   character boundary into two pieces of the vocabulary, ordered by (left
//   id, right id), as "left right";
// - added_tokens: "<unk>" with its id.
// The merge ranks then follow the pieces' scores, which is the order in which
// sentencepiece merges.
std::string tokenizerJsonFromSentencePieceVocab(const std::filesystem::path& vocabFile);

// Writes that description as <folder>/tokenizer.json, creating the folder.
void writeTokenizerJson(const std::filesystem::path& vocabFile, const std::filesystem::path& folder);

}  // namespace test_support::vocabulary
