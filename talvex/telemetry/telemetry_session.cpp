#include "talvex/telemetry/telemetry_session.h"

#include "kestrelvox/shared/base/text_format.h"

namespace talvex {

TelemetrySession::TelemetrySession(platform::sys::DefaultsStore& defaults, std::string_view app)
    : defaults_(defaults),
      markerKey_("talvex.session.active.v1." + std::string(app)),
      updateKey_("talvex.update.pending.v1." + std::string(app)) {}

bool TelemetrySession::start(bool enabled) {
  if (started_) return false;
  started_ = true;
  enabled_ = enabled;
  if (!enabled) {
    defaults_.remove(markerKey_);
    defaults_.remove(updateKey_);
    return false;
  }
  const bool unclean = defaults_.boolean(markerKey_).value_or(false);
  defaults_.setBool(markerKey_, true);
  return unclean;
}

void TelemetrySession::setEnabled(bool enabled) {
  enabled_ = enabled;
  if (enabled) {
    if (started_) defaults_.setBool(markerKey_, true);
    return;
  }
  defaults_.remove(markerKey_);
  defaults_.remove(updateKey_);
}

void TelemetrySession::finish() { defaults_.remove(markerKey_); }

void TelemetrySession::resume() {
  if (started_ && enabled_) defaults_.setBool(markerKey_, true);
}

void TelemetrySession::recordUpdateInstallation(std::string_view version) {
  if (enabled_ && validVersion(version)) defaults_.setString(updateKey_, version);
}

void TelemetrySession::clearUpdateInstallation() { defaults_.remove(updateKey_); }

bool TelemetrySession::consumeUpdateInstallation(std::string_view currentVersion) {
  const auto pending = defaults_.string(updateKey_);
  defaults_.remove(updateKey_);
  return enabled_ && validVersion(currentVersion) && pending && *pending == currentVersion;
}

bool TelemetrySession::validVersion(std::string_view version) {
  if (version.empty() || version.size() > 64) return false;
  bool groupHasDigit = false;
  for (const char c : version) {
    if (c >= '0' && c <= '9') {
      groupHasDigit = true;
    } else if (c == '.' && groupHasDigit) {
      groupHasDigit = false;
    } else {
      return false;
    }
  }
  return groupHasDigit;
}

std::string installationIdentifier(platform::sys::DefaultsStore& defaults) {
  if (auto stored = defaults.string(kInstallationKey); stored && kestrelvox::Uuid::parse(*stored)) return *stored;
  std::string created = kestrelvox::Uuid::random().toString();
  defaults.setString(kInstallationKey, created);
  return created;
}

}  // namespace talvex
