#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/custom_vocabulary.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/sys/json_text.h"
#include "test_support/base/capture_stderr.h"
#include "test_support/base/temporary_directory.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
using test_support::captureStderr;
using test_support::TemporaryDirectory;
using Strings = std::vector<std::string>;
using Ids = std::vector<std::int64_t>;

fs::path writeVocabulary(const TemporaryDirectory& dir, const std::string& bytes) {
  const fs::path file = dir / "vocabulary.txt";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  return file;
}

Strings textsOf(const CustomVocabularyContext& context) {
  Strings texts;
  for (const auto& term : context.terms) texts.push_back(term.text());
  return texts;
}

void expectDefaultThresholds(const CustomVocabularyContext& context, const std::string& what) {
  EXPECT_EQ(context.alpha, 0.5f) << what;
  EXPECT_EQ(context.minCtcScore, -12.0f) << what;
  EXPECT_EQ(context.minSimilarity, 0.52f) << what;
  EXPECT_EQ(context.minCombinedConfidence, 0.54f) << what;
  EXPECT_EQ(context.minTermLength, 3) << what;
}

// The warning lines the loader wrote, without their time and category.
Strings warningsIn(const std::string& err) {
  Strings lines;
  const std::string marker = "[WARN] [Kestrelvox.CustomVocabulary] ";
  for (std::size_t at = err.find(marker); at != std::string::npos; at = err.find(marker, at + 1)) {
    const std::size_t start = at + marker.size();
    // A warning may quote a line feed: the line ends at the next record.
    std::size_t end = err.find("\n[", start);
    if (end == std::string::npos) end = err.size() - 1;
    lines.push_back(err.substr(start, end - start));
  }
  return lines;
}

TEST(CustomVocabularyFile, TheFirstSignificantByteChoosesTheForm) {
  TemporaryDirectory dir;
  const std::string json = R"({"terms": [{"text": "Vellora"}], "alpha": 0.25})";
  struct Case {
    const char* what;
    std::string bytes;
    Strings texts;
    bool json;
  } cases[] = {
      {"spaces and line breaks, then {", " \r\n\t\n" + json, {"Vellora"}, true},
      {"a byte-order mark before JSON", "\xEF\xBB\xBF" + json, {"Vellora"}, true},
      {"a byte-order mark before spaces and JSON", "\xEF\xBB\xBF  \n" + json, {"Vellora"}, true},
      // A form feed is significant: the text form reads the line as a term
      // and its aliases.
      {"a form feed before JSON", "\f{\"terms\": []}\n", {"{\"terms\""}, false},
      {"a byte-order mark is no part of the first line", "\xEF\xBB\xBFVellora\nOrvane", {"Vellora", "Orvane"}, false},
      {"an empty file", "", {}, false},
      {"only blanks and line breaks", " \t\r\n\n  ", {}, false},
  };
  for (const Case& c : cases) {
    const CustomVocabularyContext context = CustomVocabularyContext::loadVocabularyFile(writeVocabulary(dir, c.bytes));
    EXPECT_EQ(textsOf(context), c.texts) << c.what;
    if (c.json) {
      EXPECT_EQ(context.alpha, 0.25f) << c.what;
      EXPECT_EQ(context.terms.front().weight(), std::nullopt) << c.what;
    } else {
      expectDefaultThresholds(context, c.what);
      for (const auto& term : context.terms) EXPECT_EQ(term.weight(), 10.0f) << c.what;
    }
  }
  EXPECT_THROW(CustomVocabularyContext::loadVocabularyFile(dir / "missing.json"), fs::filesystem_error);
  EXPECT_THROW(CustomVocabularyContext::loadVocabularyFile(dir.path()), fs::filesystem_error);
}

