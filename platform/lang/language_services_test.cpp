#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <numeric>
#include <tuple>

#include "platform/lang/language_model.h"
#include "platform/lang/language_recognizer.h"
#include "platform/lang/locale_names.h"
#include "platform/lang/sentences.h"
#include "platform/lang/translation_service.h"

namespace platform::lang {
namespace {

std::string joined(const std::vector<std::string_view>& pieces) {
  return std::accumulate(pieces.begin(), pieces.end(), std::string(),
                         [](std::string text, std::string_view piece) { return text + std::string(piece); });
}

TEST(Sentences, TwoSentencesCoverTheText) {
  const std::string text = "Hello there. How are you?";
  const auto found = sentences(text);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].substr(0, 12), "Hello there.");
  EXPECT_EQ(found[1], "How are you?");
  EXPECT_EQ(joined(found), text);
}

TEST(Sentences, EmptyTextHasNoneAndInvalidBytesStayInside) {
  EXPECT_TRUE(sentences("").empty());
  const std::string broken = "Ol\xC3 mundo. Tudo bem?";
  const auto found = sentences(broken);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(joined(found), broken);
}

TEST(LanguageIdentity, CodeAndScriptAsWritten) {
  struct Case {
    const char* identifier;
    std::optional<std::string> code, script;
  };
  const Case cases[] = {
      {"en", "en", std::nullopt},          {"pt-BR", "pt", std::nullopt},
      {"pt_BR", "pt", std::nullopt},       {"zh-Hant", "zh", "Hant"},
      {"zh_Hans_CN", "zh", "Hans"},        {"sr-Latn", "sr", "Latn"},
      {"", std::nullopt, std::nullopt},    {"!!", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const LanguageIdentity identity = languageIdentity(c.identifier);
    EXPECT_EQ(identity.languageCode, c.code) << c.identifier;
    EXPECT_EQ(identity.script, c.script) << c.identifier;
  }
}

TEST(LanguageIdentity, MinimalIdentifiers) {
  const std::pair<const char*, const char*> cases[] = {
      {"en-Latn-US", "en"}, {"en", "en"},       {"pt-BR", "pt"},   {"pt_PT", "pt-PT"},
      {"zh-Hans", "zh"},    {"zh-Hant-TW", "zh-TW"}, {"", ""},     {"!!", "!!"},
  };
  for (const auto& [identifier, minimal] : cases) EXPECT_EQ(minimalIdentifier(identifier), minimal) << identifier;
}

TEST(LanguageNames, EnglishNamesAndNoEchoedCodes) {
  EXPECT_EQ(englishDisplayName("en"), "English");
  EXPECT_EQ(englishDisplayName("pt-BR"), "Portuguese (Brazil)");
  EXPECT_EQ(englishDisplayName("de_DE"), "German (Germany)");
  for (const char* unknown : {"qx", "qaa-Latn", "", "!!"}) EXPECT_EQ(englishDisplayName(unknown), std::nullopt) << unknown;
}

TEST(LanguageNames, DisplayOrderIgnoresCaseAndIsStable) {
  const std::vector<std::string> names = {"spanish", "Zulu", "ENGLISH", "Émilien", "English", "english", "Basque"};
  const std::vector<std::size_t> order = displayOrder(names);
  std::vector<std::string> sorted;
  for (std::size_t index : order) sorted.push_back(names[index]);
  EXPECT_EQ(sorted, (std::vector<std::string>{"Basque", "Émilien", "ENGLISH", "English", "english", "spanish", "Zulu"}));
  EXPECT_TRUE(displayOrder({}).empty());
}

TEST(SystemServices, NoLanguageModelOnLinux) {
  EXPECT_EQ(systemLanguageModel()->availability(), LanguageModelAvailability::unsupportedPlatform);
  EXPECT_THROW(systemLanguageModel()->makeSession("Be brief."), LanguageModelUnavailable);
}

TEST(LanguageRecognition, ConfidentAnswersOnly) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"The weather is lovely today and we are going to walk along the river.", "en"},
      {"Hoy hace muy buen tiempo y vamos a pasear por la orilla del río.", "es"},
      {"Avui fa molt bon temps i anirem a passejar per la vora del riu.", "ca"},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"\xC3\x28 broken \xFF bytes", std::nullopt},
  };
  for (const auto& [text, language] : cases)
    EXPECT_EQ(systemLanguageRecognizer()->dominantLanguage(text), language) << text;
}

