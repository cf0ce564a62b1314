#include "kestrelvox/speaker/speaker_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "test_support/base/capture_stderr.h"

namespace kestrelvox {
namespace speaker_manager_test {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using test_support::captureStderr;
using Mode = SpeakerInitializationMode;

constexpr float kInf = std::numeric_limits<float>::infinity();
const SpeakerTime kT0 = dateFromReferenceSeconds(700000000.0);

// A unit vector of `size` values at `degrees` in the plane of the first two
// axes; `axis(i)` lies along axis i. Orthogonal vectors are exactly 1.0 apart.
std::vector<float> unit(double degrees, std::size_t size = 256) {
  std::vector<float> v(size, 0.0f);
  const double radians = degrees * std::acos(-1.0) / 180.0;
  v[0] = static_cast<float>(std::cos(radians));
  v[1] = static_cast<float>(std::sin(radians));
  return v;
}
std::vector<float> axis(std::size_t index) {
  std::vector<float> v(256, 0.0f);
  v[index] = 1.0f;
  return v;
}

Speaker known(const std::string& id, std::vector<float> embedding = axis(0), bool permanent = false,
              std::optional<std::string> name = std::nullopt) {
  Speaker speaker(id, name, std::move(embedding), 3.0f, kT0, kT0, permanent);
  speaker.rawEmbeddings.emplace_back(Uuid::random(), speaker.currentEmbedding, kT0);
  return speaker;
}

// speakerThreshold 0.5, embeddingThreshold 0.3, minSpeechDuration 1.
SpeakerManager manager() { return SpeakerManager(0.5f, 0.3f, 1.0f, 2.0f); }

std::vector<std::string> ids(const SpeakerManager& db) { return db.speakerIds(); }

TEST(SpeakerManagerAssign, FirstEmbeddingFoundsSpeakerOne) {
  SpeakerManager db = manager();
  const auto created = db.assignSpeaker(unit(0), 2.0f);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->id(), "1");
  EXPECT_EQ(created->name, "Speaker 1");
  EXPECT_EQ(created->updateCount, 1);
  EXPECT_EQ(created->rawEmbeddings.size(), 1u);
  EXPECT_GE(created->updatedAt, created->createdAt);  // recording the first entry refreshes it
  EXPECT_EQ(db.nextSpeakerId(), 2);
  EXPECT_EQ(db.highestSpeakerId(), 1);

