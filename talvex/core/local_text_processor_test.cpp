#include "talvex/core/local_text_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "kestrelvox/shared/base/text_format.h"
#include "platform/lang/apertium_translation_service.h"
#include "platform/sys/cancellation.h"
#include "talvex/core/transcript_identity.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/lang/fake_language_services.h"

namespace talvex {
// Named, so that its helpers stay apart from other tests' in a unity build.
namespace translation_test {
namespace {

using platform::lang::LanguagePairStatus;
using platform::lang::TranslationAvailability;
using test_support::FakeLanguageRecognizer;
using test_support::FakeTranslationService;
using Request = FakeTranslationService::Request;

}  // namespace
}  // namespace translation_test

void PrintTo(const LanguageOption& option, std::ostream* out) { *out << option.id << " = " << option.name; }
void PrintTo(const LanguagePair& pair, std::ostream* out) { *out << pair.id(); }

namespace translation_test {
namespace {

TranscriptSegment segment(std::string text, double start = 0, double end = 1) {
  return TranscriptSegment{.start = start, .end = end, .track = "Microphone", .text = std::move(text)};
}

Recording recordingOf(std::vector<std::string> texts) {
  Recording recording{.title = "r"};
  double start = 0;
  for (std::string& text : texts) {
    recording.segments.push_back(segment(std::move(text), start, start + 2));
    start += 2;
  }
  return recording;
}

struct Fixture {
  std::shared_ptr<FakeTranslationService> service = std::make_shared<FakeTranslationService>();
  std::shared_ptr<FakeLanguageRecognizer> recognizer = std::make_shared<FakeLanguageRecognizer>();
  LocalTextProcessor processor{LanguageServices{.translation = service, .recognizer = recognizer}};
  std::vector<std::string> progress;

