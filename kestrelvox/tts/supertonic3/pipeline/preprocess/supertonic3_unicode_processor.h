#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelvox {

// Turns chunks of text into the Supertonic-3 models' text input: each text
// is normalized (compatibility decomposition, emoji and decorative symbols
// removed, typographic punctuation replaced, white space collapsed, a
// closing full stop added), wrapped in its language's tags and encoded as a
// row of 128 model ids, one per Unicode scalar, looked up in the model set's
// character table, with a mask of the positions that hold text.
class Supertonic3UnicodeProcessor {
 public:
  struct Encoded {
    // One row of Supertonic3Constants::textTFixed ids per text; zeros after
    // the text, −1 for a scalar beyond the table.
    std::vector<std::vector<std::int64_t>> ids;
    // One row of textTFixed values per text: 1 where the row holds text.
    std::vector<std::vector<float>> mask;
  };

  // `indexer`[v] is the model id of the scalar of value v.
  explicit Supertonic3UnicodeProcessor(std::vector<std::int64_t> indexer);

  // Throws Supertonic3Error::unsupportedLanguage for a code outside
  // Supertonic3Constants::availableLanguages (exact comparison), and
  // std::invalid_argument when the two lists differ in length. A text longer
  // than the row is cut to its first textTFixed scalars.
  Encoded encode(const std::vector<std::string>& texts, const std::vector<std::string>& languages) const;

  // The normalized text between "<lang>" and "</lang>" (UTF-8).
  static std::string preprocess(std::string_view text, std::string_view lang);
  // The same as Unicode scalars.
  static std::u32string preprocessScalars(std::string_view text, std::string_view lang);

  // One row of maxLen values per length: the first min(length, maxLen) are 1.
  static std::vector<std::vector<float>> mask(const std::vector<std::int64_t>& lengths, std::int64_t maxLen);

  const std::vector<std::int64_t>& indexer() const { return indexer_; }

 private:
  std::vector<std::int64_t> indexer_;
};

}  // namespace kestrelvox
