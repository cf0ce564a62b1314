#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/rescorer/vocabulary_rescorer.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/ctc/ctc_timeline.h"
#include "test_support/ctc/synthetic_ctc.h"

// A vocabulary rescorer over a small, fixed CTC vocabulary of whole-word
// pieces, with a real tokenizer loaded from a "tokenizer.json" of those
// pieces and a keyword spotter over the synthetic CTC models. Header-only:
// the executables that use it link the rescorer themselves.
namespace test_support::ctc::rescorer_kit {

inline constexpr int kVocabularySize = 48;
inline constexpr int kBlank = kVocabularySize - 1;
inline constexpr std::int64_t kUnknown = 0;

// The pieces and their ids; a listed word encodes, with the boundary mark,
// to its one id; anything else falls apart into "<unk>" ids.
inline const std::map<std::int64_t, std::string>& pieces() {
  static const std::map<std::int64_t, std::string> table = [] {
    const std::string mark = "\xE2\x96\x81";
    const char* words[] = {
        "kubernetes", "kubernets", "cuber", "netes",  "json",   "jason",  "the",   "kitsune", "kit",     "kuber",
        "sam",        "dr",        "smith", "doctor", "hello",  "world",  "to",    "be",      "bee",     "of",
        "new",        "york",      "yorke", "tensor", "flow",   "tensorflow", "pie", "torch", "pytorch", "is",
        "great",      "a",         "says",  "said",   "kubectl", "kubectll", "apple", "grape", "word",  "dock",
    };
    std::map<std::int64_t, std::string> t{{kUnknown, "<unk>"}, {1, mark}};
    std::int64_t id = 2;
    for (const char* word : words) t.emplace(id++, mark + word);
    return t;
  }();
  return table;
}

// The id of a listed word's piece (without the mark); -1 when not listed.
inline std::int64_t idOf(const std::string& word) {
  for (const auto& [id, piece] : pieces()) {
    if (piece == "\xE2\x96\x81" + word) return id;
  }
  return -1;
}

inline CtcScript script() { return CtcScript(kVocabularySize); }

class RescorerKit {
 public:
  RescorerKit() : models_(script(), pieces()) {
    std::ofstream(folder_.path() / "tokenizer.json", std::ios::binary) << models_.tokenizerJson();
    tokenizer_ = std::make_shared<const kestrelvox::CtcTokenizer>(kestrelvox::CtcTokenizer::load(folder_.path()));
  }

  const std::filesystem::path& tokenizerFolder() const { return folder_.path(); }
  std::shared_ptr<const kestrelvox::CtcTokenizer> tokenizer() const { return tokenizer_; }
  kestrelvox::CtcKeywordSpotter spotter() const { return kestrelvox::CtcKeywordSpotter(models_.models(), kBlank); }

  kestrelvox::VocabularyRescorer rescorer(kestrelvox::CustomVocabularyContext vocabulary,
                                          kestrelvox::VocabularyRescorer::Config config = {}) const {
    return kestrelvox::VocabularyRescorer(spotter(), std::move(vocabulary), tokenizer_, config);
  }

 private:
  SyntheticCtcModels models_;
  TemporaryDirectory folder_;
  std::shared_ptr<const kestrelvox::CtcTokenizer> tokenizer_;
};

// A term whose CTC ids are the pieces of its words (unknown words give "<unk>").
inline kestrelvox::CustomVocabularyTerm term(const std::string& text, std::vector<std::string> pieceWords,
                                             std::optional<std::vector<std::string>> aliases = std::nullopt,
                                             std::optional<float> minSimilarity = std::nullopt) {
  std::vector<std::int64_t> ids;
  for (const std::string& word : pieceWords) {
    const std::int64_t id = idOf(word);
    ids.push_back(id < 0 ? kUnknown : id);
  }
  return kestrelvox::CustomVocabularyTerm(text, std::nullopt, std::move(aliases), std::nullopt, std::move(ids),
                                          minSimilarity);
}

inline kestrelvox::CustomVocabularyContext vocabularyOf(std::vector<kestrelvox::CustomVocabularyTerm> terms) {
  kestrelvox::CustomVocabularyContext context;
  context.terms = std::move(terms);
  return context;
}

inline kestrelvox::CtcLogProbMatrix timeline(int frameCount, const std::vector<TokenPeak>& peaks) {
  return ctcTimeline(frameCount, kVocabularySize, kBlank, peaks);
}

}  // namespace test_support::ctc::rescorer_kit