  TextArtifact translate(const Recording& recording, const std::string& target,
                         const std::optional<std::string>& source = std::nullopt) {
    return processor.translate(recording, target, source, [this](const std::string& text) { progress.push_back(text); });
  }
};

// The sentence translated into Spanish, or "install <pair>" for the pair it
// asks for, or the error's text.
std::string spanishOutcome(Fixture& fixture, const std::string& sentence) {
  try {
    return (*fixture.translate(recordingOf({sentence}), "es").segments)[0].text;
  } catch (const TextProcessingError& error) {
    return error.kind() == TextProcessingError::Kind::languagesMissing ? "install " + error.pair()->id()
                                                                       : error.what();
  }
}

// Runs `call`, which must throw TextProcessingError, and returns the error.
template <typename Call>
TextProcessingError textError(Call&& call) {
  try {
    call();
  } catch (const TextProcessingError& error) {
    return error;
  }
  ADD_FAILURE() << "no TextProcessingError";
  return TextProcessingError::empty();
}

TEST(TextProcessingError, DescriptionsAndPairs) {
  const LanguagePair pair{.source = "en", .target = "pt"};
  EXPECT_EQ(pair.id(), "en-pt");
  struct Case {
    TextProcessingError error;
    TextProcessingError::Kind kind;
    const char* description;
  };
  const Case cases[] = {
      {TextProcessingError::unavailable("No model."), TextProcessingError::Kind::unavailable, "No model."},
      {TextProcessingError::languagesMissing(pair), TextProcessingError::Kind::languagesMissing,
       "Install translation languages English \u2192 Portuguese and try again."},
      {TextProcessingError::unsupported(pair), TextProcessingError::Kind::unsupported,
       "Apple local translation does not support this pair: English \u2192 Portuguese."},
      {TextProcessingError::empty(), TextProcessingError::Kind::empty,
       "There is not enough text to process. The original transcript remains saved."},
      {TextProcessingError::undetected(), TextProcessingError::Kind::undetected,
       "Could not detect the language of part of the text. Select a source language and try again."},
      {TextProcessingError::tooLong(), TextProcessingError::Kind::tooLong,
       "This transcript exceeds the local model consolidation limit. The original is preserved."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_STREQ(c.error.what(), c.description);
    const bool carriesPair = c.kind == TextProcessingError::Kind::languagesMissing ||
                             c.kind == TextProcessingError::Kind::unsupported;
    EXPECT_EQ(c.error.pair(), carriesPair ? std::optional(pair) : std::nullopt) << c.description;
  }
}

TEST(Translate, EndsWithoutResult) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::optional<std::string> source;
    std::map<std::string, std::string> detected;
    std::optional<LanguagePairStatus> status;  // of en -> pt
    bool unavailable = false;
    TextProcessingError::Kind kind;
    std::string description;
    std::size_t requests;  // made before the call ended
  };
  const Case cases[] = {
      {"no segments", {}, "en", {}, std::nullopt, false, TextProcessingError::Kind::empty,
       "There is not enough text to process. The original transcript remains saved.", 0},
      {"service unavailable, checked first", {}, "en", {}, std::nullopt, true, TextProcessingError::Kind::unavailable,
       "Local translation is not available on Linux.", 0},
      {"one undetectable piece after a translated one",
       {"Good morning.", "Hmm."}, std::nullopt, {{"Good morning.", "en"}}, std::nullopt, false,
       TextProcessingError::Kind::undetected,
       "Could not detect the language of part of the text. Select a source language and try again.", 1},
      {"pair supported but not installed", {"Good morning."}, std::nullopt, {{"Good morning.", "en"}},
       LanguagePairStatus::supported, false, TextProcessingError::Kind::languagesMissing,
       "Install translation languages English \u2192 Portuguese and try again.", 0},
      {"pair unsupported", {"Good morning."}, "en", {}, LanguagePairStatus::unsupported, false,
       TextProcessingError::Kind::unsupported,
       "Apple local translation does not support this pair: English \u2192 Portuguese.", 0},
  };
  for (const Case& c : cases) {
    Fixture fixture;
    fixture.recognizer->languages = c.detected;
    if (c.status) fixture.service->statuses[{"en", "pt"}] = *c.status;
    if (c.unavailable) fixture.service->available = TranslationAvailability::unsupportedPlatform;
    const TextProcessingError error = textError([&] { fixture.translate(recordingOf(c.texts), "pt", c.source); });
    EXPECT_EQ(error.kind(), c.kind) << c.name;
    EXPECT_EQ(error.what(), c.description) << c.name;
    EXPECT_EQ(fixture.service->requests().size(), c.requests) << c.name;
    if (c.kind == TextProcessingError::Kind::languagesMissing || c.kind == TextProcessingError::Kind::unsupported) {
      EXPECT_EQ(error.pair(), (LanguagePair{.source = "en", .target = "pt"})) << c.name;
    }
  }
}

TEST(Translate, FailingRequestPassesUnchanged) {
  Fixture fixture;
  fixture.service->failing = {"Good morning."};
  EXPECT_THROW(fixture.translate(recordingOf({"Good morning."}), "pt", "en"), test_support::FakeTranslationFailure);
}

TEST(Translate, WithoutTheTranslationProgramNothingIsOffered) {
  // A machine without apertium on its PATH.
  const auto service = platform::lang::translationServiceFor("");
  const LocalTextProcessor processor{LanguageServices{.translation = service}};
  const TextProcessingError error =
      textError([&] { processor.translate(recordingOf({"Hello."}), "pt", std::nullopt, {}); });
  EXPECT_EQ(error.kind(), TextProcessingError::Kind::unavailable);
  EXPECT_STREQ(error.what(), "Local translation is not available on Linux.");
  EXPECT_TRUE(LocalTextProcessor::languages(*service).empty());
}

TEST(Translate, WithThisSystemsEngine) {
  // Apertium with the pairs scripts/setup installs, and CLD2 for "auto".
  std::vector<std::string> ids;
  for (const LanguageOption& option : LocalTextProcessor::languages()) ids.push_back(option.id);
  for (const char* id : {"ca", "en", "es"}) EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;

  Recording recording = recordingOf({"The house is red. The dog is in the garden.", "The cat is black."});
  recording.segments[1].start = 7.25;
  recording.segments[1].end = 9.5;
  const TextArtifact artifact = LocalTextProcessor().translate(recording, "es", std::nullopt, {});
  ASSERT_TRUE(artifact.segments);
  ASSERT_EQ(artifact.segments->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const TranscriptSegment& out = (*artifact.segments)[i];
    EXPECT_EQ(out.start, recording.segments[i].start);
    EXPECT_EQ(out.end, recording.segments[i].end);
    EXPECT_EQ(out.id, recording.segments[i].id);
    EXPECT_EQ(out.language, "es");
  }
  const std::string& first = (*artifact.segments)[0].text;
  for (const char* word : {"La casa es roja.", "perro", "jard\u00EDn"})
    EXPECT_NE(first.find(word), std::string::npos) << first;
  EXPECT_EQ((*artifact.segments)[1].text, "El gato es negro.");
  EXPECT_TRUE(recording.isCurrent(artifact));

  // Short sentences that the recognizer alone does not name with confidence.
  const TextArtifact english =
      LocalTextProcessor().translate(recordingOf({"La casa es roja.", "Ahir vam anar a la platja."}), "en",
                                     std::nullopt, {});
  EXPECT_EQ((*english.segments)[0].text, "The house is red.");
  EXPECT_NE((*english.segments)[1].text.find("beach"), std::string::npos) << (*english.segments)[1].text;
}

TEST(Translate, TextThatNeedsNoRequest) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::string target;
    std::optional<std::string> source;
    std::string detected;  // for every piece
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"empty text", {""}, "pt", std::nullopt, "", {""}},
      {"already the target language, trimmed and joined", {"  Bom dia.\n  Tudo bem?  "}, "pt", std::nullopt, "pt",
       {"Bom dia. Tudo bem?"}},
      {"same code, region does not count", {"Bom dia."}, "pt", std::nullopt, "pt-BR", {"Bom dia."}},
      {"source equal to the target, never compared with the text", {"Good morning. Ciao."}, "pt", "pt", "en",
       {"Good morning. Ciao."}},
  };
  for (const Case& c : cases) {
    Fixture fixture;
    if (!c.detected.empty()) fixture.recognizer->fallback = c.detected;
    const TextArtifact artifact = fixture.translate(recordingOf(c.texts), c.target, c.source);
    ASSERT_TRUE(artifact.segments) << c.name;
    std::vector<std::string> texts;
    for (const TranscriptSegment& out : *artifact.segments) {
      texts.push_back(out.text);
      EXPECT_EQ(out.language, c.target) << c.name;
    }
    EXPECT_EQ(texts, c.expected) << c.name;
    EXPECT_TRUE(fixture.service->requests().empty()) << c.name;
    EXPECT_EQ(fixture.service->sessionsOpened(), 0) << c.name;
  }
}

