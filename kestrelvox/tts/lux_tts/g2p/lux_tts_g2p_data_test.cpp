#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <string>

#include "kestrelvox/shared/text/unicode_text.h"
#include "kestrelvox/tts/lux_tts/g2p/lux_tts_g2p.h"
#include "kestrelvox/tts/lux_tts/lux_tts_error.h"
#include "platform/sys/resources.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"
#include "test_support/base/thrown.h"
#include "test_support/lux_tts/g2p_files.h"
#include "test_support/process/process_helpers.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
using test_support::lux_tts::auxJson;
using test_support::lux_tts::writeG2pFiles;
using Row = LuxTtsG2p::Row;

LuxTtsG2p g2pOf(const test_support::TemporaryDirectory& folder, std::string_view lexicon,
                const std::string& aux = auxJson()) {
  const auto files = writeG2pFiles(folder.path(), lexicon, aux);
  return LuxTtsG2p(files.lexicon, files.aux);
}

std::string failure(const test_support::TemporaryDirectory& folder, std::string_view lexicon,
                    const std::string& aux = auxJson()) {
  const auto error = test_support::thrown<LuxTtsError>([&] { g2pOf(folder, lexicon, aux); });
  return error ? error->text() : "";
}

TEST(LuxTtsG2pDataTest, LexiconLines) {
  test_support::TemporaryDirectory folder;
  const LuxTtsG2p g2p = g2pOf(folder,
                              "empty\t\n"
                              "no tab here\n"
                              "\n"
                              "full\tm\tf\tu\tv\tp\ts\tr\tnine\n"
                              "gap\tm\t\tu\n"
                              "twice\tfirst\n"
                              "twice\tsecond\n"
                              "Reading\tcapital\n"
                              "reading\tsmall\n");
  const auto& entries = g2p.entries();
  EXPECT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries.at("empty"), Row{});
  EXPECT_EQ(entries.count("no tab here"), 0u);
  EXPECT_EQ(entries.at("full"), (Row{"m", "f", "u", "v", "p", "s", "r"}));
  EXPECT_EQ(entries.at("gap"), (Row{"m", std::nullopt, "u", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(entries.at("twice").mid, "second");
  EXPECT_EQ(entries.at("Reading").mid, "capital");
  EXPECT_EQ(entries.at("reading").mid, "small");

  // CR LF is no line break: the whole file is one line.
  const LuxTtsG2p crlf = g2pOf(folder, "a\tx\r\nb\ty\r\n");
  ASSERT_EQ(crlf.entries().size(), 1u);
  EXPECT_EQ(crlf.entries().at("a").mid, "x\r\nb");
  EXPECT_EQ(crlf.entries().at("a").final, "y\r\n");
}

TEST(LuxTtsG2pDataTest, AuxiliaryFile) {
  test_support::TemporaryDirectory folder;
  const LuxTtsG2p g2p = g2pOf(
      folder, "a\tə\n",
      auxJson(R"({"as well as": {"mid": "m", "r": "r", "flags": ["x"]},
                  "going to": {"final": "f", "flags": ["$atend", "y"]},
                  "odd": {"mid": 3, "start": "s"}})",
              R"({"record": {"noun": "n", "verb": "v"}})",
              R"({"verbf": ["to"], "pause": ["and"], "brk": ["however"], "allcaps": ["nasa", "tv"],
                  "abbrev": ["tv"], "unknown": ["ignored"]})",
              R"({"a": "ˈeɪ"})"));
  EXPECT_EQ(g2p.maxPhraseLength(), 3u);
  EXPECT_EQ(g2p.phrases().at("as well as"), (LuxTtsG2p::PhraseEntry{"m", std::nullopt, std::nullopt, std::nullopt,
                                                                    std::nullopt, std::nullopt, "r", false}));
  LuxTtsG2p::PhraseEntry atEnd;
  atEnd.final = "f";
  atEnd.atEndOnly = true;
  EXPECT_EQ(g2p.phrases().at("going to"), atEnd);
  EXPECT_FALSE(g2p.phrases().at("odd").mid);  // another JSON type counts as absent
  EXPECT_EQ(g2p.phrases().at("odd").start, "s");
  EXPECT_EQ(g2p.homographs().at("record").at("verb"), "v");
  EXPECT_EQ(g2p.verbf().count("to"), 1u);
  EXPECT_TRUE(g2p.nounf().empty());
  EXPECT_EQ(g2p.pauseWords(), (std::unordered_set<std::string>{"and", "however"}));
  EXPECT_EQ(g2p.allcapsWords(), (std::unordered_set<std::string>{"nasa"}));
  EXPECT_EQ(g2p.letters().at("a"), "ˈeɪ");

  const LuxTtsG2p single = g2pOf(folder, "", auxJson(R"({"of": {"mid": "x"}, " spaced  out ": {"mid": "y"}})"));
  EXPECT_EQ(single.maxPhraseLength(), 2u);
  EXPECT_EQ(g2pOf(folder, "", auxJson(R"({"of": {"mid": "x"}})")).maxPhraseLength(), 1u);
}

