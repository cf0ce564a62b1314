#include "talvex/core/transcript_identity.h"

#include <gtest/gtest.h>

namespace talvex {
namespace {

TranscriptSegment segment(double start, double end, std::string track, std::string text) {
  return TranscriptSegment{.start = start, .end = end, .track = std::move(track), .text = std::move(text)};
}

TEST(TranscriptIdentity, DigestOfTheSegmentLines) {
  // Expected values are sha256sum's output for the same bytes, e.g.
  // printf '0.0|1.5|T|A' | sha256sum.
  struct Case {
    const char* name;
    std::vector<TranscriptSegment> segments;
    const char* digest;
  };
  const Case cases[] = {
      {"no segments: zero bytes", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"0.0|1.5|T|A", {segment(0, 1.5, "T", "A")}, "63a757e49e950b1d0c8dd00c38b478e911af4b817cfeba78d3ae017bbc5e772a"},
      {"two lines",
       {segment(0, 1, "T", "A"), segment(1, 2, "T", "B")},
       "ca71da72fc248dbdfe0960acfbca6fe339865a9dc454376b293a4ffdecfadf8b"},
      // Nothing is escaped: a text holding a line break and "|" gives the same bytes.
      {"unescaped text",
       {segment(0, 1, "T", "A\n1.0|2.0|T|B")},
       "ca71da72fc248dbdfe0960acfbca6fe339865a9dc454376b293a4ffdecfadf8b"},
      {"exponent below 0.0001",
       {segment(0.00001, 2.5, "T", "A")},
       "9aa41d6cc05c85f5b5d6b2796c97abaef547e0dedf66cb173e66c1758ffe94b1"},
  };
  for (const Case& c : cases) EXPECT_EQ(TranscriptIdentity::digest(c.segments), c.digest) << c.name;
}

TEST(TranscriptIdentity, OnlyTimesTrackTextAndOrderCount) {
  const std::vector<TranscriptSegment> original = {segment(0, 1, "T", "A"), segment(1, 2, "T", "B")};
  const std::string digest = TranscriptIdentity::digest(original);

  auto unhashedChanges = original;
  unhashedChanges[0].id = kestrelvox::Uuid::random();
  unhashedChanges[0].revision = 7;
  unhashedChanges[0].isFinal = false;
  unhashedChanges[1].language = "de";
  EXPECT_EQ(TranscriptIdentity::digest(unhashedChanges), digest);

  auto swapped = original;
  std::swap(swapped[0], swapped[1]);
  EXPECT_NE(TranscriptIdentity::digest(swapped), digest);
  const TranscriptSegment changes[] = {segment(1.25, 2, "T", "B"), segment(1, 2.5, "T", "B"), segment(1, 2, "U", "B"),
                                       segment(1, 2, "T", "b")};
  for (const TranscriptSegment& change : changes) {
    EXPECT_NE(TranscriptIdentity::digest({original[0], change}), digest) << change.track << change.text;
  }
  EXPECT_NE(TranscriptIdentity::digest({original[0]}), digest);
}

}  // namespace
}  // namespace talvex