TEST(Translate, ScriptsAndGivenSourcesDecide) {
  Fixture fixture;
  fixture.recognizer->languages = {{"Good morning.", "pt"}};  // a given source is never checked
  fixture.translate(recordingOf({"Good morning."}), "pt", "en");
  fixture.recognizer->languages = {{"早上好。", "zh-Hant"}};
  fixture.translate(recordingOf({"早上好。"}), "zh-Hans");
  EXPECT_EQ(fixture.service->requests(),
            (std::vector<Request>{{"en", "pt", "Good morning."}, {"zh-Hant", "zh-Hans", "早上好。"}}));
}

// Without a source, sentences are placed among the target and the service's
// languages whose pair into it is installed or can be installed, so that a
// sentence in one still to be installed asks for it; one that is in none of
// them is named by the confident answer, so that its missing pair is
// reported.
TEST(Translate, SentencesArePlacedAmongTheLanguagesThatReachTheTarget) {
  Fixture fixture;
  fixture.service->languages = {"en", "es", "ca", "pt", "de"};
  fixture.service->statuses = {{{"pt", "en"}, LanguagePairStatus::supported},
                               {{"de", "en"}, LanguagePairStatus::unsupported}};
  fixture.recognizer->placed = {{"The house is red.", "en"},
                                {"La casa es roja.", "es"},
                                {"La casa és vermella.", "ca"},
                                {"A casa é vermelha.", "pt"}};
  fixture.recognizer->languages = {{"Guten Tag.", "de"}};
  const TextArtifact artifact =
      fixture.translate(recordingOf({"The house is red. La casa es roja.", "La casa és vermella."}), "en");
  EXPECT_EQ(fixture.service->requests(),
            (std::vector<Request>{{"es", "en", "La casa es roja."}, {"ca", "en", "La casa és vermella."}}));
  EXPECT_EQ((*artifact.segments)[0].text, "The house is red. [en] La casa es roja.");
  for (const std::vector<std::string>& candidates : fixture.recognizer->candidateLists())
    EXPECT_EQ(candidates, (std::vector<std::string>{"en", "es", "ca", "pt"}));
  EXPECT_EQ(fixture.recognizer->candidateLists().size(), 3u);

  const TextProcessingError missing = textError([&] { fixture.translate(recordingOf({"A casa é vermelha."}), "en"); });
  EXPECT_EQ(missing.kind(), TextProcessingError::Kind::languagesMissing);
  EXPECT_EQ(missing.pair(), (LanguagePair{.source = "pt", .target = "en"}));

  const TextProcessingError error = textError([&] { fixture.translate(recordingOf({"Guten Tag."}), "en"); });
  EXPECT_EQ(error.kind(), TextProcessingError::Kind::unsupported);
  EXPECT_EQ(error.pair(), (LanguagePair{.source = "de", .target = "en"}));
}

