#include "kestrelvox/speaker/speaker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/sys/json_text.h"

namespace kestrelvox {
namespace {

using std::chrono::seconds;

const SpeakerTime kBase = dateFromReferenceSeconds(700000000.0);

// Entries at kBase + first, kBase + first + 1, ... (oldest first), each a
// distinct direction so the mean shows which entries were kept.
std::vector<RawEmbedding> history(int count, int first = 0) {
  std::vector<RawEmbedding> entries;
  for (int i = 0; i < count; ++i) {
    const float angle = 0.01f * static_cast<float>(first + i);
    entries.emplace_back(Uuid::random(), std::vector<float>{std::cos(angle), std::sin(angle)},
                         kBase + seconds(first + i));
  }
  return entries;
}

Speaker speakerWith(std::vector<RawEmbedding> entries, std::string id = "1") {
  Speaker speaker(std::move(id), std::nullopt, {1, 0}, 10.0f, kBase, kBase);
  speaker.rawEmbeddings = std::move(entries);
  return speaker;
}

std::vector<double> timestamps(const std::vector<RawEmbedding>& entries) {
  std::vector<double> result;
  for (const auto& e : entries) result.push_back(secondsSinceReferenceDate(e.timestamp()) - 700000000.0);
  return result;
}

TEST(Speaker, ConstructionDefaultsAndNormalization) {
  const Speaker anonymous(std::nullopt, std::nullopt, {3, 4});
  const auto parsed = Uuid::parse(anonymous.id());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->toString(), anonymous.id());
  EXPECT_EQ(anonymous.name, anonymous.id());
  EXPECT_EQ(anonymous.createdAt, anonymous.updatedAt);
  EXPECT_EQ(anonymous.updateCount, 1);
  EXPECT_TRUE(anonymous.rawEmbeddings.empty());
  EXPECT_FALSE(anonymous.isPermanent);
  EXPECT_FLOAT_EQ(anonymous.currentEmbedding[0], 0.6f);
  EXPECT_FLOAT_EQ(anonymous.currentEmbedding[1], 0.8f);
  EXPECT_NE(Speaker(std::nullopt, std::nullopt, {1}).id(), anonymous.id());

