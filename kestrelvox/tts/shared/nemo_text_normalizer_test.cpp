#include "kestrelvox/tts/shared/nemo_text_normalizer.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrelvox {
namespace {

using Language = NemoTextNormalizer::Language;

TEST(NemoTextNormalizerTest, LanguageCodes) {
  EXPECT_EQ(NemoTextNormalizer::fromString("zh"), Language::mandarin);
  EXPECT_EQ(NemoTextNormalizer::fromString("cn"), std::nullopt);
  EXPECT_EQ(NemoTextNormalizer::fromString("EN"), std::nullopt);
  for (Language l : {Language::english, Language::mandarin, Language::japanese, Language::french, Language::spanish,
                     Language::german, Language::hindi}) {
    EXPECT_EQ(NemoTextNormalizer::fromString(NemoTextNormalizer::toString(l)), l);
  }
}

TEST(NemoTextNormalizerTest, AvailableBeforeAnyGrammarLoads) { EXPECT_TRUE(NemoTextNormalizer::isAvailable()); }

TEST(NemoTextNormalizerTest, NormalizesAndKeepsTextsHoldingANul) {
  EXPECT_EQ(NemoTextNormalizer::normalize("Hello   world", Language::english), "Hello world");
  // The library would see only "Hello"; the whole text comes back instead.
  const std::string withNul("Hello   world\0and more", 22);
  EXPECT_EQ(NemoTextNormalizer::normalize(withNul, Language::english), withNul);
}

}  // namespace
}  // namespace kestrelvox