// With English-Spanish the only pair installed, Catalan and Galician come
// only with pairs still to be installed. A Catalan sentence that the
// recognizer takes for Spanish would pass untranslated, one it takes for
// English would be garbled through the installed pair: each must ask for
// the Catalan-Spanish pair. A Spanish sentence stays Spanish, and an English
// one goes through its pair.
TEST(Translate, ALanguageThatOnlyAnUninstalledPairBringsAsksForThatPair) {
  struct Case {
    std::string sentence;
    std::string confident;              // the recognizer's answer on its own
    std::optional<std::string> placed;  // its answer among candidates that include this language
    std::string outcome;
  };
  const Case cases[] = {
      {"Tanca la porta.", "es", "ca", "install ca-es"},
      {"Fa calor.", "en", "ca", "install ca-es"},
      {"Pecha a porta.", "es", "gl", "install gl-es"},
      {"La puerta está cerrada.", "es", std::nullopt, "La puerta está cerrada."},
      {"The door is shut.", "en", std::nullopt, "[es] The door is shut."},
  };
  for (const Case& c : cases) {
    Fixture fixture;
    fixture.service->languages = {"en", "es"};
    fixture.service->installable = {"ca", "gl"};
    fixture.service->statuses = {{{"ca", "es"}, LanguagePairStatus::supported},
                                 {{"gl", "es"}, LanguagePairStatus::supported}};
    fixture.recognizer->languages = {{c.sentence, c.confident}};
    if (c.placed) fixture.recognizer->placed = {{c.sentence, *c.placed}};
    const std::string outcome = spanishOutcome(fixture, c.sentence);
    EXPECT_EQ(outcome, c.outcome) << c.sentence;
  }
}

