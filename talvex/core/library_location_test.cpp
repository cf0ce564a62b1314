#include "talvex/core/library_location.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace talvex {
namespace {

using platform::sys::Bundle;

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (previous_) {
      setenv(name_, previous_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

TEST(LibraryLocation, ReviewBuildsWithAnAbsoluteFolderUseIt) {
  const ScopedEnvironment dataHome("XDG_DATA_HOME", "/data/home");
  const std::filesystem::path standard = "/data/home/TalvexDictation/Recordings";
  struct Case {
    const char* name;
    Bundle::InfoDictionary info;
    std::filesystem::path root;
  };
  const Case cases[] = {
      {"review build, absolute folder",
       {{"CFBundleIdentifier", "app.talvex.Talvex.review"}, {"TalvexReviewLibrary", "/srv/review"}},
       "/srv/review"},
      {"review build, relative folder",
       {{"CFBundleIdentifier", "app.talvex.Talvex.review"}, {"TalvexReviewLibrary", "srv/review"}},
       standard},
      {"review build, no folder", {{"CFBundleIdentifier", "app.talvex.Talvex.review"}}, standard},
      {"review build, folder not text",
       {{"CFBundleIdentifier", "app.talvex.Talvex.review"}, {"TalvexReviewLibrary", true}},
       standard},
      {"other build ignores the key",
       {{"CFBundleIdentifier", "app.talvex.Talvex.reviewer"}, {"TalvexReviewLibrary", "/srv/review"}},
       standard},
      {"no identifier", {{"TalvexReviewLibrary", "/srv/review"}}, standard},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LibraryLocation::root("TalvexDictation/Recordings", Bundle(c.info)), c.root) << c.name;
  }
}

TEST(LibraryLocation, NoHomeIsAnErrorNamingTheVariables) {
  // Only a user without a password entry has no home: root becomes such a
  // user in a child process.
  constexpr uid_t kUserWithoutEntry = 3999999;
  if (getuid() != 0 || getpwuid(kUserWithoutEntry) != nullptr) GTEST_SKIP() << "needs root to change the user";
  const pid_t child = fork();
  if (child == 0) {
    unsetenv("HOME");
    unsetenv("XDG_DATA_HOME");
    if (setuid(kUserWithoutEntry) != 0) _exit(3);
    try {
      LibraryLocation::root("Recordings", Bundle());
    } catch (const std::runtime_error& error) {
      const std::string message = error.what();
      _exit(message.find("HOME") != std::string::npos && message.find("XDG_DATA_HOME") != std::string::npos ? 0 : 2);
    }
    _exit(1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no error, 2: the message names neither variable";
}

}  // namespace
}  // namespace talvex
