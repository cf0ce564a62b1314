#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrelvox {

// The phoneme vocabulary of the LuxTTS text encoder, read from "tokens.txt":
// LF-separated lines of a token, a TAB and its id (a base-10 integer that
// fits 32 bits, an optional sign before it); every token once, the pad token
// "_" required. Each Unicode scalar of a phoneme string is one token.
// Immutable once read; usable from any thread.
class LuxTtsTokenizer {
 public:
  // Throws LuxTtsError::tokenizerFailed: "cannot read <path>: <reason>",
  // "malformed tokens.txt line: <line>", "duplicate token: <token>" or
  // "tokens.txt has no pad token '_'" (the first problem in file order).
  explicit LuxTtsTokenizer(const std::filesystem::path& tokensFile);

  // The ids of the scalars of `phonemes` that are in the vocabulary, in
  // order. The others are dropped and named once each, in code-point order,
  // in one warning.
  std::vector<std::int32_t> tokenIds(std::string_view phonemes) const;
  // The ids of the given tokens that are in the vocabulary; the others are
  // skipped silently.
  std::vector<std::int32_t> tokenIds(std::span<const std::string> tokens) const;

  const std::unordered_map<std::string, std::int32_t>& tokenToId() const { return tokenToId_; }
  std::int32_t padId() const { return padId_; }
  std::size_t vocabSize() const { return tokenToId_.size(); }

 private:
  std::unordered_map<std::string, std::int32_t> tokenToId_;
  // The single-scalar tokens, for the per-scalar lookup of phoneme strings.
  std::unordered_map<char32_t, std::int32_t> scalarToId_;
  std::int32_t padId_ = 0;
};

}  // namespace kestrelvox
