#include "kestrelvox/diarizer/diarization_der.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

namespace kestrelvox {
namespace {

using Segments = std::vector<DERSpeakerSegment>;
using Mapping = std::map<std::string, std::string>;

struct Expected {
  double der, confusion, falseAlarm, miss, totalRefSpeech;
  Mapping mapping;
};

void expectResult(const DERResult& r, const Expected& e, const char* name) {
  EXPECT_NEAR(r.der, e.der, 1e-9) << name;
  EXPECT_NEAR(r.confusion, e.confusion, 1e-9) << name;
  EXPECT_NEAR(r.falseAlarm, e.falseAlarm, 1e-9) << name;
  EXPECT_NEAR(r.miss, e.miss, 1e-9) << name;
  EXPECT_NEAR(r.totalRefSpeech, e.totalRefSpeech, 1e-9) << name;
  EXPECT_EQ(r.mapping, e.mapping) << name;
}

TEST(DiarizationDER, Cases) {
  const Segments a010{{"A", 0, 10}};
  const Segments twoSpeakers{{"A", 0, 4}, {"B", 4, 7}, {"A", 7, 9}};
  struct Case {
    const char* name;
    Segments ref, hyp;
    double collar;
    Expected expected;
  };
  const std::vector<Case> cases{
      {"both empty", {}, {}, 0, {0, 0, 0, 0, 0, {}}},
      {"empty reference", {}, {{"X", 1, 3}, {"Y", 2, 3}}, 0, {0, 0, 3.0, 0, 0, {}}},
      {"empty hypothesis", twoSpeakers, {}, 0, {1, 0, 0, 9, 9, {}}},
      {"relabelled copy", twoSpeakers, {{"s1", 0, 4}, {"s2", 4, 7}, {"s1", 7, 9}}, 0,
       {0, 0, 0, 0, 9, {{"s1", "A"}, {"s2", "B"}}}},
      {"one speaker, whole grid", a010, {{"X", 0, 10}}, 0, {0, 0, 0, 0, 10, {{"X", "A"}}}},
      // Frames 0-2 and 97-100 lie within 0.25 s of a boundary: 94 remain.
      {"collar", a010, {{"X", 0, 10}}, 0.5, {0, 0, 0, 0, 9.4, {{"X", "A"}}}},
      {"collar, empty hypothesis", a010, {}, 0.5, {1, 0, 0, 9.4, 9.4, {}}},
      {"one speaker split in two", a010, {{"X", 0, 6}, {"Y", 4, 10}}, 0, {0.6, 4, 2, 0, 10, {{"X", "A"}}}},
      {"the larger overlap wins", a010, {{"X", 0, 3}, {"Y", 3, 10}}, 0, {0.3, 3, 0, 0, 10, {{"Y", "A"}}}},
      {"no shared frame stays unmapped", {{"A", 0, 2}}, {{"X", 5, 6}}, 0, {1.5, 0, 1, 2, 2, {}}},
      {"unmapped speaker beside a mapped one", {{"A", 0, 2}, {"B", 2, 4}}, {{"X", 0, 4}, {"Y", 5, 6}}, 0,
       {0.75, 2, 1, 0, 4, {{"X", "A"}}}},
      {"negative start cut at frame 0", {{"A", -5, 2}}, {{"X", 0, 2}}, 0, {0, 0, 0, 0, 2, {{"X", "A"}}}},
      {"overlapping reference speech counts per speaker", {{"A", 0, 4}, {"B", 2, 4}}, {{"X", 0, 4}}, 0,
       {1.0 / 3, 0, 0, 2, 6, {{"X", "A"}}}},
  };
  for (const Case& c : cases) expectResult(DiarizationDER::compute(c.ref, c.hyp, 0.1, c.collar), c.expected, c.name);
}

TEST(DiarizationDER, EmptySegmentsStillCountTheirSpeakers) {
  // "Z" starts where it ends: it marks no frame but is a hypothesis speaker
  // and widens the cost table to 2 x 2. Z ends on the filler column and X,
  // the one sharing frames with A, is mapped.
  const DERResult r = DiarizationDER::compute({{"A", 0, 1}}, {{"Z", 0.5, 0.5}, {"X", 0, 1}}, 0.1, 0);
  EXPECT_EQ(r.mapping, (Mapping{{"X", "A"}}));
  EXPECT_NEAR(r.der, 0, 1e-12);

  // A reference speaker with only an empty turn is mapped by nobody.
  const DERResult onlyEmpty = DiarizationDER::compute({{"A", 3, 3}}, {{"X", 0, 1}}, 0.1, 0);
  EXPECT_TRUE(onlyEmpty.mapping.empty());
  EXPECT_EQ(onlyEmpty.totalRefSpeech, 0);
  EXPECT_EQ(onlyEmpty.der, 0);
  EXPECT_NEAR(onlyEmpty.falseAlarm, 1.0, 1e-9);
}

TEST(DiarizationDER, RefusesCallerErrors) {
  const Segments ok{{"A", 0, 1}};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_THROW(DiarizationDER::compute(ok, ok, 0, 0), std::invalid_argument);
  EXPECT_THROW(DiarizationDER::compute(ok, ok, -0.1, 0), std::invalid_argument);
  EXPECT_THROW(DiarizationDER::compute(ok, ok, nan, 0), std::invalid_argument);
  EXPECT_THROW(DiarizationDER::compute(ok, ok, inf, 0), std::invalid_argument);
  EXPECT_THROW(DiarizationDER::compute(ok, ok, 0.1, -0.5), std::invalid_argument);
  EXPECT_THROW(DiarizationDER::compute(ok, ok, 0.1, nan), std::invalid_argument);
  EXPECT_THROW(DiarizationDER::compute(ok, {{"X", 0, inf}}, 0.1, 0), std::invalid_argument);
  EXPECT_THROW(DiarizationDER::compute({{"A", nan, 1}}, ok, 0.1, 0), std::invalid_argument);
  // 10^8 frames is the largest grid; one more step is refused before any allocation.
  EXPECT_THROW(DiarizationDER::compute({{"A", 0, 1e8}}, {}, 1, 0), std::invalid_argument);
  EXPECT_THROW(DiarizationDER::compute({{"A", 0, 1e300}}, {}, 1e-300, 0), std::invalid_argument);
  EXPECT_NO_THROW(DiarizationDER::compute({{"A", 0, 1e6}}, {}, 1, 0));
  // The tables are bounded too: 101 speakers over 10^6 frames, or 10^4 + 1
  // speakers on any grid, are refused before allocating.
  Segments many;
  for (int k = 0; k < 101; ++k) many.push_back({std::to_string(k), 0, 1e6 - 1});
  EXPECT_THROW(DiarizationDER::compute(many, ok, 1, 0), std::invalid_argument);
  many.resize(100);
  EXPECT_NO_THROW(DiarizationDER::compute(many, {}, 100, 0));
  Segments crowd;
  for (int k = 0; k < 10001; ++k) crowd.push_back({std::to_string(k), 0, 1});
  EXPECT_THROW(DiarizationDER::compute(ok, crowd, 1, 0), std::invalid_argument);
}

TEST(DiarizationDER, SegmentEqualityAndHash) {
  const DERSpeakerSegment s{"A", 1, 2};
  EXPECT_EQ(s, (DERSpeakerSegment{"A", 1, 2}));
  EXPECT_NE(s, (DERSpeakerSegment{"A", 1, 3}));
  EXPECT_NE(s, (DERSpeakerSegment{"B", 1, 2}));
  EXPECT_EQ(std::unordered_set<DERSpeakerSegment>({s, {"A", 1, 2}, {"A", 0, 2}}).size(), 2u);
}

}  // namespace
}  // namespace kestrelvox