TEST(CustomVocabularyFile, JsonThresholdsAndTermFields) {
  TemporaryDirectory dir;
  const CustomVocabularyContext empty =
      CustomVocabularyContext::load(writeVocabulary(dir, R"({"terms": [], "extra": {"ignored": true}})"));
  EXPECT_TRUE(empty.terms.empty());
  expectDefaultThresholds(empty, "{\"terms\": []}");
  expectDefaultThresholds(
      CustomVocabularyContext::load(writeVocabulary(
          dir, R"({"terms": [], "alpha": null, "minCtcScore": null, "minTermLength": null})")),
      "null thresholds");

  const std::string full = R"({"alpha": 0.75, "minCtcScore": -9, "minSimilarity": 0.6,
    "minCombinedConfidence": 0.7, "minTermLength": 2, "terms": [
      {"text": "Vellora", "weight": -3.5, "aliases": ["vella ora"], "tokenIds": [4, 5],
       "ctcTokenIds": [9], "minSimilarity": 1.7},
      {"text": "Orvane", "minSimilarity": -0.2, "weight": null, "aliases": null},
      {"text": "Orvane"}]})";
  // Numbers read the same whatever the numeric locale.
  const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
  std::setlocale(LC_NUMERIC, "de_DE.utf8");
  const CustomVocabularyContext context = CustomVocabularyContext::load(writeVocabulary(dir, full));
  std::setlocale(LC_NUMERIC, previous.c_str());
  EXPECT_EQ(context.alpha, 0.75f);
  EXPECT_EQ(context.minCtcScore, -9.0f);
  EXPECT_EQ(context.minSimilarity, 0.6f);
  EXPECT_EQ(context.minCombinedConfidence, 0.7f);
  EXPECT_EQ(context.minTermLength, 2);
  ASSERT_EQ(textsOf(context), (Strings{"Vellora", "Orvane", "Orvane"}));  // duplicates kept
  const CustomVocabularyTerm& first = context.terms[0];
  EXPECT_EQ(first.weight(), -3.5f);
  EXPECT_EQ(first.aliases(), (Strings{"vella ora"}));
  EXPECT_EQ(first.tokenIds(), (Ids{4, 5}));
  EXPECT_EQ(first.ctcTokenIds(), (Ids{9}));
  EXPECT_EQ(first.minSimilarity(), 1.0f);
  EXPECT_EQ(first.textLowercased(), "vellora");
  EXPECT_EQ(context.terms[1].minSimilarity(), 0.0f);
  EXPECT_EQ(context.terms[1].weight(), std::nullopt);
  EXPECT_EQ(context.terms[1].aliases(), std::nullopt);

  EXPECT_EQ(CustomVocabularyTerm("x", {}, {}, {}, {}, std::numeric_limits<float>::quiet_NaN()).minSimilarity(), 0.0f);
}

TEST(CustomVocabularyFile, JsonThatIsNotAVocabularyThrows) {
  TemporaryDirectory dir;
  for (const char* bad : {
           R"({"alpha": 0.5})",                                 // no "terms"
           R"({"terms": null})",                                // "terms" is required
           R"({"terms": [{"weight": 1}]})",                     // a term without "text"
           R"({"terms": [{"text": null}]})",
           R"({"terms": [{"text": "a", "weight": "heavy"}]})",  // wrong types
           R"({"terms": [{"text": "a", "weight": true}]})",
           R"({"terms": [{"text": "a", "tokenIds": [1.5]}]})",
           R"({"terms": [{"text": "a", "ctcTokenIds": 7}]})",
           R"({"terms": [{"text": "a", "aliases": [1]}]})",
           R"({"terms": [{"text": "a", "weight": 1e39}]})",     // no 32-bit float
           R"({"terms": [], "minTermLength": 2.5})",
           R"({"terms": ["a"]})",
           R"({"terms": [})",                                   // malformed
       }) {
    EXPECT_THROW(CustomVocabularyContext::load(writeVocabulary(dir, bad)), nlohmann::json::exception) << bad;
  }
}

