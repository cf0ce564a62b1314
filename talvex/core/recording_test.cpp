#include "talvex/core/recording.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "kestrelvox/shared/text/unicode_text.h"
#include "platform/sys/json_text.h"
#include "test_support/base/comma_locale.h"

namespace talvex {
namespace {

using Json = nlohmann::json;

std::set<std::string> recordKeysOf(const Json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

// A record with every field, as the sibling application writes it: its
// encoder's spacing, "\/" in strings, a lower-case UUID, whole numbers
// without a fraction, the sections of a set in any order.
constexpr const char* kSiblingRecord = R"({
  "analysis" : {
    "createdAt" : 790000100.5,
    "entries" : [
      {
        "completed" : true,
        "id" : "0F8FAD5B-D9CB-469F-A165-70867728950E",
        "section" : "actions",
        "segmentID" : "7C9E6679-7425-40DE-944B-E07FC1F90AE7",
        "start" : 4.25,
        "text" : "Send the notes",
        "track" : "Remote"
      }
    ],
    "options" : {
      "includeSummary" : false,
      "sections" : [
        "decisions",
        "actions"
      ]
    },
    "sourceDigest" : "ca71da72fc248dbdfe0960acfbca6fe339865a9dc454376b293a4ffdecfadf8b",
    "summary" : "We met."
  },
  "analysisOptions" : {
    "includeSummary" : true,
    "sections" : [
      "keyPoints"
    ]
  },
  "audioFiles" : [
    "microphone.caf",
    "system.caf"
  ],
  "callOrigin" : {
    "appName" : "Meetings",
    "bundleIdentifier" : "org.example.meetings",
    "evidence" : "likely",
    "meetingTitle" : "Weekly  sync",
    "observedAt" : 790000000,
    "service" : "Webex"
  },
  "createdAt" : 790000000.123456,
  "dictationTarget" : "de",
  "duration" : 12.5,
  "engine" : "Parakeet",
  "failure" : "Earlier failure",
  "favorite" : true,
  "id" : "e621e1f8-c36c-495a-93fc-0c247a3e6e5f",
  "offsets" : {
    "microphone.caf" : 0,
    "system.caf" : 0.125
  },
  "segments" : [
    {
      "end" : 4.2,
      "id" : "7C9E6679-7425-40DE-944B-E07FC1F90AE7",
      "isFinal" : true,
      "revision" : 2,
      "start" : 0,
      "text" : "Hello and\/or goodbye",
      "track" : "Microphone"
    }
  ],
  "state" : "done",
  "summary" : {
    "createdAt" : 790000200,
    "engine" : "Local summary",
    "sourceDigest" : "ca71da72fc248dbdfe0960acfbca6fe339865a9dc454376b293a4ffdecfadf8b",
    "text" : "A summary"
  },
  "textJob" : {
    "kind" : "translation",
    "state" : "done"
  },
  "title" : "Meeting",
  "translations" : {
    "de" : {
      "createdAt" : 790000300.75,
      "engine" : "Local translation",
      "segments" : [
        {
          "end" : 4.2,
          "id" : "7C9E6679-7425-40DE-944B-E07FC1F90AE7",
          "isFinal" : true,
          "language" : "de",
          "revision" : 0,
          "start" : 0,
          "text" : "Hallo",
          "track" : "Microphone"
        }
      ],
      "sourceDigest" : "ca71da72fc248dbdfe0960acfbca6fe339865a9dc454376b293a4ffdecfadf8b",
      "text" : "Hallo"
    }
  }
})";

void expectSiblingRecordRoundTrip() {
  const Recording recording = decodeRecording(kSiblingRecord);
  EXPECT_EQ(recording.id.toString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(kestrelvox::secondsSinceReferenceDate(recording.createdAt), 790000000.123456);
  EXPECT_EQ(recording.duration, 12.5);
  EXPECT_EQ(recording.offsets.at("system.caf"), 0.125);
  ASSERT_EQ(recording.segments.size(), 1u);
  EXPECT_EQ(recording.segments[0].text, "Hello and/or goodbye");
  EXPECT_EQ(recording.segments[0].revision, 2);
  EXPECT_FALSE(recording.segments[0].language);
  EXPECT_EQ(recording.favorite, true);
  ASSERT_TRUE(recording.callOrigin);
  EXPECT_EQ(recording.callOrigin->meetingTitle, "Weekly  sync") << "a stored title is not cleaned on reading";
  ASSERT_TRUE(recording.analysis);
  const std::set<AnalysisSection> sections = {AnalysisSection::actions, AnalysisSection::decisions};
  EXPECT_EQ(recording.analysis->options, (AnalysisOptions{.includeSummary = false, .sections = sections}));
  EXPECT_TRUE(recording.analysis->entries.at(0).completed);
  EXPECT_EQ(recording.translations->at("de").segments->at(0).language, "de");
  EXPECT_FALSE(recording.textJob->message);

  // Written again, the record holds the same values under the same keys, at
  // every level; only the UUID's case and the set's order are normalised.
  const std::string text = encodeRecording(recording);
  Json expected = platform::sys::parseJson(kSiblingRecord);
  expected["id"] = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
  expected["analysis"]["options"]["sections"] = {"actions", "decisions"};
  EXPECT_EQ(platform::sys::parseJson(text), expected);
  EXPECT_EQ(decodeRecording(text), recording);
}

TEST(Recording, SiblingRecordReadsAndWritesBackTheSameValues) { expectSiblingRecordRoundTrip(); }

TEST(Recording, RecordsIgnoreADecimalCommaLocale) {
  test_support::CommaNumericLocale comma;
  ASSERT_FALSE(comma.name().empty()) << "no decimal-comma locale is installed (scripts/setup adds de_DE.UTF-8)";
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  expectSiblingRecordRoundTrip();
  EXPECT_NE(encodeRecording(Recording{.duration = 2.5}).find("\"duration\": 2.5"), std::string::npos);
}

TEST(Recording, FreshRecordWritesItsEightKeysSortedAndIndented) {
  const Recording fresh{.title = "Dictation"};
  const std::string text = encodeRecording(fresh);
  const Json json = platform::sys::parseJson(text);
  EXPECT_EQ(recordKeysOf(json), (std::set<std::string>{"audioFiles", "createdAt", "duration", "id", "offsets", "segments",
                                                 "state", "title"}));
  EXPECT_EQ(json["audioFiles"], Json::array());
  EXPECT_EQ(json["offsets"], Json::object());
  EXPECT_EQ(json["segments"], Json::array());
  EXPECT_EQ(json["duration"], 0);
  EXPECT_EQ(json["state"], "recording");
  EXPECT_EQ(json["title"], "Dictation");
  EXPECT_EQ(json["id"], fresh.id.toString());
  EXPECT_TRUE(json["createdAt"].is_number());
  EXPECT_EQ(text.rfind("{\n  \"audioFiles\": [],\n  \"createdAt\": ", 0), 0u) << text;
  // Made now, it equals itself after the file's round trip.
  EXPECT_EQ(decodeRecording(text), fresh);
}

TEST(Recording, MissingNullOrMistypedValuesFailTheWholeRecord) {
  const Json base = platform::sys::parseJson(kSiblingRecord);
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
  };
  const Case cases[] = {
      {"no duration", [](Json& j) { j.erase("duration"); }},
      {"segments null", [](Json& j) { j["segments"] = nullptr; }},
      {"segment without revision", [](Json& j) { j["segments"][0].erase("revision"); }},
      {"segment without isFinal", [](Json& j) { j["segments"][0].erase("isFinal"); }},
      {"fractional revision", [](Json& j) { j["segments"][0]["revision"] = 1.5; }},
      {"revision beyond 64 bits", [](Json& j) { j["segments"][0]["revision"] = 1e19; }},
      {"isFinal as a number", [](Json& j) { j["segments"][0]["isFinal"] = 1; }},
      {"optional of the wrong type", [](Json& j) { j["favorite"] = "yes"; }},
      {"id not a UUID", [](Json& j) { j["id"] = "E621E1F8"; }},
      {"createdAt as text", [](Json& j) { j["createdAt"] = "yesterday"; }},
      {"offset as text", [](Json& j) { j["offsets"]["system.caf"] = "0.1"; }},
      {"audio file name as a number", [](Json& j) { j["audioFiles"][1] = 3; }},
      {"artifact without engine", [](Json& j) { j["summary"].erase("engine"); }},
      {"translation segment without text", [](Json& j) { j["translations"]["de"]["segments"][0].erase("text"); }},
      {"job without state", [](Json& j) { j["textJob"].erase("state"); }},
      {"analysis without sourceDigest", [](Json& j) { j["analysis"].erase("sourceDigest"); }},
      {"entry without completed", [](Json& j) { j["analysis"]["entries"][0].erase("completed"); }},
      {"unknown section", [](Json& j) { j["analysis"]["entries"][0]["section"] = "risks"; }},
      {"options without sections", [](Json& j) { j["analysisOptions"].erase("sections"); }},
      {"origin without service", [](Json& j) { j["callOrigin"].erase("service"); }},
      {"evidence other than likely", [](Json& j) { j["callOrigin"]["evidence"] = "certain"; }},
      {"not an object", [](Json& j) { j = Json::array({j}); }},
  };
  for (const Case& c : cases) {
    Json changed = base;
    c.change(changed);
    EXPECT_THROW(decodeRecording(platform::sys::dumpJson(changed)), RecordDecodingError) << c.name;
  }
  for (const char* text : {"", "{", R"({"duration": 1e400})"}) {
    EXPECT_THROW(decodeRecording(text), RecordDecodingError) << text;
  }
  try {
    Json changed = base;
    changed["translations"]["de"]["segments"][0].erase("revision");
    decodeRecording(platform::sys::dumpJson(changed));
  } catch (const RecordDecodingError& error) {
    EXPECT_EQ(error.path(), "translations.de.segments[0].revision");
  }
}

TEST(Recording, AbsentOptionalsAndUnknownKeys) {
  Json json = platform::sys::parseJson(kSiblingRecord);
  json["favorite"] = nullptr;
  json["textJob"]["message"] = nullptr;
  json["callOrigin"].erase("meetingTitle");
  json["analysis"].erase("summary");
  json["translations"]["de"].erase("segments");
  json["segments"][0]["revision"] = 3.0;  // integral, written by some encoders with a fraction
  json["laterFeature"] = {{"anything", 1}};
  json["segments"][0]["laterFeature"] = true;

  const Recording recording = decodeRecording(platform::sys::dumpJson(json));
  EXPECT_FALSE(recording.favorite);
  EXPECT_FALSE(recording.textJob->message);
  EXPECT_FALSE(recording.callOrigin->meetingTitle);
  EXPECT_FALSE(recording.analysis->summary);
  EXPECT_FALSE(recording.translations->at("de").segments);
  EXPECT_EQ(recording.segments[0].revision, 3);

  const Json written = platform::sys::parseJson(encodeRecording(recording));
  EXPECT_FALSE(written.contains("laterFeature"));
  EXPECT_FALSE(written["segments"][0].contains("laterFeature"));
  EXPECT_FALSE(written.contains("favorite")) << "absent optionals are left out, never null";
  EXPECT_FALSE(written["textJob"].contains("message"));
  EXPECT_FALSE(written["callOrigin"].contains("meetingTitle"));
  EXPECT_FALSE(written["analysis"].contains("summary"));
  EXPECT_FALSE(written["translations"]["de"].contains("segments"));
}

TEST(Recording, NonFiniteNumbersAreNotWritten) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Recording base = decodeRecording(kSiblingRecord);
  struct Case {
    std::function<void(Recording&)> change;
    const char* path;
  };
  const Case cases[] = {
      {[&](Recording& r) { r.duration = nan; }, "duration"},
      {[&](Recording& r) { r.offsets["system.caf"] = -inf; }, "offsets.system.caf"},
      {[&](Recording& r) { r.segments[0].end = inf; }, "segments[0].end"},
      {[&](Recording& r) { r.translations->at("de").segments->at(0).start = nan; },
       "translations.de.segments[0].start"},
      {[&](Recording& r) { r.analysis->entries[0].start = nan; }, "analysis.entries[0].start"},
  };
  for (const Case& c : cases) {
    Recording changed = base;
    c.change(changed);
    try {
      encodeRecording(changed);
      ADD_FAILURE() << c.path << " was written";
    } catch (const RecordEncodingError& error) {
      EXPECT_EQ(error.path(), c.path);
    }
  }
}

