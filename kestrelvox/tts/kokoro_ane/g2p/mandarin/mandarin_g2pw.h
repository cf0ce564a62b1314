#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/ml/model.h"

// The polyphone model that settles the reading of a character with several
// readings in context: its character-level tokenizer, its catalog of
// polyphonic characters and the model runner.
namespace kestrelvox {

// One token per character, read from "vocab.txt" (a token's id is its line
// number from 0). Immutable.
class MandarinBertTokenizer {
 public:
  static constexpr int defaultMaxLength = 512;

  struct Encoded {
    std::vector<std::int32_t> inputIds;
    std::vector<std::int32_t> attentionMask;
    std::vector<std::int32_t> tokenTypeIds;
    // Entry i: the position in inputIds of kept character i.
    std::vector<int> tokenPositionForChar;
    bool operator==(const Encoded&) const = default;
  };

  class LoadError : public std::runtime_error {
   public:
    enum class Kind { missingSpecialToken, emptyVocab };
    static LoadError missingSpecialToken(const std::string& token);
    static LoadError emptyVocab(const std::filesystem::path& file);
    Kind kind() const { return kind_; }

   private:
    LoadError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind_;
  };

  // Token texts (kept in NFC) to ids; "[CLS]", "[SEP]", "[PAD]" and "[UNK]"
  // must be present (the first one missing, in that order, throws).
  explicit MandarinBertTokenizer(std::unordered_map<std::string, std::int32_t> vocab);
  // Lines split at line feeds, one carriage return before each dropped, an
  // empty last line ignored; a later line's id wins for a repeated token.
  static MandarinBertTokenizer parse(std::string_view text, const std::filesystem::path& file = {});
  // A read error passes on.
  static MandarinBertTokenizer load(const std::filesystem::path& vocabFile);

  // [CLS], one id per character (unkId for characters the vocabulary lacks),
  // [SEP], then [PAD] up to maxLength (at least 2); at most maxLength - 2
  // characters are kept.
  Encoded encode(std::span<const std::string> characters, int maxLength = defaultMaxLength) const;

  const std::unordered_map<std::string, std::int32_t>& vocab() const { return vocab_; }
  std::int32_t clsId() const { return clsId_; }
  std::int32_t sepId() const { return sepId_; }
  std::int32_t padId() const { return padId_; }
  std::int32_t unkId() const { return unkId_; }

 private:
  std::unordered_map<std::string, std::int32_t> vocab_;
  std::int32_t clsId_ = 0, sepId_ = 0, padId_ = 0, unkId_ = 0;
};

// The polyphonic characters and their readings ("POLYPHONIC_CHARS.txt"):
// each reading is a bopomofo syllable with its tone mark, and its index in
// the sorted list of all readings is its class in the model's output.
class MandarinPolyphoneCatalog {
 public:
  class LoadError : public std::runtime_error {
   public:
    explicit LoadError(const std::string& detail)
        : std::runtime_error("POLYPHONIC_CHARS.txt parse error: " + detail) {}
  };

  // One "<character><tab or space><reading>" a line; blank lines and lines
  // starting with "#" skipped.
  explicit MandarinPolyphoneCatalog(std::string_view text);
  static MandarinPolyphoneCatalog load(const std::filesystem::path& file);

  // The label indices of a character's readings in file order, or none.
  const std::vector<int>* candidates(std::string_view character) const;
  std::optional<std::string> bopomofo(int label) const;
  std::optional<std::string> bopomofoDigitForm(int label) const;
  // The reading with its trailing tone mark as a digit (ˊ 2, ˇ 3, ˋ 4, ˙ 5),
  // or "1" appended when it has none; empty stays empty.
  static std::string toneDigitForm(std::string_view reading);

  const std::vector<std::string>& chars() const { return chars_; }
  const std::vector<std::string>& labels() const { return labels_; }
  const std::unordered_map<std::string, std::vector<int>>& candidatesByChar() const { return candidatesByChar_; }
  const std::unordered_map<std::string, int>& charIndex() const { return charIndex_; }

 private:
  std::vector<std::string> chars_;
  std::vector<std::string> labels_;
  std::unordered_map<std::string, std::vector<int>> candidatesByChar_;
  std::unordered_map<std::string, int> charIndex_;
};

// Runs the polyphone model, one run per target character, one call at a
// time (an internal mutex serialises callers).
class MandarinG2pwModel {
 public:
  class InferenceError : public std::runtime_error {
   public:
    enum class Kind { missingOutput, shapeMismatch };
    static InferenceError missingOutput(const std::string& name);
    static InferenceError shapeMismatch(const std::string& detail);
    Kind kind() const { return kind_; }

   private:
    InferenceError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind_;
  };

  MandarinG2pwModel(platform::ml::Model model, MandarinBertTokenizer tokenizer, MandarinPolyphoneCatalog catalog,
                    int maxLength = MandarinBertTokenizer::defaultMaxLength);

  // The reading (as the catalog writes it) chosen for each target index
  // that is inside the kept text and polyphonic; the first model error
  // passes on.
  std::map<int, std::string> disambiguate(std::span<const std::string> characters, std::span<const int> targets,
                                          std::stop_token stop = {});

  const MandarinBertTokenizer& tokenizer() const { return tokenizer_; }
  const MandarinPolyphoneCatalog& catalog() const { return catalog_; }
  int maxLength() const { return maxLength_; }

 private:
  std::mutex mutex_;
  platform::ml::Model model_;
  MandarinBertTokenizer tokenizer_;
  MandarinPolyphoneCatalog catalog_;
  int maxLength_;
};

}  // namespace kestrelvox
