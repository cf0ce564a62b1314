#include "platform/sys/bundle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "test_support/base/temporary_directory.h"

namespace platform::sys {
namespace {

// Bundle::main is read once per process; ctest runs each test in its own.
TEST(Bundle, MainBundleCanComeFromAFileNamedByTheEnvironment) {
  test_support::TemporaryDirectory folder;
  const auto file = folder.path() / "info.json";
  std::ofstream(file) << R"({"CFBundleIdentifier": "org.example.Test", "CFBundleVersion": "245",
                             "Count": 3, "Flag": false, "List": [1]})";
  ::setenv("TALVEX_BUNDLE_INFO", file.c_str(), 1);
  const Bundle& bundle = Bundle::main();
  ::unsetenv("TALVEX_BUNDLE_INFO");

  EXPECT_EQ(bundle.identifier(), "org.example.Test");
  EXPECT_EQ(bundle.infoString("CFBundleVersion"), "245");
  EXPECT_EQ(bundle.infoValue("Count"), Bundle::InfoValue(3.0));
  EXPECT_EQ(bundle.infoValue("Flag"), Bundle::InfoValue(false));
  EXPECT_FALSE(bundle.infoString("Count"));
  EXPECT_FALSE(bundle.infoValue("List"));
  EXPECT_FALSE(bundle.infoValue("CFBundleShortVersionString"));  // the built-in values are replaced whole
  EXPECT_EQ(&Bundle::main(), &bundle);
}

}  // namespace
}  // namespace platform::sys
