#include "kestrelvox/shared/base/system_info.h"

namespace kestrelvox {

std::string SystemInfo::summary() { return summary(platform::sys::readHostFacts()); }

std::string SystemInfo::summary(const platform::sys::HostFacts& facts) {
  std::string line = "Linux ";
  line += facts.osVersion;
  line += ", arch=";
  line += facts.architecture;
  line += ", chip=";
  line += facts.chip ? *facts.chip : std::string("UnknownChip");
  line += ", cores=";
  line += std::to_string(facts.activeProcessorCount);
  line += "/";
  line += std::to_string(facts.processorCount);
  line += ", mem=";
  line += platform::sys::formatMemoryByteCount(facts.physicalMemoryBytes);
  line += ", rosetta=";
  line += facts.translated ? "true" : "false";
  return line;
}

std::optional<std::uint64_t> SystemInfo::currentResidentMemoryBytes() {
  return platform::sys::currentResidentMemoryBytes();
}

std::optional<std::uint64_t> SystemInfo::peakResidentMemoryBytes() { return platform::sys::peakResidentMemoryBytes(); }

void SystemInfo::logOnce(const AppLogger& logger) { SystemInfoReporter::shared().logIfNeeded(logger); }

SystemInfoReporter& SystemInfoReporter::shared() {
  static SystemInfoReporter reporter;  // thread-safe initialisation
  return reporter;
}

bool SystemInfoReporter::logIfNeeded(const AppLogger& logger) {
  std::lock_guard lock(mutex_);
  if (didLog_) return false;
  didLog_ = true;
  logger.info("Host environment: " + SystemInfo::summary());
  return true;
}

bool SystemInfoReporter::didLog() const {
  std::lock_guard lock(mutex_);
  return didLog_;
}

}  // namespace kestrelvox