// Dictated sentences are short: among the languages of the installed pairs
// each one must be placed, where the confident answer alone often has none.
// The tables hold everyday sentences of 3 to 8 words, one per line.
TEST(LanguageRecognition, ShortSentencesAmongThePairLanguages) {
  const std::vector<std::string> pairLanguages = {"en", "es", "ca"};
  for (const std::string& language : pairLanguages) {
    std::ifstream table(std::string(KV_LANGUAGE_RECOGNITION_TABLES) + "/" + language + ".txt");
    ASSERT_TRUE(table) << language;
    int sentences = 0, confident = 0, placed = 0;
    std::vector<std::string> misplaced;
    for (std::string sentence; std::getline(table, sentence);) {
      if (sentence.empty()) continue;
      ++sentences;
      if (systemLanguageRecognizer()->dominantLanguage(sentence) == language) ++confident;
      const auto found = systemLanguageRecognizer()->likeliestLanguage(sentence, pairLanguages);
      if (found == language) {
        ++placed;
      } else {
        misplaced.push_back(sentence + " -> " + found.value_or("none"));
      }
    }
    ASSERT_GE(sentences, 100) << language;
    std::printf("%s: %d of %d placed among the pair languages, %d confidently on their own\n", language.c_str(),
                placed, sentences, confident);
    EXPECT_GE(placed * 100, sentences * 95) << language << testing::PrintToString(misplaced);
  }
}

// Spanish, Galician and Portuguese are close enough that the detector,
// expecting two of them alike, takes a few short Spanish sentences for one
// of the others; the language a sentence was placed in keeps such a
// sentence. Catalan, no close relative, still wins over Spanish on its own
// sentences, and a sentence of the expected language stays there.
TEST(LanguageRecognition, AnotherLanguageMustReadClearlyBetterThanACloseExpectedOne) {
  const auto recognizer = systemLanguageRecognizer();
  const std::tuple<std::string, std::string, std::string, bool> cases[] = {
      {"El ascensor no funciona desde el lunes.", "gl", "es", false},
      {"Normalmente me levanto temprano.", "pt", "es", false},
      {"Aquesta setmana treballo des de casa.", "ca", "es", true},
      {"La casa es roja.", "ca", "es", false},
      {"The house is red.", "es", "en", false},
  };
  for (const auto& [text, language, expected, readsAs] : cases) {
    EXPECT_EQ(recognizer->readsAs(text, language, expected), readsAs) << text << " " << language;
    if (language == "gl" || language == "pt") {
      EXPECT_EQ(recognizer->likeliestLanguage(text, {expected, language}), language) << "expected alike: " << text;
    }
  }
}

// The detector weighs at most four languages it is told to expect and
// ignores a longer list, which left a short sentence to its unhinted guess;
// each candidate of a longer list is weighed on its own instead. These are
// the languages Debian pairs with Spanish.
TEST(LanguageRecognition, MoreCandidatesThanTheDetectorWeighsAtOnce) {
  const std::vector<std::string> candidates = {"es", "en", "eo", "gl", "pt", "ro", "eu", "fr", "oc", "ca", "it"};
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"La casa \u00E9s vermella.", "ca"},
      {"On has posat les meves claus?", "ca"},
      {"La casa es roja.", "es"},
      {"Ich habe heute keine Zeit.", std::nullopt},  // German is no candidate
  };
  for (const auto& [text, language] : cases)
    EXPECT_EQ(systemLanguageRecognizer()->likeliestLanguage(text, candidates), language) << text;
}

TEST(LanguageRecognition, AmongCandidatesOnlyTheirLanguagesAreAnswered) {
  const std::vector<std::string> candidates = {"en", "es", "ca"};
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"La casa es roja.", "es"},
      {"La casa \u00E9s vermella.", "ca"},
      {"Ich habe heute keine Zeit.", std::nullopt},  // German is no candidate
      {"12 34.", std::nullopt},
      {"", std::nullopt},
      {"\xC3\x28 broken \xFF bytes", std::nullopt},
  };
  for (const auto& [text, language] : cases)
    EXPECT_EQ(systemLanguageRecognizer()->likeliestLanguage(text, candidates), language) << text;
  // Answered as the candidate is written.
  EXPECT_EQ(systemLanguageRecognizer()->likeliestLanguage("La casa es roja.", {"en", "es-MX"}), "es-MX");
  EXPECT_EQ(systemLanguageRecognizer()->likeliestLanguage("La casa es roja.", {}), std::nullopt);
}

}  // namespace
}  // namespace platform::lang
