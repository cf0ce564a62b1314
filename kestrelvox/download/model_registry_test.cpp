#include "kestrelvox/download/model_registry.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "kestrelvox/download/hf_client.h"

namespace kestrelvox {
namespace {

// The base-address override cannot be undone, and the hub session is made
// once; tests that touch either run in a child process.
class ModelRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* name : {"REGISTRY_URL", "MODEL_REGISTRY_URL", "http_proxy", "https_proxy"}) ::unsetenv(name);
    ModelRegistry::setRepoOverrides({});
  }
};

TEST_F(ModelRegistryTest, BaseAddressPrecedence) {
  EXPECT_EQ(ModelRegistry::baseURL(), ModelRegistry::defaultBaseURL);
  ::setenv("MODEL_REGISTRY_URL", "http://second.example", 1);
  EXPECT_EQ(ModelRegistry::baseURL(), "http://second.example");
  ::setenv("REGISTRY_URL", "", 1);
  EXPECT_EQ(ModelRegistry::baseURL(), "");
  ::setenv("REGISTRY_URL", "http://first.example/", 1);
  EXPECT_EQ(ModelRegistry::resolveModel("Org/repo", "a/b.json"), "http://first.example//Org/repo/resolve/main/a/b.json");
  auto child = [] {
    ModelRegistry::setBaseURL("http://custom.example");
    std::exit(ModelRegistry::baseURL() == "http://custom.example" ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ModelRegistryTest, AddressForms) {
  ::setenv("REGISTRY_URL", "https://hub.example", 1);
  EXPECT_EQ(ModelRegistry::apiModels("Org/repo", "tree/main/sub"), "https://hub.example/api/models/Org/repo/tree/main/sub");
  EXPECT_EQ(ModelRegistry::apiModels("Org/repo", ""), "https://hub.example/api/models/Org/repo/");
  EXPECT_EQ(ModelRegistry::apiDatasets("Org/data", "x"), "https://hub.example/api/datasets/Org/data/x");
  EXPECT_EQ(ModelRegistry::resolveDataset("Org/data", "f.txt"), "https://hub.example/datasets/Org/data/resolve/main/f.txt");
  EXPECT_EQ(ModelRegistry::resolveDatasetBase("Org/data"), "https://hub.example/datasets/Org/data/resolve/main");
  try {
    ModelRegistry::resolveModel("Org/repo", "with space");
    FAIL();
  } catch (const ModelRegistry::Error& error) {
    EXPECT_STREQ(error.what(), "Invalid URL construction: https://hub.example/Org/repo/resolve/main/with space");
  }
}

TEST_F(ModelRegistryTest, RepositoryOverridesPreferTheLongestKey) {
  ModelRegistry::setRepoOverrides({{"Kestrelworks", "Mirror"}, {"Kestrelworks/special", "Private/copy"}});
  EXPECT_EQ(ModelRegistry::mapRepoPath("Kestrelworks/vad"), "Mirror/vad");
  EXPECT_EQ(ModelRegistry::mapRepoPath("Kestrelworks/special"), "Private/copy");
  EXPECT_EQ(ModelRegistry::mapRepoPath("Kestrelworks/special/sub"), "Private/copy/sub");
  EXPECT_EQ(ModelRegistry::mapRepoPath("KestrelworksLabs/vad"), "KestrelworksLabs/vad");
  ::setenv("REGISTRY_URL", "https://hub.example", 1);
  EXPECT_EQ(ModelRegistry::resolveModel("Kestrelworks/vad", "f"), "https://hub.example/Mirror/vad/resolve/main/f");
  EXPECT_EQ(ModelRegistry::resolveDataset("Kestrelworks/vad", "f"),
            "https://hub.example/datasets/Kestrelworks/vad/resolve/main/f");
}

TEST_F(ModelRegistryTest, ProxiesFromTheTwoLowerCaseVariables) {
  EXPECT_FALSE(ModelRegistry::configureProxySettings());
  ::setenv("HTTP_PROXY", "http://upper.example:1", 1);
  EXPECT_FALSE(ModelRegistry::configureProxySettings());
  ::unsetenv("HTTP_PROXY");
  ::setenv("http_proxy", "http://user:pw@proxy.example:3128/path", 1);
  auto only = ModelRegistry::configureProxySettings();
  ASSERT_TRUE(only);
  EXPECT_EQ(*only, (ProxySettings{platform::net::Proxy{"proxy.example", 3128}, std::nullopt}));
  ::setenv("https_proxy", "http://secure.example:8443", 1);
  EXPECT_EQ(ModelRegistry::configureProxySettings()->https, (platform::net::Proxy{"secure.example", 8443}));
  ::setenv("https_proxy", "http://no-port.example", 1);
  auto withoutPort = ModelRegistry::configureProxySettings();
  EXPECT_FALSE(withoutPort->https);
  EXPECT_TRUE(withoutPort->http);
  EXPECT_FALSE(ModelRegistry::parseProxyURL("http://p.example:1", "SOCKS"));

  // The shared session takes the proxies once, at first use.
  auto child = [] {
    ::setenv("https_proxy", "http://first.example:1", 1);
    const platform::net::Proxy expected{"first.example", 1};
    const bool first = HFClient::session().httpsProxy == expected;
    ::setenv("https_proxy", "http://later.example:2", 1);
    const bool kept = HFClient::session().httpsProxy == expected;
    std::exit(first && kept ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrelvox
