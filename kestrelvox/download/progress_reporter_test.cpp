#include "kestrelvox/download/progress_reporter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kestrelvox {
namespace {

struct Recorder {
  std::vector<DownloadProgress> reports;
  DownloadProgressHandler handler() {
    return [this](const DownloadProgress& progress) { reports.push_back(progress); };
  }
};

TEST(ConcurrentProgress, FilesOneAfterAnotherReportTheFileInTransferAndNeverMoreThanTheTotal) {
  Recorder recorder;
  ConcurrentProgress progress(ProgressReporter{recorder.handler(), 0.5}, 400, 2);
  EXPECT_EQ(progress.fileCompleted(0, 100, false), 1);  // found in place: counted, not reported
  EXPECT_TRUE(recorder.reports.empty());
  const auto second = progress.liveBytesCallback(1);
  second(100, 300);
  second(900, 300);
  ASSERT_EQ(recorder.reports.size(), 2u);
  EXPECT_EQ(recorder.reports[0], (DownloadProgress{0.25, DownloadPhase::downloading(1, 2), 200, 400}));
  EXPECT_EQ(recorder.reports[1], (DownloadProgress{0.5, DownloadPhase::downloading(1, 2), 400, 400}));
}

TEST(ConcurrentProgress, CombinesFinishedAndInFlightBytesWithoutGoingBack) {
  Recorder recorder;
  ConcurrentProgress progress(ProgressReporter{recorder.handler(), 0.5}, 400, 4);
  EXPECT_EQ(progress.fileCompleted(0, 100), 1);
  const auto second = progress.liveBytesCallback(1);
  const auto third = progress.liveBytesCallback(2);
  second(50, 100);
  third(30, 100);
  EXPECT_EQ(recorder.reports.back(), (DownloadProgress{0.5 * 180 / 400, DownloadPhase::downloading(1, 4), 180, 400}));

  second(60, 100);
  second(0, 100);  // restart: the in-flight count drops, the fraction does not
  EXPECT_DOUBLE_EQ(recorder.reports.back().fractionCompleted, 0.5 * 190 / 400);

  EXPECT_EQ(progress.fileCompleted(3, 100), 2);  // never reported a byte
  EXPECT_EQ(progress.fileCompleted(1, 100), 3);
  EXPECT_EQ(progress.fileCompleted(2, 100), 4);
  EXPECT_EQ(recorder.reports.back(), (DownloadProgress{0.5, DownloadPhase::downloading(4, 4), 400, 400}));
  for (std::size_t i = 1; i < recorder.reports.size(); ++i) {
    EXPECT_GE(recorder.reports[i].fractionCompleted, recorder.reports[i - 1].fractionCompleted);
  }
}

TEST(ConcurrentProgress, WithoutSizesFinishedFilesCount) {
  Recorder recorder;
  ConcurrentProgress progress(ProgressReporter{recorder.handler(), 1.0}, 0, 4);
  progress.liveBytesCallback(0)(500, -1);
  EXPECT_TRUE(recorder.reports.empty());
  progress.fileCompleted(0, -1);
  EXPECT_EQ(recorder.reports.back(), (DownloadProgress{0.25, DownloadPhase::downloading(1, 4)}));

  ConcurrentProgress silent(ProgressReporter{}, 10, 1);
  EXPECT_FALSE(silent.liveBytesCallback(0));
  EXPECT_EQ(silent.fileCompleted(0, 10), 1);
}

TEST(ConcurrentProgress, ReportsLeaveInOrderFromManyThreads) {
  std::vector<double> fractions;
  ConcurrentProgress progress(ProgressReporter{[&](const DownloadProgress& p) { fractions.push_back(p.fractionCompleted); }, 1.0},
                              8 * 1000, 8);
  std::vector<std::thread> threads;
  for (int file = 0; file < 8; ++file) {
    threads.emplace_back([&, file] {
      const auto callback = progress.liveBytesCallback(file);
      for (int bytes = 10; bytes <= 1000; bytes += 10) callback(bytes, 1000);
      progress.fileCompleted(file, 1000);
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(fractions.size(), 8u * 101);
  for (std::size_t i = 1; i < fractions.size(); ++i) EXPECT_GE(fractions[i], fractions[i - 1]);
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
}

}  // namespace
}  // namespace kestrelvox
