#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/word_spotting/vocabulary_with_ctc_models.h"

#include <utility>

#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/word_spotting/ctc_tokenizer.h"

namespace kestrelvox {

VocabularyWithCtcModels loadWithCtcTokens(const std::string& path, CtcModelVariant ctcVariant) {
  CtcModels models = CtcModels::load(CtcModels::download(std::nullopt, ctcVariant, false), ctcVariant);
  const CustomVocabularyContext loaded = CustomVocabularyContext::loadVocabularyFile(path);
  const CtcTokenizer tokenizer = CtcTokenizer::load(CtcModels::defaultCacheDirectory(ctcVariant));
  CustomVocabularyContext vocab = loaded;
  vocab.terms.clear();
  vocab.terms.reserve(loaded.terms.size());
  for (const CustomVocabularyTerm& term : loaded.terms) {
    std::vector<std::int64_t> ids = tokenizer.encode(term.text());
    if (ids.empty()) continue;
    vocab.terms.emplace_back(term.text(), term.weight(), term.aliases(), std::nullopt, std::move(ids),
                             term.minSimilarity());
  }
  return {std::move(vocab), std::move(models)};
}

}  // namespace kestrelvox
