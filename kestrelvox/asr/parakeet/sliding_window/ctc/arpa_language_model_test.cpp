#include "kestrelvox/asr/parakeet/sliding_window/ctc/arpa_language_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kestrelvox/shared/base/text_format.h"
#include "platform/sys/files.h"
#include "test_support/base/capture_stderr.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/process/process_helpers.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
using test_support::captureStderr;
using test_support::TemporaryDirectory;
using ::testing::HasSubstr;
using ::testing::Not;
using Entry = ARPALanguageModel::Entry;

fs::path writeFile(const fs::path& folder, const std::string& name, const std::string& bytes) {
  const fs::path file = folder / name;
  std::ofstream(file, std::ios::binary) << bytes;
  return file;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Two unigrams, with and without back-off, and one bigram: the least that
// shows each scoring rule.
const std::string kPlain =
    "\\data\\\n"
    "ngram 1=3\n"
    "ngram 2=1\n"
    "\n"
    "\\1-grams:\n"
    "-1.0\tthe\t-0.5\n"
    "-2.0\tcat\n"
    "-0.5 mat x\n"
    "\n"
    "\\2-grams:\n"
    "-0.3\tthe cat\t-0.2\n"
    "\\end\\\n";

class ARPALanguageModelTest : public ::testing::Test {
 protected:
  ARPALanguageModel load(const std::string& bytes) {
    return ARPALanguageModel::load(writeFile(dir_.path(), "model.arpa", bytes));
  }
  TemporaryDirectory dir_;
};

TEST_F(ARPALanguageModelTest, KeepsUnigramsAndBigramsInNaturalLogs) {
  const ARPALanguageModel model = load(kPlain);
  ASSERT_EQ(model.unigrams.size(), 3u);
  EXPECT_FLOAT_EQ(model.unigrams.at("the").logProb, -2.3025851f);
  EXPECT_FLOAT_EQ(model.unigrams.at("the").backoff, -1.1512926f);
  EXPECT_FLOAT_EQ(model.unigrams.at("cat").logProb, -4.6051702f);
  EXPECT_EQ(model.unigrams.at("cat").backoff, 0.0f);
  EXPECT_EQ(model.unigrams.at("mat").backoff, 0.0f);  // a third field that is no number
  ASSERT_EQ(model.bigrams.size(), 1u);
  EXPECT_FLOAT_EQ(model.bigrams.at("the").at("cat").logProb, -0.6907756f);
  EXPECT_FLOAT_EQ(model.bigrams.at("the").at("cat").backoff, -0.4605170f);

  EXPECT_FLOAT_EQ(model.score("cat", "the"), -0.6907756f);    // bigram, no back-off added
  EXPECT_FLOAT_EQ(model.score("dog", "the"), -24.177292f);    // back-off of "the" + unknown word
  EXPECT_FLOAT_EQ(model.score("cat", std::nullopt), -4.6051702f);
  EXPECT_FLOAT_EQ(model.score("cat", "zebra"), -4.6051702f);  // previous word without an entry
  EXPECT_FLOAT_EQ(model.score("the", "cat"), -2.3025851f);    // back-off 0
}

// Line ends, separators, indentation, the header's spacing, higher-order
// sections and whatever follows "\end\" leave the model as it is.
TEST_F(ARPALanguageModelTest, LayoutVariantsReadAsThePlainFile) {
  const ARPALanguageModel plain = load(kPlain);
  const std::string body = kPlain.substr(0, kPlain.find("\\end\\"));
  const std::string variants[] = {
      replaceAll(kPlain, "\n", "\r\n"),
      kPlain.substr(0, kPlain.size() - 1),
      replaceAll(kPlain, "the cat", "the\tcat"),
      replaceAll(replaceAll(kPlain, "\n-", "\n  -"), "ngram 1=3", "ngram  1=        3"),
      replaceAll(kPlain, "\n-2.0\tcat\n", "\n-2.0\t\tcat  \n"),
      body + "\\3-grams:\n-0.1\tthe cat sat\n\\end\\\n",
      kPlain + "garbage line\n\xff\xfe\n-1.0\tdog\n",
      // The same unigram twice: the later line wins.
      replaceAll(kPlain, "\\1-grams:\n", "\\1-grams:\n-7.0\tcat\t-3\n"),
  };
  for (const std::string& variant : variants) {
    std::string warnings;
    ARPALanguageModel model;
    warnings = captureStderr([&] { model = load(variant); });
    EXPECT_EQ(model.unigrams, plain.unigrams) << variant;
    EXPECT_EQ(model.bigrams, plain.bigrams) << variant;
    EXPECT_EQ(warnings, "") << variant;
  }
}

TEST_F(ARPALanguageModelTest, EmptyAndHeaderOnlyFilesScoreEveryWordAsUnknown) {
  for (const std::string& bytes : {std::string(), std::string("\\data\\\nngram 1=0\n\\end\\\n")}) {
    const ARPALanguageModel model = load(bytes);
    EXPECT_TRUE(model.unigrams.empty());
    EXPECT_TRUE(model.bigrams.empty());
    EXPECT_FLOAT_EQ(model.score("word", "prev"), -23.026f);
  }
}

TEST_F(ARPALanguageModelTest, MalformedLinesAreLoggedAndSkipped) {
  const std::string bytes =
      "\\1-grams:\n"
      "oops\tthe\n"
      "-1.0\tthe\n"
      "-2.0\tb\xe4r\n"  // Latin-1, not UTF-8: skipped, and reading goes on
      "-3.0\tcat\n"
      "\\1-grams\n"     // no colon: a section whose entries are dropped
      "-1.0\tdropped\n"
      "\\3-grams:\n"
      "x\ta b c\n"
      "-1.0\ta b c\n";
  ARPALanguageModel model;
  const std::string warnings = captureStderr([&] { model = load(bytes); });
  EXPECT_THAT(warnings, HasSubstr("[Kestrelvox.ARPALanguageModel] Skipping malformed ARPA line: oops\tthe\n"));
  EXPECT_THAT(warnings, HasSubstr("Skipping malformed ARPA line: -2.0\tb\xef\xbf\xbdr\n"));
  EXPECT_THAT(warnings, HasSubstr("Skipping malformed ARPA line: x\ta b c\n"));
  EXPECT_THAT(warnings, Not(HasSubstr("dropped")));
  EXPECT_EQ(model.unigrams.size(), 2u);
  EXPECT_TRUE(model.unigrams.contains("the"));
  EXPECT_TRUE(model.unigrams.contains("cat"));
  EXPECT_TRUE(model.bigrams.empty());
}

// Lines that cross the reader's 64 KiB chunks, one of them longer than a
// chunk, and many more lines than one chunk holds.
TEST_F(ARPALanguageModelTest, LinesAcrossChunkBoundariesReadWhole) {
  std::string bytes = "\\1-grams:\n";
  const std::string longWord(100000, 'w');
  bytes += "-1.5\t" + longWord + "\t-0.25\n";
  for (int i = 0; i < 20000; ++i) bytes += "-1.0\tword" + std::to_string(i) + "\t-0.5\n";
  bytes += "\\2-grams:\n-0.5\tword0 " + longWord;  // no final line feed
  const ARPALanguageModel model = load(bytes);
  EXPECT_EQ(model.unigrams.size(), 20001u);
  EXPECT_FLOAT_EQ(model.unigrams.at(longWord).backoff, -0.25f * ARPALanguageModel::log10ToNat);
  EXPECT_FLOAT_EQ(model.unigrams.at("word19999").logProb, -ARPALanguageModel::log10ToNat);
  EXPECT_FLOAT_EQ(model.score(longWord, "word0"), -0.5f * ARPALanguageModel::log10ToNat);
}

TEST_F(ARPALanguageModelTest, UnopenablePathsThrowCannotOpen) {
  for (const fs::path& path : {dir_.path() / "missing.arpa", dir_.path()}) {
    try {
      ARPALanguageModel::load(path);
      ADD_FAILURE() << "loaded " << path;
    } catch (const ARPAError& error) {
      EXPECT_EQ(error.kind(), ARPAError::Kind::cannotOpen);
      EXPECT_EQ(error.path(), path.string());
      EXPECT_EQ(error.what(), "Cannot open ARPA file: " + path.string());
    }
  }
}

// A trigram file is the bigram model it contains.
TEST_F(ARPALanguageModelTest, TrigramFileReadsAsItsBigramModel) {
  const std::string trigram = platform::sys::readFile(KV_TRIGRAM_ARPA);
  const std::size_t section = trigram.find("\\3-grams:");
  ASSERT_NE(section, std::string::npos);
  const ARPALanguageModel full = ARPALanguageModel::load(KV_TRIGRAM_ARPA);
  const ARPALanguageModel cut = load(trigram.substr(0, section) + "\\end\\\n");
  EXPECT_GT(full.bigrams.size(), 10u);
  EXPECT_EQ(full.unigrams, cut.unigrams);
  EXPECT_EQ(full.bigrams, cut.bigrams);
}

// The reading rules, applied the plain way: split at line feeds, strip,
// split at runs of tabs and spaces, parseFloat for every number.
struct ReferenceModel {
  std::map<std::string, Entry> unigrams;
  std::map<std::string, std::map<std::string, Entry>> bigrams;
};

ReferenceModel readPlainly(const std::string& bytes) {
  ReferenceModel model;
  std::string section;
  std::istringstream lines(bytes);
  for (std::string line; std::getline(lines, line);) {
    const auto begin = line.find_first_not_of(" \t\r\n\v\f");
    if (begin == std::string::npos) continue;
    line = line.substr(begin, line.find_last_not_of(" \t\r\n\v\f") + 1 - begin);
    if (line.starts_with("\\data\\")) continue;
    if (line == "\\end\\") break;
    if (line.front() == '\\') {
      section = line;
      continue;
    }
    if (line.starts_with("ngram ")) continue;
    std::vector<std::string> fields;
    for (std::size_t at = 0; at < line.size();) {
      const std::size_t start = line.find_first_not_of(" \t", at);
      if (start == std::string::npos) break;
      at = std::min(line.find_first_of(" \t", start), line.size());
      fields.push_back(line.substr(start, at - start));
    }
    const auto logProb = parseFloat(fields[0]);
    if (!logProb) continue;
    const auto number = [&](std::size_t index) {
      return index < fields.size() ? parseFloat(fields[index]).value_or(0.0f) : 0.0f;
    };
    const float toNat = ARPALanguageModel::log10ToNat;
    if (section == "\\1-grams:" && fields.size() >= 2) {
      model.unigrams[fields[1]] = Entry{*logProb * toNat, number(2) * toNat};
    } else if (section == "\\2-grams:" && fields.size() >= 3) {
      model.bigrams[fields[1]][fields[2]] = Entry{*logProb * toNat, number(3) * toNat};
    }
  }
  return model;
}

// Numbers in the forms files use and in every other form parseFloat reads,
// words up to 70 bytes, runs of separators, lines longer than 64 bytes, rows
// that come back after others and pairs given twice: the model read from the
// file holds what the plain reading gives.
TEST_F(ARPALanguageModelTest, ReadsWhatThePlainReadingRulesGive) {
  std::mt19937 random(11);
  const auto pick = [&](int count) { return std::uniform_int_distribution<int>(0, count - 1)(random); };
  const std::vector<std::string> oddNumbers = {
      "0",        "-0",        "-0.0",       "+0.5",        "-.5",         "5.",         "-99",       "1e-3",
      "-2.5E+1",  "16777216",  "16777217",   "-167772.17",  "99999999",    "-9.9999999", "0x1p-3",    "-inf",
      "12345678", "-1234.5678", "0.00000001", "-0.2493391", "-00000001.5", "123456789",  "-1.5e",     "1.2.3",
      "--1",      "-",         ".",          "abc"};
  const auto number = [&] {
    if (pick(4) == 0) return oddNumbers[static_cast<std::size_t>(pick(static_cast<int>(oddNumbers.size())))];
    // Plain decimals of up to eight digits around a point anywhere.
    std::string digits = std::to_string(std::uniform_int_distribution<long>(10000000, 99999999)(random));
    digits.resize(static_cast<std::size_t>(1 + pick(8)));
    if (pick(4) == 0) digits[0] = '0';
    if (const int point = pick(static_cast<int>(digits.size()) + 1); point > 0 && point < static_cast<int>(digits.size())) {
      digits.insert(static_cast<std::size_t>(point), 1, '.');
    }
    if (pick(2) == 0) digits.insert(0, 1, '-');
    return digits;
  };
  const auto word = [&] {
    std::string text(1, 'w');
    text += std::to_string(pick(60));
    if (pick(10) == 0) text += std::string(static_cast<std::size_t>(pick(70)), 'l');
    return text;
  };
  const auto separator = [&] { return std::string(static_cast<std::size_t>(1 + pick(3) / 2), pick(2) == 0 ? ' ' : '\t'); };

  std::string bytes = "\\data\\\nngram 1=30\nngram 2=18446744073709551615\n\n\\1-grams:\n";
  for (int i = 0; i < 300; ++i) {
    bytes += number();
    bytes += separator();
    bytes += word();
    if (pick(3) != 0) bytes += separator() + number();
    if (pick(8) == 0) bytes += separator() + word();
    bytes += pick(6) == 0 ? "\r\n" : "\n";
  }
  bytes += "\n\\2-grams:\n";
  for (int i = 0; i < 3000; ++i) {
    if (pick(8) == 0) bytes += ' ';
    bytes += number();
    bytes += separator();
    bytes += word();
    bytes += separator();
    bytes += word();
    if (pick(3) != 0) bytes += separator() + number();
    if (pick(10) == 0) bytes += separator() + word();
    bytes += pick(6) == 0 ? " \r\n" : "\n";
  }
  bytes += "\\end\\\n";

  const ReferenceModel expected = readPlainly(bytes);
  ARPALanguageModel model;
  (void)captureStderr([&] { model = load(bytes); });
  ASSERT_GT(expected.bigrams.size(), 50u);
  ASSERT_EQ(model.unigrams.size(), expected.unigrams.size());
  for (const auto& [word, entry] : expected.unigrams) EXPECT_EQ(model.unigrams.at(word), entry) << word;
  ASSERT_EQ(model.bigrams.size(), expected.bigrams.size());
  for (const auto& [first, row] : expected.bigrams) {
    ASSERT_EQ(model.bigrams.at(first).size(), row.size()) << first;
    for (const auto& [second, entry] : row) EXPECT_EQ(model.bigrams.at(first).at(second), entry) << first << " " << second;
  }
}

// sphinx_lm_eval prints log P(word | prev) in base-1.0001 units.
double independentScore(const std::string& prev, const std::string& word) {
  using test_support::process::shellQuoted;
  const auto result = test_support::process::runCommand(std::string(KV_SPHINX_LM_EVAL) + " -lm " +
                                                        shellQuoted(KV_BIGRAM_ARPA) + " -text " +
                                                        shellQuoted(prev + " " + word) + " -verbose yes 2>/dev/null");
  const std::string key = "log P(" + word + "|" + prev + " ) = ";
  const std::size_t at = result.output.find(key);
  if (result.exitCode != 0 || at == std::string::npos) return NAN;
  const char* first = result.output.data() + at + key.size();
  double units = NAN;
  if (std::from_chars(first, result.output.data() + result.output.size(), units).ec != std::errc()) return NAN;
  return units * std::log(1.0001);
}

TEST_F(ARPALanguageModelTest, ScoresAgreeWithAnIndependentScorer) {
  const ARPALanguageModel model = ARPALanguageModel::load(KV_BIGRAM_ARPA);
  struct Pair {
    const char* prev;
    const char* word;
    bool bigram;
  };
  const Pair pairs[] = {
      {"this", "café", true},        {"frozen", "lake", true},     {"café", "carried", true},
      {"the", "frozen", true},       {"carried", "the", true},     {"tuesday", "a", true},
      {"carried", "frozen", false},  {"café", "lake", false},      {"lake", "tuesday", false},
      {"naïve", "bicycle", false},   {"frozen", "the", false},     {"the", "quiet", true},
  };
  for (const Pair& pair : pairs) {
    const auto first = model.bigrams.find(std::string_view(pair.prev));
    const bool hasBigram = first != model.bigrams.end() && first->second.contains(pair.word);
    EXPECT_EQ(hasBigram, pair.bigram) << pair.prev << " " << pair.word;
    const double expected = independentScore(pair.prev, pair.word);
    ASSERT_FALSE(std::isnan(expected)) << pair.prev << " " << pair.word;
    EXPECT_NEAR(model.score(pair.word, pair.prev), expected, 2e-4) << pair.prev << " " << pair.word;
  }
}

}  // namespace
}  // namespace kestrelvox
