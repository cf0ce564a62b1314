#include "kestrelvox/speaker/speaker_utilities.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/sys/json_text.h"
#include "test_support/base/comma_locale.h"

namespace kestrelvox {
namespace speaker_utilities_test {

using std::chrono::seconds;
using testing::HasSubstr;
using testing::Not;
namespace su = SpeakerUtilities;

constexpr float kInf = std::numeric_limits<float>::infinity();
const SpeakerTime kBase = dateFromReferenceSeconds(700000000.0);

std::vector<RawEmbedding> history(int count, int first = 0) {
  std::vector<RawEmbedding> entries;
  for (int i = 0; i < count; ++i) {
    entries.emplace_back(Uuid::random(), std::vector<float>{1, static_cast<float>(first + i)},
                         kBase + seconds(first + i));
  }
  return entries;
}

std::vector<double> timestamps(const std::vector<RawEmbedding>& entries) {
  std::vector<double> result;
  for (const auto& e : entries) result.push_back(secondsSinceReferenceDate(e.timestamp()) - 700000000.0);
  return result;
}

std::vector<double> range(int from, int to, int step = 1) {
  std::vector<double> values;
  for (int v = from; step > 0 ? v < to : v > to; v += step) values.push_back(v);
  return values;
}

// Runs `body` and returns what it wrote to standard error.
template <typename Body>
std::string stderrOf(Body body) {
  testing::internal::CaptureStderr();
  body();
  return testing::internal::GetCapturedStderr();
}

TEST(SpeakerUtilities, CosineDistance) {
  const std::vector<float> v{0.3f, -1.2f, 2.0f};
  EXPECT_NEAR(su::cosineDistance(v, v), 0.0f, 1e-6f);
  EXPECT_EQ(su::cosineDistance(std::vector<float>{1, 0}, std::vector<float>{-1, 0}), 2.0f);
  EXPECT_NEAR(su::cosineDistance(std::vector<float>{3, 4}, std::vector<float>{6, 8}), 0.0f, 1e-6f);
  EXPECT_NEAR(su::cosineDistance(std::vector<float>{1, 0}, std::vector<float>{0, 5}), 1.0f, 1e-6f);
  // Within 0.001 of unit length the dot product is the similarity: 1.0005
  // here, which counts as 1, never as a negative distance.
  const std::vector<float> nearlyUnit{std::sqrt(1.0005f)};
  EXPECT_EQ(su::cosineDistance(nearlyUnit, nearlyUnit), 0.0f);
}

TEST(SpeakerUtilities, CosineDistanceOfInvalidInputIsInfinite) {
  const std::vector<float> wide(256, 0.1f);
  const std::vector<float> narrow(192, 0.1f);
  std::string log = stderrOf([&] { EXPECT_EQ(su::cosineDistance(wide, narrow), kInf); });
  EXPECT_THAT(log, HasSubstr("[ERROR] [Kestrelvox.SpeakerUtilities] Invalid embeddings: a.count=256, b.count=192\n"));
  log = stderrOf([&] { EXPECT_EQ(su::cosineDistance(std::vector<float>{}, std::vector<float>{}), kInf); });
  EXPECT_THAT(log, HasSubstr("Invalid embeddings: a.count=0, b.count=0"));
  log = stderrOf([&] { EXPECT_EQ(su::cosineDistance(std::vector<float>{0, 0}, std::vector<float>{1, 0}), kInf); });
  EXPECT_THAT(log, HasSubstr("[WARN] [Kestrelvox.SpeakerUtilities] Zero magnitude embedding detected\n"));
}

TEST(SpeakerUtilities, ValidateEmbedding) {
  struct Case {
    std::vector<float> embedding;
    bool valid;
    const char* line;
  };
  for (const Case& c : {Case{{}, false, "[ERROR] [Kestrelvox.SpeakerUtilities] Empty embedding"},
                        Case{{0.05f}, false, "[WARN] [Kestrelvox.SpeakerUtilities] Low magnitude embedding: 0.05"},
                        Case{{0.1f}, false, "Low magnitude embedding: 0.1"},  // not strictly above
                        Case{{NAN, 1}, false, "Low magnitude embedding: nan"},
                        Case{{kInf, 1}, false, "[ERROR] [Kestrelvox.SpeakerUtilities] Embedding contains NaN or Inf"},
                        Case{{0.2f, 0}, true, ""}}) {
    bool valid = !c.valid;
    const std::string log = stderrOf([&] { valid = su::validateEmbedding(c.embedding, 0.1f); });
    EXPECT_EQ(valid, c.valid) << c.line;
    if (c.valid) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_THAT(log, HasSubstr(c.line));
    }
  }
}

TEST(SpeakerUtilities, AssignmentDecisions) {
  struct Case {
    float distance;
    float duration;
    bool assign;
    bool update;
    const char* reason;
  };
  for (const Case& c : {Case{0.1f, 0.5f, true, false, "Very high confidence match"},
                        Case{0.1f, 4.0f, true, true, "Very high confidence match"},
                        Case{0.5f, 0.5f, false, false, "Duration too short"},
                        Case{0.7f, 0.5f, false, false, "Distance too far"},
                        Case{0.7f, 9.0f, false, false, "Distance too far"},
                        Case{0.4f, 5.0f, true, true, "Sufficient confidence and duration"},
                        Case{0.5f, 5.0f, true, false, "Sufficient confidence and duration"},
                        Case{0.45f, 5.0f, true, true, "Sufficient confidence and duration"},
                        Case{0.65f, 5.0f, false, false, "Distance too far"},
                        Case{0.5f, 1.0f, true, false, "Sufficient confidence and duration"},
                        Case{1.5f, 5.0f, false, false, "Distance too far"}}) {
    const AssignmentDecision d = su::shouldAssignSpeaker(c.distance, c.duration, AssignmentConfig::current());
    EXPECT_EQ(d.shouldAssign, c.assign) << c.distance << " " << c.duration;
    EXPECT_EQ(d.shouldUpdate, c.update) << c.distance << " " << c.duration;
    EXPECT_EQ(d.reason, c.reason) << c.distance << " " << c.duration;
    EXPECT_EQ(d.confidence, 1.0f - c.distance);
  }
  EXPECT_EQ(AssignmentConfig::current(), AssignmentConfig::macOS());
  EXPECT_EQ(AssignmentConfig::macOS(), (AssignmentConfig{0.65f, 0.45f, 4.0f, 1.0f}));
  EXPECT_EQ(AssignmentConfig::iOS(), (AssignmentConfig{0.55f, 0.45f, 4.0f, 1.0f}));
}

TEST(SpeakerUtilities, FindClosestSpeaker) {
  const Speaker a("a", std::nullopt, {1, 0});
  const Speaker b("b", std::nullopt, {0, 1});
  const Speaker aTwin("a2", std::nullopt, {2, 0});
  const Speaker narrow("n", std::nullopt, {1, 0, 0});
  const std::vector<float> query{0.9f, 0.1f};
  auto found = su::findClosestSpeaker(query, {b, a, aTwin});
  ASSERT_TRUE(found.speaker.has_value());
  EXPECT_EQ(found.speaker->id(), "a");  // the earlier of two equal distances
  EXPECT_NEAR(found.distance, su::cosineDistance(query, a.currentEmbedding), 1e-7f);

  found = su::findClosestSpeaker(query, {});
  EXPECT_FALSE(found.speaker.has_value());
  EXPECT_EQ(found.distance, kInf);
  stderrOf([&] { found = su::findClosestSpeaker(query, {narrow}); });
  EXPECT_FALSE(found.speaker.has_value());
  EXPECT_EQ(found.distance, kInf);
}

TEST(SpeakerUtilities, SpeakerCreation) {
  const auto& config = AssignmentConfig::current();
  auto result = su::validateSpeakerCreation("5", std::nullopt, 3.0f, std::vector<float>{3, 4}, config);
  EXPECT_EQ(result.kind, SpeakerCreationResult::Kind::failure);
  EXPECT_EQ(result.reason, "Duration 3.0 < minimum 4.0");
  result = su::validateSpeakerCreation("5", std::nullopt, 2.5f, std::vector<float>{3, 4}, config);
  EXPECT_EQ(result.reason, "Duration 2.5 < minimum 4.0");

  std::string log =
      stderrOf([&] { result = su::validateSpeakerCreation("5", "X", 5.0f, std::vector<float>{0.05f}, config); });
  EXPECT_EQ(result.kind, SpeakerCreationResult::Kind::failure);
  EXPECT_EQ(result.reason, "Invalid embedding: failed quality checks");
  EXPECT_THAT(log, HasSubstr("Low magnitude embedding: 0.05"));
  EXPECT_THAT(log, Not(HasSubstr("failed quality checks")));  // returned, not logged

  result = su::validateSpeakerCreation("5", std::nullopt, 4.0f, std::vector<float>{3, 4}, config);
  ASSERT_EQ(result.kind, SpeakerCreationResult::Kind::success);
  EXPECT_EQ(result.params->name, "Speaker 5");
  EXPECT_FLOAT_EQ(result.params->embedding[0], 0.6f);
  EXPECT_EQ(result.params->createdAt, result.params->updatedAt);

  const auto created = su::createSpeaker("5", std::nullopt, 4.0f, std::vector<float>{3, 4}, config);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->id(), "5");
  EXPECT_EQ(created->name, "Speaker 5");
  EXPECT_EQ(created->duration, 4.0f);
  EXPECT_EQ(created->updateCount, 1);
  EXPECT_FALSE(created->isPermanent);
  EXPECT_EQ(created->currentEmbedding, result.params->embedding);
  EXPECT_EQ(su::createSpeaker("6", "Dana", 4.0f, std::vector<float>{1}, config)->name, "Dana");

