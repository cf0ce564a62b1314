// Compiled into every GoogleTest program CTest runs (see
// cmake/run_gtest_to_end.sh): once GoogleTest has made the file that
// TEST_PREMATURE_EXIT_FILE names, the variable leaves this process's
// environment. A test that starts this program again (a child run of one of
// its tests) would otherwise make and remove the same file, so that an early
// end of this process went unseen, and this process's GoogleTest would
// report that it could not remove the file.
#include <gtest/gtest.h>

#include <cstdlib>

namespace kv_gtest_run_marker {

class ForgetTheMarker : public testing::EmptyTestEventListener {
  void OnTestProgramStart(const testing::UnitTest&) override { unsetenv("TEST_PREMATURE_EXIT_FILE"); }
};

// GoogleTest takes the listener, and runs it only in a test run (not when it
// lists the tests), after it made the file.
const bool kForgetTheMarkerAdded = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new ForgetTheMarker);
  return true;
}();

}  // namespace kv_gtest_run_marker
