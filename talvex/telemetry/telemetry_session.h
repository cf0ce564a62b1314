#pragma once

#include <string>
#include <string_view>

#include "platform/sys/defaults_store.h"

namespace talvex {

// Session and update bookkeeping that outlives a run: a marker telling
// whether the previous run ended cleanly, and the build an update was about
// to install. Both keys end in the application's identifier. Not
// thread-safe: one owner calls it.
class TelemetrySession {
 public:
  TelemetrySession(platform::sys::DefaultsStore& defaults, std::string_view app);

  // Once per run; a second call returns false and changes nothing. With
  // telemetry off it removes the marker and the pending update and returns
  // false. With it on, returns whether the previous run left its marker
  // (the run ended without `finish()`), and sets the marker for this run.
  bool start(bool enabled);
  // On: marks the session if it has started. Off: removes the marker and the
  // pending update.
  void setEnabled(bool enabled);
  // The run ends cleanly: removes the marker.
  void finish();
  // A run that was to end goes on after all (`finish()` came too early):
  // marked again, as `start` marks it.
  void resume();
  // Stores the build number (valid ones only, and only while telemetry is on).
  void recordUpdateInstallation(std::string_view version);
  void clearUpdateInstallation();
  // True when telemetry is on, `currentVersion` is a valid build number and
  // equals the recorded one. The record is removed in every case.
  bool consumeUpdateInstallation(std::string_view currentVersion);

  const std::string& markerKey() const { return markerKey_; }
  const std::string& updateKey() const { return updateKey_; }

 private:
  // At most 64 bytes of decimal numbers joined by single full stops.
  static bool validVersion(std::string_view version);

  platform::sys::DefaultsStore& defaults_;
  std::string markerKey_;
  std::string updateKey_;
  bool started_ = false;
  bool enabled_ = false;
};

// The installation identifier stored under "talvex.installation.v1": the
// stored text unchanged when it is a UUID (either letter case), otherwise a
// new random UUID in upper case, stored and returned.
inline constexpr std::string_view kInstallationKey = "talvex.installation.v1";
std::string installationIdentifier(platform::sys::DefaultsStore& defaults);

}  // namespace talvex