  const Speaker four("4", std::nullopt, {0, 0, 0}, 2.5f, kBase, std::nullopt, true);
  EXPECT_EQ(four.name, "4");
  EXPECT_EQ(four.currentEmbedding, (std::vector<float>{0, 0, 0}));  // a zero vector stays zero
  EXPECT_EQ(four.createdAt, kBase);
  EXPECT_GT(four.updatedAt, kBase);
  EXPECT_EQ(four.duration, 2.5f);
  EXPECT_TRUE(four.isPermanent);
}

TEST(Speaker, WeakEmbeddingsAreIgnored) {
  // 0.06f² + 0.08f² is exactly 0.01f: not above the limit.
  const std::vector<float> weak{0.06f, 0.08f};
  Speaker speaker = speakerWith({});
  const Speaker before = speaker;

  RawEmbedding weakRaw(Uuid::random(), weak, kBase);
  // The constructor normalizes; the stored form of a decoded entry does not.
  nlohmann::json stored = weakRaw;
  stored["embedding"] = {0.06f, 0.08f};
  speaker.addRawEmbedding(stored.get<RawEmbedding>());
  EXPECT_TRUE(speaker.rawEmbeddings.empty());

  speaker.updateMainEmbedding(3.0f, weak, Uuid::random(), 0.9f);
  speaker.updateMainEmbedding(3.0f, {NAN, 1.0f}, Uuid::random(), 0.9f);
  EXPECT_TRUE(speaker.rawEmbeddings.empty());
  EXPECT_EQ(speaker.duration, before.duration);
  EXPECT_EQ(speaker.updateCount, before.updateCount);
  EXPECT_EQ(speaker.updatedAt, before.updatedAt);
  EXPECT_EQ(speaker.currentEmbedding, before.currentEmbedding);
}

TEST(Speaker, HistoryHoldsFiftyAndDropsTheOldest) {
  Speaker speaker = speakerWith({});
  const auto entries = history(51);
  for (const auto& entry : entries) speaker.addRawEmbedding(entry);
  ASSERT_EQ(speaker.rawEmbeddings.size(), 50u);
  EXPECT_EQ(speaker.rawEmbeddings.front().segmentId(), entries[1].segmentId());
  EXPECT_EQ(speaker.rawEmbeddings.back().segmentId(), entries[50].segmentId());
}

TEST(Speaker, FullNewestFirstHistoryKeepsItsNewestEntry) {
  // A merge of 60 entries leaves the 50 newest, newest first. The next entry
  // must push out the oldest (now at the back), not the newest at the front.
  Speaker destination = speakerWith(history(30, 0));
  destination.mergeWith(speakerWith(history(30, 30), "2"));
  ASSERT_EQ(timestamps(destination.rawEmbeddings).front(), 59.0);
  ASSERT_EQ(timestamps(destination.rawEmbeddings).back(), 10.0);

  destination.addRawEmbedding(RawEmbedding(Uuid::random(), {0, 1}, kBase + seconds(100)));
  const auto times = timestamps(destination.rawEmbeddings);
  ASSERT_EQ(times.size(), 50u);
  EXPECT_EQ(times.front(), 59.0);
  EXPECT_EQ(times[48], 11.0);
  EXPECT_EQ(times.back(), 100.0);

  destination.updateMainEmbedding(1.0f, {1, 1}, Uuid::random(), 0.9f);
  const auto later = timestamps(destination.rawEmbeddings);
  EXPECT_EQ(later.front(), 59.0);
  EXPECT_EQ(later[47], 12.0);
}

TEST(Speaker, MergeKeepsTheNewestFiftyNewestFirst) {
  Speaker destination = speakerWith(history(30, 0));
  destination.updateCount = 3;
  destination.isPermanent = true;
  Speaker source = speakerWith(history(30, 30), "2");
  source.duration = 5.0f;
  source.updateCount = 4;
  destination.mergeWith(source, std::string("Alice"));

  std::vector<double> expected;
  for (int t = 59; t >= 10; --t) expected.push_back(t);
  EXPECT_EQ(timestamps(destination.rawEmbeddings), expected);
  EXPECT_EQ(destination.id(), "1");
  EXPECT_EQ(destination.name, "Alice");
  EXPECT_EQ(destination.duration, 15.0f);
  EXPECT_EQ(destination.updateCount, 7);
  EXPECT_EQ(destination.createdAt, kBase);
  EXPECT_TRUE(destination.isPermanent);
  EXPECT_GT(destination.updatedAt, kBase);

  // Within the limit: concatenated, destination's entries first, names kept.
  Speaker small = speakerWith(history(20, 40));
  small.mergeWith(speakerWith(history(20, 0), "2"));
  std::vector<double> joined;
  for (int t = 40; t < 60; ++t) joined.push_back(t);
  for (int t = 0; t < 20; ++t) joined.push_back(t);
  EXPECT_EQ(timestamps(small.rawEmbeddings), joined);
  EXPECT_EQ(small.name, "1");
}

TEST(Speaker, RecalculationUsesEntriesOfTheFirstEntrysLength) {
  Speaker speaker = speakerWith({});
  std::vector<float> wide(256, 0.0f);
  wide[0] = 1;
  std::vector<float> otherWide(256, 0.0f);
  otherWide[1] = 1;
  std::vector<float> narrow(192, 0.0f);
  narrow[2] = 1;
  speaker.rawEmbeddings = {RawEmbedding(Uuid::random(), wide, kBase), RawEmbedding(Uuid::random(), narrow, kBase),
                           RawEmbedding(Uuid::random(), otherWide, kBase)};
  speaker.recalculateMainEmbedding();
  ASSERT_EQ(speaker.currentEmbedding.size(), 256u);
  EXPECT_FLOAT_EQ(speaker.currentEmbedding[0], std::sqrt(0.5f));
  EXPECT_FLOAT_EQ(speaker.currentEmbedding[1], std::sqrt(0.5f));
  EXPECT_EQ(speaker.currentEmbedding[2], 0.0f);
}

TEST(Speaker, RemoveRawEmbedding) {
  Speaker speaker = speakerWith(history(3));
  const Uuid first = speaker.rawEmbeddings[0].segmentId();
  const SpeakerTime before = speaker.updatedAt;
  EXPECT_FALSE(speaker.removeRawEmbedding(Uuid::random()).has_value());
  EXPECT_EQ(speaker.rawEmbeddings.size(), 3u);
  EXPECT_EQ(speaker.updatedAt, before);

  const auto removed = speaker.removeRawEmbedding(first);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->segmentId(), first);
  EXPECT_EQ(speaker.rawEmbeddings.size(), 2u);
  EXPECT_GT(speaker.updatedAt, before);
  // The mean of the remaining two directions, 0.01 and 0.02 rad.
  EXPECT_NEAR(speaker.currentEmbedding[1], std::sin(0.015f), 1e-6f);

  // Emptying the history leaves the main embedding as it was.
  speaker.removeRawEmbedding(speaker.rawEmbeddings[0].segmentId());
  const auto kept = speaker.currentEmbedding;
  ASSERT_TRUE(speaker.removeRawEmbedding(speaker.rawEmbeddings[0].segmentId()).has_value());
  EXPECT_TRUE(speaker.rawEmbeddings.empty());
  EXPECT_EQ(speaker.currentEmbedding, kept);
}

