#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Process memory and host facts on Linux.
//
//   resident memory        VmRSS of /proc/self/status
//   peak resident memory   VmHWM of /proc/self/status (the high-water mark)
//   operating system       uname(2) release and PRETTY_NAME of /etc/os-release
//   processor name         "model name" of /proc/cpuinfo, else "Hardware",
//                          else /proc/device-tree/model
//   processor counts       sysconf(_SC_NPROCESSORS_ONLN) / (_SC_NPROCESSORS_CONF)
//   physical memory        sysconf(_SC_PHYS_PAGES) * sysconf(_SC_PAGESIZE)
//
// Every function here is a plain function, callable from any thread.
namespace platform::sys {

// The process's current resident memory in bytes, or none when
// /proc/self/status cannot be read or has no VmRSS line.
std::optional<std::uint64_t> currentResidentMemoryBytes();
// The process's peak resident memory in bytes (VmHWM), or none.
std::optional<std::uint64_t> peakResidentMemoryBytes();

// The host as the engine describes it.
struct HostFacts {
  // Operating-system version text: the kernel release followed by the
  // distribution's PRETTY_NAME in parentheses, e.g.
  // "6.1.0-18-amd64 (Debian GNU/Linux 12 (bookworm))". Without a readable
  // /etc/os-release (or /usr/lib/os-release) only the kernel release.
  std::string osVersion;
  // The architecture the engine was built for, fixed at build time:
  // "x86_64", "aarch64", "i686", "arm", "riscv64", "ppc64le", "s390x" or "unknown".
  std::string architecture;
  // The processor's marketing name; none when nothing names it.
  std::optional<std::string> chip;
  long activeProcessorCount = 0;  // processors online now
  long processorCount = 0;        // processors configured
  std::uint64_t physicalMemoryBytes = 0;
  // Whether the process runs under a binary-translation layer. Linux has no
  // such query: always false.
  bool translated = false;

  bool operator==(const HostFacts&) const = default;
};

// Reads the facts above from the running system.
HostFacts readHostFacts();

// The architecture word of this build (see HostFacts::architecture).
std::string_view buildArchitecture();

// The running kernel's version as three numbers joined by ".", e.g. "6.1.0"
// for the release "6.1.0-18-amd64".
std::string kernelVersion();

// A byte count as the platform's memory-style byte-count text: binary units
// (1 KB = 1024 bytes) named "KB", "MB", "GB", "TB", "PB"; no fraction digits
// for bytes and KB, at most one for MB, at most two for GB and above, trailing
// zeros dropped: 17179869184 -> "16 GB", 16771837952 -> "15.62 GB",
// 1536 -> "2 KB", 1 -> "1 byte", 100 -> "100 bytes", 0 -> "Zero KB".
std::string formatMemoryByteCount(std::uint64_t bytes);

// Parsers of the files above, exposed for tests.
//
// The value of a "<field>:  <number> kB" line of /proc/<pid>/status in bytes.
std::optional<std::uint64_t> parseProcStatusBytes(std::string_view statusText, std::string_view field);
// The processor name in /proc/cpuinfo text: the first "model name" value,
// else the first "Hardware" value; surrounding blanks trimmed; none when
// neither is present or the value is empty.
std::optional<std::string> parseCpuInfoModelName(std::string_view cpuinfoText);
// The leading "major.minor.patch" numbers of a uname release, as
// "<major>.<minor>.<patch>": reading stops at the first character that does
// not continue the pattern, and missing or unreadable numbers are 0
// ("5.15" -> "5.15.0", "6.1.0-18-amd64" -> "6.1.0", "4.19.0.1" -> "4.19.0").
std::string parseKernelVersion(std::string_view release);
// PRETTY_NAME of os-release text (quotes and backslash escapes removed);
// NAME followed by " " and VERSION_ID (or NAME alone) when PRETTY_NAME is
// missing; none when neither is present.
std::optional<std::string> parseOsReleasePrettyName(std::string_view osReleaseText);

}  // namespace platform::sys