  std::optional<Speaker> refused;
  log = stderrOf([&] { refused = su::createSpeaker("7", std::nullopt, 3.0f, std::vector<float>{1}, config); });
  EXPECT_FALSE(refused.has_value());
  EXPECT_THAT(log, HasSubstr("[ERROR] [Kestrelvox.SpeakerUtilities] Failed to create speaker: Duration 3.0 < minimum 4.0"));
}

TEST(SpeakerUtilities, UpdateEmbedding) {
  const auto blended = su::updateEmbedding(std::vector<float>{2, 0}, std::vector<float>{0, 3}, 0.5f);
  ASSERT_TRUE(blended.has_value());
  EXPECT_FLOAT_EQ((*blended)[0], std::sqrt(0.5f));
  EXPECT_FLOAT_EQ((*blended)[1], std::sqrt(0.5f));
  for (const auto& pair : std::vector<std::pair<std::vector<float>, std::vector<float>>>{
           {{}, {}}, {{1, 0}, {1, 0, 0}}, {{1, 0}, {0.01f, 0}}}) {
    std::optional<std::vector<float>> result;
    const std::string log = stderrOf([&] { result = su::updateEmbedding(pair.first, pair.second, 0.9f); });
    EXPECT_FALSE(result.has_value());
    EXPECT_THAT(log, HasSubstr("[ERROR] [Kestrelvox.SpeakerUtilities] Invalid embeddings for update"));
  }
}