TEST(Speaker, MovingAverageBlendsTheRecalculatedMean) {
  Speaker speaker("1", std::nullopt, {1, 0}, 1.0f, kBase, kBase);
  speaker.addRawEmbedding(RawEmbedding(Uuid::random(), {1, 0}, kBase));
  speaker.updateMainEmbedding(2.0f, {0, 3}, Uuid::random(), 0.9f);
  // History [1, 0], [0, 1]: mean (1/√2, 1/√2); blended 0.9 · mean + 0.1 · (0, 1),
  // then normalized. Blending the old main embedding (1, 0) would give
  // (0.994, 0.110).
  const double m = 0.9 / std::sqrt(2.0);
  const double norm = std::hypot(m, m + 0.1);
  ASSERT_EQ(speaker.currentEmbedding.size(), 2u);
  EXPECT_NEAR(speaker.currentEmbedding[0], m / norm, 1e-6);
  EXPECT_NEAR(speaker.currentEmbedding[1], (m + 0.1) / norm, 1e-6);
  EXPECT_EQ(speaker.duration, 3.0f);
  EXPECT_EQ(speaker.updateCount, 2);
  ASSERT_EQ(speaker.rawEmbeddings.size(), 2u);
  EXPECT_EQ(speaker.rawEmbeddings[1].embedding(), (std::vector<float>{0, 1}));

  // An embedding of another length is recorded but not blended.
  Speaker wide("2", std::nullopt, {1, 0, 0}, 0.0f, kBase, kBase);
  wide.updateMainEmbedding(1.0f, {0, 2}, Uuid::random(), 0.9f);
  EXPECT_EQ(wide.currentEmbedding, (std::vector<float>{0, 1}));  // the history's mean
  EXPECT_EQ(wide.updateCount, 2);
}

TEST(Speaker, SnapshotIds) {
  struct Case {
    const char* id;
    std::optional<std::int64_t> number;
  };
  for (const Case& c : {Case{"7", 7}, Case{"+7", 7}, Case{"-3", -3}, Case{"0042", 42},
                        Case{"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                        Case{"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
                        Case{"9223372036854775808", std::nullopt}, Case{"speaker-a", std::nullopt},
                        Case{"7a", std::nullopt}, Case{"+", std::nullopt}, Case{"-", std::nullopt},
                        Case{"", std::nullopt}, Case{"+-3", std::nullopt}, Case{" 7", std::nullopt},
                        Case{"7 ", std::nullopt}, Case{"٣", std::nullopt}}) {
    EXPECT_EQ(parseInt64(c.id), c.number) << c.id;
    const SendableSpeaker snapshot = speakerWith({}, c.id).toSendable();
    if (c.number) {
      EXPECT_EQ(snapshot.id(), *c.number) << c.id;
    } else {
      EXPECT_GE(snapshot.id(), 0) << c.id;
      EXPECT_EQ(snapshot.id(), detail::snapshotIdFromHash(std::hash<std::string>{}(c.id))) << c.id;
    }
  }
  // The smallest 64-bit hash has no magnitude: it maps to the largest value.
  EXPECT_EQ(detail::snapshotIdFromHash(0x8000000000000000ull), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(detail::snapshotIdFromHash(static_cast<std::uint64_t>(-5)), 5);
  EXPECT_EQ(detail::snapshotIdFromHash(5), 5);
}

TEST(Speaker, SnapshotCopiesFieldsAndLabels) {
  Speaker speaker = speakerWith({}, "12");
  speaker.name = "";
  speaker.duration = 4.5f;
  const SendableSpeaker snapshot(speaker);
  EXPECT_EQ(snapshot.label(), "Speaker #12");
  EXPECT_EQ(snapshot.duration(), 4.5f);
  EXPECT_EQ(snapshot.mainEmbedding(), speaker.currentEmbedding);
  EXPECT_EQ(snapshot.createdAt(), speaker.createdAt);
  EXPECT_EQ(snapshot.updatedAt(), speaker.updatedAt);
  EXPECT_EQ(SendableSpeaker(3, "Bob", 0, {}, kBase, kBase).label(), "Bob");
}

TEST(Speaker, IdentityAndHashing) {
  Speaker a = speakerWith({}, "5");
  Speaker b = speakerWith(history(2), "5");
  b.name = "Other";
  EXPECT_EQ(a, b);
  EXPECT_NE(a, speakerWith({}, "6"));
  EXPECT_EQ(std::hash<Speaker>{}(a), std::hash<Speaker>{}(b));
  EXPECT_EQ(std::unordered_set<Speaker>({a, b}).size(), 1u);

  const SendableSpeaker named(5, "A", 1, {}, kBase, kBase);
  const SendableSpeaker renamed(5, "B", 2, {1}, kBase, kBase);
  EXPECT_NE(named, renamed);
  EXPECT_EQ(named, SendableSpeaker(5, "A", 9, {2}, kBase + seconds(1), kBase));
  EXPECT_EQ(std::hash<SendableSpeaker>{}(named), std::hash<SendableSpeaker>{}(renamed));
}

TEST(Speaker, JsonKeysInOrderAndRoundTrip) {
  Speaker speaker("3", "Carol", {}, 2.5f, kBase, kBase + seconds(1), true);
  speaker.currentEmbedding = {0.6f, 0.8f};
  const Uuid segment = *Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  speaker.rawEmbeddings.emplace_back(segment, std::vector<float>{0, 2}, kBase + seconds(2));
  speaker.updateCount = 4;

  const nlohmann::ordered_json json = speaker;
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "currentEmbedding", "duration", "createdAt", "updatedAt",
                                            "updateCount", "rawEmbeddings", "isPermanent"}));
  EXPECT_EQ(platform::sys::dumpJson(json),
            R"({"id":"3","name":"Carol","currentEmbedding":[0.6,0.8],"duration":2.5,"createdAt":700000000.0,)"
            R"("updatedAt":700000001.0,"updateCount":4,"rawEmbeddings":[{"segmentId":)"
            R"("E621E1F8-C36C-495A-93FC-0C247A3E6E5F","embedding":[0.0,1.0],"timestamp":700000002.0}],)"
            R"("isPermanent":true})");

  const Speaker decoded = platform::sys::parseJson(platform::sys::dumpJson(json)).get<Speaker>();
  EXPECT_EQ(decoded.id(), "3");
  EXPECT_EQ(decoded.name, "Carol");
  EXPECT_EQ(decoded.currentEmbedding, speaker.currentEmbedding);
  EXPECT_EQ(decoded.duration, 2.5f);
  EXPECT_EQ(decoded.createdAt, kBase);
  EXPECT_EQ(decoded.updatedAt, kBase + seconds(1));
  EXPECT_EQ(decoded.updateCount, 4);
  ASSERT_EQ(decoded.rawEmbeddings.size(), 1u);
  EXPECT_EQ(decoded.rawEmbeddings[0].segmentId(), segment);
  EXPECT_EQ(decoded.rawEmbeddings[0].timestamp(), kBase + seconds(2));
  EXPECT_TRUE(decoded.isPermanent);
  EXPECT_EQ(nlohmann::ordered_json(decoded).dump(), platform::sys::dumpJson(json));
}