  // The embedding is stored at unit length; a close one refines speaker 1.
  std::vector<float> scaled = unit(10);
  for (float& x : scaled) x *= 3.0f;
  const auto assigned = db.assignSpeaker(scaled, 1.5f);
  ASSERT_TRUE(assigned);
  EXPECT_EQ(assigned->id(), "1");
  EXPECT_EQ(assigned->updateCount, 2);
  EXPECT_FLOAT_EQ(assigned->duration, 3.5f);
  EXPECT_EQ(db.speakerCount(), 1u);
}

TEST(SpeakerManagerAssign, RefusalsLeaveEverythingUnchanged) {
  SpeakerManager db = manager();
  for (std::size_t length : {255u, 257u}) {
    std::optional<Speaker> result;
    const std::string err = captureStderr([&] { result = db.assignSpeaker(std::vector<float>(length, 0.1f), 5.0f); });
    EXPECT_FALSE(result);
    EXPECT_THAT(err, HasSubstr("Invalid embedding size: " + std::to_string(length)));
  }
  EXPECT_EQ(db.nextSpeakerId(), 1);
  EXPECT_EQ(db.highestSpeakerId(), 0);

  // Duration: equal to the minimum founds, just below (or NaN) is refused.
  EXPECT_FALSE(db.assignSpeaker(unit(0), std::nextafter(1.0f, 0.0f)));
  EXPECT_FALSE(db.assignSpeaker(unit(0), std::nanf("")));
  EXPECT_EQ(db.speakerCount(), 0u);
  EXPECT_TRUE(db.assignSpeaker(unit(0), 1.0f));
  EXPECT_EQ(db.speakerCount(), 1u);
}

TEST(SpeakerManagerAssign, NonFiniteEmbeddingsAreRefusedAtEveryEntry) {
  SpeakerManager db = manager();
  ASSERT_TRUE(db.assignSpeaker(axis(0), 2.0f));
  const Speaker before = *db.getSpeaker("1");
  for (const float bad : {std::nanf(""), kInf, -kInf}) {
    std::vector<float> embedding = axis(0);
    embedding[7] = bad;
    Speaker badCurrent = known("2", embedding);
    Speaker badHistory = known("3");
    badHistory.rawEmbeddings.emplace_back(Uuid::random(), embedding, kT0);
    const std::string err = captureStderr([&] {
      EXPECT_FALSE(db.assignSpeaker(embedding, 5.0f));
      EXPECT_FALSE(db.findSpeaker(embedding, 2.0f).id);
      EXPECT_THAT(db.findMatchingSpeakers(embedding, 2.0f), IsEmpty());
      db.initializeKnownSpeakers({badCurrent, badHistory});
      db.upsertSpeaker(badCurrent);
      db.upsertSpeaker("1", std::nullopt, embedding, 1.0f, {}, 1, std::nullopt, std::nullopt, false);
    });
    EXPECT_THAT(err, HasSubstr("Invalid embedding: values are not all finite"));
    EXPECT_THAT(err, HasSubstr("Skipping speaker 3 - embedding values are not all finite"));
    EXPECT_THAT(err, HasSubstr("Failed to upsert speaker 1 (embedding values are not all finite)"));
    EXPECT_THAT(ids(db), ElementsAre("1")) << bad;
    EXPECT_EQ(db.getSpeaker("1")->currentEmbedding, before.currentEmbedding);
    EXPECT_EQ(db.getSpeaker("1")->updateCount, before.updateCount);
  }
}

TEST(SpeakerManagerAssign, ThresholdEqualityMatchesOnlyInLookups) {
  SpeakerManager db(1.0f, 0.3f, 1.0f, 2.0f);
  ASSERT_TRUE(db.assignSpeaker(axis(0), 2.0f));
  // Orthogonal: distance exactly 1.0, equal to the threshold.
  const auto second = db.assignSpeaker(axis(1), 2.0f);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id(), "2");

  const auto match = db.findSpeaker(axis(2));
  EXPECT_EQ(match.id, std::optional<std::string>("1"));  // tie: the first in id order
  EXPECT_EQ(match.distance, 1.0f);
  using M = SpeakerManager::MatchingSpeaker;
  EXPECT_THAT(db.findMatchingSpeakers(axis(2)), ElementsAre(M{"1", 1.0f}, M{"2", 1.0f}));
  std::vector<float> near1 = axis(1);
  near1[0] = 0.5f;  // not unit length: lookups take the vector as passed
  const auto ordered = db.findMatchingSpeakers(near1);
  ASSERT_EQ(ordered.size(), 2u);
  EXPECT_EQ(ordered[0].id, "2");
  EXPECT_EQ(db.findSpeaker(axis(2), 0.99f).id, std::nullopt);

  // Threshold 0 always founds.
  EXPECT_EQ(db.assignSpeaker(axis(0), 2.0f, 1.0f, 0.0f)->id(), "3");
}

TEST(SpeakerManagerAssign, EmbeddingThresholdDecidesTheRefinement) {
  for (const bool justBelow : {false, true}) {
    SCOPED_TRACE(justBelow);
    SpeakerManager db(1.5f, justBelow ? std::nextafter(1.0f, 2.0f) : 1.0f, 1.0f, 2.0f);
    ASSERT_TRUE(db.assignSpeaker(axis(0), 2.0f));
    const Speaker before = *db.getSpeaker("1");
    const auto after = db.assignSpeaker(axis(1), 0.5f);  // distance 1.0
    ASSERT_TRUE(after);
    EXPECT_EQ(after->id(), "1");
    EXPECT_FLOAT_EQ(after->duration, 2.5f);
    EXPECT_GE(after->updatedAt, before.updatedAt);
    EXPECT_EQ(after->updateCount, justBelow ? 2 : 1);
    EXPECT_EQ(after->rawEmbeddings.size(), justBelow ? 2u : 1u);
    EXPECT_EQ(after->currentEmbedding == before.currentEmbedding, !justBelow);
  }
}

