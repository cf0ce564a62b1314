#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "test_support/base/temporary_directory.h"

// Widget tests run without a display, and the application's defaults of the
// run live in a folder of their own.
int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  test_support::TemporaryDirectory config;
  setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
