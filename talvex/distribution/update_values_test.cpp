#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/sys/files.h"
#include "kestrelvox/shared/base/base64.h"
#include "talvex/distribution/build_number.h"
#include "talvex/distribution/executable_installer.h"
#include "talvex/distribution/update_feed.h"
#include "talvex/distribution/update_signature.h"
#include "talvex/distribution/updater_error.h"
#include "talvex/distribution/gzip_for_tests.h"
#include "test_support/base/temporary_directory.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;

TEST(Base64, DecodesOnlyStrictStandardText) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  const std::vector<Case> cases = {
      {"", std::string()},
      {"QQ==", std::string("A")},
      {"QUI=", std::string("AB")},
      {"QUJD", std::string("ABC")},
      {"+/8=", std::string("\xfb\xff")},
      {"AAAA", std::string(3, '\0')},
      {"QQ", std::nullopt},  // padding is required
      {"QQ=", std::nullopt},
      {"QR==", std::nullopt},  // left-over bits must be zero
      {"QUJ=", std::nullopt},
      {"QQ==QUJD", std::nullopt},  // padding only at the end
      {"Q===", std::nullopt},
      {"====", std::nullopt},
      {"QU JD", std::nullopt},  // no white space, anywhere
      {"QUJD\n", std::nullopt},
      {"-_8=", std::nullopt},  // the URL alphabet is another encoding
  };
  for (const auto& c : cases) EXPECT_EQ(kestrelvox::decodeBase64(c.text), c.bytes) << '"' << c.text << '"';
}

TEST(BuildNumber, ParsesDigitGroupsAndComparesGroupByGroup) {
  for (const char* valid : {"1", "245", "1.2.3", "007", "99999999999999999999999999"}) {
    EXPECT_TRUE(BuildNumber::parse(valid)) << valid;
  }
  for (const std::string& invalid :
       std::vector<std::string>{"", "1.2-beta", "1..2", ".5", "1.2.", "v1", " 1", "1,2", std::string(65, '1')}) {
    EXPECT_FALSE(BuildNumber::parse(invalid)) << invalid;
  }
  EXPECT_TRUE(BuildNumber::parse(std::string(64, '1')));

  struct Case {
    const char* a;
    const char* b;
    int order;  // sign of a <=> b
  };
  const std::vector<Case> cases = {
      {"1.10", "1.9", 1},
      {"2", "1.99", 1},
      {"1.2.0", "1.2", 0},
      {"1.02", "1.2", 0},
      {"1.2.1", "1.2", 1},
      {"245", "246", -1},
      // Longer than any machine integer: compared as numbers all the same.
      {"100000000000000000000", "99999999999999999999", 1},
  };
  for (const auto& c : cases) {
    const auto order = *BuildNumber::parse(c.a) <=> *BuildNumber::parse(c.b);
    const int sign = order < 0 ? -1 : (order > 0 ? 1 : 0);
    EXPECT_EQ(sign, c.order) << c.a << " vs " << c.b;
  }
}

TEST(UpdateFeed, ChoosesTheNewestBuildAboveTheRunningOneAndNeverAnOlderOrTheSame) {
  const auto items = parseUpdateFeed(R"({"items": [
      {"version": "1.9", "shortVersion": "a", "url": "https://h/a", "length": 1, "edSignature": "x"},
      {"version": "1.10", "shortVersion": "b", "url": "https://h/b", "length": 2},
      {"version": "1.10.0", "shortVersion": "c", "url": "https://h/c", "length": 3},
      {"version": "1.2", "shortVersion": "d", "url": "https://h/d", "length": 4}]})");
  ASSERT_EQ(items.size(), 4U);
  EXPECT_EQ(items[0].edSignature, "x");
  EXPECT_FALSE(items[1].edSignature);

  EXPECT_EQ(chooseUpdate(items, *BuildNumber::parse("1.2"))->shortVersion, "b");  // the first of equals
  EXPECT_FALSE(chooseUpdate(items, *BuildNumber::parse("1.10")));
  EXPECT_FALSE(chooseUpdate(items, *BuildNumber::parse("2")));
  EXPECT_FALSE(chooseUpdate({}, *BuildNumber::parse("1")));
}

