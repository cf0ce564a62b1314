#include "platform/lang/apertium_translation_service.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/sys/cancellation.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"

namespace platform::lang {

void PrintTo(const WordCoverage& coverage, std::ostream* out) {
  *out << coverage.unknown << " of " << coverage.words << " unknown";
}

void PrintTo(const SourceLanguage& source, std::ostream* out) {
  *out << source.language << (source.status == LanguagePairStatus::installed ? " (installed)" : " (to install)");
}

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// These tests run the real engine with the pairs that scripts/setup
// installs (English-Spanish and English-Catalan).
const fs::path& apertiumProgram() {
  static const fs::path program = [] {
    const char* path = std::getenv("PATH");
    for (std::string_view rest = path ? path : ""; !rest.empty();) {
      const std::size_t colon = rest.find(':');
      const fs::path candidate = fs::path(rest.substr(0, colon)) / "apertium";
      if (fs::exists(candidate)) return candidate;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return fs::path();
  }();
  return program;
}

// A program in front of apertium that notes each run's arguments and
// process id in `log` before handing over.
fs::path loggingProgram(const test_support::TemporaryDirectory& folder) {
  const fs::path script = folder / "apertium-logged";
  test_support::writeTextFile(script, "#!/bin/sh\necho \"$$ $*\" >> '" + (folder / "runs").string() + "'\nexec '" +
                                          apertiumProgram().string() + "' \"$@\"\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

std::vector<std::string> runsIn(const test_support::TemporaryDirectory& folder) {
  std::vector<std::string> runs;
  const std::string log = test_support::readTextFileOrEmpty(folder / "runs");
  for (std::size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1)
    runs.push_back(log.substr(start, end - start));
  return runs;
}

class ApertiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(apertiumProgram().empty()) << "apertium is not installed (scripts/setup installs it)";
  }
};

TEST(ApertiumModes, NamesReadAsDirections) {
  struct Case {
    const char* name;
    std::optional<ApertiumMode> mode;
  };
  const Case cases[] = {
      {"eng-spa", ApertiumMode{"eng-spa", "en", "es", false}},
      {"cat-eng_US", ApertiumMode{"cat-eng_US", "ca", "en", true}},
      {"eng-cat_valencia_uni", ApertiumMode{"eng-cat_valencia_uni", "en", "ca", true}},
      {"es-pt", ApertiumMode{"es-pt", "es", "pt", false}},
      {"hbs-eng", ApertiumMode{"hbs-eng", "sh", "en", false}},
      {"spa-ast", ApertiumMode{"spa-ast", "es", "ast", false}},
      {"eng-spa-tagger", std::nullopt},
      {"README", std::nullopt},
      {"-spa", std::nullopt},
      {"ENG-spa", std::nullopt},
      {"english-spa", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseApertiumMode(c.name), c.mode) << c.name;
}

TEST(ApertiumModes, DebianPackagesOfPairs) {
  const std::tuple<const char*, const char*, std::optional<std::string>> cases[] = {
      {"en", "es", "apertium-eng-spa"}, {"es", "en", "apertium-eng-spa"}, {"en-GB", "gl", "apertium-en-gl"},
      {"pt-BR", "es", "apertium-es-pt"}, {"hr", "en", "apertium-hbs-eng"}, {"nb", "nn", "apertium-nno-nob"},
      {"en", "ja", std::nullopt},         {"", "es", std::nullopt},
  };
  for (const auto& [source, target, package] : cases)
    EXPECT_EQ(debianApertiumPackage(source, target), package) << source << " " << target;
}

TEST_F(ApertiumTest, LanguagesAndPairStatus) {
  const ApertiumTranslationService service;
  EXPECT_EQ(service.availability(), TranslationAvailability::available);
  const std::vector<std::string> languages = service.supportedLanguages();
  for (const char* language : {"en", "es", "ca"})
    EXPECT_NE(std::find(languages.begin(), languages.end(), language), languages.end()) << language;

  const std::tuple<const char*, const char*, LanguagePairStatus> cases[] = {
      {"en", "es", LanguagePairStatus::installed},   {"es", "en", LanguagePairStatus::installed},
      {"en-US", "ca", LanguagePairStatus::installed}, {"ca", "en", LanguagePairStatus::installed},
      {"en", "gl", LanguagePairStatus::supported},   {"es", "pt", LanguagePairStatus::supported},
      {"en", "ja", LanguagePairStatus::unsupported}, {"es", "ca", LanguagePairStatus::supported},
  };
  for (const auto& [source, target, status] : cases)
    EXPECT_EQ(service.status(source, target), status) << source << " -> " << target;

  // Into Spanish: English through its installed pair, then every language
  // of a Debian pair with Spanish that is not installed, Catalan among them.
  const std::vector<SourceLanguage> sources = service.languagesInto("es-ES");
  ASSERT_FALSE(sources.empty());
  EXPECT_EQ(sources.front(), (SourceLanguage{"en", LanguagePairStatus::installed}));
  for (const char* language : {"ca", "gl", "pt", "fr", "it"}) {
    EXPECT_NE(std::find(sources.begin(), sources.end(), SourceLanguage{language, LanguagePairStatus::supported}),
              sources.end())
        << language;
  }
  for (const SourceLanguage& source : sources) EXPECT_NE(source.language, "es");
}

TEST_F(ApertiumTest, PreparingNamesThePackageToInstall) {
  ApertiumTranslationService service;
  EXPECT_NO_THROW(service.prepare("en", "es", {}));
  const std::pair<const char*, const char*> failing[] = {
      {"gl", "Install translation languages English \u2192 Galician with the Debian package apertium-en-gl "
             "(sudo apt install apertium-en-gl), then try again."},
      {"ja", "Apertium cannot translate English \u2192 Japanese: Debian has no language pair package for it."},
  };
  for (const auto& [target, message] : failing) {
    try {
      service.prepare("en", target, {});
      ADD_FAILURE() << target;
    } catch (const TranslationFailure& failure) {
      EXPECT_STREQ(failure.what(), message);
    }
  }
  // Told before preparing, for a pair Debian has: the same words.
  EXPECT_EQ(service.setupInstructions("en", "gl"), failing[0].second);
  EXPECT_EQ(service.setupInstructions("ca", "es"),
            "Install translation languages Catalan \u2192 Spanish with the Debian package apertium-spa-cat "
            "(sudo apt install apertium-spa-cat), then try again.");
  EXPECT_EQ(service.setupInstructions("en", "ja"), std::nullopt);
  EXPECT_EQ(service.setupInstructions("en", "es"), std::nullopt) << "installed";
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(service.prepare("en", "es", stop.get_token()), sys::CancellationError);
  EXPECT_THROW(service.openSession("en", "gl"), TranslationServiceUnavailable);
}

TEST_F(ApertiumTest, TranslatesASentence) {
  ApertiumTranslationService service;
  const auto session = service.openSession("en", "es");
  const std::string translation = session->translate("The house is red.");
  EXPECT_NE(translation.find("casa"), std::string::npos) << translation;
  EXPECT_NE(translation.find("roja"), std::string::npos) << translation;
}

TEST_F(ApertiumTest, ExpectedTextsGoOutInOneRunAndComeBackInOrder) {
  const test_support::TemporaryDirectory folder;
  ApertiumTranslationService service(ApertiumSetup{.program = loggingProgram(folder)});
  const auto session = service.openSession("en", "es");
  std::vector<std::string> texts;
  for (int n = 1; n <= 50; ++n) texts.push_back("I have " + std::to_string(n) + " dogs.\n");
  std::vector<std::string> expected = texts;
  expected.insert(expected.begin() + 10, "   ");  // blank: no engine needed
  session->expect(expected);

  for (const std::string& text : expected) {
    const std::string translation = session->translate(text);
    if (text == "   ") {
      EXPECT_EQ(translation, text);
      continue;
    }
    const std::string number = text.substr(7, text.find(' ', 7) - 7);
    EXPECT_EQ(translation, "Tengo " + number + " perros.");
  }
  // A text out of the expected order is still answered, in a run of its own.
  EXPECT_EQ(session->translate("The house is red."), "La casa es roja.");
  const std::vector<std::string> runs = runsIn(folder);
  ASSERT_EQ(runs.size(), 3u);  // the availability check, the batch, the extra text
  EXPECT_NE(runs[1].find("-u -f txt eng-spa"), std::string::npos) << runs[1];
}

TEST_F(ApertiumTest, CancelEndsTheRunningEngine) {
  const test_support::TemporaryDirectory folder;
  ApertiumTranslationService service(ApertiumSetup{.program = loggingProgram(folder)});
  ASSERT_EQ(service.availability(), TranslationAvailability::available);
  const auto session = service.openSession("en", "es");
  std::string text;
  while (text.size() < 200000) text += "The house is red and the dog sleeps in the garden. ";

  std::exception_ptr failure;
  std::jthread request([&] {
    try {
      session->translate(text);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  pid_t engine = 0;
  for (int i = 0; i < 1000 && engine == 0; ++i) {
    const auto runs = runsIn(folder);
    if (runs.size() == 2) engine = std::stoi(runs[1]);
    else std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(engine, 0);
  const auto cancelled = std::chrono::steady_clock::now();
  session->cancel();
  request.join();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 5s);
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), sys::CancellationError);
  // Nothing of the engine's pipeline is left in its process group.
  bool groupGone = false;
  for (int i = 0; i < 200 && !groupGone; ++i) {
    groupGone = ::kill(-engine, 0) != 0;
    if (!groupGone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(groupGone);
  // A cancelled session takes no more requests.
  EXPECT_THROW(session->translate("The house is red."), sys::CancellationError);
}

TEST_F(ApertiumTest, AFailingRunReportsTheEnginesMessage) {
  const test_support::TemporaryDirectory folder;
  const fs::path script = folder / "apertium-broken";
  test_support::writeTextFile(script,
                              "#!/bin/sh\n[ \"$1\" = -l ] && exit 0\necho 'Error: Mode eng-spa is damaged' >&2\nexit 1\n");
  fs::permissions(script, fs::perms::owner_all);
  ApertiumTranslationService service(ApertiumSetup{.program = script.string()});
  const auto session = service.openSession("en", "es");
  try {
    session->translate("The house is red.");
    FAIL() << "no failure";
  } catch (const TranslationFailure& failure) {
    EXPECT_STREQ(failure.what(), "Apertium could not translate (eng-spa): Error: Mode eng-spa is damaged");
  }
}

// A language's dictionary comes with an installed direction out of it; it
// reads every text of a call, a line break or a character the engine
// reserves inside one included, and leaves out punctuation, numbers and the
// names it does not know.
TEST_F(ApertiumTest, DictionariesOfInstalledDirectionsReadEveryWord) {
  const ApertiumTranslationService service;
  const std::vector<std::string> texts = {
      "La casa es roja.",   "La casa \u00E9s vermella.", "Ayer vi a Xarlenka en la playa.", "De verdad que s\u00ED",
      "\u00BFQu\u00E9? 12 34.", "",                         "La casa\nes^roja."};
  EXPECT_EQ(service.wordCoverage("es", texts),
            (std::vector<WordCoverage>{{4, 0}, {4, 2}, {6, 0}, {4, 0}, {1, 0}, {0, 0}, {4, 0}}));
  EXPECT_EQ(service.wordCoverage("ca", {"La casa \u00E9s vermella."}), (std::vector<WordCoverage>{{4, 0}}));
  EXPECT_EQ(service.wordCoverage("de", texts), std::nullopt);  // no pair out of German
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(service.wordCoverage("es", texts, stop.get_token()), sys::CancellationError);

  // A direction whose first step is not a plain dictionary lookup has none.
  const test_support::TemporaryDirectory data;
  fs::create_directories(data / "modes");
  const std::string analyser = "'/usr/share/apertium/apertium-eng-spa/spa-eng.automorf.bin'";
  for (const std::string& first : {"hfst-proc " + analyser, "lt-proc -g " + analyser, "lt-proc $1 " + analyser}) {
    test_support::writeTextFile(data / "modes" / "spa-eng.mode", first + " | apertium-tagger -g\n");
    EXPECT_EQ(ApertiumTranslationService(ApertiumSetup{.dataFolder = data.path()}).wordCoverage("es", texts),
              std::nullopt)
        << first;
  }
  test_support::writeTextFile(data / "modes" / "spa-eng.mode", "lt-proc " + analyser + " | apertium-tagger -g\n");
  EXPECT_EQ(ApertiumTranslationService(ApertiumSetup{.dataFolder = data.path()}).wordCoverage("es", {"La casa."}),
            (std::vector<WordCoverage>{{2, 0}}));
}

TEST_F(ApertiumTest, TheSystemChoosesApertiumWhenItsProgramIsOnThePath) {
  EXPECT_EQ(translationServiceFor(apertiumProgram().parent_path().string())->availability(),
            TranslationAvailability::available);
  EXPECT_EQ(systemTranslationService()->availability(), TranslationAvailability::available);
  const test_support::TemporaryDirectory empty;
  for (const std::string& path : {std::string(), empty.path().string(), std::string("/nonexistent:") + empty.path().string()}) {
    const auto service = translationServiceFor(path);
    EXPECT_EQ(service->availability(), TranslationAvailability::unsupportedPlatform) << path;
    EXPECT_TRUE(service->supportedLanguages().empty());
    EXPECT_THROW(service->openSession("en", "es"), TranslationServiceUnavailable);
  }
}

}  // namespace
}  // namespace platform::lang
