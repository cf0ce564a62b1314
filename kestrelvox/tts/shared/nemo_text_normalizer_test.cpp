#include "kestrelvox/tts/shared/nemo_text_normalizer.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrelvox {
namespace {

using NormalizerLanguage = NemoTextNormalizer::Language;

TEST(NemoTextNormalizerTest, LanguageCodes) {
  EXPECT_EQ(NemoTextNormalizer::fromString("zh"), NormalizerLanguage::mandarin);
  EXPECT_EQ(NemoTextNormalizer::fromString("cn"), std::nullopt);
  EXPECT_EQ(NemoTextNormalizer::fromString("EN"), std::nullopt);
  for (NormalizerLanguage l : {NormalizerLanguage::english, NormalizerLanguage::mandarin, NormalizerLanguage::japanese,
                               NormalizerLanguage::french, NormalizerLanguage::spanish, NormalizerLanguage::german,
                               NormalizerLanguage::hindi}) {
    EXPECT_EQ(NemoTextNormalizer::fromString(NemoTextNormalizer::toString(l)), l);
  }
}

TEST(NemoTextNormalizerTest, AvailableBeforeAnyGrammarLoads) { EXPECT_TRUE(NemoTextNormalizer::isAvailable()); }

TEST(NemoTextNormalizerTest, NormalizesAndKeepsTextsHoldingANul) {
  EXPECT_EQ(NemoTextNormalizer::normalize("Hello   world", NormalizerLanguage::english), "Hello world");
  // The library would see only "Hello"; the whole text comes back instead.
  const std::string withNul("Hello   world\0and more", 22);
  EXPECT_EQ(NemoTextNormalizer::normalize(withNul, NormalizerLanguage::english), withNul);
}

}  // namespace
}  // namespace kestrelvox
