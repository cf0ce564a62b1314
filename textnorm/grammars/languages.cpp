#include "textnorm/grammars/languages.h"

#include "textnorm/grammars/european_numbers.h"
#include "textnorm/grammars/number_builder.h"
#include "textnorm/grammars/tokens.h"

namespace textnorm::grammars {

namespace {


// Runs of 1 to 13 digits without a leading zero, or "0", as one field.
TokenClass cardinal(const NumberRules& rules, const std::string& zero) {
  const Fst positive = groupedNumber(rules);
  const Fst nought = literal("0", zero);
  return field("cardinal", "integer", unite({&positive, &nought}), 0.5f);
}

GrammarSet spaced(bool post) {
  GrammarSet set{spacedClassify({}, sentenceMarks()), verbalizer(), std::nullopt};
  if (post) set.post = identity();
  return set;
}

GrammarSet spacedNumbers(const NumberRules& rules, const std::string& zero) {
  return {spacedClassify({cardinal(rules, zero)}, sentenceMarks()), verbalizer(), std::nullopt};
}

GrammarSet unspaced(const ByteSet& readable) {
  return {unspacedClassify({}, readable), verbalizer(), std::nullopt};
}

}  // namespace

GrammarSet german() { return spacedNumbers(germanNumbers(), "null"); }
GrammarSet spanish() { return spacedNumbers(spanishNumbers(), "cero"); }
GrammarSet french() { return spacedNumbers(frenchNumbers(), "zéro"); }
GrammarSet hindi() { return spaced(true); }
GrammarSet japanese() {
  return unspaced([](unsigned char b) { return b != '\t' && b != '\n' && b != '\r'; });
}
GrammarSet mandarin() {
  return unspaced([](unsigned char) { return true; });
}

}  // namespace textnorm::grammars
