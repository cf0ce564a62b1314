#include "platform/audio/pulse/pulse_sources.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "test_support/desktop/private_pulse_audio.h"
#include "test_support/base/temporary_directory.h"

namespace platform::audio {
namespace {

using test_support::desktop::PrivatePulseAudio;
using namespace std::chrono_literals;

TEST(PulseSourcesTest, ReadsTheDefaultSourceAndSetsItsMute) {
  PrivatePulseAudio pulse;
  EXPECT_EQ(pulseDefaultSourceName(), PrivatePulseAudio::sourceName);

  const auto byName = pulseSource(PrivatePulseAudio::sourceName);
  ASSERT_TRUE(byName);
  EXPECT_EQ(byName->description, PrivatePulseAudio::sourceDescription);
  EXPECT_FALSE(byName->muted);
  const auto byIndex = pulseSource(byName->index);
  ASSERT_TRUE(byIndex);
  EXPECT_EQ(byIndex->name, PrivatePulseAudio::sourceName);

  ASSERT_TRUE(pulseSetSourceMute(byName->index, true));
  EXPECT_EQ(pulse.pactl({"get-source-mute", PrivatePulseAudio::sourceName}), "Mute: yes\n");
  pulse.pactl({"set-source-mute", PrivatePulseAudio::sourceName, "0"});
  EXPECT_FALSE(pulseSource(byName->index)->muted);

  pulse.pactl({"set-default-source", PrivatePulseAudio::sinkMonitorName});
  EXPECT_EQ(pulseDefaultSourceName(), PrivatePulseAudio::sinkMonitorName);

  // The server answers, but knows no such source.
  EXPECT_FALSE(pulseSource("no_such_source"));
  EXPECT_FALSE(pulseSource(byName->index + 1000));
  EXPECT_FALSE(pulseSetSourceMute(byName->index + 1000, true));
  EXPECT_FALSE(pulseSource(""));
}

TEST(PulseSourcesTest, ReconnectsToAServerThatWasRestarted) {
  auto first = std::make_unique<PrivatePulseAudio>();
  ASSERT_EQ(pulseDefaultSourceName(), PrivatePulseAudio::sourceName);
  first.reset();
  PrivatePulseAudio second;
  EXPECT_EQ(pulseDefaultSourceName(), PrivatePulseAudio::sourceName);
  EXPECT_TRUE(pulseSource(PrivatePulseAudio::sourceName));
}

TEST(PulseSourcesTest, NoServerOrASilentOneGivesNoAnswerWithinTheTimeLimit) {
  const test_support::TemporaryDirectory folder;
  setenv("PULSE_SERVER", ("unix:" + (folder.path() / "missing").string()).c_str(), 1);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(pulseDefaultSourceName(5s));
  EXPECT_FALSE(pulseSource(0u, 5s));
  EXPECT_FALSE(pulseSetSourceMute(0, true, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  // A socket that takes connections into its backlog and never answers.
  const std::string silentPath = (folder.path() / "silent").string();
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, silentPath.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  setenv("PULSE_SERVER", ("unix:" + silentPath).c_str(), 1);
  started = std::chrono::steady_clock::now();
  EXPECT_FALSE(pulseDefaultSourceName(200ms));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 190ms);
  EXPECT_LT(waited, 2s);
  close(listener);
  unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace platform::audio