// Where the recognizer has little to go on, the dictionaries that installed
// pairs carry read every word of a sentence: a language whose dictionary
// does not know it is no candidate, one whose dictionary knows every word of
// it keeps it, and one whose dictionary knows more of it than that of the
// language it was placed in takes it. One word a dictionary lacks (a rare
// word, say) decides nothing.
TEST(Translate, DictionariesWeighWhereTheRecognizerHasLittleToGoOn) {
  using platform::lang::WordCoverage;
  struct Case {
    const char* name;
    std::string sentence;
    std::vector<std::string> languages;  // of the installed pairs
    std::string confident;
    std::string placed;
    std::map<std::string, WordCoverage> dictionaries;
    std::string outcome;
  };
  const Case cases[] = {
      {"placed in the target, whose dictionary does not know it", "Tanca la porta ara.", {"en", "es"}, "ca", "es",
       {{"es", {4, 3}}, {"en", {4, 4}}}, "install ca-es"},
      {"read better as another, every word in the target's dictionary", "La puerta est\u00E1 cerrada.", {"en", "es"},
       "es", "gl", {{"es", {4, 0}}, {"en", {4, 4}}}, "La puerta est\u00E1 cerrada."},
      {"placed in the target, an offered language's dictionary knows more", "Ella es va comprar un vestit blau.",
       {"en", "es", "ca"}, "es", "es", {{"es", {7, 2}}, {"ca", {7, 0}}, {"en", {7, 6}}}, "install ca-es"},
      {"one word unknown to the target's dictionary", "Nevar\u00E1 ma\u00F1ana.", {"en", "es"}, "gl", "es",
       {{"es", {2, 1}}, {"en", {2, 2}}}, "Nevar\u00E1 ma\u00F1ana."},
  };
  for (const Case& c : cases) {
    Fixture fixture;
    fixture.service->languages = c.languages;
    fixture.service->installable = {"ca", "gl"};
    fixture.service->statuses = {{{"ca", "es"}, LanguagePairStatus::supported},
                                 {{"gl", "es"}, LanguagePairStatus::supported}};
    for (const auto& [language, coverage] : c.dictionaries)
      fixture.service->dictionaries[language][c.sentence] = coverage;
    fixture.recognizer->languages = {{c.sentence, c.confident}};
    fixture.recognizer->placed = {{c.sentence, c.placed}};
    const std::string outcome = spanishOutcome(fixture, c.sentence);
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }

  // Each dictionary reads all the pieces of a call in one lookup.
  Fixture fixture;
  fixture.service->languages = {"en", "es"};
  fixture.service->installable = {"ca"};
  fixture.service->statuses = {{{"ca", "es"}, LanguagePairStatus::supported}};
  fixture.recognizer->fallback = "es";
  fixture.translate(recordingOf({"La casa es roja. El perro duerme.", "Hace fr\u00EDo."}), "es");
  auto lookups = fixture.service->lookups();
  std::sort(lookups.begin(), lookups.end());
  const std::vector<std::string> pieces = {"La casa es roja. ", "El perro duerme.", "Hace fr\u00EDo."};
  EXPECT_EQ(lookups, (std::vector<std::pair<std::string, std::vector<std::string>>>{{"en", pieces}, {"es", pieces}}));
}

// A service that hands everything to `service`, whose dictionaries read all
// of `texts` in one lookup per language, the first time that language is
// asked for, rather than in a run per translation call: the measurement
// below makes a call per sentence, more than a thousand of them, where a
// dictation makes one for all of its sentences.
class LookedUpAhead final : public platform::lang::TranslationService {
 public:
  LookedUpAhead(std::shared_ptr<platform::lang::TranslationService> service, std::vector<std::string> texts)
      : service_(std::move(service)), texts_(std::move(texts)) {}

  TranslationAvailability availability() const override { return service_->availability(); }
  std::vector<std::string> supportedLanguages() const override { return service_->supportedLanguages(); }
  LanguagePairStatus status(const std::string& source, const std::string& target) const override {
    return service_->status(source, target);
  }
  std::vector<platform::lang::SourceLanguage> languagesInto(const std::string& target) const override {
    return service_->languagesInto(target);
  }
  std::unique_ptr<platform::lang::TranslationSession> openSession(const std::string& source,
                                                                  const std::string& target) override {
    return service_->openSession(source, target);
  }
  void prepare(const std::string& source, const std::string& target, std::stop_token token) override {
    service_->prepare(source, target, token);
  }
  std::optional<std::vector<platform::lang::WordCoverage>> wordCoverage(const std::string& language,
                                                                        const std::vector<std::string>& texts,
                                                                        std::stop_token token) const override {
    std::lock_guard lock(mutex_);
    auto known = lookedUp_.find(language);
    if (known == lookedUp_.end()) {
      std::optional<std::map<std::string, platform::lang::WordCoverage>> all;
      if (auto coverage = service_->wordCoverage(language, texts_, token)) {
        all.emplace();
        for (std::size_t i = 0; i < texts_.size() && i < coverage->size(); ++i) all->emplace(texts_[i], (*coverage)[i]);
      }
      known = lookedUp_.emplace(language, std::move(all)).first;
    }
    if (!known->second) return std::nullopt;
    std::vector<platform::lang::WordCoverage> coverage;
    for (const std::string& text : texts) {
      auto found = known->second->find(text);
      if (found == known->second->end()) {
        const auto alone = service_->wordCoverage(language, {text}, token);
        if (!alone || alone->size() != 1) return std::nullopt;
        found = known->second->emplace(text, alone->front()).first;
      }
      coverage.push_back(found->second);
    }
    return coverage;
  }

