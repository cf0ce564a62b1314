#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// A word segmenter for runs of Hanzi: a hidden Markov model over the four
// positions of a character in a word, decoded with the Viterbi algorithm.
namespace kestrelvox {

// The position of a character in its word; the raw values index every
// table.
enum class HmmWordState : int { begin = 0, middle = 1, end = 2, single = 3 };

inline constexpr std::array<HmmWordState, 4> allHmmWordStates{HmmWordState::begin, HmmWordState::middle,
                                                               HmmWordState::end, HmmWordState::single};
// None outside 0...3.
std::optional<HmmWordState> hmmWordStateFromRaw(int raw);

// Log probabilities (any one base), indexed by state: immutable, and
// copies share the tables.
class MandarinHmmTables {
 public:
  using Row = std::array<double, 4>;
  using Matrix = std::array<Row, 4>;
  using Emissions = std::unordered_map<char32_t, Row>;

  // The emission of every state for a character the table lacks.
  static constexpr double unknownCharLogProb = -3.14e38;

  class LoadError : public std::runtime_error {
   public:
    enum class Kind { truncated, wrongSize };
    static LoadError truncated(const std::string& text);
    static LoadError wrongSize(const std::string& name, std::size_t expected, std::size_t actual);
    Kind kind() const { return kind_; }

   private:
    LoadError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind_;
  };

  // The three files' contents, as written side by side.
  struct Encoded {
    std::string start, trans, emit;
  };

  // `trans[from][to]`; emission keys are Unicode scalars.
  MandarinHmmTables(Row start, Matrix trans, Emissions emit);

  // Parses "jieba_hmm_start.bin" (16 bytes), "jieba_hmm_trans.bin" (64
  // bytes) and "jieba_hmm_emit.bin" (20-byte records), checked in that
  // order; a later record for the same scalar replaces an earlier one.
  static MandarinHmmTables parse(std::string_view startData, std::string_view transData, std::string_view emitData);
  // The three files of `folder`, read whole in the order start, trans,
  // emit; a read error passes on.
  static MandarinHmmTables load(const std::filesystem::path& folder);

  // The inverse of parse: values narrowed to single precision, emission
  // records sorted by scalar.
  Encoded encoded() const;

  const Row& start() const { return tables_->start; }
  const Matrix& trans() const { return tables_->trans; }
  const Emissions& emit() const { return tables_->emit; }
  // The emission row of a scalar, or four unknownCharLogProb.
  const Row& emission(char32_t scalar) const;

 private:
  struct Tables {
    Row start;
    Matrix trans;
    Emissions emit;
  };
  std::shared_ptr<const Tables> tables_;
};

class MandarinHmmSegmenter {
 public:
  explicit MandarinHmmSegmenter(MandarinHmmTables tables) : tables_(std::move(tables)) {}

  const MandarinHmmTables& tables() const { return tables_; }

  // The words of `text` in order (grapheme clusters joined); they join back
  // to the text.
  std::vector<std::string> segment(std::string_view text) const;

  // The same over text already split into grapheme clusters: the number of
  // clusters of each word, in order. `keys` holds each cluster's emission
  // key (none: not in the table as one scalar).
  void segmentClusters(std::span<const std::optional<char32_t>> keys, std::vector<std::size_t>& wordLengths) const;

 private:
  MandarinHmmTables tables_;
};

}  // namespace kestrelvox
