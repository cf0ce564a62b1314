#include "platform/sys/system_stats.h"
#include "platform/sys/ascii_text.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>

namespace platform::sys {
namespace {

// Whole file as text; /proc files report a size of 0, so read until the end.
std::optional<std::string> readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return text;
}

// Calls `visit(line)` for each line of `text` until it returns true.
template <typename Visit>
void forEachLine(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (visit(line)) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// The value of the first "key<blanks>: value" line of /proc/cpuinfo.
std::optional<std::string> cpuinfoValue(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  forEachLine(text, [&](std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    if (trimAscii(line.substr(0, colon)) != key) return false;
    found = std::string(trimAscii(line.substr(colon + 1)));
    return true;
  });
  if (found && found->empty()) return std::nullopt;
  return found;
}

// One os-release value: unquoted, or in single or double quotes, with the
// shell's backslash escapes undone.
std::string osReleaseValue(std::string_view raw) {
  raw = trimAscii(raw);
  std::string value;
  char quote = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (quote != 0 && c == quote) {
      quote = 0;
    } else if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
      value += raw[++i];
    } else {
      value += c;
    }
  }
  return value;
}

std::optional<std::string> readDeviceTreeModel() {
  auto text = readFile("/proc/device-tree/model");
  if (!text) return std::nullopt;
  // The value ends at its first zero byte.
  if (const auto zero = text->find('\0'); zero != std::string::npos) text->resize(zero);
  const std::string_view trimmed = trimAscii(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string kernelRelease() {
  utsname names{};
  if (uname(&names) != 0) return "unknown";
  return names.release;
}

}  // namespace

std::optional<std::uint64_t> parseProcStatusBytes(std::string_view statusText, std::string_view field) {
  std::optional<std::uint64_t> bytes;
  forEachLine(statusText, [&](std::string_view line) {
    if (line.size() <= field.size() || line.substr(0, field.size()) != field || line[field.size()] != ':') {
      return false;
    }
    const std::string_view rest = trimAscii(line.substr(field.size() + 1));
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (error != std::errc() || end == rest.data()) return true;
    const std::string_view unit = trimAscii(std::string_view(end, static_cast<std::size_t>(rest.data() + rest.size() - end)));
    if (unit == "kB") {
      bytes = value * 1024;
    } else if (unit.empty()) {
      bytes = value;
    }
    return true;
  });
  return bytes;
}

std::optional<std::string> parseCpuInfoModelName(std::string_view cpuinfoText) {
  if (auto name = cpuinfoValue(cpuinfoText, "model name")) return name;
  return cpuinfoValue(cpuinfoText, "Hardware");
}

std::optional<std::string> parseOsReleasePrettyName(std::string_view osReleaseText) {
  std::optional<std::string> pretty, name, versionId;
  forEachLine(osReleaseText, [&](std::string_view line) {
    line = trimAscii(line);
    if (line.empty() || line.front() == '#') return false;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return false;
    const std::string_view key = line.substr(0, equals);
    std::string value = osReleaseValue(line.substr(equals + 1));
    if (value.empty()) return false;
    if (key == "PRETTY_NAME") pretty = std::move(value);
    else if (key == "NAME") name = std::move(value);
    else if (key == "VERSION_ID") versionId = std::move(value);
    return false;
  });
  if (pretty) return pretty;
  if (name && versionId) return *name + " " + *versionId;
  return name;
}

std::optional<std::uint64_t> currentResidentMemoryBytes() {
  const auto status = readFile("/proc/self/status");
  if (!status) return std::nullopt;
  return parseProcStatusBytes(*status, "VmRSS");
}

std::optional<std::uint64_t> peakResidentMemoryBytes() {
  const auto status = readFile("/proc/self/status");
  if (!status) return std::nullopt;
  return parseProcStatusBytes(*status, "VmHWM");
}

std::string parseKernelVersion(std::string_view release) {
  std::array<std::uint32_t, 3> numbers{};
  const char* cursor = release.data();
  const char* const end = release.data() + release.size();
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) {
      if (cursor == end || *cursor != '.') break;
      ++cursor;
    }
    std::uint32_t value = 0;
    const auto [next, error] = std::from_chars(cursor, end, value);
    if (next == cursor) break;  // no digits
    numbers[i] = error == std::errc() ? value : 0;
    cursor = next;
  }
  return std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." + std::to_string(numbers[2]);
}

std::string kernelVersion() { return parseKernelVersion(kernelRelease()); }

std::string_view buildArchitecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

HostFacts readHostFacts() {
  HostFacts facts;

  facts.osVersion = kernelRelease();
  auto osRelease = readFile("/etc/os-release");
  if (!osRelease) osRelease = readFile("/usr/lib/os-release");
  if (osRelease) {
    if (auto pretty = parseOsReleasePrettyName(*osRelease)) facts.osVersion += " (" + *pretty + ")";
  }

  facts.architecture = std::string(buildArchitecture());

  if (const auto cpuinfo = readFile("/proc/cpuinfo")) facts.chip = parseCpuInfoModelName(*cpuinfo);
  if (!facts.chip) facts.chip = readDeviceTreeModel();

  facts.activeProcessorCount = std::max(0L, sysconf(_SC_NPROCESSORS_ONLN));
  facts.processorCount = std::max(0L, sysconf(_SC_NPROCESSORS_CONF));

  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) {
    facts.physicalMemoryBytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
  }

  facts.translated = false;
  return facts;
}

std::string formatMemoryByteCount(std::uint64_t bytes) {
  if (bytes == 0) return "Zero KB";
  if (bytes == 1) return "1 byte";
  if (bytes < 1024) return std::to_string(bytes) + " bytes";

  static constexpr std::array<const char*, 5> kUnits = {"KB", "MB", "GB", "TB", "PB"};
  static constexpr std::array<int, 5> kFractionDigits = {0, 1, 2, 2, 2};
  std::size_t unit = 0;
  double value = static_cast<double>(bytes) / 1024.0;
  while (unit + 1 < kUnits.size() && value >= 1024.0) {
    value /= 1024.0;
    ++unit;
  }
  // Rounding may reach the next unit (1023.96 MB -> 1024.0 -> "1 GB").
  const double scale = std::pow(10.0, kFractionDigits[unit]);
  double rounded = std::round(value * scale) / scale;
  if (rounded >= 1024.0 && unit + 1 < kUnits.size()) {
    ++unit;
    const double nextScale = std::pow(10.0, kFractionDigits[unit]);
    rounded = std::round(rounded / 1024.0 * nextScale) / nextScale;
  }

  // Independent of the process's C locale (an application may set
  // LC_NUMERIC from the environment): always a point before the fraction.
  char text[64];
  const auto written = std::to_chars(text, text + sizeof text, rounded, std::chars_format::fixed, kFractionDigits[unit]);
  std::string number(text, written.ptr);
  if (number.find('.') != std::string::npos) {
    while (number.back() == '0') number.pop_back();
    if (number.back() == '.') number.pop_back();
  }
  return number + " " + kUnits[unit];
}

}  // namespace platform::sys