TEST(Speaker, JsonDecodingStoresAsReadAndRequiresEveryKey) {
  nlohmann::json json = speakerWith({});
  json["currentEmbedding"] = {3, 4};
  nlohmann::json raw = RawEmbedding(Uuid::random(), {1, 0}, kBase);
  raw["embedding"] = {0, 5};
  json["rawEmbeddings"] = nlohmann::json::array();
  for (int i = 0; i < 51; ++i) json["rawEmbeddings"].push_back(raw);
  json["unknownKey"] = "ignored";
  const Speaker decoded = json.get<Speaker>();
  EXPECT_EQ(decoded.currentEmbedding, (std::vector<float>{3, 4}));
  EXPECT_EQ(decoded.rawEmbeddings.size(), 51u);
  EXPECT_EQ(decoded.rawEmbeddings[0].embedding(), (std::vector<float>{0, 5}));

  struct Broken {
    const char* description;
    std::function<void(nlohmann::json&)> edit;
  };
  for (const Broken& b : std::vector<Broken>{
           {"missing isPermanent", [](nlohmann::json& j) { j.erase("isPermanent"); }},
           {"missing id", [](nlohmann::json& j) { j.erase("id"); }},
           {"isPermanent as a number", [](nlohmann::json& j) { j["isPermanent"] = 1; }},
           {"updateCount with a fraction", [](nlohmann::json& j) { j["updateCount"] = 1.5; }},
           {"duration as a flag", [](nlohmann::json& j) { j["duration"] = true; }},
           {"createdAt as text", [](nlohmann::json& j) { j["createdAt"] = "2024-01-01"; }},
           {"entry without timestamp", [](nlohmann::json& j) { j["rawEmbeddings"][3].erase("timestamp"); }},
           {"entry with a bad UUID", [](nlohmann::json& j) { j["rawEmbeddings"][0]["segmentId"] = "nope"; }},
           {"not an object", [](nlohmann::json& j) { j = nlohmann::json::array(); }},
       }) {
    nlohmann::json broken = json;
    b.edit(broken);
    EXPECT_THROW(static_cast<void>(broken.get<Speaker>()), nlohmann::json::exception) << b.description;
  }

  Speaker notFinite = speakerWith({});
  notFinite.duration = std::numeric_limits<float>::infinity();
  EXPECT_THROW(static_cast<void>(nlohmann::json(notFinite)), std::invalid_argument);
}

}  // namespace
}  // namespace kestrelvox