TEST(SpeakerUtilities, AddRawEmbedding) {
  const Uuid id = Uuid::random();
  auto added = su::addRawEmbedding(history(50), id, std::vector<float>{0, 2}, kBase + seconds(99), 50);
  ASSERT_TRUE(added.has_value());
  std::vector<double> expected = range(1, 50);
  expected.push_back(99);
  EXPECT_EQ(timestamps(added->updated), expected);
  EXPECT_EQ(added->updated.back().segmentId(), id);
  EXPECT_EQ(added->updated.back().embedding(), (std::vector<float>{0, 1}));
  EXPECT_TRUE(added->shouldRecalculate);

  added = su::addRawEmbedding(history(1), id, std::vector<float>{1}, kBase, 50);
  EXPECT_EQ(added->updated.size(), 2u);
  EXPECT_FALSE(added->shouldRecalculate);
  added = su::addRawEmbedding(history(2), id, std::vector<float>{1}, kBase, 50);
  EXPECT_EQ(added->updated.size(), 3u);
  EXPECT_TRUE(added->shouldRecalculate);

  std::string log = stderrOf([&] { added = su::addRawEmbedding(history(2), id, std::vector<float>{0}, kBase, 50); });
  EXPECT_FALSE(added.has_value());
  EXPECT_THAT(log, HasSubstr("[WARN] [Kestrelvox.SpeakerUtilities] Invalid embedding for segment " + id.toString()));
  EXPECT_THROW(su::addRawEmbedding({}, id, std::vector<float>{1}, kBase, 0), std::invalid_argument);
}