TEST(SpeakerManagerAssign, IncomparableSpeakersAndEmptyDatabase) {
  SpeakerManager db = manager();
  const auto none = db.findSpeaker(axis(0));
  EXPECT_EQ(none.id, std::nullopt);
  EXPECT_EQ(none.distance, kInf);
  EXPECT_THAT(db.findMatchingSpeakers(axis(0)), IsEmpty());

  // A stored embedding of another length never matches.
  db.upsertSpeaker("short", std::nullopt, unit(0, 192), 1.0f, {}, 1, std::nullopt, std::nullopt, false);
  captureStderr([&] {
    EXPECT_EQ(db.findSpeaker(unit(0), 2.0f).id, std::nullopt);
    const auto created = db.assignSpeaker(unit(0), 2.0f, 1.0f, 2.0f);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->id(), "1");
  });

  // An all-zero embedding founds a speaker with an empty history.
  std::optional<Speaker> zero;
  captureStderr([&] { zero = db.assignSpeaker(std::vector<float>(256, 0.0f), 2.0f); });
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->rawEmbeddings.empty());
}

TEST(SpeakerManagerNumbering, ResetKeepsPermanentRecordsAndRenumbers) {
  SpeakerManager db = manager();
  db.initializeKnownSpeakers({known("3", axis(3), true), known("Alice", axis(4), true), known("7", axis(7))});
  db.assignSpeaker(axis(10), 2.0f);
  db.reset(true);
  EXPECT_THAT(ids(db), ElementsAre("3", "Alice"));
  EXPECT_EQ(db.getSpeaker("3")->rawEmbeddings.size(), 1u);
  EXPECT_EQ(db.assignSpeaker(axis(20), 2.0f)->id(), "4");

  db.revokePermanence("3");
  db.reset(true);
  EXPECT_THAT(ids(db), ElementsAre("Alice"));
  EXPECT_EQ(db.assignSpeaker(axis(20), 2.0f)->id(), "1");

  db.reset(false);
  EXPECT_EQ(db.speakerCount(), 0u);
  EXPECT_EQ(db.nextSpeakerId(), 1);
  EXPECT_FLOAT_EQ(db.speakerThreshold, 0.5f);
}

TEST(SpeakerManagerNumbering, RemovedNumbersAreNotReused) {
  SpeakerManager db = manager();
  for (int i = 0; i < 3; ++i) db.assignSpeaker(axis(i), 2.0f);
  db.removeSpeaker("3");
  EXPECT_EQ(db.assignSpeaker(axis(9), 2.0f)->id(), "4");
}

TEST(SpeakerManagerNumbering, CreationNeverOverwritesAStoredRecord) {
  SpeakerManager db = manager();
  db.assignSpeaker(axis(0), 2.0f);
  db.assignSpeaker(axis(1), 2.0f);
  captureStderr([&] { db.initializeKnownSpeakers({known("Alice", axis(2))}, Mode::skip); });
  EXPECT_EQ(db.nextSpeakerId(), 1);
  const auto created = db.assignSpeaker(axis(3), 2.0f);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->id(), "3");
  EXPECT_EQ(db.getSpeaker("1")->currentEmbedding, axis(0));
  EXPECT_EQ(db.getSpeaker("2")->currentEmbedding, axis(1));
  EXPECT_EQ(db.nextSpeakerId(), 4);
  EXPECT_EQ(db.highestSpeakerId(), 3);
}

