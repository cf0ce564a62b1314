#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kestrelvox {

// Settings shared by every download of the model hub.
struct DownloadConfig {
  // Throws std::invalid_argument when `timeout` or `stallWindow` is negative
  // or NaN.
  DownloadConfig(double timeout, std::int64_t minStallBytes, double stallWindow, int maxConcurrentFiles);

  // Idle time-out of each file request, seconds; zero, +infinity and
  // durations too long for the clock mean no limit.
  double timeout;
  // The least number of bytes a transfer must make within one stall window.
  std::int64_t minStallBytes;
  // The stall watchdog's window and check period, seconds. The watchdog runs
  // only when both this and `minStallBytes` are positive and the window fits
  // the clock (+infinity turns it off).
  double stallWindow;
  // Files the folder download transfers at once.
  int maxConcurrentFiles;
  // The most a repository listing may take, seconds, its pages, retries and
  // waits together: about one stalled attempt, not the sum of all of them.
  // Zero, +infinity and durations too long for the clock mean no limit;
  // negative or NaN is refused when a listing starts.
  double listingTimeout = 150.0;

  static const DownloadConfig& defaults();
  bool operator==(const DownloadConfig&) const = default;
};

struct DownloadPhase {
  enum class Kind { listing, downloading, compiling };
  Kind kind = Kind::listing;
  int completedFiles = 0;  // downloading
  int totalFiles = 0;      // downloading
  std::string modelName;   // compiling

  static DownloadPhase listing() { return {}; }
  static DownloadPhase downloading(int completedFiles, int totalFiles) {
    return {Kind::downloading, completedFiles, totalFiles, {}};
  }
  static DownloadPhase compiling(std::string modelName) { return {Kind::compiling, 0, 0, std::move(modelName)}; }
  bool operator==(const DownloadPhase&) const = default;
};

struct DownloadProgress {
  double fractionCompleted = 0.0;
  DownloadPhase phase;
  // While downloading: the bytes of the operation's files on disk so far
  // (files found already present and resumed parts included) and the listed
  // total; both 0 when the listing gave no sizes, and in the other phases.
  std::int64_t completedBytes = 0;
  std::int64_t totalBytes = 0;
  bool operator==(const DownloadProgress&) const = default;
};

// May be called from any thread.
using DownloadProgressHandler = std::function<void(const DownloadProgress&)>;
// Bytes written so far and the expected total (-1 when unknown); may be called
// from any thread.
using ByteProgressHandler = std::function<void(std::int64_t written, std::int64_t expected)>;

}  // namespace kestrelvox
