#include "platform/sys/system_stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "test_support/base/comma_locale.h"

namespace platform::sys {
namespace {

TEST(SystemStats, ProcStatusFields) {
  const std::string status =
      "Name:\ttest\n"
      "VmPeak:\t    3060 kB\n"
      "VmHWM:\t    1760 kB\n"
      "VmRSS:\t    1700 kB\n"
      "Threads:\t1\n";
  EXPECT_EQ(parseProcStatusBytes(status, "VmRSS"), 1700u * 1024u);
  EXPECT_EQ(parseProcStatusBytes(status, "VmHWM"), 1760u * 1024u);
  EXPECT_EQ(parseProcStatusBytes(status, "Threads"), 1u);
  // A prefix of another field's name does not match it.
  EXPECT_FALSE(parseProcStatusBytes(status, "VmR"));
  EXPECT_FALSE(parseProcStatusBytes(status, "VmSwap"));
  EXPECT_FALSE(parseProcStatusBytes("VmRSS:\tlots kB\n", "VmRSS"));
  EXPECT_FALSE(parseProcStatusBytes("", "VmRSS"));
  EXPECT_EQ(parseProcStatusBytes("VmRSS: 5 kB", "VmRSS"), 5u * 1024u);  // no final line feed
}

TEST(SystemStats, KernelVersionFromRelease) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"6.1.0-18-amd64", "6.1.0"}, {"5.15", "5.15.0"},          {"4.19.0.1", "4.19.0"}, {"6", "6.0.0"},
      {"6.8.0+rpt-rpi", "6.8.0"},  {"6.2-rc1", "6.2.0"},         {"", "0.0.0"},          {"unknown", "0.0.0"},
      {"6..1", "6.0.0"},           {"99999999999.1.2", "0.1.2"},
  };
  for (const auto& [release, version] : cases) EXPECT_EQ(parseKernelVersion(release), version) << release;
  // The running kernel reads like any release.
  const std::string running = kernelVersion();
  EXPECT_EQ(std::count(running.begin(), running.end(), '.'), 2) << running;
  EXPECT_NE(running, "0.0.0");
}

TEST(SystemStats, ResidentMemoryOfThisProcess) {
  const auto current = currentResidentMemoryBytes();
  const auto peak = peakResidentMemoryBytes();
  ASSERT_TRUE(current.has_value());
  ASSERT_TRUE(peak.has_value());
  EXPECT_GT(*current, 0u);
  // The high-water mark read later is never below an earlier resident figure.
  EXPECT_GE(*peak, *current);

  // Touching 32 MiB raises the resident figure and the peak follows.
  const std::size_t size = 32u << 20;
  auto block = std::make_unique<char[]>(size);
  for (std::size_t i = 0; i < size; i += 4096) block[i] = static_cast<char>(i);
  const auto after = currentResidentMemoryBytes();
  const auto peakAfter = peakResidentMemoryBytes();
  ASSERT_TRUE(after && peakAfter);
  EXPECT_GE(*after, size);
  EXPECT_GE(*peakAfter, *after);
  volatile char sink = block[size - 4096];
  (void)sink;
}

TEST(SystemStats, CpuInfoModelName) {
  const std::string x86 =
      "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 7B13  \n"
      "processor\t: 1\nmodel name\t: ignored\n";
  EXPECT_EQ(parseCpuInfoModelName(x86), "AMD EPYC 7B13");
  const std::string arm = "processor\t: 0\nBogoMIPS\t: 48.00\nHardware\t: BCM2835\nModel\t: Raspberry Pi\n";
  EXPECT_EQ(parseCpuInfoModelName(arm), "BCM2835");
  EXPECT_FALSE(parseCpuInfoModelName("processor\t: 0\nCPU implementer\t: 0x41\n"));
  EXPECT_FALSE(parseCpuInfoModelName("model name\t:   \n"));
  EXPECT_FALSE(parseCpuInfoModelName(""));
}

TEST(SystemStats, OsReleaseName) {
  EXPECT_EQ(parseOsReleasePrettyName("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(parseOsReleasePrettyName("# comment\nNAME=Fedora\nVERSION_ID=40\n"), "Fedora 40");
  EXPECT_EQ(parseOsReleasePrettyName("NAME='Arch Linux'\n"), "Arch Linux");
  EXPECT_EQ(parseOsReleasePrettyName("PRETTY_NAME=\"Say \\\"hi\\\"\"\n"), "Say \"hi\"");
  EXPECT_FALSE(parseOsReleasePrettyName("ID=debian\n"));
  EXPECT_FALSE(parseOsReleasePrettyName(""));
}

TEST(SystemStats, HostFactsOfThisMachine) {
  const HostFacts facts = readHostFacts();
  EXPECT_FALSE(facts.osVersion.empty());
  EXPECT_EQ(facts.architecture, buildArchitecture());
  EXPECT_NE(facts.architecture, "");
  EXPECT_GE(facts.processorCount, 1);
  EXPECT_GE(facts.activeProcessorCount, 1);
  EXPECT_LE(facts.activeProcessorCount, facts.processorCount);
  EXPECT_GT(facts.physicalMemoryBytes, 0u);
  EXPECT_FALSE(facts.translated);
  if (facts.chip) {
    EXPECT_FALSE(facts.chip->empty());
  }
}

TEST(SystemStats, MemoryByteCountText) {
  EXPECT_EQ(formatMemoryByteCount(0), "Zero KB");
  EXPECT_EQ(formatMemoryByteCount(1), "1 byte");
  EXPECT_EQ(formatMemoryByteCount(100), "100 bytes");
  EXPECT_EQ(formatMemoryByteCount(1023), "1023 bytes");
  EXPECT_EQ(formatMemoryByteCount(1024), "1 KB");
  EXPECT_EQ(formatMemoryByteCount(1536), "2 KB");
  EXPECT_EQ(formatMemoryByteCount(1536ull << 10), "1.5 MB");
  EXPECT_EQ(formatMemoryByteCount(17179869184ull), "16 GB");
  EXPECT_EQ(formatMemoryByteCount(16771837952ull), "15.62 GB");
  EXPECT_EQ(formatMemoryByteCount((1ull << 30) - 1), "1 GB");  // rounds up into the next unit
  EXPECT_EQ(formatMemoryByteCount(3ull << 40), "3 TB");
}

TEST(SystemStats, MemoryByteCountTextIgnoresTheNumericLocale) {
  // An application may take LC_NUMERIC from the environment; the text keeps
  // its point.
  test_support::CommaNumericLocale comma;
  ASSERT_FALSE(comma.name().empty()) << "no decimal-comma locale is installed (scripts/setup adds de_DE.UTF-8)";
  EXPECT_EQ(formatMemoryByteCount(16771837952ull), "15.62 GB");
  EXPECT_EQ(formatMemoryByteCount(17179869184ull), "16 GB");
}

}  // namespace
}  // namespace platform::sys
