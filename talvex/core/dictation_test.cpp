#include "talvex/core/dictation.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "talvex/core/transcript_identity.h"

namespace talvex {
namespace {

using Phase = DictationPhase;
using Effect = DictationEffect;
using Mode = DictationMode;

enum class Event { press, release };

struct Transition {
  Phase before;
  Event event;
  Mode mode;
  Phase after;
  Effect effect;
};

// Presses count only with the key up, releases only with it down; each row
// runs from that state and leaves the key in the other.
TEST(DictationLifecycle, TransitionTable) {
  const std::vector<Transition> table{
      {Phase::idle, Event::press, Mode::toggle, Phase::preparing, Effect::start},
      {Phase::idle, Event::press, Mode::hold, Phase::preparing, Effect::start},
      {Phase::preparing, Event::press, Mode::toggle, Phase::idle, Effect::cancelPreparation},
      {Phase::preparing, Event::press, Mode::hold, Phase::preparing, Effect::none},
      {Phase::recording, Event::press, Mode::toggle, Phase::processing, Effect::stop},
      {Phase::recording, Event::press, Mode::hold, Phase::recording, Effect::none},
      {Phase::processing, Event::press, Mode::toggle, Phase::processing, Effect::none},
      {Phase::processing, Event::press, Mode::hold, Phase::processing, Effect::none},
      {Phase::idle, Event::release, Mode::toggle, Phase::idle, Effect::none},
      {Phase::idle, Event::release, Mode::hold, Phase::idle, Effect::none},
      {Phase::preparing, Event::release, Mode::toggle, Phase::preparing, Effect::none},
      {Phase::preparing, Event::release, Mode::hold, Phase::idle, Effect::cancelPreparation},
      {Phase::recording, Event::release, Mode::toggle, Phase::recording, Effect::none},
      {Phase::recording, Event::release, Mode::hold, Phase::processing, Effect::stop},
      {Phase::processing, Event::release, Mode::toggle, Phase::processing, Effect::none},
      {Phase::processing, Event::release, Mode::hold, Phase::processing, Effect::none},
  };
  for (const Transition& row : table) {
    SCOPED_TRACE(::testing::Message() << "phase " << static_cast<int>(row.before) << " event "
                                    << static_cast<int>(row.event) << " mode " << toString(row.mode));
    DictationLifecycle lifecycle;
    lifecycle.phase = row.before;
    lifecycle.keyDown = row.event == Event::release;
    const Effect effect = row.event == Event::press ? lifecycle.press(row.mode) : lifecycle.release(row.mode);
    EXPECT_EQ(effect, row.effect);
    EXPECT_EQ(lifecycle.phase, row.after);
    EXPECT_EQ(lifecycle.keyDown, row.event == Event::press);

    // The same event with the key in the wrong state is ignored whatever the
    // phase: key repeat, or a release without a press.
    DictationLifecycle ignored;
    ignored.phase = row.before;
    ignored.keyDown = row.event == Event::press;
    EXPECT_EQ(row.event == Event::press ? ignored.press(row.mode) : ignored.release(row.mode), Effect::none);
    EXPECT_EQ(ignored.phase, row.before);
    EXPECT_EQ(ignored.keyDown, row.event == Event::press);
  }
}

TEST(DictationLifecycle, ToggleReleasesNeverStopAndHoldStopsOnRelease) {
  DictationLifecycle toggle;
  std::vector<Effect> effects;
  effects.push_back(toggle.press(Mode::toggle));
  effects.push_back(toggle.release(Mode::toggle));
  EXPECT_TRUE(toggle.captureReady());
  effects.push_back(toggle.press(Mode::toggle));
  effects.push_back(toggle.release(Mode::toggle));
  EXPECT_EQ(effects, (std::vector<Effect>{Effect::start, Effect::none, Effect::stop, Effect::none}));
  EXPECT_EQ(toggle.phase, Phase::processing);

  // Hold: a key repeat while recording is ignored; the release stops.
  DictationLifecycle hold;
  EXPECT_EQ(hold.press(Mode::hold), Effect::start);
  EXPECT_TRUE(hold.captureReady());
  EXPECT_EQ(hold.press(Mode::hold), Effect::none);
  EXPECT_EQ(hold.release(Mode::hold), Effect::stop);
  EXPECT_EQ(hold.release(Mode::hold), Effect::none);
}

TEST(DictationLifecycle, FinishWithTheKeyHeldSwallowsItsRelease) {
  DictationLifecycle lifecycle;
  lifecycle.press(Mode::hold);
  lifecycle.captureReady();
  lifecycle.finish();
  EXPECT_EQ(lifecycle.phase, Phase::idle);
  EXPECT_TRUE(lifecycle.keyDown);
  EXPECT_EQ(lifecycle.press(Mode::hold), Effect::none);
  EXPECT_EQ(lifecycle.release(Mode::hold), Effect::none);
  EXPECT_FALSE(lifecycle.keyDown);
  EXPECT_EQ(lifecycle.press(Mode::hold), Effect::start);
}

TEST(DictationLifecycle, CaptureReadyOnlyLeavesPreparing) {
  for (const Phase phase : {Phase::idle, Phase::recording, Phase::processing}) {
    DictationLifecycle lifecycle;
    lifecycle.phase = phase;
    EXPECT_FALSE(lifecycle.captureReady());
    EXPECT_EQ(lifecycle.phase, phase);
  }
  DictationLifecycle lifecycle;
  lifecycle.phase = Phase::preparing;
  EXPECT_TRUE(lifecycle.captureReady());
  EXPECT_EQ(lifecycle.phase, Phase::recording);
}

TEST(DictationMode, RawValuesAndRestoring) {
  EXPECT_EQ(DictationModes::allCases, (std::array<Mode, 2>{Mode::toggle, Mode::hold}));
  EXPECT_EQ(dictationModeFromRawValue("Hold while speaking"), Mode::hold);
  EXPECT_EQ(dictationModeFromRawValue("Press to start and stop"), Mode::toggle);
  EXPECT_EQ(dictationModeFromRawValue("hold while speaking"), std::nullopt);

  const std::vector<std::pair<std::optional<std::string>, Mode>> table{
      {std::nullopt, Mode::toggle},
      {"", Mode::toggle},
      {"Press to start and stop", Mode::toggle},
      {"Hold while speaking", Mode::hold},
      {"Segurar enquanto fala", Mode::hold},
      {"Hold", Mode::toggle},
  };
  for (const auto& [stored, expected] : table) {
    EXPECT_EQ(restoredDictationMode(stored), expected) << stored.value_or("(absent)");
  }
}

TranscriptSegment segment(std::string text) { return TranscriptSegment{.text = std::move(text)}; }

TEST(DictationOutput, JoinsTrimmedNonBlankSegments) {
  Recording recording;
  recording.segments = {segment("  Hello  "), segment(" \t\n "), segment("world\n")};
  EXPECT_EQ(DictationOutput::text(recording, std::nullopt), "Hello world");

  // No-break and ideographic spaces are white space too.
  recording.segments = {segment("\u00a0caf\u00e9\u3000")};
  EXPECT_EQ(DictationOutput::text(recording, std::nullopt), "caf\u00e9");
}

TEST(DictationOutput, Failures) {
  Recording spoken;
  spoken.segments = {segment("Hello")};
  const std::string current = TranscriptIdentity::digest(spoken.segments);

  struct Case {
    std::string name;
    std::vector<TranscriptSegment> segments;
    std::optional<std::map<std::string, TextArtifact>> translations;
    std::optional<std::string> target;
    DictationOutputError::Case expected;
  };
  const std::vector<Case> cases{
      {"no segments", {}, std::nullopt, std::nullopt, DictationOutputError::Case::empty},
      {"blank segments", {segment(" "), segment("\n")}, std::nullopt, std::nullopt, DictationOutputError::Case::empty},
      {"no translations", spoken.segments, std::nullopt, "de", DictationOutputError::Case::translationMissing},
      {"another target",
       spoken.segments,
       std::map<std::string, TextArtifact>{{"fr", {.sourceDigest = current, .segments = {{segment("Bonjour")}}}}},
       "de",
       DictationOutputError::Case::translationMissing},
      {"stale digest",
       spoken.segments,
       std::map<std::string, TextArtifact>{
           {"de", {.sourceDigest = TranscriptIdentity::digest({segment("Hi")}), .segments = {{segment("Hallo")}}}}},
       "de",
       DictationOutputError::Case::translationMissing},
      {"artifact without segments",
       spoken.segments,
       std::map<std::string, TextArtifact>{{"de", {.text = "Hallo", .sourceDigest = current}}},
       "de",
       DictationOutputError::Case::translationMissing},
      {"blank translation",
       spoken.segments,
       std::map<std::string, TextArtifact>{{"de", {.sourceDigest = current, .segments = {{segment("  ")}}}}},
       "de",
       DictationOutputError::Case::empty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recording recording = spoken;
    recording.segments = c.segments;
    recording.translations = c.translations;
    const Recording before = recording;
    try {
      DictationOutput::text(recording, c.target);
      ADD_FAILURE() << "no error";
    } catch (const DictationOutputError& error) {
      EXPECT_EQ(error.errorCase(), c.expected);
      EXPECT_EQ(std::string(error.what()), DictationOutputError::description(c.expected));
    }
    EXPECT_EQ(recording.segments, before.segments);
  }
  EXPECT_STREQ(DictationOutputError(DictationOutputError::Case::empty).what(),
               "No speech recognized. Your audio was preserved so you can retry.");
  EXPECT_STREQ(DictationOutputError(DictationOutputError::Case::translationMissing).what(),
               "The selected translation is not ready. Original text is saved in History.");
}

TEST(DictationOutput, UsesTheCurrentTranslationsSegments) {
  Recording recording;
  recording.segments = {segment("Hello there")};
  recording.translations = std::map<std::string, TextArtifact>{
      {"de",
       {.text = "ignored",
        .sourceDigest = TranscriptIdentity::digest(recording.segments),
        .segments = {{segment(" Hallo "), segment("da")}}}}};
  EXPECT_EQ(DictationOutput::text(recording, "de"), "Hallo da");
  EXPECT_EQ(DictationOutput::text(recording, std::nullopt), "Hello there");
}

}  // namespace
}  // namespace talvex
