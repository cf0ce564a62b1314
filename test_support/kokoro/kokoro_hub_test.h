#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "test_support/base/thrown.h"
#include "test_support/download/cache_hub_test.h"
#include "test_support/g2p/synthetic_g2p.h"
#include "test_support/kokoro/kokoro_hub.h"

namespace test_support::kokoro {

// The fixture hub serving the whole Kokoro repository (with the shared
// English grapheme-to-phoneme files and a small lexicon), and the
// synthesizers' cache root in a temporary folder.
class KokoroHubTest : public kestrelvox::CacheHubTest {
 protected:
  void SetUp() override {
    CacheHubTest::SetUp();
    options.g2p = &g2p;
    options.lexiconJson = R"({"lower": {"hello": ["h", "ə", "l", "oʊ"]}, "caseSensitive": {"A": ["eɪ"]}})";
    serve();
  }

  // Serves the repository as `options` say (again, after a change).
  void serve() { serveKokoroRepository(*hub, options); }

  // The local repository folder of a hub folder ("ANE", "ANE-zh", "ANE-ja").
  std::filesystem::path repoFolder(const std::string& variant) const {
    return defaultRoot() / "kokoro-82m-coreml" / variant;
  }
  // The hub path of a repository file.
  static std::string resolvePath(const std::string& path) { return "/" + kokoroRepository + "/resolve/main/" + path; }
  // Requests for files (listings left out), as decoded paths.
  std::vector<std::string> fileRequests() const {
    std::vector<std::string> paths;
    for (const auto& request : hub->requests()) {
      if (request.path.find("/resolve/main/") != std::string::npos) paths.push_back(request.path);
    }
    return paths;
  }

  test_support::g2p::SyntheticG2P g2p;
  KokoroHubOptions options;
};

// Every regular file below `folder`, by relative path, with its content.
std::map<std::string, std::string> folderSnapshot(const std::filesystem::path& folder);

using test_support::thrown;

}  // namespace test_support::kokoro
