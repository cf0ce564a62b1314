#include "kestrelvox/shared/base/app_logger.h"
#include "test_support/base/capture_stderr.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <regex>

namespace kestrelvox {
namespace {

using test_support::captureStderr;

TEST(AppLogger, OnlyWarningsAndAboveReachStandardError) {
  AppLogger logger("Unit");
  const std::string quiet = captureStderr([&] {
    logger.debug("d");
    logger.info("i");
    logger.notice("n");
  });
  EXPECT_EQ(quiet, "");

  const std::string loud = captureStderr([&] {
    logger.warning("w");
    logger.error("e");
    logger.fault("f");
  });
  const std::regex shape(
      R"(\[\d\d:\d\d:\d\d\.\d{3}\] \[WARN\] \[Kestrelvox\.Unit\] w\n)"
      R"(\[\d\d:\d\d:\d\d\.\d{3}\] \[ERROR\] \[Kestrelvox\.Unit\] e\n)"
      R"(\[\d\d:\d\d:\d\d\.\d{3}\] \[FAULT\] \[Kestrelvox\.Unit\] f\n)");
  EXPECT_TRUE(std::regex_match(loud, shape)) << loud;
}

TEST(AppLogger, WarningIsMirroredEvenWhenSyslogMasksIt) {
  const int previous = setlogmask(LOG_UPTO(LOG_EMERG));
  const std::string out = captureStderr([] { AppLogger("Masked").warning("still here"); });
  setlogmask(previous);
  EXPECT_NE(out.find("[WARN] [Kestrelvox.Masked] still here\n"), std::string::npos) << out;
}

TEST(AppLogger, LineFormatEdgeCases) {
  const auto now = std::chrono::system_clock::now();
  const std::string empty = AppLogger::consoleLine(AppLogger::Level::error, "", "m", now);
  EXPECT_NE(empty.find("] [Kestrelvox.] m\n"), std::string::npos);

  const std::string multi = AppLogger::consoleLine(AppLogger::Level::fault, "C", "a\nb", now);
  EXPECT_EQ(multi.substr(multi.size() - 5), " a\nb\n");
  EXPECT_EQ(multi.find("\n"), multi.size() - 3);
}

TEST(AppLogger, RawLevels) {
  for (int raw = 0; raw <= 5; ++raw) EXPECT_EQ(static_cast<int>(*AppLogger::levelFromRaw(raw)), raw);
  EXPECT_FALSE(AppLogger::levelFromRaw(6));
  EXPECT_FALSE(AppLogger::levelFromRaw(-1));
  EXPECT_EQ(AppLogger::levelWord(AppLogger::Level::warning), "WARN");
  EXPECT_EQ(AppLogger::levelWord(AppLogger::Level::notice), "NOTICE");
}

TEST(AppLogger, DefaultSubsystemIsReadAtConstruction) {
  const std::string original = AppLogger::defaultSubsystem();
  AppLogger before("Before");
  AppLogger::setDefaultSubsystem("com.example.changed");
  AppLogger after("After");
  AppLogger::setDefaultSubsystem(original);
  EXPECT_EQ(before.subsystem(), original);
  EXPECT_EQ(after.subsystem(), "com.example.changed");
  EXPECT_EQ(AppLogger("explicit", "Cat").subsystem(), "explicit");
}

}  // namespace
}  // namespace kestrelvox
