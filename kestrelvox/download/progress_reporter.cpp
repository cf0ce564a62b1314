#include "kestrelvox/download/progress_reporter.h"

#include <algorithm>
#include <limits>
#include <memory>

namespace kestrelvox {

std::int64_t addBytes(std::int64_t total, std::int64_t bytes) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(total, std::max<std::int64_t>(bytes, 0), &sum)) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return sum;
}

ByteProgressHandler neverDecreasing(ByteProgressHandler onBytes) {
  if (!onBytes) return {};
  struct Most {
    std::mutex mutex;
    std::int64_t bytes = 0;
  };
  return [onBytes = std::move(onBytes), most = std::make_shared<Most>()](std::int64_t written,
                                                                         std::int64_t expected) {
    std::lock_guard lock(most->mutex);
    most->bytes = std::max(most->bytes, written);
    onBytes(most->bytes, expected);
  };
}

ConcurrentProgress::ConcurrentProgress(ProgressReporter reporter, std::int64_t totalBytes, int totalFiles)
    : reporter_(std::move(reporter)), totalBytes_(totalBytes), totalFiles_(totalFiles) {}

void ConcurrentProgress::begin(const std::vector<std::int64_t>& keptBytes) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < keptBytes.size(); ++i) {
    if (keptBytes[i] > 0 && totalBytes_ > 0) state_.inFlightBytes[static_cast<int>(i)] = keptBytes[i];
  }
  emitLocked(state_, state_.completedFiles);
}

ByteProgressHandler ConcurrentProgress::liveBytesCallback(int fileIndex) {
  if (!reporter_.handler) return {};
  return [this, fileIndex](std::int64_t written, std::int64_t /*expected*/) {
    if (totalBytes_ <= 0) return;
    std::lock_guard lock(mutex_);
    state_.inFlightBytes[fileIndex] = written;
    emitLocked(state_, state_.completedFiles);
  };
}

int ConcurrentProgress::fileCompleted(int fileIndex, std::int64_t size, bool report) {
  std::lock_guard lock(mutex_);
  state_.inFlightBytes.erase(fileIndex);
  state_.completedBytes = addBytes(state_.completedBytes, size);
  state_.completedFiles += 1;
  if (report) emitLocked(state_, state_.completedFiles);
  return state_.completedFiles;
}

void ConcurrentProgress::emitLocked(Counters& counters, int phaseFiles) {
  std::int64_t now = counters.completedBytes;
  for (const auto& [index, inFlight] : counters.inFlightBytes) now = addBytes(now, inFlight);
  // A file fetched again starts from 0; what the operation reports stays
  // where it was until the new transfer passes it.
  counters.maxBytes = std::max(counters.maxBytes, totalBytes_ >= 1 ? std::min(now, totalBytes_) : now);
  const std::int64_t bytes = counters.maxBytes;
  double ratio = 1.0;
  if (totalFiles_ >= 1) {
    ratio = totalBytes_ < 1 ? static_cast<double>(phaseFiles) / totalFiles_
                            : static_cast<double>(bytes) / static_cast<double>(totalBytes_);
    ratio = std::min(ratio, 1.0);
  }
  counters.maxFraction = std::max(counters.maxFraction, reporter_.downloadPhaseWeight * ratio);
  if (reporter_.handler) {
    reporter_.handler(DownloadProgress{counters.maxFraction, DownloadPhase::downloading(phaseFiles, totalFiles_),
                                       bytes, std::max<std::int64_t>(totalBytes_, 0)});
  }
}

}  // namespace kestrelvox
