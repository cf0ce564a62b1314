#include "platform/net/url.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::net {
namespace {

TEST(Url, ParsesAbsoluteAddressesOnly) {
  auto url = Url::parse("HTTPS://Hub.Example:8443/api/models/a%20b?x=1");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, "hub.example");
  EXPECT_EQ(url->explicitPort, 8443);
  EXPECT_EQ(url->path, "/api/models/a%20b");
  EXPECT_EQ(url->text, "HTTPS://Hub.Example:8443/api/models/a%20b?x=1");
  EXPECT_FALSE(Url::parse("http://host/with space"));
  EXPECT_FALSE(Url::parse("/relative/path"));
  EXPECT_FALSE(Url::parse(""));
  EXPECT_FALSE(Url::parse("http://host:99999/"));
  EXPECT_FALSE(Url::parse("https:///path"));  // no host, not the host "path"
  EXPECT_FALSE(Url::parse("https://hub.example")->explicitPort);
  EXPECT_TRUE(Url::parse("http://a/x")->sameOrigin(*Url::parse("http://a:80/y")));
  EXPECT_FALSE(Url::parse("http://a/x")->sameOrigin(*Url::parse("https://a/x")));
}

TEST(Url, ReportsCredentialsQueryAndFragmentEvenWhenEmpty) {
  using Parts = std::array<std::optional<std::string>, 4>;  // user, password, query, fragment
  const std::vector<std::pair<std::string, Parts>> cases = {
      {"https://h/p", {}},
      {"https://u:pw@h/p", {"u", "pw", std::nullopt, std::nullopt}},
      {"https://@h/p", {"", std::nullopt, std::nullopt, std::nullopt}},
      {"https://h/p?", {std::nullopt, std::nullopt, "", std::nullopt}},
      {"https://h/p#", {std::nullopt, std::nullopt, std::nullopt, ""}},
      {"https://h/p?a=1#f?g", {std::nullopt, std::nullopt, "a=1", "f?g"}},
  };
  for (const auto& [text, parts] : cases) {
    const auto url = Url::parse(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ((Parts{url->user, url->password, url->query, url->fragment}), parts) << text;
  }
}

TEST(Url, PercentEncodingKeepsSeparatorsOnlyWhereAsked) {
  EXPECT_EQ(percentEncodePath("dir name/file?#%.bin"), "dir%20name/file%3F%23%25.bin");
  EXPECT_EQ(percentEncodePath("a/b_c-d~e.f:g@h+i"), "a/b_c-d~e.f:g@h+i");
  EXPECT_EQ(percentEncodePathSegment("a/b"), "a%2Fb");
  EXPECT_EQ(percentEncodePath("ü"), "%C3%BC");
}

}  // namespace
}  // namespace platform::net
