// The number grammars of the other languages through nemo_tn_fst, with ICU's
// spell-out rules as the oracle (the library itself does not use them).

#include <gtest/gtest.h>
#include <unicode/rbnf.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "textnorm/include/textnorm.h"

namespace textnorm {
namespace {

std::string grammar(const std::string& text, const char* language) {
  char* result = nemo_tn_fst(text.c_str(), language);
  std::string out = result != nullptr ? result : "<null>";
  nemo_free_string(result);
  return out;
}

// ICU's words for n, without the soft hyphens it puts inside compounds.
class IcuWords {
 public:
  IcuWords(const char* locale, const char* ruleSet) : format_(icu::URBNF_SPELLOUT, icu::Locale(locale), status_) {
    format_.setDefaultRuleSet(icu::UnicodeString::fromUTF8(ruleSet), status_);
  }
  bool ok() const { return U_SUCCESS(status_); }
  std::string operator()(std::int64_t n) {
    icu::UnicodeString words;
    format_.format(static_cast<int64_t>(n), words);
    words.findAndReplace(icu::UnicodeString(static_cast<UChar>(0x00AD)), icu::UnicodeString());
    std::string out;
    words.toUTF8String(out);
    return out;
  }

 private:
  UErrorCode status_ = U_ZERO_ERROR;
  icu::RuleBasedNumberFormat format_;
};

void expectNumbersMatchIcu(const char* language, const char* ruleSet) {
  IcuWords icu(language, ruleSet);
  ASSERT_TRUE(icu.ok());
  for (std::int64_t n = 0; n <= 10000; ++n) {
    ASSERT_EQ(grammar(std::to_string(n), language), icu(n)) << language << " " << n;
  }
  std::mt19937_64 rng(113);
  for (int i = 0; i < 5000; ++i) {
    const auto n = static_cast<std::int64_t>(rng() % 9999999999999ULL) + 1;
    ASSERT_EQ(grammar(std::to_string(n), language), icu(n)) << language << " " << n;
  }
}

TEST(GrammarNumbers, GermanMatchesIcu) { expectNumbersMatchIcu("de", "%spellout-numbering"); }
TEST(GrammarNumbers, SpanishMatchesIcu) { expectNumbersMatchIcu("es", "%spellout-numbering"); }
TEST(GrammarNumbers, FrenchMatchesIcu) { expectNumbersMatchIcu("fr", "%spellout-numbering"); }

TEST(GrammarNumbers, HindiMatchesIcu) { expectNumbersMatchIcu("hi", "%spellout-numbering"); }
TEST(GrammarNumbers, JapaneseMatchesIcu) { expectNumbersMatchIcu("ja", "%spellout-numbering"); }
// Mandarin reads numbers as counted, with 零 for skipped places.
TEST(GrammarNumbers, MandarinMatchesIcu) { expectNumbersMatchIcu("zh", "%spellout-cardinal"); }

TEST(GrammarNumbers, AsianSentences) {
  const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
      // Nothing is put between tokens in Mandarin and Japanese.
      {"zh", "我有2个苹果", "我有二个苹果"},
      {"zh", "第10章有101页", "第十章有一百零一页"},
      {"ja", "第3章", "第三章"},
      {"ja", "2020年に21000円", "二千二十年に二万千円"},
      // Hindi joins with single spaces and keeps the danda on its word.
      {"hi", "मेरे पास 5 सेब हैं।", "मेरे पास पाँच सेब हैं।"},
      {"hi", "कुल  21।", "कुल इक्कीस।"},
      // A leading zero or fourteen digits are not a number here.
      {"hi", "007 और 12345678901234", "007 और 12345678901234"},
      {"zh", "编号007和12345678901234", "编号007和12345678901234"},
      {"ja", "007と12345678901234", "007と12345678901234"},
      // The Japanese grammar never reads a line break.
      {"ja", "第3章\n第4章", "第3章\n第4章"},
      // Chinese text without digits or runs of spaces comes back as it was.
      {"zh", "你好，世界！ 今天 天气很好。", "你好，世界！ 今天 天气很好。"},
  };
  for (const auto& [language, text, expected] : cases) EXPECT_EQ(grammar(text, language), expected) << text;
}

TEST(GrammarNumbers, EuropeanSentences) {
  const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
      {"de", "Ich habe 3 Äpfel.", "Ich habe drei Äpfel."},
      {"es", "Tengo 21 años.", "Tengo veintiuno años."},
      {"de", "Ich habe 3. Du hast 2!", "Ich habe drei. Du hast zwei!"},
      {"fr", "J'ai 80 ans.", "J'ai quatre-vingts ans."},
      {"de", "Es sind 1000001 Sterne,  ja!", "Es sind eine Million eins Sterne, ja!"},
      {"fr", "Code 007 et 12345678901234 ici", "Code 007 et 12345678901234 ici"},
      {"es", "el 0 y el 9999999999999", "el cero y el nueve billones novecientos noventa y nueve mil novecientos "
                                         "noventa y nueve millones novecientos noventa y nueve mil novecientos "
                                         "noventa y nueve"},
  };
  for (const auto& [language, text, expected] : cases) EXPECT_EQ(grammar(text, language), expected) << text;
}

}  // namespace
}  // namespace textnorm