 private:
  const std::shared_ptr<platform::lang::TranslationService> service_;
  const std::vector<std::string> texts_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::optional<std::map<std::string, platform::lang::WordCoverage>>> lookedUp_;
};

// Short Catalan sentences dictated for Spanish, where the Catalan-Spanish
// pair is not installed: with English-Spanish alone, and with English-Catalan
// beside it (the pairs scripts/setup installs), each in a data folder of its
// own. A sentence taken for Spanish would be inserted untranslated, one
// taken for English garbled through the English pair: hardly any may pass
// so, and nearly every one must end in the message that names the pair to
// install, while Spanish sentences still pass untouched. Where no Catalan
// pair is installed, Catalan competes with every language Debian pairs with
// Spanish, and a few short sentences read more like Portuguese, French or
// Italian; the message then names that pair. Three sets of sentences, each
// written apart from the others.
TEST(Translate, ShortSentencesOfALanguageWithoutItsPairAskForThePair) {
  namespace fs = std::filesystem;
  const fs::path system = "/usr/share/apertium/modes";
  struct Installation {
    const char* name;
    std::vector<std::string> modes;
    int catalanPairPercent;  // of the Catalan sentences, at least
  };
  const Installation installations[] = {
      {"English-Spanish", {"eng-spa", "spa-eng"}, 85},
      {"English-Spanish and English-Catalan", {"eng-spa", "spa-eng", "eng-cat", "cat-eng"}, 95},
  };
  struct Table {
    std::string file;
    std::string language;
    std::vector<std::string> sentences{};
  };
  std::vector<Table> tables = {{"ca.txt", "ca"},           {"es.txt", "es"},
                               {"second_set/ca.txt", "ca"}, {"second_set/es.txt", "es"},
                               {"third_set/ca.txt", "ca"},  {"third_set/es.txt", "es"}};
  std::vector<std::string> everySentence;
  for (Table& table : tables) {
    std::ifstream lines(std::string(KV_LANGUAGE_RECOGNITION_TABLES) + "/" + table.file);
    ASSERT_TRUE(lines) << table.file;
    for (std::string sentence; std::getline(lines, sentence);)
      if (!sentence.empty()) table.sentences.push_back(sentence);
    EXPECT_GE(table.sentences.size(), 100u) << table.file;
    everySentence.insert(everySentence.end(), table.sentences.begin(), table.sentences.end());
  }
  for (const Installation& installation : installations) {
    test_support::TemporaryDirectory data;
    fs::create_directories(data / "modes");
    for (const std::string& mode : installation.modes) {
      ASSERT_TRUE(fs::exists(system / (mode + ".mode"))) << mode << " (scripts/setup installs it)";
      fs::create_symlink(system / (mode + ".mode"), data / "modes" / (mode + ".mode"));
    }
    const auto service = std::make_shared<platform::lang::ApertiumTranslationService>(
        platform::lang::ApertiumSetup{.dataFolder = data.path()});
    ASSERT_EQ(service->availability(), TranslationAvailability::available) << "apertium is not installed";
    ASSERT_EQ(service->status("ca", "es"), LanguagePairStatus::supported);
    const LocalTextProcessor processor{
        LanguageServices{.translation = std::make_shared<LookedUpAhead>(service, everySentence)}};

    for (const Table& table : tables) {
      const std::string expected = table.language == "ca" ? "install ca-es" : "untouched";
      const int sentences = static_cast<int>(table.sentences.size());
      std::map<std::string, int> outcomes;
      std::vector<std::string> otherwise;
      for (const std::string& sentence : table.sentences) {
        std::string outcome;
        try {
          const TextArtifact artifact = processor.translate(recordingOf({sentence}), "es", std::nullopt, {});
          outcome = (*artifact.segments)[0].text == sentence ? "untouched" : "translated";
        } catch (const TextProcessingError& error) {
          outcome = error.pair() ? (error.kind() == TextProcessingError::Kind::languagesMissing ? "install "
                                                                                                : "unsupported ") +
                                       error.pair()->id()
                                 : error.what();
        }
        ++outcomes[outcome];
        if (outcome != expected) otherwise.push_back(sentence + " -> " + outcome);
      }
      std::printf("%s installed, %s into Spanish, %d sentences:", installation.name, table.file.c_str(), sentences);
      for (const auto& [outcome, count] : outcomes) std::printf(" %s %d;", outcome.c_str(), count);
      std::printf("\n");
      const int percent = table.language == "ca" ? installation.catalanPairPercent : 95;
      EXPECT_GE(outcomes[expected] * 100, sentences * percent)
          << installation.name << " " << table.file << testing::PrintToString(otherwise);
      if (table.language == "ca") {
        EXPECT_LE((outcomes["untouched"] + outcomes["translated"]) * 100, sentences * 5)
            << installation.name << " " << table.file << testing::PrintToString(otherwise);
      }
    }
  }
}

