#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kestrelvox {

// A word-level back-off language model of order two read from an ARPA file:
// the natural-log probability of a word after the word before it. Only the
// unigram and bigram sections are kept; a trigram file reads as the bigram
// model it contains. Words compare exactly as they stand in the file. A plain
// value: loaded once, then only read, from any number of threads.
struct ARPALanguageModel {
  struct Entry {
    float logProb = 0;  // natural logarithm
    float backoff = 0;  // natural logarithm; 0 when the file gives none
    bool operator==(const Entry&) const = default;
  };

  // Lets the tables be searched with a string_view, so scoring allocates
  // nothing.
  struct WordHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view word) const noexcept { return std::hash<std::string_view>{}(word); }
  };
  using WordTable = std::unordered_map<std::string, Entry, WordHash, std::equal_to<>>;
  using BigramTable = std::unordered_map<std::string, WordTable, WordHash, std::equal_to<>>;

  // From the file's base-10 logarithms to natural logarithms.
  static constexpr float log10ToNat = std::numbers::ln10_v<float>;
  // A word without a unigram entry (about ln 10^-10).
  static constexpr float unkLogProb = -23.026f;

  WordTable unigrams;
  // First word, then second word.
  BigramTable bigrams;

  // Reads the file in chunks of 65536 bytes, so memory grows with the kept
  // entries and the longest line, not with the file. Throws ARPAError when the
  // file cannot be opened for reading and std::filesystem::filesystem_error
  // when reading it fails midway. Malformed lines are logged and skipped.
  static ARPALanguageModel load(const std::filesystem::path& file);

  // The bigram's probability when the pair has one (its back-off weight is
  // not used); otherwise the previous word's unigram back-off (0 without a
  // previous word or entry) plus the word's unigram probability, or
  // unkLogProb for a word without one.
  float score(std::string_view word, std::optional<std::string_view> prev) const;
};

class ARPAError : public std::runtime_error {
 public:
  enum class Kind { cannotOpen };

  // "Cannot open ARPA file: " followed by the path.
  static ARPAError cannotOpen(std::string path);

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }

 private:
  ARPAError(Kind kind, std::string path, const std::string& description);
  Kind kind_;
  std::string path_;
};

}  // namespace kestrelvox