TEST(UpdateFeed, RefusesMalformedFeedsNamingTheFault) {
  const std::string good = R"("version": "2", "shortVersion": "2.0", "url": "https://h/u", "length": 10)";
  struct Case {
    std::string feed;
    std::string fault;
  };
  const std::vector<Case> cases = {
      {"<rss/>", "it is not JSON."},
      {"", "it is not JSON."},
      {"[]", "it is not a JSON object."},
      {"{}", "it has no \"items\"."},
      {R"({"items": {}})", "\"items\" is not a list."},
      {R"({"items": [3]})", "item 1 is not an object."},
      {R"({"items": [{)" + good + R"(}, {"shortVersion": "1", "url": "https://h/u", "length": 1}]})",
       "item 2 has no \"version\"."},
      {R"({"items": [{"version": "2", "url": "https://h/u", "length": 1}]})", "item 1 has no \"shortVersion\"."},
      {R"({"items": [{"version": "2", "shortVersion": "2.0", "length": 1}]})", "item 1 has no \"url\"."},
      {R"({"items": [{"version": "2", "shortVersion": "2.0", "url": "https://h/u"}]})", "item 1 has no \"length\"."},
      {R"({"items": [{"version": 2, "shortVersion": "2.0", "url": "https://h/u", "length": 1}]})",
       "item 1 has a \"version\" that is not text."},
      {R"({"items": [{"version": "2-beta", "shortVersion": "2.0", "url": "https://h/u", "length": 1}]})",
       "item 1 has a \"version\" that is not a build number."},
      {R"({"items": [{"version": "2", "shortVersion": "2.0", "url": "https://h/u", "length": -1}]})",
       "item 1 has a \"length\" that is not a whole number of bytes."},
      {R"({"items": [{"version": "2", "shortVersion": "2.0", "url": "https://h/u", "length": 1.5}]})",
       "item 1 has a \"length\" that is not a whole number of bytes."},
      {R"({"items": [{"version": "2", "shortVersion": "2.0", "url": "https://h/u", "length": "10"}]})",
       "item 1 has a \"length\" that is not a whole number of bytes."},
      {R"({"items": [{"version": "2", "shortVersion": "2.0", "url": "https://h/u", "length": 0}]})",
       "item 1 has a \"length\" outside 1 to 1073741824 bytes."},
      {R"({"items": [{"version": "2", "shortVersion": "2.0", "url": "https://h/u", "length": 1073741825}]})",
       "item 1 has a \"length\" outside 1 to 1073741824 bytes."},
      {R"({"items": [{)" + good + R"(, "edSignature": null}]})", "item 1 has an \"edSignature\" that is not text."},
  };
  for (const auto& c : cases) {
    try {
      parseUpdateFeed(c.feed);
      ADD_FAILURE() << "accepted: " << c.feed;
    } catch (const UpdaterError& error) {
      EXPECT_EQ(error.code(), UpdaterError::Code::invalidFeed) << c.feed;
      EXPECT_EQ(std::string(error.what()), "The update feed is invalid: " + c.fault) << c.feed;
    }
  }
}

using testing_gzip::gzipped;

TEST(ExecutableInstaller, UnpacksOneWholeGzipStreamWithinItsLimit) {
  std::string content(300000, 'x');
  for (std::size_t i = 0; i < content.size(); i += 7) content[i] = static_cast<char>(i % 251);
  const std::string packed = gzipped(content);
  EXPECT_EQ(unpackGzip(packed, content.size()), content);

  for (const std::string& bad : {packed.substr(0, packed.size() / 2), packed.substr(0, packed.size() - 4),
                                 packed + "tail", std::string("plain text, not gzip"), std::string()}) {
    EXPECT_THROW(unpackGzip(bad, content.size()), UpdaterError) << bad.size();
  }
  EXPECT_THROW(unpackGzip(packed, content.size() - 1), UpdaterError);
}

// The command-line tool signs the way any publisher would: what it signs
// verifies, and a changed byte in the file or the signature does not.
TEST(UpdateSignature, VerifiesWhatTheOpensslCommandLineSigns) {
  test_support::TemporaryDirectory folder;
  const fs::path key = folder.path() / "key.pem";
  const fs::path publicKey = folder.path() / "public.der";
  const fs::path message = folder.path() / "update.gz";
  const fs::path signature = folder.path() / "update.sig";
  platform::sys::writeFileAtomically(message, gzipped("a new build of the app"));
  const auto run = [](const std::string& command) { return std::system((command + " 2>/dev/null").c_str()); };
  ASSERT_EQ(run("openssl genpkey -algorithm ed25519 -out '" + key.string() + "'"), 0) << "openssl is needed";
  ASSERT_EQ(run("openssl pkey -in '" + key.string() + "' -pubout -outform DER -out '" + publicKey.string() + "'"), 0);
  ASSERT_EQ(run("openssl pkeyutl -sign -inkey '" + key.string() + "' -rawin -in '" + message.string() + "' -out '" +
                signature.string() + "'"),
            0);

  // The DER public key ends in the 32 raw key bytes.
  const std::string der = platform::sys::readFile(publicKey);
  ASSERT_GE(der.size(), 32U);
  const std::string raw = der.substr(der.size() - 32);
  const std::string bytes = platform::sys::readFile(message);
  const std::string signed64 = platform::sys::readFile(signature);
  ASSERT_EQ(signed64.size(), 64U);

  EXPECT_TRUE(verifyEd25519Signature(raw, bytes, signed64));
  for (const std::size_t at : {std::size_t{0}, bytes.size() / 2, bytes.size() - 1}) {
    std::string flipped = bytes;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
    EXPECT_FALSE(verifyEd25519Signature(raw, flipped, signed64)) << at;
  }
  std::string badSignature = signed64;
  badSignature[10] = static_cast<char>(badSignature[10] ^ 0x80);
  EXPECT_FALSE(verifyEd25519Signature(raw, bytes, badSignature));
  EXPECT_FALSE(verifyEd25519Signature(raw.substr(1), bytes, signed64));
  EXPECT_FALSE(verifyEd25519Signature(raw, bytes, signed64.substr(1)));
}

}  // namespace
}  // namespace talvex