TEST(Translate, PiecesOfEachSegmentTranslatedAndJoined) {
  Fixture fixture;
  fixture.recognizer->languages = {{"Good morning.", "en"}, {"Guten Morgen.", "de"}, {"Bom dia.", "pt"}};
  fixture.service->translations = {{"Good morning.", "Bom dia!"}, {"Guten Morgen.", " Bom dia, pessoal. "}};
  Recording recording = recordingOf({"Good morning. Guten Morgen. Bom dia.", "Guten Morgen.", "Good morning."});
  recording.segments[1].revision = 3;
  recording.segments[1].isFinal = false;
  recording.segments[2].track = "System";
  const Recording before = recording;

  const TextArtifact artifact = fixture.translate(recording, "pt");

  EXPECT_EQ(recording, before);
  ASSERT_TRUE(artifact.segments);
  ASSERT_EQ(artifact.segments->size(), 3u);
  const std::vector<std::string> texts = {"Bom dia! Bom dia, pessoal. Bom dia.", "Bom dia, pessoal.", "Bom dia!"};
  for (std::size_t i = 0; i < 3; ++i) {
    TranscriptSegment expected = recording.segments[i];
    expected.text = texts[i];
    expected.language = "pt";
    EXPECT_EQ((*artifact.segments)[i], expected);
  }
  Recording translated = recording;
  translated.segments = *artifact.segments;
  EXPECT_EQ(artifact.text, translated.transcript());
  EXPECT_EQ(artifact.sourceDigest, TranscriptIdentity::digest(recording.segments));
  EXPECT_TRUE(recording.isCurrent(artifact));
  EXPECT_EQ(artifact.engine, "Apple Translation \u00B7 local");
  // One session and one status query per pair, for the whole call.
  EXPECT_EQ(fixture.service->sessionsOpened(), 2);
  EXPECT_EQ(fixture.service->statusQueries(), 2);
  EXPECT_EQ(fixture.service->requests().size(), 4u);
}

TEST(Translate, LongSentenceGoesOutInSeveralRequests) {
  Fixture fixture;
  std::string sentence;
  while (sentence.size() < 4000) sentence += "palavra ";
  sentence += "fim";
  const TextArtifact artifact = fixture.translate(recordingOf({sentence}), "de", "pt");
  const std::vector<Request> requests = fixture.service->requests();
  ASSERT_GE(requests.size(), 3u);
  std::string expected;
  for (const Request& request : requests) {
    EXPECT_LE(request.text.size(), 1800u);
    if (!expected.empty()) expected += ' ';
    expected += "[de] ";
    expected += kestrelvox::trimAscii(request.text);
  }
  EXPECT_EQ((*artifact.segments)[0].text, expected);
}