TEST(Recording, TranscriptText) {
  struct Case {
    double start;
    const char* time;
  };
  const Case cases[] = {
      {3725.9, "[62:05]"},
      {-0.4, "[00:00]"},
      {59.99, "[00:59]"},
      {std::numeric_limits<double>::quiet_NaN(), "[00:00]"},
      {-1e300, "[00:00]"},
      // 2^63 - 1 seconds: the largest count of whole seconds.
      {1e300, "[153722867280912930:07]"},
  };
  for (const Case& c : cases) {
    const Recording recording{.segments = {TranscriptSegment{.start = c.start, .track = "T", .text = "A"}}};
    EXPECT_EQ(recording.transcript(), std::string(c.time) + " T\nA") << c.start;
  }

  const Recording two{.segments = {TranscriptSegment{.start = 0, .end = 4, .track = "T", .text = "A"},
                                   TranscriptSegment{.start = 4.2, .end = 6, .track = "T", .text = "B"}}};
  EXPECT_EQ(two.transcript(), "[00:00] T\nA\n\n[00:04] T\nB");
  EXPECT_EQ(Recording{}.transcript(), "");
}

TEST(Recording, ArtifactsMadeBeforeAnEditAreStale) {
  Recording recording{.segments = {TranscriptSegment{.start = 0, .end = 1, .track = "T", .text = "Hello"}}};
  const TextArtifact translation{.text = "Hallo", .sourceDigest = recording.sourceDigest(), .engine = "local"};
  recording.translations = std::map<std::string, TextArtifact>{{"de", translation}};
  EXPECT_TRUE(recording.isCurrent(translation));
  recording.segments[0].revision += 1;
  EXPECT_TRUE(recording.isCurrent(translation)) << "a revision count alone does not change the transcript";
  recording.segments[0].text = "Hello there";
  EXPECT_FALSE(recording.isCurrent(recording.translations->at("de")));
}

