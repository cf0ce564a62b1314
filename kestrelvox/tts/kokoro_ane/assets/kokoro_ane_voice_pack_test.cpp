#include "kestrelvox/tts/kokoro_ane/assets/kokoro_ane_voice_pack.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kestrelvox/tts/kokoro_ane/kokoro_ane_error.h"
#include "platform/sys/files.h"
#include "platform/sys/json_text.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"
#include "test_support/kokoro/kokoro_files.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
using test_support::kokoro::binaryVoicePack;
using test_support::kokoro::voicePackValues;

template <typename Body>
std::string failure(Body body) {
  try {
    body();
  } catch (const KokoroAneError& error) {
    return error.what();
  }
  return "no error";
}

TEST(KokoroAneVoicePackTest, BinaryFileSizes) {
  test_support::TemporaryDirectory folder;
  const std::string whole = binaryVoicePack(3);
  const struct {
    std::string bytes;
    std::string error;
  } cases[] = {
      {whole, ""},
      {whole.substr(0, 522236), "KokoroAne voice pack is invalid: expected 130560 fp32 elements, got 130559"},
      {whole + "x", "KokoroAne voice pack is invalid: file size 522241 is not a multiple of sizeof(Float)=4"},
      // Empty: the undefined copy into no memory before this refusal shows
      // only under UndefinedBehaviorSanitizer (scripts/sanitize).
      {"", "KokoroAne voice pack is invalid: expected 130560 fp32 elements, got 0"},
  };
  for (const auto& c : cases) {
    test_support::writeTextFile(folder / "v.bin", c.bytes);
    if (c.error.empty()) {
      EXPECT_EQ(KokoroAneVoicePack::load(folder / "v.bin").storage(), voicePackValues(3));
    } else {
      EXPECT_EQ(failure([&] { KokoroAneVoicePack::load(folder / "v.bin"); }), c.error) << c.bytes.size();
    }
  }
  EXPECT_EQ(failure([&] { KokoroAneVoicePack::load(folder / "none.bin"); }),
            "KokoroAne voice pack not found at " + (folder / "none.bin").string() + ".");
}

TEST(KokoroAneVoicePackTest, JsonForm) {
  const nlohmann::json whole = platform::sys::parseJson(test_support::kokoro::jsonVoicePack(5));
  EXPECT_EQ(KokoroAneVoicePack::loadFromJSON(platform::sys::dumpJson(whole)).storage(), voicePackValues(5));

  nlohmann::json extra = whole;
  extra["0"] = nlohmann::json::array({1, 2});
  extra["511"] = "ignored";
  EXPECT_EQ(KokoroAneVoicePack::loadFromJSON(platform::sys::dumpJson(extra)).storage(), voicePackValues(5));

  const struct {
    const char* name;
    std::function<void(nlohmann::json&)> damage;
    std::string error;
  } cases[] = {
      {"row 17 of 255 numbers", [](nlohmann::json& j) { j["17"].erase(j["17"].begin()); },
       "KokoroAne voice pack is invalid: JSON voice pack row 17 missing or not 256 numbers"},
      {"a text among the numbers", [](nlohmann::json& j) { j["3"][10] = "1"; },
       "KokoroAne voice pack is invalid: JSON voice pack row 3 missing or not 256 numbers"},
      {"the last row missing", [](nlohmann::json& j) { j.erase("510"); },
       "KokoroAne voice pack is invalid: JSON voice pack row 510 missing or not 256 numbers"},
      {"not an object", [](nlohmann::json& j) { j = nlohmann::json::array({1}); },
       "KokoroAne voice pack is invalid: JSON voice pack is not an object"},
  };
  for (const auto& c : cases) {
    nlohmann::json damaged = whole;
    c.damage(damaged);
    EXPECT_EQ(failure([&] { KokoroAneVoicePack::loadFromJSON(platform::sys::dumpJson(damaged)); }), c.error) << c.name;
  }
  EXPECT_THROW(KokoroAneVoicePack::loadFromJSON("{\"1\": ["), nlohmann::json::parse_error);
}

TEST(KokoroAneVoicePackTest, BinaryDataIsTheLittleEndianFileForm) {
  test_support::TemporaryDirectory folder;
  const KokoroAneVoicePack pack(voicePackValues(7));
  EXPECT_EQ(pack.binaryData(), binaryVoicePack(7));
  platform::sys::writeFileAtomically(folder / "v.bin", pack.binaryData());
  EXPECT_EQ(KokoroAneVoicePack::load(folder / "v.bin").storage(), pack.storage());
}

TEST(KokoroAneVoicePackTest, SlicesPickTheRowOfThePhonemeCount) {
  const KokoroAneVoicePack pack(voicePackValues(0));
  const struct {
    long long count;
    std::size_t row;
  } cases[] = {{-4, 0}, {0, 0}, {1, 0}, {2, 1}, {510, 509}, {9999, 509}};
  for (const auto& c : cases) {
    const auto styles = pack.slice(c.count);
    ASSERT_EQ(styles.styleS.size(), 128u);
    ASSERT_EQ(styles.styleTimbre.size(), 128u);
    const std::vector<float>& storage = pack.storage();
    const std::size_t start = c.row * 256;
    EXPECT_EQ(styles.styleTimbre, std::vector<float>(storage.begin() + start, storage.begin() + start + 128)) << c.count;
    EXPECT_EQ(styles.styleS, std::vector<float>(storage.begin() + start + 128, storage.begin() + start + 256)) << c.count;
    EXPECT_EQ(styles.styleTimbre[0], static_cast<float>(start));
    EXPECT_EQ(styles.styleS[0], static_cast<float>(start + 128));
  }
  EXPECT_EQ(failure([] { KokoroAneVoicePack(std::vector<float>(130561)); }),
            "KokoroAne voice pack is invalid: expected 130560 fp32 elements, got 130561");
}

}  // namespace
}  // namespace kestrelvox
