#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "kestrelvox/shared/base/app_logger.h"
#include "platform/sys/system_stats.h"

// The host in one line, the process's resident memory, and the host line
// logged once per process.
namespace kestrelvox {

// A namespace without instances.
struct SystemInfo {
  SystemInfo() = delete;

  // Fixed at build time; on Linux both are false.
  static constexpr bool isAppleSilicon = false;
  static constexpr bool isIntelMac = false;

  // The one-line host description (see summary(facts)) of this machine.
  static std::string summary();
  // The line for the given facts: the same fields every platform's host line
  // has, filled with what Linux knows:
  //   "Linux " + osVersion + ", arch=" + architecture + ", chip=" + chip
  //   + ", cores=" + active + "/" + total + ", mem=" + memory
  //   + ", rosetta=" + ("true" | "false")
  // chip is "UnknownChip" when nothing names the processor; memory is
  // platform::sys::formatMemoryByteCount of the physical memory; rosetta is
  // the translation flag (always false on Linux). For example:
  //   Linux 6.1.0-18-amd64 (Debian GNU/Linux 12 (bookworm)), arch=x86_64,
  //   chip=AMD EPYC 7B13, cores=8/8, mem=31.34 GB, rosetta=false
  static std::string summary(const platform::sys::HostFacts& facts);

  // Resident memory of this process in bytes (VmRSS / VmHWM), or none.
  static std::optional<std::uint64_t> currentResidentMemoryBytes();
  static std::optional<std::uint64_t> peakResidentMemoryBytes();

  // Logs at info "Host environment: " + summary() through `logger` the first
  // time it is called in the process; later calls do nothing. The first
  // caller's logger is the one that logs. Thread-safe; blocks until the line
  // has been written when another thread is writing it.
  static void logOnce(const AppLogger& logger);
};

// The once-per-process guard behind SystemInfo::logOnce. Its check-and-set and
// the logging happen under one mutex, so concurrent first calls log exactly
// once and every call returns only after the line has been written.
class SystemInfoReporter {
 public:
  SystemInfoReporter() = default;
  SystemInfoReporter(const SystemInfoReporter&) = delete;
  SystemInfoReporter& operator=(const SystemInfoReporter&) = delete;

  // The process-wide reporter, made on first use.
  static SystemInfoReporter& shared();

  // Logs the host line through `logger` unless this reporter already did.
  // Returns true when this call wrote it.
  bool logIfNeeded(const AppLogger& logger);

  bool didLog() const;

 private:
  mutable std::mutex mutex_;
  bool didLog_ = false;
};

}  // namespace kestrelvox