TEST(TranscriptSegment, JoinTokensTrimsWhiteSpaceAndLineBreaks) {
  EXPECT_EQ(TranscriptSegment::joinTokens({" Hello", ",", " world", ".\n"}), "Hello, world.");
  // U+3000 ideographic space and U+2028 line separator count as white space.
  EXPECT_EQ(TranscriptSegment::joinTokens({"\xE3\x80\x80", "a b", "\xE2\x80\xA8"}), "a b");
  EXPECT_EQ(TranscriptSegment::joinTokens({" ", "\t"}), "");
  EXPECT_EQ(TranscriptSegment::joinTokens({}), "");
  const TranscriptSegment fresh{.start = 1, .end = 2, .track = "T", .text = "x"};
  EXPECT_EQ(fresh.revision, 0);
  EXPECT_TRUE(fresh.isFinal);
  EXPECT_NE(fresh.id, (TranscriptSegment{}.id));
}

TEST(MeetingAnalysis, SectionsAndOptions) {
  std::vector<std::string> rawValues, titles;
  for (const AnalysisSection section : AnalysisSection::allCases()) {
    rawValues.emplace_back(section.rawValue());
    titles.emplace_back(section.title());
    EXPECT_EQ(AnalysisSection::fromRawValue(section.id()), section);
  }
  EXPECT_EQ(rawValues, (std::vector<std::string>{"keyPoints", "actions", "painPoints", "topics", "decisions"}));
  EXPECT_EQ(titles, (std::vector<std::string>{"Key points", "Action items", "Pain points", "Topics", "Decisions"}));
  EXPECT_FALSE(AnalysisSection::fromRawValue("KeyPoints"));

  const AnalysisOptions defaults;
  EXPECT_TRUE(defaults.includeSummary);
  EXPECT_EQ(defaults.sections, std::set<AnalysisSection>{AnalysisSection::keyPoints});
  EXPECT_FALSE(defaults.isEmpty());
  EXPECT_FALSE((AnalysisOptions{.includeSummary = false}).isEmpty());
  EXPECT_TRUE((AnalysisOptions{.includeSummary = false, .sections = {}}).isEmpty());

  // Options decode the same whatever the order of their sections.
  const AnalysisOptions built{.sections = {AnalysisSection::topics, AnalysisSection::painPoints}};
  for (const char* sections : {R"(["topics", "painPoints"])", R"(["painPoints", "topics"])"}) {
    const auto json =
        platform::sys::parseJson(std::string(R"({"includeSummary": true, "sections": )") + sections + "}");
    EXPECT_EQ(json.get<AnalysisOptions>(), built) << sections;
  }
}

