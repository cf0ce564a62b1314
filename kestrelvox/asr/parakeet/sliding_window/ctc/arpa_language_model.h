#pragma once

#include <filesystem>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kestrelvox/asr/parakeet/sliding_window/ctc/arpa_word_tables.h"

namespace kestrelvox {

// A word-level back-off language model of order two read from an ARPA file:
// the natural-log probability of a word after the word before it. Only the
// unigram and bigram sections are kept; a trigram file reads as the bigram
// model it contains. Words compare exactly as they stand in the file. A plain
// value: loaded once, then only read, from any number of threads.
struct ARPALanguageModel {
  using Entry = ARPAEntry;
  // Maps from word to entry and from first word to second word to entry.
  using WordTable = ARPAWordTable;
  using BigramTable = ARPABigramTable;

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
