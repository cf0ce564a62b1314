#include "kestrelvox/asr/cohere/cohere_asr_config.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kestrelvox/asr/cohere/cohere_asr_error.h"

namespace kestrelvox {
namespace {

using Language = CohereAsrConfig::Language;

TEST(CohereAsrConfigTest, LanguagesFromRawValuesAreExactLowerCaseCodes) {
  EXPECT_EQ(CohereAsrConfig::languageFromRawValue("el"), Language::greek);
  EXPECT_EQ(CohereAsrConfig::languageFromRawValue("zh"), Language::chinese);
  for (const char* raw : {"EN", "", "en ", "e", "eng"}) {
    EXPECT_FALSE(CohereAsrConfig::languageFromRawValue(raw).has_value()) << '"' << raw << '"';
  }
  // Every case reads back from its own code, and no two share a code or a token.
  std::set<std::string_view> codes;
  std::set<int> tokens;
  for (Language language : CohereAsrConfig::allCases()) {
    EXPECT_EQ(CohereAsrConfig::languageFromRawValue(toString(language)), language);
    codes.insert(toString(language));
    tokens.insert(tokenId(language));
  }
  EXPECT_EQ(codes.size(), 14u);
  EXPECT_EQ(tokens.size(), 14u);
  EXPECT_EQ(CohereAsrConfig::allCases().front(), Language::english);
  EXPECT_EQ(CohereAsrConfig::allCases().back(), Language::korean);
  EXPECT_EQ(englishName(Language::vietnamese), "Vietnamese");
  EXPECT_EQ(tokenId(Language::arabic), 28);
}

TEST(CohereAsrConfigTest, PromptCarriesTheLanguageTokenTwice) {
  EXPECT_EQ(promptSequence(Language::spanish), (std::vector<int>{13764, 7, 4, 16, 169, 169, 5, 9, 11, 13}));
  auto prompt = promptSequence(Language::korean);
  EXPECT_EQ(prompt[4], 110);
  EXPECT_EQ(prompt[5], 110);
  // Each call builds its own prompt.
  prompt.push_back(CohereAsrConfig::SpecialTokens::eosToken);
  EXPECT_EQ(promptSequence(Language::korean).size(), 10u);
}

TEST(CohereAsrErrorTest, DescriptionIsPrefixThenMessage) {
  const struct {
    CohereAsrError error;
    const char* description;
  } cases[] = {
      {CohereAsrError::invalidInput("Audio too short to extract mel features"),
       "Invalid input: Audio too short to extract mel features"},
      {CohereAsrError::modelNotFound("x"), "Model not found: x"},
      {CohereAsrError::encodingFailed("x"), "Encoding failed: x"},
      {CohereAsrError::decodingFailed("x"), "Decoding failed: x"},
      {CohereAsrError::generationFailed(""), "Generation failed: "},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.error.what(), c.description);
    EXPECT_EQ(c.error.errorDescription(), c.description);
  }
  try {
    throw CohereAsrError::decodingFailed("no logits");
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Decoding failed: no logits");
  }
}

}  // namespace
}  // namespace kestrelvox
