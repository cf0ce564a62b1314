#include "platform/sys/operating_system_version.h"

#include <gtest/gtest.h>

#include <thread>

namespace platform::sys {
namespace {

TEST(OperatingSystemVersion, FixedOnLinuxAndOverriddenForAScope) {
  const OperatingSystemVersion fixed{26, 0, 0};
  EXPECT_EQ(operatingSystemVersion(), fixed);
  {
    ScopedOperatingSystemVersion older({15, 4, 1});
    EXPECT_EQ(operatingSystemVersion(), (OperatingSystemVersion{15, 4, 1}));
    {
      ScopedOperatingSystemVersion newer({27, 1, 0});
      OperatingSystemVersion seen;
      std::thread([&] { seen = operatingSystemVersion(); }).join();
      EXPECT_EQ(seen, (OperatingSystemVersion{27, 1, 0}));
    }
    EXPECT_EQ(operatingSystemVersion(), (OperatingSystemVersion{15, 4, 1}));
    EXPECT_LT(operatingSystemVersion(), fixed);
  }
  EXPECT_EQ(operatingSystemVersion(), fixed);
}

}  // namespace
}  // namespace platform::sys
