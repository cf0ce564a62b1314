// Large, odd and random inputs through every function of the interface: no
// crash, no hang (a quadratic path shows up as the test's time-out), and every
// result valid UTF-8.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "textnorm/include/textnorm.h"
#include "textnorm/src/text/utf8.h"

namespace {

struct Function {
  const char* name;
  std::function<char*(const char*)> call;
  bool sentence;
};

const std::vector<Function>& functions() {
  static const std::vector<Function> all{
      {"normalize", nemo_normalize, false},
      {"normalize_sentence", nemo_normalize_sentence, true},
      {"normalize_sentence_with_options",
       [](const char* s) { return nemo_normalize_sentence_with_options(s, 1, 0, 1); }, true},
      {"tn_normalize", nemo_tn_normalize, false},
      {"tn_normalize_sentence", nemo_tn_normalize_sentence, true},
      {"tn_fst", [](const char* s) { return nemo_tn_fst(s, "en"); }, false},
  };
  return all;
}

// Runs `text` through `function`; a valid input must give a valid result.
void check(const Function& function, const std::string& text) {
  const bool valid = textnorm::text::isValidUtf8(text);
  char* result = function.call(text.c_str());
  if (!valid) {
    EXPECT_EQ(result, nullptr) << function.name;
    nemo_free_string(result);
    return;
  }
  ASSERT_NE(result, nullptr) << function.name << ": " << text.substr(0, 80);
  EXPECT_TRUE(textnorm::text::isValidUtf8(result)) << function.name << ": " << text.substr(0, 80);
  nemo_free_string(result);
}

std::string repeatTo(const std::string& piece, std::size_t size) {
  std::string out;
  out.reserve(size + piece.size());
  while (out.size() < size) out += piece;
  return out;
}

std::vector<std::string> largeInputs(std::size_t size) {
  std::vector<std::string> inputs{
      repeatTo("abcdefgh", size),
      std::string(size, ' '),
      repeatTo("0123456789", size),
      repeatTo("one two ", size) + "\xC3",
  };
  for (const char* phrase : {"quarter past ", " dollars", " o'clock", "minus "}) {
    inputs.push_back(repeatTo(phrase, size));
  }
  return inputs;
}

TEST(BadInput, OneMegabyteThroughExpressionFunctions) {
  for (const std::string& input : largeInputs(1 << 20)) {
    for (const Function& function : functions()) {
      if (!function.sentence) check(function, input);
    }
  }
}

TEST(BadInput, SixtyFourKilobytesThroughSentenceFunctions) {
  for (const std::string& input : largeInputs(64 << 10)) {
    for (const Function& function : functions()) {
      if (function.sentence) check(function, input);
    }
  }
}

TEST(BadInput, SeededRandomTexts) {
  static const char* const kPieces[] = {
      "one", "two", "twenty", "hundred", "thousand", "sextillion", "point", "dollars", "cents", "minus",
      "oh", "o", "double", "dot", "at", "quarter", "past", "to", "p m", "o'clock", "first", "second",
      "may", "the", "of", "b c", "percent", "kilograms", "per", "square", "x", "ssn",
      "0", "7", "12", "1,000", "3.5", "10:30", "$", "\xE2\x82\xAC", "%", "/", "-", "+", "=", "&", "@",
      ".", ",", "!", "?", "(", ")", "'", "\"", "`", "``", "\xE2\x80\x93", "\xC2\xA7",
      "A", "b", "Dr.", "U.S.A.", "km", "St",
      "\xC4\xB0", "\xE2\x84\xAA", "\xC3\x9F", "\xC2\xA0", "\t", "  ",
      "\xC3\x28", "\x80", "\xED\xA0\x80",
  };
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<int> length(0, 24);
  std::uniform_int_distribution<int> glue(0, 3);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const int n = length(random);
    for (int k = 0; k < n; ++k) {
      if (k > 0 && glue(random) != 0) text += ' ';
      text += kPieces[pick(random)];
    }
    for (const Function& function : functions()) check(function, text);
    // The rule functions take the same texts.
    nemo_add_rule(text.c_str(), "rule");
    check(functions()[0], text);
    nemo_remove_rule(text.c_str());
  }
  EXPECT_EQ(nemo_rule_count(), 0u);
}

}  // namespace