TEST(CustomVocabularyFile, JsonTermsAreSanitizedWithWarnings) {
  TemporaryDirectory dir;
  struct Case {
    std::string text;
    std::optional<std::string> kept;  // none: the term is dropped
    Strings warnings;
  } cases[] = {
      {"\n", std::nullopt,
       {"Term '\n': contains control characters", "Term '\n' is empty after sanitization, skipping"}},
      {"   ", "   ", {}},
      {"Caf\xC3\xA9", "Caf\xC3\xA9", {"Term 'Caf\xC3\xA9': contains diacritics - consider adding ASCII alias"}},
      {"Cafe\xCC\x81", "Cafe\xCC\x81", {"Term 'Cafe\xCC\x81': contains diacritics - consider adding ASCII alias"}},
      {"A4-size", "A4-size", {"Term 'A4-size': contains numbers, contains unusual characters"}},
      {"rock'n-roll", "rock'n-roll", {}},
      {"New\tYork", "NewYork", {"Term 'New\tYork': contains control characters"}},
      {"New York", "New York", {}},
      // A control character is dropped, not carried into a transcript.
      {std::string("Vel\0lora\x1B", 9), "Vellora",
       {"Term '" + std::string("Vel\0lora\x1B", 9) + "': contains control characters"}},
      // Other white space goes with it; the plain space stays.
      {"a\xC2\xA0" "b c\r\n", "ab c", {"Term 'a\xC2\xA0" "b c\r\n': contains control characters"}},
      // A format character warns but stays.
      {"Zo\xE2\x80\x8D" "e", "Zo\xE2\x80\x8D" "e",
       {"Term 'Zo\xE2\x80\x8D" "e': contains control characters, contains unusual characters"}},
      // No control character: the text stays exactly as it was.
      {"\xC5\xBDil\xC3\xA9 \xED\x95\x9C", "\xC5\xBDil\xC3\xA9 \xED\x95\x9C",
       {"Term '\xC5\xBDil\xC3\xA9 \xED\x95\x9C': contains diacritics - consider adding ASCII alias"}},
  };
  for (const Case& c : cases) {
    const nlohmann::json document = {{"terms", {{{"text", c.text}}}}};
    const fs::path file = writeVocabulary(dir, platform::sys::dumpJson(document));
    std::optional<CustomVocabularyContext> context;
    const std::string err = captureStderr([&] { context = CustomVocabularyContext::load(file); });
    EXPECT_EQ(warningsIn(err), c.warnings) << err;
    if (c.kept) {
      EXPECT_EQ(textsOf(*context), Strings{*c.kept}) << c.text;
    } else {
      EXPECT_TRUE(context->terms.empty()) << c.text;
    }
  }
  // Hangul syllables decompose canonically into letters, not accents.
  const fs::path korean = writeVocabulary(dir, R"({"terms": [{"text": "한국"}]})");
  EXPECT_EQ(warningsIn(captureStderr([&] { CustomVocabularyContext::load(korean); })), Strings{});
}

TEST(CustomVocabularyFile, AliasesAreCleanedAndDroppedSilently) {
  TemporaryDirectory dir;
  const fs::path file = writeVocabulary(dir, R"({"terms": [
      {"text": "Vellora", "aliases": ["\n", "vella\tora", "", "bella ora"]},
      {"text": "Orvane", "aliases": ["\t", "\n\r"]},
      {"text": "Tamsin", "aliases": []}]})");
  std::optional<CustomVocabularyContext> context;
  const std::string err = captureStderr([&] { context = CustomVocabularyContext::load(file); });
  EXPECT_EQ(err, "");
  ASSERT_EQ(context->terms.size(), 3u);
  EXPECT_EQ(context->terms[0].aliases(), (Strings{"vellaora", "bella ora"}));
  EXPECT_EQ(context->terms[1].aliases(), std::nullopt);
  EXPECT_EQ(context->terms[2].aliases(), std::nullopt);
}

