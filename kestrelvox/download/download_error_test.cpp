#include "kestrelvox/download/download_error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "kestrelvox/download/download_config.h"

namespace kestrelvox {
namespace {

TEST(DownloadError, DescriptionsAreExact) {
  const std::pair<DownloadError, std::string> cases[] = {
      {DownloadError::rateLimited(429, "Rate limited while listing files (HTTP 429)"),
       "Hugging Face rate limit encountered: Rate limited while listing files (HTTP 429)"},
      {DownloadError::downloadFailed("a/b.bin", std::make_exception_ptr(HttpStatusError(404))),
       "Failed to download a/b.bin: The operation couldn\u2019t be completed. (HTTP error 404.)"},
      {DownloadError::modelNotFound("x.mlmodelc"), "Model file not found: x.mlmodelc"},
      {DownloadError::htmlErrorResponse("dir", "<html>"),
       "HuggingFace returned HTML instead of JSON for dir (rate limit or server issue): <html>"},
      {DownloadError::invalidArtifact("v.json", "empty file"),
       "Downloaded artifact for v.json is invalid (empty file); refusing to cache it."},
      {DownloadError::stalled("f", 120.0),
       "Download of f stalled (no meaningful progress for 120s); cancelled for retry."},
      {DownloadError::stalled("f", 90.7), "Download of f stalled (no meaningful progress for 90s); cancelled for retry."},
      {DownloadError::networkDisabled("download(f)"), "Kestrelvox offline mode: download(f) blocked"},
      {DownloadError::modelMissing("repo", {}), "Kestrelvox offline mode: required models missing for repo: "},
      {DownloadError::modelMissing("repo", {"a", "b"}), "Kestrelvox offline mode: required models missing for repo: a, b"},
      {DownloadError::invalidResponse(), "Received an invalid response from Hugging Face."},
      {DownloadError::damagedFile("w.bin", "ab12", "cd34"),
       "Downloaded file w.bin is damaged (SHA-256 cd34, listed ab12); it was deleted."},
      {DownloadError::listingTooLarge("Org/models", "more than 1000 pages"),
       "The file listing of Org/models was given up: more than 1000 pages."},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.what(), text);
  EXPECT_EQ(DownloadError::rateLimited(503, "m").statusCode(), 503);
}

TEST(DownloadConfig, Defaults) {
  EXPECT_EQ(DownloadConfig::defaults(), (DownloadConfig{1800.0, 1048576, 120.0, 4}));
}

TEST(DownloadConfig, NegativeOrNaNSecondsAreRefused) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  EXPECT_NO_THROW((DownloadConfig{inf, 0, inf, 1}));
  EXPECT_NO_THROW((DownloadConfig{0.0, 0, 0.0, 1}));
  for (double bad : {-1.0, std::nan("")}) {
    EXPECT_THROW((DownloadConfig{bad, 0, 1.0, 1}), std::invalid_argument) << bad;
    EXPECT_THROW((DownloadConfig{1.0, 0, bad, 1}), std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace kestrelvox