TEST(Translate, TranslatorsAreToldThePiecesOfTheirPair) {
  Fixture fixture;
  fixture.recognizer->languages = {
      {"Good morning.", "en"}, {"Guten Morgen.", "de"}, {"Good night.", "en"}, {"Bom dia.", "pt"}};
  const TextProcessingError error = textError([&] {
    fixture.translate(recordingOf({"Good morning. Guten Morgen.", "Bom dia. Good night.", "Hmm.", "Good night."}), "pt");
  });
  EXPECT_EQ(error.kind(), TextProcessingError::Kind::undetected);
  // Told when opened: the rest of its pieces up to the one where the call ends.
  EXPECT_EQ(fixture.service->expectations(),
            (std::vector<FakeTranslationService::Expectation>{{"en", "pt", {"Good morning. ", "Good night."}},
                                                              {"de", "pt", {"Guten Morgen."}}}));
  EXPECT_EQ(fixture.service->requests().size(), 3u);
}

TEST(Translate, ProgressBeforeEachSegment) {
  Fixture fixture;
  std::vector<std::pair<std::string, std::size_t>> seen;  // text, requests made by then
  const TextArtifact artifact = fixture.processor.translate(
      recordingOf({"One.", "Two.", "Three."}), "pt", "en",
      [&](const std::string& text) { seen.emplace_back(text, fixture.service->requests().size()); });
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::size_t>>{
                      {"Translating PT \u00B7 segment 1 of 3\u2026", 0},
                      {"Translating PT \u00B7 segment 2 of 3\u2026", 1},
                      {"Translating PT \u00B7 segment 3 of 3\u2026", 2}}));
  EXPECT_EQ(fixture.service->requests().size(), 3u);
}

TEST(Translate, CancellingDuringARequest) {
  Fixture fixture;
  fixture.service->blocking = "Two.";
  std::exception_ptr failure;
  std::jthread call([&](std::stop_token token) {
    try {
      fixture.processor.translate(recordingOf({"One.", "Two.", "Three."}), "pt", "en", {}, token);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  fixture.service->waitUntilBlocked();
  call.request_stop();
  call.join();
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), platform::sys::CancellationError);
  EXPECT_EQ(fixture.service->cancels(), 1);
  EXPECT_EQ(fixture.service->requests().size(), 2u);
}

TEST(Translate, CancelledBeforeStart) {
  Fixture fixture;
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(fixture.processor.translate(recordingOf({"One."}), "pt", "en", {}, stop.get_token()),
               platform::sys::CancellationError);
  EXPECT_TRUE(fixture.progress.empty());
}

TEST(LanguageCatalog, OptionsAndNames) {
  EXPECT_EQ(LanguageCatalog::name("pt-BR"), "Portuguese (Brazil)");
  EXPECT_EQ(LanguageCatalog::name("qx"), "qx");
  // Equal names are told apart by their identifiers; duplicates give one
  // option; names equal but for case keep the code-point order.
  EXPECT_EQ(LanguageCatalog::options({"qx", "pt_BR", "de", "QX", "pt-BR", "de", "en"}),
            (std::vector<LanguageOption>{{"en", "English"},
                                         {"de", "German"},
                                         {"pt_BR", "Portuguese (Brazil) [pt_BR]"},
                                         {"pt-BR", "Portuguese (Brazil) [pt-BR]"},
                                         {"QX", "QX"},
                                         {"qx", "qx"}}));
  EXPECT_TRUE(LanguageCatalog::options({}).empty());
}

TEST(LanguageCatalog, LanguagesOfTheServiceByMinimalIdentifier) {
  FakeTranslationService service;
  service.languages = {"pt-BR", "en-US", "de", "pt", "zh-Hant-TW", "en"};
  EXPECT_EQ(LocalTextProcessor::languages(service),
            (std::vector<LanguageOption>{{"zh-TW", "Chinese (Taiwan)"},
                                         {"en", "English"},
                                         {"de", "German"},
                                         {"pt", "Portuguese"}}));
  service.available = TranslationAvailability::unsupportedPlatform;
  EXPECT_TRUE(LocalTextProcessor::languages(service).empty());
}

}  // namespace
}  // namespace translation_test
}  // namespace talvex
