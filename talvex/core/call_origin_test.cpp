#include "talvex/core/call_origin.h"

#include <gtest/gtest.h>
#include <unicode/timezone.h>

#include <memory>

#include "kestrelvox/shared/text/unicode_text.h"
#include "talvex/core/call_origin_applications.h"
#include "talvex/core/recording.h"

namespace talvex {
namespace {

std::string bundleOf(std::string_view product) {
  for (const auto& application : callorigin::kNativeApplications)
    if (application.product == product) return std::string(application.bundleIdentifier);
  for (const auto& browser : callorigin::kBrowsers)
    if (browser.product == product) return std::string(browser.bundleIdentifier);
  ADD_FAILURE() << "no product " << product;
  return {};
}

std::unique_ptr<icu::TimeZone> zone(const char* id) {
  std::unique_ptr<icu::TimeZone> timeZone(icu::TimeZone::createTimeZone(id));
  icu::UnicodeString canonical;
  EXPECT_NE(timeZone->getID(canonical), icu::UnicodeString("Etc/Unknown")) << id;
  return timeZone;
}

// 2025-03-14 20:05:30 UTC, 2025-03-15 01:35:30 in Kolkata.
const Date kStart = kestrelvox::dateFromReferenceSeconds(763675530.0);

TEST(CallOriginDetector, ServicesAndMeetingTitles) {
  const std::string zoom = bundleOf("Zoom desktop client");
  const std::string slack = bundleOf("Slack desktop client");
  const std::string chrome = bundleOf("Google Chrome");
  struct Case {
    const char* name;
    std::string bundle;
    bool hasInput, hasOutput;
    std::vector<std::string> windows;
    std::optional<std::string> service;  // none: no call
    std::optional<std::string> meetingTitle;
  };
  const Case cases[] = {
      {"meeting client without output", zoom, true, false, {"Zoom Meeting - Sync"}, std::nullopt, std::nullopt},
      {"meeting client without input", zoom, false, true, {}, std::nullopt, std::nullopt},
      {"meeting client without windows", zoom, true, true, {}, "Zoom", std::nullopt},
      {"meeting client, unrelated window", zoom, true, true, {"Zoom Workplace"}, "Zoom", std::nullopt},
      {"chat channel is no call", slack, true, true, {"general"}, std::nullopt, std::nullopt},
      {"huddle", slack, true, true, {"general", "Huddle - Design review"}, "Slack", "Design review"},
      {"exact title", bundleOf("FaceTime"), true, true, {"FaceTime Video"}, "FaceTime", std::nullopt},
      {"second prefix", bundleOf("WhatsApp desktop client"), true, true, {"Video call - Ana"}, "WhatsApp", "Ana"},
      {"meeting code", chrome, true, true, {"Meet - abc-defg-hij"}, "Google Meet", "abc-defg-hij"},
      {"no meeting code", chrome, true, true, {"Meet - Planning"}, std::nullopt, std::nullopt},
      {"upper-case meeting code", chrome, true, true, {"Meet - ABC-DEFG-HIJ"}, std::nullopt, std::nullopt},
      {"suffix", chrome, true, true, {"Planning - Google Meet"}, "Google Meet", "Planning"},
      {"case-sensitive", chrome, true, true, {"Planning - google meet"}, std::nullopt, std::nullopt},
      {"two services in a browser", chrome, true, true, {"Zoom Meeting", "Microsoft Teams meeting"}, std::nullopt,
       std::nullopt},
      {"one match without title", zoom, true, true, {"Zoom Meeting", "Zoom Meeting - Sync"}, "Zoom", std::nullopt},
      {"two different titles", zoom, true, true, {"Zoom Meeting - Sync", "Zoom Meeting - Retro"}, "Zoom",
       std::nullopt},
      {"same title twice, blanks trimmed", slack, true, true, {"  Huddle - Design review\n", "Huddle - Design review"},
       "Slack", "Design review"},
      {"same title in two normal forms", slack, true, true, {"Huddle - Caf\xC3\xA9", "Huddle - Cafe\xCC\x81"}, "Slack",
       "Caf\xC3\xA9"},
      {"title cleaned", slack, true, true, {"Huddle -  Design\t\treview "}, "Slack", "Design review"},
      {"prefix with nothing after it", slack, true, true, {"Huddle - "}, std::nullopt, std::nullopt},
      {"unknown application", "org.example.talk", true, true, {"Zoom Meeting"}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto origin = CallOriginDetector::detect("App", c.bundle, c.hasInput, c.hasOutput, c.windows, kStart);
    ASSERT_EQ(origin.has_value(), c.service.has_value()) << c.name;
    if (!origin) continue;
    EXPECT_EQ(origin->service, *c.service) << c.name;
    // Titles that differ only in their normal form are one title; either may be kept.
    const auto normalized = [](const std::optional<std::string>& title) {
      return title ? std::optional(kestrelvox::normalizeNFC(*title)) : std::nullopt;
    };
    EXPECT_EQ(normalized(origin->meetingTitle), normalized(c.meetingTitle)) << c.name;
    EXPECT_EQ(origin->appName, "App");
    EXPECT_EQ(origin->bundleIdentifier, c.bundle);
    EXPECT_EQ(origin->observedAt, kStart);
    EXPECT_EQ(origin->evidence, CallOrigin::Evidence::likely);
  }
}

TEST(CallOrigin, SourceLabels) {
  const std::string chrome = bundleOf("Google Chrome");
  const Date now = recordDateNow();
  EXPECT_EQ(CallOrigin("Google Chrome", chrome, "Google Meet", std::nullopt, now).sourceLabel(),
            "Google Meet (Google Chrome)");
  EXPECT_EQ(CallOrigin("", chrome, "Google Meet", std::nullopt, now).sourceLabel(), "Google Meet");
  EXPECT_EQ(CallOrigin("zoom.us", bundleOf("Zoom desktop client"), "Zoom", std::nullopt, now).sourceLabel(), "Zoom");
  EXPECT_EQ(CallOrigin("Talk", "org.example.talk", "", std::nullopt, now).sourceLabel(), "Talk");
}

TEST(CallOrigin, TitlesInTheGivenTimeZone) {
  const auto utc = zone("UTC");
  const auto kolkata = zone("Asia/Kolkata");
  const CallOrigin meet("Google Chrome", bundleOf("Google Chrome"), "Google Meet", "Planning", kStart);
  const CallOrigin zoomCall("zoom.us", bundleOf("Zoom desktop client"), "Zoom", std::nullopt, kStart);
  EXPECT_EQ(meet.recordingTitle(kStart, *utc), "2025-03-14 20:05 \u00B7 Google Meet (Google Chrome) \u00B7 Planning");
  EXPECT_EQ(meet.recordingTitle(kStart, *kolkata),
            "2025-03-15 01:35 \u00B7 Google Meet (Google Chrome) \u00B7 Planning");
  EXPECT_EQ(zoomCall.recordingTitle(kStart, *kolkata), "2025-03-15 01:35 \u00B7 Zoom");
  EXPECT_EQ(CallOrigin::fallbackTitle(kStart, *utc), "2025-03-14 20:05 \u00B7 Recording");
  EXPECT_EQ(CallOrigin::fallbackTitle(kStart, *kolkata), "2025-03-15 01:35 \u00B7 Recording");

  CallOrigin blankTitle = zoomCall;
  blankTitle.meetingTitle = " \n";  // as read from a file, uncleaned
  EXPECT_EQ(blankTitle.recordingTitle(kStart, *utc), "2025-03-14 20:05 \u00B7 Zoom");
}

Recording recordingStartedAt(Date createdAt, const icu::TimeZone& timeZone) {
  Recording recording{.title = CallOrigin::fallbackTitle(createdAt, timeZone)};
  recording.createdAt = createdAt;
  return recording;
}

TEST(Recording, AdoptCallOrigin) {
  const auto kolkata = zone("Asia/Kolkata");
  const CallOrigin zoomCall("zoom.us", bundleOf("Zoom desktop client"), "Zoom", "Sync", kStart);
  const CallOrigin slackCall("Slack", bundleOf("Slack desktop client"), "Slack", std::nullopt, kStart);

  Recording fresh = recordingStartedAt(kStart, *kolkata);
  EXPECT_TRUE(fresh.adoptCallOrigin(zoomCall, *kolkata));
  EXPECT_EQ(fresh.callOrigin, zoomCall);
  EXPECT_EQ(fresh.title, "2025-03-15 01:35 \u00B7 Zoom \u00B7 Sync");

  EXPECT_FALSE(fresh.adoptCallOrigin(slackCall, *kolkata));
  EXPECT_EQ(fresh.callOrigin, zoomCall);
  EXPECT_EQ(fresh.title, "2025-03-15 01:35 \u00B7 Zoom \u00B7 Sync");

  Recording renamed = recordingStartedAt(kStart, *kolkata);
  renamed.title = "Weekly sync";
  EXPECT_TRUE(renamed.adoptCallOrigin(zoomCall, *kolkata));
  EXPECT_EQ(renamed.callOrigin, zoomCall);
  EXPECT_EQ(renamed.title, "Weekly sync");

  // The fallback title of another time zone is a title of its own.
  Recording otherZone = recordingStartedAt(kStart, *zone("UTC"));
  EXPECT_TRUE(otherZone.adoptCallOrigin(zoomCall, *kolkata));
  EXPECT_EQ(otherZone.title, "2025-03-14 20:05 \u00B7 Recording");
}

TEST(Recording, EnrichCallTitle) {
  const auto utc = zone("UTC");
  const std::string zoom = bundleOf("Zoom desktop client");
  const CallOrigin untitled("zoom.us", zoom, "Zoom", std::nullopt, kStart);
  const CallOrigin titledLater("zoom.us", zoom, "Zoom", "Sync", kStart + std::chrono::minutes(3));

  Recording recording = recordingStartedAt(kStart, *utc);
  EXPECT_FALSE(recording.enrichCallTitle(titledLater, *utc)) << "no origin yet";
  ASSERT_TRUE(recording.adoptCallOrigin(untitled, *utc));
  ASSERT_EQ(recording.title, "2025-03-14 20:05 \u00B7 Zoom");

  struct Refused {
    const char* name;
    CallOrigin origin;
  };
  const Refused refused[] = {
      {"other service", CallOrigin("zoom.us", zoom, "Webex", "Sync", kStart)},
      {"other application", CallOrigin("Slack", bundleOf("Slack desktop client"), "Zoom", "Sync", kStart)},
      {"no title", untitled},
  };
  for (const Refused& r : refused) {
    EXPECT_FALSE(recording.enrichCallTitle(r.origin, *utc)) << r.name;
    EXPECT_EQ(recording.callOrigin, untitled) << r.name;
  }
  CallOrigin blank = titledLater;
  blank.meetingTitle = "  ";  // as read from a file
  EXPECT_FALSE(recording.enrichCallTitle(blank, *utc));

  EXPECT_TRUE(recording.enrichCallTitle(titledLater, *utc));
  EXPECT_EQ(recording.callOrigin->meetingTitle, "Sync");
  EXPECT_EQ(recording.callOrigin->observedAt, kStart) << "only the title is taken";
  EXPECT_EQ(recording.title, "2025-03-14 20:05 \u00B7 Zoom \u00B7 Sync");
  EXPECT_FALSE(recording.enrichCallTitle(CallOrigin("zoom.us", zoom, "Zoom", "Retro", kStart), *utc))
      << "a title is given once";

  Recording renamed = recordingStartedAt(kStart, *utc);
  ASSERT_TRUE(renamed.adoptCallOrigin(untitled, *utc));
  renamed.title = "Client call";
  EXPECT_TRUE(renamed.enrichCallTitle(titledLater, *utc));
  EXPECT_EQ(renamed.callOrigin->meetingTitle, "Sync");
  EXPECT_EQ(renamed.title, "Client call");
}

}  // namespace
}  // namespace talvex
