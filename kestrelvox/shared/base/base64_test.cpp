#include "kestrelvox/shared/base/base64.h"

#include <gtest/gtest.h>

namespace kestrelvox {
namespace {

TEST(Base64Test, IgnoringUnknownCharactersSkipsLineBreaks) {
  const auto lenient = [](std::string_view text) { return decodeBase64(text, Base64Mode::ignoreUnknownCharacters); };
  EXPECT_EQ(lenient("QUJD\nREVG\r\n"), "ABCDEF");
  EXPECT_EQ(lenient("QU JD RA=="), "ABCD");
  EXPECT_EQ(lenient("QR=="), "A");  // left-over bits are ignored
  EXPECT_FALSE(lenient("QUJ"));     // not whole groups
  EXPECT_FALSE(lenient("Q=JD"));    // padding inside
  EXPECT_FALSE(decodeBase64("QUJD\nREVG"));
  EXPECT_FALSE(decodeBase64("QR=="));
}

}  // namespace
}  // namespace kestrelvox
