#include "test_support/vocabulary/sentencepiece_fixture.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/sys/json_text.h"

namespace test_support::vocabulary {

std::string tokenizerJsonFromSentencePieceVocab(const std::filesystem::path& vocabFile) {
  std::ifstream in(vocabFile);
  if (!in) throw std::runtime_error("cannot read " + vocabFile.string());
  std::vector<std::string> pieces;
  for (std::string line; std::getline(in, line);) pieces.push_back(line.substr(0, line.find('\t')));

  std::unordered_map<std::string, std::int64_t> ids;
  nlohmann::json vocab = nlohmann::json::object();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    ids.emplace(pieces[i], static_cast<std::int64_t>(i));
    vocab[pieces[i]] = i;
  }

  nlohmann::json merges = nlohmann::json::array();
  for (const std::string& piece : pieces) {
    std::vector<std::pair<std::int64_t, std::int64_t>> splits;
    for (std::size_t at = 1; at < piece.size(); ++at) {
      if ((static_cast<unsigned char>(piece[at]) & 0xC0) == 0x80) continue;  // inside a UTF-8 sequence
      const auto left = ids.find(piece.substr(0, at));
      const auto right = ids.find(piece.substr(at));
      if (left != ids.end() && right != ids.end()) splits.emplace_back(left->second, right->second);
    }
    std::sort(splits.begin(), splits.end());
    for (const auto& [left, right] : splits) {
      merges.push_back(pieces[static_cast<std::size_t>(left)] + " " + pieces[static_cast<std::size_t>(right)]);
    }
  }

  nlohmann::json addedTokens = nlohmann::json::array();
  if (const auto unknown = ids.find("<unk>"); unknown != ids.end()) {
    addedTokens.push_back({{"id", unknown->second}, {"content", "<unk>"}, {"special", true}});
  }
  const nlohmann::json document = {
      {"version", "1.0"},
      {"added_tokens", addedTokens},
      {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}},
  };
  return platform::sys::dumpJson(document);
}

void writeTokenizerJson(const std::filesystem::path& vocabFile, const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::ofstream out(folder / "tokenizer.json", std::ios::binary);
  out << tokenizerJsonFromSentencePieceVocab(vocabFile);
  if (!out) throw std::runtime_error("cannot write " + (folder / "tokenizer.json").string());
}

}  // namespace test_support::vocabulary
