#include "textnorm/src/fst/grammar.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "textnorm/src/fst/fixture_util.h"
#include "textnorm/src/fst/fst_grammar.h"
#include "textnorm/src/fst/grammars.h"

namespace textnorm::fst {
namespace {

using testing::bytesOf;
using testing::gzip;
using testing::readFixture;

// Offsets in the header of a file whose type strings are "vector" and
// "standard": magic 4, type 4+6, arc type 4+8, then version and flags.
constexpr std::size_t kVersionAt = 4 + 10 + 12;
constexpr std::size_t kFlagsAt = kVersionAt + 4;
constexpr std::size_t kStatesAt = kFlagsAt + 4 + 8 + 8;
constexpr std::size_t kArcCountAt = kStatesAt + 8;
constexpr std::size_t kFirstStateAt = kArcCountAt + 8;

template <class T>
std::string patched(std::string bytes, std::size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
  return bytes;
}

std::string tiny() { return *gunzip(bytesOf(readFixture("tiny.fst.gz"))); }

// The grammars stay loaded for the life of a process, so what a first load
// does can only be seen in a process that has loaded nothing yet: `check`
// runs in a new process of this binary that runs the current test alone,
// whatever ran before it here. Its failures are written to its standard
// error, which this test's failure message shows.
template <class Check>
void inFreshProcess(Check check) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::testing::TestPartResultArray failures;
        {
          ::testing::ScopedFakeTestPartResultReporter reporter(
              ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
          check();
        }
        for (int i = 0; i < failures.size(); ++i) {
          const ::testing::TestPartResult& failure = failures.GetTestPartResult(i);
          std::fprintf(stderr, "%s:%d: %s\n", failure.file_name() ? failure.file_name() : "?", failure.line_number(),
                       failure.message());
        }
        std::_Exit(failures.size() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(GrammarLoader, AcceptsAndRejectsHeaderVariants) {
  const std::string plain = tiny();
  struct Case {
    const char* what;
    std::string member;
    bool accepted;
    bool gzipError;
  };
  const std::vector<Case> cases = {
      {"as compiled", gzip(plain), true, false},
      {"stale arc count 0", gzip(patched<std::int64_t>(plain, kArcCountAt, 0)), true, false},
      {"stale arc count 999", gzip(patched<std::int64_t>(plain, kArcCountAt, 999)), true, false},
      {"aligned flag", gzip(patched<std::int32_t>(plain, kFlagsAt, 4)), true, false},
      {"symbol tables kept", readFixture("tiny_symbols.fst.gz"), true, false},
      {"version 1", gzip(patched<std::int32_t>(plain, kVersionAt, 1)), false, false},
      {"flag bit 8", gzip(patched<std::int32_t>(plain, kFlagsAt, 8)), false, false},
      {"input symbols flagged but absent", gzip(patched<std::int32_t>(plain, kFlagsAt, 1)), false, false},
      {"const type", readFixture("tiny_const.fst.gz"), false, false},
      {"log arcs", readFixture("tiny_log.fst.gz"), false, false},
      {"bad magic", gzip(patched<std::uint32_t>(plain, 0, 0x12345678)), false, false},
      {"file cut short", gzip(plain.substr(0, plain.size() - 3)), false, false},
      {"more states than records", gzip(patched<std::int64_t>(plain, kStatesAt, 4)), false, false},
      {"huge state count", gzip(patched<std::int64_t>(plain, kStatesAt, std::int64_t{1} << 40)), false, false},
      // The first state's first arc: final weight 4, arc count 8, labels 8, weight 4, target.
      {"arc target out of range", gzip(patched<std::int32_t>(plain, kFirstStateAt + 24, 7)), false, false},
      {"huge arc count", gzip(patched<std::int64_t>(plain, kFirstStateAt + 4, std::int64_t{1} << 50)), false, false},
      {"member cut short", gzip(plain).substr(0, 20), false, true},
      {"bytes after the member", gzip(plain) + "x", false, true},
      {"not gzip", plain, false, true},
      {"empty", std::string(), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ParsedGrammar parsed = parse_gz(bytesOf(c.member));
    EXPECT_EQ(parsed.grammar != nullptr, c.accepted) << parsed.error;
    EXPECT_EQ(parsed.gzipError, c.gzipError) << parsed.error;
    if (!c.accepted) {
      EXPECT_FALSE(parsed.error.empty());
    }
  }
}

TEST(GrammarLoader, InfiniteFinalWeightIsNotFinal) {
  const ParsedGrammar parsed = parse_gz(bytesOf(readFixture("tiny.fst.gz")));
  ASSERT_TRUE(parsed.grammar);
  const VectorFst& f = parsed.grammar->impl().fst;
  ASSERT_EQ(f.NumStates(), 3);
  EXPECT_EQ(f.Final(1), Arc::Weight::One());
  EXPECT_EQ(f.Final(2), Arc::Weight::Zero());
  EXPECT_EQ(f.Final(0), Arc::Weight::Zero());
  EXPECT_EQ(f.Start(), 0);
}

TEST(GrammarLoaderDeathTest, CorruptMembersEndTheProcessWithTheirMessage) {
  const std::string plain = tiny();
  const std::string notGzip = "plain bytes";
  const std::string badFile = gzip(patched<std::int32_t>(plain, kVersionAt, 1));
  EXPECT_DEATH(load_gz(bytesOf(notGzip)), "^bundled grammar is valid gzip: ");
  EXPECT_DEATH(load_gz(bytesOf(badFile)), "^bundled grammar is valid OpenFST binary: version below 2");
}

TEST(GrammarStatics, ConcurrentFirstAccessLoadsOnce) {
  inFreshProcess([] {
    ASSERT_EQ(load_count("fr_classify.fst"), 0);
    std::vector<std::thread> threads;
    std::vector<const Grammar*> seen(8, nullptr);
    for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = &fr::CLASSIFY(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(load_count("fr_classify.fst"), 1);
    for (const Grammar* g : seen) EXPECT_EQ(g, seen[0]);
    EXPECT_EQ(loaded_grammars(), std::vector<std::string>{"fr_classify.fst"});
  });
}

TEST(GrammarStatics, EveryMemberLoadsAndWordsComeBack) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"en", "Hello   there, world"}, {"de", "Guten Tag"},  {"es", "Hola amigo"}, {"fr", "Bonjour à tous"},
      {"hi", "नमस्ते दुनिया"},          {"ja", "こんにちは世界"}, {"zh", "你好世界"},
  };
  for (const auto& [code, text] : cases) {
    const auto normalized = normalize_language(text, code);
    ASSERT_TRUE(normalized) << code;
    std::string expected = text;
    if (code == "en") expected = "Hello there, world";
    EXPECT_EQ(*normalized, expected) << code;
  }
  EXPECT_EQ(loaded_grammars().size(), 16u);
  EXPECT_FALSE(normalize_language("text", "EN"));
  EXPECT_FALSE(normalize_language("text", "eng"));
}

TEST(GrammarEntries, UnknownCodesLoadNothing) {
  inFreshProcess([] {
    for (const char* code : {"EN", "eng", "", "en-US", "e"}) EXPECT_FALSE(normalize_language("text", code)) << code;
    EXPECT_TRUE(loaded_grammars().empty());
  });
}

TEST(GrammarEntries, FirstCallLoadsOnlyItsLanguage) {
  inFreshProcess([] {
    ASSERT_TRUE(normalize_language("\xE7\xAC\xAC" "3", "ja"));
    EXPECT_EQ(loaded_grammars(), (std::vector<std::string>{"ja_classify.fst", "ja_verbalize.fst"}));
    ASSERT_TRUE(normalize_language("Hello", "en"));
    EXPECT_EQ(loaded_grammars(), (std::vector<std::string>{"en_classify.fst", "en_verbalize.fst", "en_postprocess.fst",
                                                            "ja_classify.fst", "ja_verbalize.fst"}));
  });
}

TEST(GrammarEntries, ConcurrentFirstCallsBothGetResults) {
  inFreshProcess([] {
    std::optional<std::string> results[2];
    std::thread a([&] { results[0] = normalize_language("Bonjour  tous", "fr"); });
    std::thread b([&] { results[1] = normalize_language("Bonjour  tous", "fr"); });
    a.join();
    b.join();
    EXPECT_EQ(results[0], "Bonjour tous");
    EXPECT_EQ(results[1], "Bonjour tous");
    EXPECT_EQ(load_count("fr_classify.fst"), 1);
    EXPECT_EQ(load_count("fr_verbalize.fst"), 1);
  });
}

TEST(GrammarEntries, JapaneseLineBreaksAreNotRead) {
  for (const char* text : {"\xE7\xAC\xAC" "3\n\xE7\xAB\xA0", "a\tb", "  x\r\n"}) {
    EXPECT_EQ(normalize_language(text, "ja"), text);
  }
}

}  // namespace
}  // namespace textnorm::fst