TEST(SpeakerUtilities, FullNewestFirstHistoryKeepsItsNewestEntry) {
  // mergeSpeakers leaves the newest entries first; a full history must then
  // lose its oldest entry (at the back), not the newest at the front.
  const auto merged = su::mergeSpeakers(history(30, 0), 1, history(30, 30), 1, 50).mergedRaw;
  ASSERT_EQ(timestamps(merged), range(59, 9, -1));

  const auto added = su::addRawEmbedding(merged, Uuid::random(), std::vector<float>{1}, kBase + seconds(99), 50);
  std::vector<double> expected = range(59, 10, -1);
  expected.push_back(99);
  EXPECT_EQ(timestamps(added->updated), expected);

  const auto updated = su::updateSpeakerWithSegment(std::vector<float>{1, 0}, merged, 10.0f, 2.0f,
                                                    std::vector<float>{1, 1}, Uuid::random(), 0.9f, 1.0f);
  ASSERT_TRUE(updated.has_value());
  const auto times = timestamps(updated->updatedRawEmbeddings);
  ASSERT_EQ(times.size(), 50u);
  EXPECT_EQ(times.front(), 59.0);
  EXPECT_EQ(times[48], 11.0);
}

TEST(SpeakerUtilities, RemoveRawEmbedding) {
  const auto only = history(1);
  auto removal = su::removeRawEmbedding(only, only[0].segmentId());
  EXPECT_TRUE(removal.updated.empty());
  ASSERT_TRUE(removal.removed.has_value());
  EXPECT_EQ(removal.removed->segmentId(), only[0].segmentId());
  EXPECT_FALSE(removal.shouldRecalculate);

  const auto three = history(3);
  removal = su::removeRawEmbedding(three, three[1].segmentId());
  EXPECT_EQ(timestamps(removal.updated), (std::vector<double>{0, 2}));
  EXPECT_TRUE(removal.shouldRecalculate);

  removal = su::removeRawEmbedding(three, Uuid::random());
  EXPECT_EQ(timestamps(removal.updated), (std::vector<double>{0, 1, 2}));
  EXPECT_FALSE(removal.removed.has_value());
  EXPECT_FALSE(removal.shouldRecalculate);
}