TEST(LuxTtsG2pDataTest, Failures) {
  test_support::TemporaryDirectory folder;
  const std::string malformed = "malformed G2P aux JSON";
  const std::pair<const char*, std::string> auxCases[] = {
      {"no letters", R"({"phrases": {}, "homographs": {}, "flag_sets": {}})"},
      {"an array", "[]"},
      {"a phrase that is no object", auxJson(R"({"of": "x"})")},
      {"a reading that is no string", auxJson("{}", R"({"record": {"noun": 1}})")},
      {"a flag set that is no array", auxJson("{}", "{}", R"({"verbf": "to"})")},
      {"a flag word that is no string", auxJson("{}", "{}", R"({"other": ["a", 1]})")},
      {"a letter name that is no string", auxJson("{}", "{}", "{}", R"({"a": null})")},
      {"letters as an array", auxJson("{}", "{}", "{}", "[]")},
  };
  for (const auto& [name, aux] : auxCases) EXPECT_EQ(failure(folder, "a\tb\n", aux), malformed) << name;

  EXPECT_THROW(g2pOf(folder, "a\tb\n", "{\"phrases\": "), nlohmann::json::parse_error);
  EXPECT_NO_THROW(g2pOf(folder, ""));  // an empty lexicon is no error

  test_support::writeTextFile(folder / "plain.zz", "word\tnot deflated\n");
  test_support::writeTextFile(folder / "aux.json", auxJson());
  const auto notDeflate =
      test_support::thrown<LuxTtsError>([&] { LuxTtsG2p g2p(folder / "plain.zz", folder / "aux.json"); });
  ASSERT_TRUE(notDeflate);
  EXPECT_EQ(notDeflate->text().rfind("cannot decompress lexicon: ", 0), 0u) << notDeflate->text();

  const std::string whole = test_support::lux_tts::deflateRaw("word\tphones\n");
  test_support::writeTextFile(folder / "cut.zz", whole.substr(0, whole.size() / 2));
  const auto truncated =
      test_support::thrown<LuxTtsError>([&] { LuxTtsG2p g2p(folder / "cut.zz", folder / "aux.json"); });
  ASSERT_TRUE(truncated);
  EXPECT_EQ(truncated->text().rfind("cannot decompress lexicon: ", 0), 0u) << truncated->text();

  EXPECT_EQ(failure(folder, "caf\xC3\tx\n"), "lexicon is not UTF-8");
  EXPECT_THROW(LuxTtsG2p(folder / "missing.zz", folder / "aux.json"), fs::filesystem_error);

  platform::sys::ScopedResourceDirectory nowhere(folder / "nowhere");
  const auto missing = test_support::thrown<LuxTtsError>([] { LuxTtsG2p g2p; });
  ASSERT_TRUE(missing);
  EXPECT_EQ(std::string(missing->what()), "LuxTTS tokenizer failure: bundled G2P resources missing");
}

TEST(LuxTtsG2pDataTest, ShippedLexicon) {
  ASSERT_TRUE(platform::sys::resourcePath("luxtts_en_us_lexicon.tsv", "zz"))
      << "luxtts_en_us_lexicon.tsv.zz is not built (festlex-cmu missing?)";
  const LuxTtsG2p g2p;
  EXPECT_GT(g2p.entries().size(), 100000u);
  const std::u32string alphabet = U"abdefhijklmnopstuvwzæðŋɑɔəɚɛɜɡɪɹʃʊʌʒθːˈˌ'-";
  std::set<char32_t> strays;
  for (const auto& [word, row] : g2p.entries()) {
    for (const char32_t c : unicodeScalars(row.mid)) {
      if (alphabet.find(c) == std::u32string::npos) strays.insert(c);
    }
  }
  EXPECT_TRUE(strays.empty()) << strays.size() << " characters outside the alphabet";
  ASSERT_TRUE(g2p.entries().count("it's"));
  EXPECT_EQ(g2p.entries().at("it's").mid, "ˈɪts");
  EXPECT_EQ(g2p.homographs().at("record").at("noun"), "ɹˈɛkɚd");
  EXPECT_EQ(g2p.homographs().at("record").at("verb"), "ɹəkˈɔːɹd");
  EXPECT_EQ(g2p.letters().size(), 26u);
  EXPECT_EQ(g2p.letters().at("a"), "ˈeɪ");
  EXPECT_EQ(g2p.entries().at("a").mid, "ə");
  EXPECT_FALSE(g2p.verbf().empty());

  // Words without flaps or reduced vowels read as espeak-ng reads them.
  for (const char* word : {"father", "thought", "bird", "hello", "record", "judge", "church", "yes", "people",
                           "music"}) {
    std::string espeak = test_support::process::runCommand(std::string("espeak-ng -v en-us -q --ipa ") + word).output;
    while (!espeak.empty() && (espeak.back() == '\n' || espeak.back() == ' ')) espeak.pop_back();
    while (!espeak.empty() && espeak.front() == ' ') espeak.erase(0, 1);
    EXPECT_EQ(g2p.entries().at(word).mid, espeak) << word;
  }
}

}  // namespace
}  // namespace kestrelvox
