#include "platform/sys/bundle.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace platform::sys {
namespace {

TEST(Bundle, InfoKeepsTextNumbersAndBooleans) {
  const Bundle bundle(Bundle::infoFromJson(R"({
    "CFBundleIdentifier": "org.example.app.review",
    "TalvexReviewLibrary": "/srv/review",
    "Count": 3,
    "Enabled": false,
    "Nothing": null,
    "List": [1, 2],
    "Nested": {"a": 1}
  })"),
                      "/opt/app/bin/app");
  EXPECT_EQ(bundle.identifier(), "org.example.app.review");
  EXPECT_EQ(bundle.infoString("TalvexReviewLibrary"), "/srv/review");
  EXPECT_EQ(bundle.infoValue("Count"), Bundle::InfoValue(3.0));
  EXPECT_EQ(bundle.infoValue("Enabled"), Bundle::InfoValue(false));
  EXPECT_FALSE(bundle.infoString("Count")) << "a number is not text";
  for (const char* absent : {"Nothing", "List", "Nested", "Missing"}) {
    EXPECT_FALSE(bundle.infoValue(absent)) << absent;
  }
  EXPECT_EQ(bundle.infoDictionary().size(), 4u);
  EXPECT_EQ(bundle.executablePath(), "/opt/app/bin/app");

  EXPECT_FALSE(Bundle(Bundle::infoFromJson(R"({"CFBundleIdentifier": 7})")).identifier());
  EXPECT_THROW(Bundle::infoFromJson("[1]"), std::runtime_error);
  EXPECT_THROW(Bundle::infoFromJson("{"), std::runtime_error);
}

TEST(Bundle, AGivenIdentifierIsTheDictionarysIdentifier) {
  const Bundle named("org.example.Named", {{"CFBundleIdentifier", std::string("org.example.Other")},
                                          {"CFBundleVersion", std::string("7")}});
  EXPECT_EQ(named.identifier(), "org.example.Named");
  EXPECT_EQ(named.infoString(Bundle::kIdentifierKey), "org.example.Named");
  EXPECT_EQ(named.infoString("CFBundleVersion"), "7");

  const Bundle anonymous(std::nullopt, {{"CFBundleIdentifier", std::string("org.example.Other")}});
  EXPECT_FALSE(anonymous.identifier());
  EXPECT_FALSE(anonymous.infoValue(Bundle::kIdentifierKey));
}

TEST(Bundle, MainBundleComesFromTheBuildConfiguration) {
  if (std::getenv("TALVEX_BUNDLE_INFO") != nullptr) GTEST_SKIP() << "the bundle information is overridden";
  const Bundle& main = Bundle::main();
  EXPECT_EQ(main.identifier(), KV_EXPECTED_BUNDLE_IDENTIFIER);
  EXPECT_EQ(main.infoString("CFBundleShortVersionString"), KV_EXPECTED_BUNDLE_VERSION);
  EXPECT_TRUE(main.infoString("CFBundleVersion"));
  EXPECT_TRUE(main.infoString("CFBundleName"));
  EXPECT_TRUE(main.infoString("CFBundleDisplayName"));
  EXPECT_EQ(main.executablePath().filename(), std::filesystem::read_symlink("/proc/self/exe").filename());
}

// Runs in a fresh process started by EnvironmentFileReplacesTheMainBundle
// (the main bundle is read once per process); skipped otherwise.
TEST(BundleInChildProcess, ReadsTheEnvironmentFile) {
  const char* expected = std::getenv("KV_EXPECTED_MAIN_BUNDLE");
  if (expected == nullptr) GTEST_SKIP() << "runs only as a child of Bundle.EnvironmentFileReplacesTheMainBundle";
  const std::string file = std::getenv("TALVEX_BUNDLE_INFO");
  if (std::string(expected) == "error") {
    try {
      Bundle::main();
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(file), std::string::npos) << error.what();
    }
  } else {
    const Bundle& bundle = Bundle::main();
    EXPECT_EQ(bundle.identifier(), expected);
    EXPECT_EQ(bundle.infoString("TalvexReviewLibrary"), "/x");
    EXPECT_EQ(bundle.infoString("CFBundleVersion"), "245");
    EXPECT_EQ(bundle.infoValue("Count"), Bundle::InfoValue(3.0));
    EXPECT_EQ(bundle.infoValue("Flag"), Bundle::InfoValue(false));
    EXPECT_FALSE(bundle.infoString("Count"));
    EXPECT_FALSE(bundle.infoValue("List"));
    EXPECT_FALSE(bundle.infoValue("CFBundleShortVersionString")) << "the built-in values are replaced whole";
    EXPECT_EQ(&Bundle::main(), &bundle);
  }
}

// The child's output when it ran the test above with `expected`.
std::string runChild(const std::string& infoFile, const std::string& expected) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = "TALVEX_BUNDLE_INFO='" + infoFile + "' KV_EXPECTED_MAIN_BUNDLE='" + expected + "' '" +
                              self + "' --gtest_filter=BundleInChildProcess.ReadsTheEnvironmentFile 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[4096];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  if (pipe != nullptr) pclose(pipe);
  return output;
}

TEST(Bundle, EnvironmentFileReplacesTheMainBundle) {
  const std::string file = ::testing::TempDir() + "bundle_info_test.json";
  const struct {
    std::string file;
    std::string expected;
    std::string contents;
  } cases[] = {
      {file, "org.example.tested",
       R"({"CFBundleIdentifier": "org.example.tested", "TalvexReviewLibrary": "/x", "CFBundleVersion": "245",
           "Count": 3, "Flag": false, "List": [1]})"},
      {file, "error", "not json"},
      {file + ".missing", "error", ""},
  };
  for (const auto& c : cases) {
    if (!c.contents.empty()) std::ofstream(file) << c.contents;
    const std::string output = runChild(c.file, c.expected);
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
  }
  std::remove(file.c_str());
}

}  // namespace
}  // namespace platform::sys
