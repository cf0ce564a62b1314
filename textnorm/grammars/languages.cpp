#include "textnorm/grammars/languages.h"

#include "textnorm/grammars/asian_numbers.h"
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

GrammarSet spacedNumbers(const NumberRules& rules, const std::string& zero) {
  return {spacedClassify({cardinal(rules, zero)}, sentenceMarks()), verbalizer(), std::nullopt};
}

// A digit run inside running text is a number; everything else, spaces
// included, is plain text.
GrammarSet unspacedNumbers(const NumberRules& rules, const std::string& zero, const ByteSet& readable) {
  return {unspacedClassify({cardinal(rules, zero)}, readable), verbalizer(), std::nullopt};
}

}  // namespace

GrammarSet german() { return spacedNumbers(germanNumbers(), "null"); }
GrammarSet spanish() { return spacedNumbers(spanishNumbers(), "cero"); }
GrammarSet french() { return spacedNumbers(frenchNumbers(), "zéro"); }
GrammarSet hindi() {
  // The danda ends a sentence as a full stop does.
  const std::string danda = "\u0964";
  std::vector<std::string> marks = sentenceMarks();
  marks.push_back(danda);
  return {spacedClassify({cardinal(hindiNumbers(), "शून्य")}, marks), verbalizer(), attachMarks({danda})};
}
GrammarSet japanese() {
  return unspacedNumbers(japaneseNumbers(), "〇", [](unsigned char b) { return b != '\t' && b != '\n' && b != '\r'; });
}
GrammarSet mandarin() {
  return unspacedNumbers(mandarinNumbers(), "零", [](unsigned char) { return true; });
}

}  // namespace textnorm::grammars