TEST(SpeakerUtilities, UpdateSpeakerWithSegment) {
  const Uuid id = Uuid::random();
  const auto result = su::updateSpeakerWithSegment(std::vector<float>{1, 0}, history(2), 10.0f, 2.0f,
                                                   std::vector<float>{0, 5}, id, 0.5f, 1.0f);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->updatedMainEmbedding.has_value());
  EXPECT_FLOAT_EQ((*result->updatedMainEmbedding)[1], std::sqrt(0.5f));
  ASSERT_EQ(result->updatedRawEmbeddings.size(), 3u);
  EXPECT_EQ(result->updatedRawEmbeddings.back().segmentId(), id);
  EXPECT_EQ(result->updatedRawEmbeddings.back().embedding(), (std::vector<float>{0, 1}));
  EXPECT_EQ(result->updatedDuration, 12.0f);
  EXPECT_TRUE(result->shouldRecalculate);

  // A main embedding of another length cannot be blended; the segment is still recorded.
  std::optional<SpeakerUpdateResult> other;
  stderrOf([&] {
    other = su::updateSpeakerWithSegment(std::vector<float>{1, 0, 0}, {}, 0, 2.0f, std::vector<float>{0, 5}, id, 0.5f,
                                         1.0f);
  });
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->updatedMainEmbedding.has_value());
  EXPECT_EQ(other->updatedRawEmbeddings.size(), 1u);
  EXPECT_FALSE(other->shouldRecalculate);

  EXPECT_FALSE(su::updateSpeakerWithSegment(std::vector<float>{1, 0}, {}, 0, 0.5f, std::vector<float>{0, 5}, id, 0.5f,
                                            1.0f)
                   .has_value());
  stderrOf([&] {
    EXPECT_FALSE(su::updateSpeakerWithSegment(std::vector<float>{1, 0}, {}, 0, 2.0f, std::vector<float>{0, 0.05f}, id,
                                              0.5f, 1.0f)
                     .has_value());
  });
}

TEST(SpeakerUtilities, MergeSpeakers) {
  const auto merged = su::mergeSpeakers(history(30, 0), 2.5f, history(30, 30), 4.0f, 50);
  EXPECT_EQ(timestamps(merged.mergedRaw), range(59, 9, -1));
  EXPECT_EQ(merged.mergedDuration, 6.5f);
  std::vector<std::vector<float>> embeddings;
  for (const auto& e : merged.mergedRaw) embeddings.push_back(e.embedding());
  EXPECT_EQ(merged.newMainEmbedding, su::averageEmbeddings(embeddings));

  const auto small = su::mergeSpeakers(history(2, 10), 1, history(2, 0), 1, 50);
  EXPECT_EQ(timestamps(small.mergedRaw), (std::vector<double>{10, 11, 0, 1}));
  EXPECT_FALSE(su::mergeSpeakers({}, 1, {}, 2, 50).newMainEmbedding.has_value());
  EXPECT_THROW(su::mergeSpeakers({}, 1, {}, 2, -1), std::invalid_argument);
}

TEST(SpeakerUtilities, AverageEmbeddings) {
  EXPECT_FALSE(su::averageEmbeddings({}).has_value());
  EXPECT_FALSE(su::averageEmbeddings({{}, {1, 2}}).has_value());
  const auto mean = su::averageEmbeddings({{2, 0}, {0, 2}, {5, 5, 5}});
  ASSERT_TRUE(mean.has_value());
  EXPECT_FLOAT_EQ((*mean)[0], std::sqrt(0.5f));
  EXPECT_FLOAT_EQ((*mean)[1], std::sqrt(0.5f));
}

TEST(SpeakerUtilities, MessagesAndJsonIgnoreTheNumericLocale) {
  test_support::CommaNumericLocale comma;
  ASSERT_FALSE(comma.name().empty()) << "no decimal-comma locale is installed (scripts/setup adds de_DE.UTF-8)";
  const auto result = su::validateSpeakerCreation("1", std::nullopt, 2.5f, std::vector<float>{1}, AssignmentConfig::current());
  Speaker speaker("1", std::nullopt, {1}, 2.5f, kBase, kBase);
  const std::string text = nlohmann::ordered_json(speaker).dump();
  const Speaker decoded = platform::sys::parseJson(text).get<Speaker>();
  EXPECT_EQ(result.reason, "Duration 2.5 < minimum 4.0");
  EXPECT_THAT(text, HasSubstr("\"duration\":2.5,"));
  EXPECT_EQ(decoded.duration, 2.5f);
}

}  // namespace speaker_utilities_test
}  // namespace kestrelvox
