#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/desktop/child_process.h"
#include "test_support/base/temporary_directory.h"

// A PulseAudio daemon of the test's own: a null sink (whose monitor source
// hears what is played into it) and a null source, on a socket in a private
// runtime folder. While it lives PULSE_SERVER points at it, so the process
// and the programs it starts talk to it and to nothing else.
namespace test_support::desktop {

class PrivatePulseAudio {
 public:
  static constexpr const char* sinkName = "talvex_test_sink";
  static constexpr const char* sinkMonitorName = "talvex_test_sink.monitor";
  static constexpr const char* sourceName = "talvex_test_source";
  static constexpr const char* sourceDescription = "Private Test Microphone";

  // Starts the daemon and waits until it answers. Throws std::runtime_error
  // with the daemon's log when it does not come up.
  PrivatePulseAudio();
  // Stops the daemon by its pid and gives PULSE_SERVER its old value back.
  ~PrivatePulseAudio();
  PrivatePulseAudio(const PrivatePulseAudio&) = delete;
  PrivatePulseAudio& operator=(const PrivatePulseAudio&) = delete;

  // "unix:" and the socket's path.
  const std::string& serverAddress() const { return server_; }
  // The standard output of pactl run with `arguments` against the daemon.
  // Throws std::runtime_error when pactl fails.
  std::string pactl(const std::vector<std::string>& arguments) const;
  // The daemon's log so far.
  std::string log() const;

 private:
  test_support::TemporaryDirectory folder_;
  std::string server_;
  std::optional<std::string> previousServer_;
  std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace test_support::desktop