TEST(CallOrigin, TitlesAreCleanedWhenMade) {
  const std::string emoji = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // one family
  std::string long300;
  for (int i = 0; i < 150; ++i) long300 += i % 2 == 0 ? emoji : "a";
  for (int i = 0; i < 150; ++i) long300 += "b";
  std::string first160;
  for (int i = 0; i < 150; ++i) first160 += i % 2 == 0 ? emoji : "a";
  for (int i = 0; i < 10; ++i) first160 += "b";

  struct Case {
    const char* name;
    std::optional<std::string> title;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {"tabs, line breaks, repeated blanks", "  Weekly\tsync \r\n with\n\nteam  ", "Weekly sync with team"},
      {"control characters and other white space",
       "a\x07"
       "b\xC2\xA0"
       "c\xE2\x80\xA8"
       "d",
       "a b c d"},
      {"300 characters with emoji", long300, first160},
      {"blank", " \t\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"none", std::nullopt, std::nullopt},
  };
  const Date observed = recordDateNow();
  for (const Case& c : cases) {
    const CallOrigin origin("Meetings", "org.example.meetings", "Webex", c.title, observed);
    EXPECT_EQ(origin.meetingTitle, c.stored) << c.name;
    EXPECT_EQ(origin.evidence, CallOrigin::Evidence::likely);
  }
  EXPECT_EQ(kestrelvox::graphemeCount(*cleanMeetingTitle(long300)), 160u);
}

}  // namespace
}  // namespace talvex
