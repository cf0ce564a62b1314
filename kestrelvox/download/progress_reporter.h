#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "kestrelvox/download/download_config.h"

// Turns the live byte counts of file transfers into DownloadProgress reports.
namespace kestrelvox {

// Where a download's reports go, and how much of the whole operation they
// stand for.
struct ProgressReporter {
  // Empty: nothing is reported.
  DownloadProgressHandler handler;
  // The part of the whole operation that downloading represents (0...1); a
  // following compilation phase fills the rest.
  double downloadPhaseWeight = 1.0;
};

// `total` + `bytes`, a negative `bytes` (no size listed) counting as 0, held
// at the largest value instead of overflowing: listed sizes are whatever
// the hub sent.
std::int64_t addBytes(std::int64_t total, std::int64_t bytes);

// Passes byte reports on with the most bytes reported so far, so that a
// transfer that starts over (a refused resume, a damaged file fetched again)
// does not make the count go back. Empty when `onBytes` is.
ByteProgressHandler neverDecreasing(ByteProgressHandler onBytes);

// Shared by the files of one download, transferred one after another or at
// the same time. The reported fraction and byte count never decrease, not
// even when a file starts over. The handler is called under the internal
// lock, so reports leave in one order; it must return quickly and must not
// call back into this object.
class ConcurrentProgress {
 public:
  // Negative sizes in `totalBytes` are expected to have been counted as 0.
  ConcurrentProgress(ProgressReporter reporter, std::int64_t totalBytes, int totalFiles);
  ConcurrentProgress(const ConcurrentProgress&) = delete;
  ConcurrentProgress& operator=(const ConcurrentProgress&) = delete;

  // Reports the start: no file finished, with `keptBytes[i]` bytes of file i
  // already on the disk, complete or kept by an interrupted download
  // (missing entries count as 0), so a resumed download does not begin by
  // claiming nothing is there.
  void begin(const std::vector<std::int64_t>& keptBytes);
  // The byte callback of file `fileIndex`; empty when there is no handler.
  // Ignores every report while totalBytes <= 0. The object must outlive it.
  ByteProgressHandler liveBytesCallback(int fileIndex);
  // Counts the file as finished with its listed size (negative counts as 0),
  // reports unless `report` is false (the count shows in the next report),
  // and returns the number of finished files.
  int fileCompleted(int fileIndex, std::int64_t size, bool report = true);

  std::int64_t totalBytes() const { return totalBytes_; }
  int totalFiles() const { return totalFiles_; }

 private:
  struct Counters {
    std::map<int, std::int64_t> inFlightBytes;
    std::int64_t completedBytes = 0;
    int completedFiles = 0;
    double maxFraction = 0.0;
    std::int64_t maxBytes = 0;
  };

  void emitLocked(Counters& counters, int phaseFiles);

  std::mutex mutex_;
  Counters state_;
  const ProgressReporter reporter_;
  const std::int64_t totalBytes_;
  const int totalFiles_;
};

}  // namespace kestrelvox