TEST(SpeakerManagerNumbering, CountersStopAtTheLargestId) {
  const std::string largest = std::to_string(std::numeric_limits<std::int64_t>::max());
  for (const int route : {0, 1, 2}) {
    SCOPED_TRACE(route);
    SpeakerManager db = manager();
    if (route == 0) db.upsertSpeaker(known(largest, axis(0), true));
    if (route == 1) db.initializeKnownSpeakers({known(largest, axis(0), true)});
    if (route == 2) {
      db.upsertSpeaker(known(largest, axis(0), true));
      db.reset(true);
    }
    EXPECT_EQ(db.highestSpeakerId(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(db.nextSpeakerId(), std::numeric_limits<std::int64_t>::max());
    std::optional<Speaker> refused;
    const std::string err = captureStderr([&] { refused = db.assignSpeaker(axis(5), 2.0f); });
    EXPECT_FALSE(refused);
    EXPECT_THAT(err, HasSubstr("No speaker id left"));
    EXPECT_EQ(db.speakerCount(), 1u);
  }
}

TEST(SpeakerManagerKnown, SkipModeTakesInNewIdsAndSetsCounters) {
  SpeakerManager db = manager();
  const Speaker five = known("5", unit(0, 256));
  const Speaker alice = known("Alice", axis(1));
  std::string err = captureStderr([&] { db.initializeKnownSpeakers({five, alice, known("9", unit(0, 192))}); });
  EXPECT_THAT(err, HasSubstr("Skipping speaker 9 - invalid embedding size: 192"));
  EXPECT_THAT(ids(db), ElementsAre("5", "Alice"));
  EXPECT_EQ(db.getSpeaker("5")->rawEmbeddings.size(), 1u);
  EXPECT_EQ(db.getSpeaker("5")->createdAt, kT0);
  EXPECT_EQ(db.highestSpeakerId(), 5);
  EXPECT_EQ(db.nextSpeakerId(), 6);
  EXPECT_EQ(db.assignSpeaker(axis(50), 2.0f)->id(), "6");

  // Stored ids are skipped whatever their permanence; the counters come
  // from the given list alone.
  db.makeSpeakerPermanent("5");
  err = captureStderr([&] { db.initializeKnownSpeakers({known("5", axis(9)), known("Alice", axis(9))}, Mode::skip, false); });
  EXPECT_THAT(err, HasSubstr("Speaker 5 is already initialized. Skipping new speaker."));
  EXPECT_THAT(err, HasSubstr("Speaker Alice is already initialized. Skipping new speaker."));
  EXPECT_EQ(db.getSpeaker("5")->currentEmbedding, five.currentEmbedding);
  EXPECT_EQ(db.getSpeaker("Alice")->currentEmbedding, alice.currentEmbedding);
  EXPECT_EQ(db.nextSpeakerId(), 1);

  db.initializeKnownSpeakers({});
  EXPECT_EQ(db.speakerCount(), 3u);
  EXPECT_EQ(db.highestSpeakerId(), 0);
  EXPECT_EQ(db.nextSpeakerId(), 1);
}

TEST(SpeakerManagerKnown, SameIdTwiceInOneList) {
  const std::vector<Speaker> list = {known("1", axis(0), false, "First"), known("1", axis(1), false, "Second")};
  struct Case {
    Mode mode;
    std::string warning;
    std::string name;
    std::size_t history;
  };
  for (const Case& c : {Case{Mode::skip, "Skipping new speaker.", "First", 1},
                        Case{Mode::overwrite, "Overwriting old speaker.", "Second", 1},
                        Case{Mode::reset, "Overwriting old speaker.", "Second", 1},
                        Case{Mode::merge, "Merging with old speaker.", "Second", 2}}) {
    SCOPED_TRACE(c.warning);
    SpeakerManager db = manager();
    const std::string err = captureStderr([&] { db.initializeKnownSpeakers(list, c.mode); });
    EXPECT_THAT(err, HasSubstr("Speaker 1 is already initialized. " + c.warning));
    EXPECT_EQ(db.speakerCount(), 1u);
    EXPECT_EQ(db.getSpeaker("1")->name, c.name);
    EXPECT_EQ(db.getSpeaker("1")->rawEmbeddings.size(), c.history);
    EXPECT_EQ(db.nextSpeakerId(), 2);
  }
}

TEST(SpeakerManagerKnown, PermanentRecordsAndPreservation) {
  for (const bool preserve : {true, false}) {
    SCOPED_TRACE(preserve);
    SpeakerManager db = manager();
    db.upsertSpeaker(known("1", axis(0), true, "Kept"));
    std::string err = captureStderr([&] { db.initializeKnownSpeakers({known("1", axis(1), false, "New")}, Mode::merge, preserve); });
    if (preserve) {
      EXPECT_THAT(err, HasSubstr("Failed to merge Speaker 1 into Speaker 1 because the existing speaker is permanent"));
      EXPECT_EQ(db.getSpeaker("1")->name, "Kept");
    } else {
      EXPECT_EQ(db.getSpeaker("1")->name, "New");
      EXPECT_EQ(db.getSpeaker("1")->rawEmbeddings.size(), 2u);
    }
    err = captureStderr([&] { db.initializeKnownSpeakers({known("1", axis(1), false, "Over")}, Mode::overwrite, preserve); });
    EXPECT_EQ(db.getSpeaker("1")->name == "Over", !preserve);
    if (preserve) {
      EXPECT_THAT(err, HasSubstr("Failed to overwrite Speaker 1 because it is permanent. Skipping"));
    }
  }
}

TEST(SpeakerManagerUpsert, InsertRaisesCountersUpdateKeepsIdentity) {
  SpeakerManager db = manager();
  for (int i = 0; i < 3; ++i) db.assignSpeaker(axis(i), 2.0f);
  db.removeSpeaker("3");
  ASSERT_EQ(db.nextSpeakerId(), 4);
  const std::vector<float> raw = {3.0f, 4.0f};
  db.upsertSpeaker("12", std::nullopt, raw, 1.0f, {}, 7, std::nullopt, std::nullopt, false);
  EXPECT_EQ(db.nextSpeakerId(), 13);
  EXPECT_EQ(db.highestSpeakerId(), 12);
  db.upsertSpeaker("Alice", "A", raw, 1.0f, {}, 1, kT0, kT0, false);
  db.upsertSpeaker("3", std::nullopt, raw, 1.0f, {}, 1, std::nullopt, std::nullopt, false);
  EXPECT_EQ(db.nextSpeakerId(), 13);
  EXPECT_EQ(db.highestSpeakerId(), 12);

  const Speaker inserted = *db.getSpeaker("12");
  EXPECT_EQ(inserted.name, "12");
  EXPECT_EQ(inserted.createdAt, inserted.updatedAt);
  EXPECT_EQ(inserted.updateCount, 7);
  EXPECT_FLOAT_EQ(inserted.currentEmbedding[0], 0.6f);

  db.makeSpeakerPermanent("Alice");
  const SpeakerTime later = kT0 + std::chrono::hours(1);
  db.upsertSpeaker("Alice", std::nullopt, raw, 9.0f, {}, 4, later, later, false);
  const Speaker updated = *db.getSpeaker("Alice");
  EXPECT_EQ(updated.currentEmbedding, raw);
  EXPECT_EQ(updated.name, "A");
  EXPECT_TRUE(updated.isPermanent);
  EXPECT_EQ(updated.createdAt, kT0);
  EXPECT_EQ(updated.updatedAt, later);
  EXPECT_EQ(updated.updateCount, 4);
  EXPECT_EQ(db.nextSpeakerId(), 13);

  const std::string err = captureStderr([&] {
    db.makeSpeakerPermanent("nobody");
    db.revokePermanence("nobody");
  });
  EXPECT_THAT(err, HasSubstr("Failed to mark speaker nobody as permanent (speaker not found)."));
  EXPECT_THAT(err, HasSubstr("Failed to revoke permanence from speaker nobody (speaker not found)."));
}

TEST(SpeakerManagerMerge, RefusedMergesChangeNothingSilently) {
  SpeakerManager db = manager();
  db.upsertSpeaker(known("1", axis(0)));
  db.upsertSpeaker(known("2", axis(1), true));
  const std::string err = captureStderr([&] {
    db.mergeSpeaker("1", "1");
    db.mergeSpeaker("9", "1");
    db.mergeSpeaker("1", "9");
    db.mergeSpeaker("2", "1", std::nullopt, true);
  });
  EXPECT_EQ(err, "");
  EXPECT_THAT(ids(db), ElementsAre("1", "2"));
  EXPECT_EQ(db.getSpeaker("1")->rawEmbeddings.size(), 1u);

  db.mergeSpeaker("1", "2", "Both", true);
  EXPECT_THAT(ids(db), ElementsAre("2"));
  const Speaker merged = *db.getSpeaker("2");
  EXPECT_EQ(merged.name, "Both");
  EXPECT_TRUE(merged.isPermanent);
  EXPECT_EQ(merged.rawEmbeddings.size(), 2u);
  EXPECT_FLOAT_EQ(merged.duration, 6.0f);
}

TEST(SpeakerManagerMerge, PairProposals) {
  SpeakerManager db = manager();
  EXPECT_THAT(db.findMergeablePairs(), IsEmpty());
  // a, b, c, d close together; e exactly 1.0 from a.
  db.upsertSpeaker(known("a", unit(0)));
  db.upsertSpeaker(known("b", unit(1)));
  db.upsertSpeaker(known("c", unit(2), true));
  db.upsertSpeaker(known("d", unit(3), true));
  db.upsertSpeaker(known("e", unit(90)));
  using P = SpeakerManager::MergeablePair;
  EXPECT_THAT(db.findMergeablePairs(1.0f, true),
              ElementsAre(P{"b", "a"}, P{"a", "c"}, P{"a", "d"}, P{"b", "c"}, P{"b", "d"}, P{"e", "b"},
                          P{"e", "c"}, P{"e", "d"}));
  const auto withBothPermanent = db.findMergeablePairs(0.1f, false);
  EXPECT_THAT(withBothPermanent,
              ElementsAre(P{"b", "a"}, P{"a", "c"}, P{"a", "d"}, P{"b", "c"}, P{"b", "d"}, P{"c", "d"}));
}

TEST(SpeakerManagerRemove, RemovalRespectsPermanenceAndTime) {
  SpeakerManager db = manager();
  db.upsertSpeaker("old", std::nullopt, axis(0), 1, {}, 1, kT0, kT0 - std::chrono::seconds(1), false);
  db.upsertSpeaker("exact", std::nullopt, axis(0), 1, {}, 1, kT0, kT0, false);
  db.upsertSpeaker("kept", std::nullopt, axis(0), 1, {}, 1, kT0, kT0 - std::chrono::seconds(1), true);
  db.removeSpeakersInactive(kT0);
  EXPECT_THAT(ids(db), ElementsAre("exact", "kept"));
  db.removeSpeakersInactive(0.0, false);
  EXPECT_THAT(ids(db), IsEmpty());

  for (const char* id : {"1", "2", "10"}) db.upsertSpeaker(known(id, axis(0), std::string(id) == "2"));
  EXPECT_THAT(db.speakerIds(), ElementsAre("1", "10", "2"));
  EXPECT_THAT(db.permanentSpeakerIds(), ElementsAre("2"));
  EXPECT_THAT(db.findSpeakers([](const Speaker& s) { return s.id() != "1"; }), ElementsAre("10", "2"));
  db.removeSpeakers([](const Speaker&) { return true; });
  EXPECT_THAT(ids(db), ElementsAre("2"));

  const std::string err = captureStderr([&] {
    db.removeSpeaker("2");
    db.removeSpeaker("none");
  });
  EXPECT_THAT(err, HasSubstr("Failed to remove speaker: 2 (Speaker is permanent)"));
  EXPECT_THAT(err, HasSubstr("Failed to remove speaker: none (Speaker not found)"));
  db.removeSpeakers([](const Speaker&) { return true; }, false);
  EXPECT_EQ(db.speakerCount(), 0u);
}

TEST(SpeakerManagerReassign, MovesOneHistoryEntryAndNothingElse) {
  SpeakerManager db = manager();
  Speaker source = known("1", axis(0));
  const Uuid moved = source.rawEmbeddings.front().segmentId();
  Speaker target = known("2", axis(1));
  for (int i = 1; i < 50; ++i) target.rawEmbeddings.emplace_back(Uuid::random(), axis(1), kT0);
  db.upsertSpeaker(source);
  db.upsertSpeaker(target);
  const Speaker before1 = *db.getSpeaker("1");
  const Speaker before2 = *db.getSpeaker("2");

  EXPECT_TRUE(db.reassignSegment(moved, "1", "2"));
  const Speaker after1 = *db.getSpeaker("1");
  const Speaker after2 = *db.getSpeaker("2");
  EXPECT_TRUE(after1.rawEmbeddings.empty());
  ASSERT_EQ(after2.rawEmbeddings.size(), 51u);
  EXPECT_EQ(after2.rawEmbeddings.back().segmentId(), moved);
  EXPECT_EQ(after1.currentEmbedding, before1.currentEmbedding);
  EXPECT_EQ(after2.currentEmbedding, before2.currentEmbedding);
  EXPECT_EQ(after2.duration, before2.duration);
  EXPECT_EQ(after2.updatedAt, before2.updatedAt);
  EXPECT_EQ(after2.updateCount, before2.updateCount);

  // Back within one speaker: the entry moves to the end once.
  const Uuid first = after2.rawEmbeddings.front().segmentId();
  EXPECT_TRUE(db.reassignSegment(first, "2", "2"));
  EXPECT_EQ(db.getSpeaker("2")->rawEmbeddings.size(), 51u);
  EXPECT_EQ(db.getSpeaker("2")->rawEmbeddings.back().segmentId(), first);

  bool result = true;
  std::string err = captureStderr([&] { result = db.reassignSegment(moved, "9", "2"); });
  EXPECT_FALSE(result);
  EXPECT_THAT(err, HasSubstr("One or both speakers not found: from=9, to=2"));
  const Uuid unknown = Uuid::random();
  err = captureStderr([&] { result = db.reassignSegment(unknown, "2", "1"); });
  EXPECT_FALSE(result);
  EXPECT_THAT(err, HasSubstr("Segment " + unknown.toString() + " not found in speaker 2"));
  EXPECT_EQ(db.getSpeaker("2")->rawEmbeddings.size(), 51u);
  EXPECT_TRUE(db.getSpeaker("1")->rawEmbeddings.empty());
}

TEST(SpeakerManagerStats, NamesAndGlobalStatistics) {
  SpeakerManager db = manager();
  const auto empty = db.getGlobalSpeakerStats();
  EXPECT_EQ(empty.totalSpeakers, 0);
  EXPECT_EQ(empty.averageConfidence, 0.0f);
  for (int i = 1; i <= 12; ++i) db.upsertSpeaker(known(std::to_string(i)));
  EXPECT_THAT(db.getCurrentSpeakerNames(),
              ElementsAre("1", "10", "11", "12", "2", "3", "4", "5", "6", "7", "8", "9"));

  struct Case {
    std::int64_t count1, count2;
    float duration1, duration2;
    float expectedConfidence;
    std::string line;
  };
  for (const Case& c : {Case{1, 5, 12.34f, 5.0f, 0.3f, "Global stats - Speakers: 2, Duration: 17.3s, Avg confidence: 0.30, With history: 1"},
                        Case{25, 15, 1.0f, 2.0f, 1.0f, "Global stats - Speakers: 2, Duration: 3.0s, Avg confidence: 2.00, With history: 1"}}) {
    SpeakerManager pair = manager();
    pair.upsertSpeaker("1", std::nullopt, axis(0), c.duration1, known("x").rawEmbeddings, c.count1, kT0, kT0, false);
    pair.upsertSpeaker("2", std::nullopt, axis(1), c.duration2, {}, c.count2, kT0, kT0, false);
    const auto stats = pair.getGlobalSpeakerStats();
    EXPECT_EQ(stats.totalSpeakers, 2);
    EXPECT_EQ(stats.speakersWithHistory, 1);
    EXPECT_FLOAT_EQ(stats.averageConfidence, c.expectedConfidence);
    const float raw = static_cast<float>(c.count1 + c.count2) / 2.0f / 10.0f;
    EXPECT_EQ(detail::globalStatsLine(stats, raw), c.line);
  }
}

}  // namespace speaker_manager_test
}  // namespace kestrelvox
