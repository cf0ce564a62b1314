#include "kestrelvox/shared/base/system_info.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

namespace kestrelvox {
namespace {

platform::sys::HostFacts facts() {
  platform::sys::HostFacts f;
  f.osVersion = "6.1.0-18-amd64 (Debian GNU/Linux 12 (bookworm))";
  f.architecture = "x86_64";
  f.chip = "AMD EPYC 7B13";
  f.activeProcessorCount = 6;
  f.processorCount = 8;
  f.physicalMemoryBytes = 17179869184ull;
  f.translated = false;
  return f;
}

TEST(SystemInfo, SummaryLineShape) {
  EXPECT_EQ(SystemInfo::summary(facts()),
            "Linux 6.1.0-18-amd64 (Debian GNU/Linux 12 (bookworm)), arch=x86_64, chip=AMD EPYC 7B13, "
            "cores=6/8, mem=16 GB, rosetta=false");
  auto unnamed = facts();
  unnamed.chip.reset();
  EXPECT_NE(SystemInfo::summary(unnamed).find(", chip=UnknownChip, "), std::string::npos);
  auto translated = facts();
  translated.translated = true;
  EXPECT_TRUE(SystemInfo::summary(translated).ends_with(", rosetta=true"));
}

TEST(SystemInfo, SummaryOfThisHost) {
  const std::string line = SystemInfo::summary();
  const std::regex shape(R"(Linux .+, arch=[a-z0-9_]+, chip=.+, cores=\d+/\d+, mem=[0-9.]+ [KMGTP]?B(ytes?)?, rosetta=false)");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
  EXPECT_FALSE(SystemInfo::isAppleSilicon);
  EXPECT_FALSE(SystemInfo::isIntelMac);
}

TEST(SystemInfo, ResidentMemory) {
  const auto current = SystemInfo::currentResidentMemoryBytes();
  const auto peak = SystemInfo::peakResidentMemoryBytes();
  ASSERT_TRUE(current && peak);
  EXPECT_GT(*current, 0u);
  EXPECT_GE(*peak, *current);
}

// syslog(3) also writes its lines to standard error while LOG_PERROR is set,
// which lets the test see the info line.
struct SyslogToStderr {
  SyslogToStderr() { openlog("system_info_test", LOG_PERROR, LOG_USER); }
  ~SyslogToStderr() {
    closelog();
    openlog(nullptr, 0, LOG_USER);
  }
};

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(SystemInfoReporter, ConcurrentFirstCallsLogOnce) {
  SystemInfoReporter reporter;
  EXPECT_FALSE(reporter.didLog());
  std::atomic<int> wrote{0};
  std::string out;
  {
    SyslogToStderr redirect;
    testing::internal::CaptureStderr();
    std::vector<std::jthread> threads;
    std::atomic<bool> go{false};
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        AppLogger logger("Reporter" + std::to_string(i));
        while (!go.load()) std::this_thread::yield();
        if (reporter.logIfNeeded(logger)) ++wrote;
      });
    }
    go = true;
    threads.clear();
    out = testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(wrote.load(), 1);
  EXPECT_TRUE(reporter.didLog());
  EXPECT_EQ(count(out, "Host environment: Linux "), 1u) << out;
  EXPECT_FALSE(reporter.logIfNeeded(AppLogger("Later")));
}

TEST(SystemInfoReporter, LogOnceUsesTheSharedReporter) {
  std::string out;
  {
    SyslogToStderr redirect;
    testing::internal::CaptureStderr();
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([] { SystemInfo::logOnce(AppLogger("Shared")); });
    threads.clear();
    SystemInfo::logOnce(AppLogger("Again"));
    out = testing::internal::GetCapturedStderr();
  }
  EXPECT_TRUE(SystemInfoReporter::shared().didLog());
  // Another test in this process may have logged first; never more than once.
  EXPECT_LE(count(out, "Host environment: "), 1u) << out;
  EXPECT_EQ(count(out, "Again"), 0u) << out;
}

}  // namespace
}  // namespace kestrelvox
