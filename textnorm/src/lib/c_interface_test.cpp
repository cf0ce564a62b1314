#include "textnorm/include/textnorm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern "C" int textnorm_c_calls_every_function(void);

namespace {

// A library result as a C++ value (none for NULL), released.
std::optional<std::string> take(char* result) {
  if (result == nullptr) return std::nullopt;
  std::string text(result);
  nemo_free_string(result);
  return text;
}

using TextFunction = std::optional<std::string> (*)(const char*);

// Every function that takes one text, the grammar path with a valid language.
const std::vector<std::pair<std::string, TextFunction>>& textFunctions() {
  static const std::vector<std::pair<std::string, TextFunction>> functions{
      {"normalize", [](const char* s) { return take(nemo_normalize(s)); }},
      {"normalize_sentence", [](const char* s) { return take(nemo_normalize_sentence(s)); }},
      {"normalize_sentence_with_options",
       [](const char* s) { return take(nemo_normalize_sentence_with_options(s, 1, 3, 1)); }},
      {"tn_normalize", [](const char* s) { return take(nemo_tn_normalize(s)); }},
      {"tn_normalize_sentence", [](const char* s) { return take(nemo_tn_normalize_sentence(s)); }},
      {"tn_fst", [](const char* s) { return take(nemo_tn_fst(s, "en")); }},
  };
  return functions;
}

class CInterface : public ::testing::Test {
 protected:
  void SetUp() override { nemo_clear_rules(); }
  void TearDown() override { nemo_clear_rules(); }
};

TEST_F(CInterface, CompiledAsC) { EXPECT_EQ(textnorm_c_calls_every_function(), 0); }

TEST_F(CInterface, NullAndInvalidUtf8GiveNull) {
  const char* invalid[] = {"\xC3\x28", "ok \x80", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "cut \xE2\x82"};
  for (const auto& [name, function] : textFunctions()) {
    EXPECT_EQ(function(nullptr), std::nullopt) << name;
    for (const char* bytes : invalid) EXPECT_EQ(function(bytes), std::nullopt) << name << " " << bytes;
  }
  nemo_add_rule("kept", "K");
  for (const char* bytes : invalid) {
    nemo_add_rule(bytes, "x");
    nemo_add_rule("valid", bytes);
    EXPECT_EQ(nemo_remove_rule(bytes), 0);
  }
  nemo_add_rule(nullptr, "x");
  nemo_add_rule("x", nullptr);
  EXPECT_EQ(nemo_remove_rule(nullptr), 0);
  EXPECT_EQ(nemo_rule_count(), 1u);
}

TEST_F(CInterface, GrammarLanguageMustBeOneOfTheSevenCodes) {
  for (const char* language : {"EN", "e", "eng", "", "en-US", "en\xC3\x28"}) {
    EXPECT_EQ(take(nemo_tn_fst("hello", language)), std::nullopt) << language;
  }
  EXPECT_EQ(take(nemo_tn_fst("hello", nullptr)), std::nullopt);
  EXPECT_EQ(take(nemo_tn_fst(nullptr, "en")), std::nullopt);
  for (const char* language : {"en", "zh", "ja", "fr", "es", "de", "hi"}) {
    EXPECT_TRUE(take(nemo_tn_fst("  hello  ", language)).has_value()) << language;
  }
}

TEST_F(CInterface, OptionsAndDefaults) {
  const char* text = "seven forty seven and second place";
  const auto plain = take(nemo_normalize_sentence(text));
  EXPECT_EQ(take(nemo_normalize_sentence_with_options(text, 0, 0, 0)), plain);
  // Any non-zero flag is on.
  for (int flag : {2, -1}) {
    EXPECT_EQ(take(nemo_normalize_sentence_with_options(text, flag, 16, flag)),
              take(nemo_normalize_sentence_with_options(text, 1, 16, 1)));
  }
  EXPECT_EQ(take(nemo_normalize_sentence_with_options("twenty five", 0, 1, 0)), "20 5");
  EXPECT_EQ(take(nemo_normalize("  ")), "");
  EXPECT_EQ(take(nemo_normalize_sentence(" \t")), "");
}

TEST_F(CInterface, VersionAndRelease) {
  const char* version = nemo_version();
  EXPECT_EQ(version, nemo_version());
  EXPECT_STREQ(version, "0.3.0");
  nemo_free_string(nullptr);
  // A caller that wrote a NUL into its string still releases it whole.
  char* result = nemo_normalize("  some longer text that is kept  ");
  ASSERT_NE(result, nullptr);
  result[2] = '\0';
  nemo_free_string(result);
}

TEST_F(CInterface, RulesTakePartOnlyInInverseNormalization) {
  nemo_add_rule("hello", "HI");
  EXPECT_EQ(take(nemo_normalize("hello")), "HI");
  EXPECT_EQ(take(nemo_normalize_sentence("hello there")), "HI there");
  EXPECT_EQ(take(nemo_tn_normalize("hello")), "hello");
  EXPECT_EQ(take(nemo_tn_normalize_sentence("hello")), "hello");
  EXPECT_EQ(take(nemo_tn_fst("hello", "en")), "hello");
}

TEST_F(CInterface, ConcurrentLookupsSeeARuleBeforeOrAfterEachChange) {
  nemo_add_rule("alpha", "first");
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<long> calls{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const auto result = take(nemo_normalize("alpha"));
        if (result != "first" && result != "second one" && result != "alpha") ++torn;
        ++calls;
      }
    });
  }
  for (int i = 0; i < 2000 || calls.load() < 2000; ++i) {
    nemo_add_rule("ALPHA", i % 2 ? "first" : "second one");
    if (i % 7 == 0) {
      nemo_remove_rule("alpha");
      nemo_add_rule("alpha", "first");
    }
  }
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(calls.load(), 0);
  EXPECT_EQ(nemo_rule_count(), 1u);
}

}  // namespace