TEST(CustomVocabularyFile, TextFormLines) {
  TemporaryDirectory dir;
  const std::string text =
      "# a comment\n"
      "\n"
      "   \n"
      "Vellora\n"
      "  Orvane: vella ora, , bella ora  \r\n"
      "a: b: c\n"
      ": word\n"
      "Tamsin #1\v"
      "Brae:\x0C"
      "\t\xE2\x80\xA8Korr \xC2\x85"
      "Ilse\xE2\x80\xA9Ness:  ,  \n";
  const CustomVocabularyContext context = CustomVocabularyContext::loadFromSimpleFormat(writeVocabulary(dir, text));
  ASSERT_EQ(textsOf(context), (Strings{"Vellora", "Orvane", "a", "Tamsin #1", "Brae", "Korr", "Ilse", "Ness"}));
  for (const auto& term : context.terms) {
    EXPECT_EQ(term.weight(), 10.0f) << term.text();
    EXPECT_EQ(term.tokenIds(), std::nullopt);
    EXPECT_EQ(term.ctcTokenIds(), std::nullopt);
    EXPECT_EQ(term.minSimilarity(), std::nullopt);
  }
  EXPECT_EQ(context.terms[0].aliases(), std::nullopt);
  EXPECT_EQ(context.terms[1].aliases(), (Strings{"vella ora", "bella ora"}));
  EXPECT_EQ(context.terms[2].aliases(), (Strings{"b: c"}));
  EXPECT_EQ(context.terms[4].aliases(), std::nullopt);
  EXPECT_EQ(context.terms[7].aliases(), std::nullopt);
  expectDefaultThresholds(context, "text form");

  EXPECT_THROW(CustomVocabularyContext::loadFromSimpleFormat(writeVocabulary(dir, "Vell\xFFora\n")),
               std::runtime_error);
}

TEST(CustomVocabularyContext, TokenizingMissingCtcTokens) {
  CustomVocabularyContext context;
  context.terms = {CustomVocabularyTerm("Vellora", 2.0f, Strings{"vella"}, Ids{1}, Ids{5, 6}, 0.7f),
                   CustomVocabularyTerm("Orvane", {}, {}, {}, Ids{}),
                   CustomVocabularyTerm("Tamsin", 3.0f, Strings{"tam"}, Ids{2}, {}, 0.4f)};
  context.alpha = 0.9f;
  context.minTermLength = 5;
  int calls = 0;
  const auto result = context.tokenizingMissingCtcTokens([&](const std::string& text) {
    ++calls;
    return text == "Tamsin" ? Ids{7} : Ids{};
  });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(result.tokenized, 1);
  EXPECT_EQ(result.dropped, Strings{"Orvane"});
  ASSERT_EQ(result.context.terms.size(), 2u);
  EXPECT_EQ(result.context.terms[0], context.terms[0]);
  EXPECT_EQ(result.context.terms[1],
            CustomVocabularyTerm("Tamsin", 3.0f, Strings{"tam"}, Ids{2}, Ids{7}, 0.4f));
  EXPECT_EQ(result.context.alpha, 0.9f);
  EXPECT_EQ(result.context.minTermLength, 5);
}

TEST(CustomVocabularyJson, EncodingLeavesAbsentFieldsOut) {
  const CustomVocabularyTerm bare("\xC3\x89mile");
  EXPECT_EQ(nlohmann::json(bare).dump(), "{\"text\":\"\xC3\x89mile\"}");
  EXPECT_EQ(bare.textLowercased(), "\xC3\xA9mile");

  const CustomVocabularyTerm full("Vellora", 1.5f, Strings{"vella"}, Ids{1, 2}, Ids{3}, 0.25f);
  const nlohmann::json encoded = full;
  EXPECT_EQ(encoded, platform::sys::parseJson(R"({"text": "Vellora", "weight": 1.5, "aliases": ["vella"],
      "tokenIds": [1, 2], "ctcTokenIds": [3], "minSimilarity": 0.25})"));
  EXPECT_EQ(encoded.get<CustomVocabularyTerm>(), full);

  CustomVocabularyConfig config;
  config.terms = {bare};
  EXPECT_EQ(nlohmann::json(config).dump(), "{\"terms\":[{\"text\":\"\xC3\x89mile\"}]}");
  config.minTermLength = 4;
  config.alpha = 0.5f;
  EXPECT_EQ(nlohmann::json(config).get<CustomVocabularyConfig>(), config);

  // Throwing part-way must not leak what was already encoded (LeakSanitizer
  // sees it; scripts/sanitize).
  EXPECT_THROW(nlohmann::json(CustomVocabularyTerm("x", std::numeric_limits<float>::infinity())),
               std::invalid_argument);
}

}  // namespace
}  // namespace kestrelvox
