#include "talvex/core/published.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace talvex {
namespace {

TEST(Published, ObserversHearEachChangeInOrderAndNotEqualValues) {
  Published<std::string> value("system");
  std::vector<std::string> heard;
  auto first = value.observe([&](const std::string& v) { heard.push_back("1:" + v); });
  auto second = value.observe([&](const std::string& v) { heard.push_back("2:" + v); });

  value.set("dark");
  value.set("dark");  // no change
  value.set("light");
  EXPECT_EQ(value.get(), "light");
  EXPECT_EQ(heard, (std::vector<std::string>{"1:dark", "2:dark", "1:light", "2:light"}));
}

TEST(Published, ValuesWithoutEqualityAnnounceEverySet) {
  struct Opaque {
    int n = 0;
  };
  Published<Opaque> value;
  int calls = 0;
  auto subscription = value.observe([&](const Opaque&) { ++calls; });
  value.set(Opaque{1});
  value.set(Opaque{1});
  EXPECT_EQ(calls, 2);
}

TEST(Published, CancelledOrDestroyedSubscriptionsStopAndMayOutliveTheValue) {
  Subscription outliving;
  std::vector<int> heard;
  {
    Published<int> value(0);
    auto kept = value.observe([&](int v) { heard.push_back(v); });
    {
      auto scoped = value.observe([&](int v) { heard.push_back(100 + v); });
      value.set(1);
    }
    outliving = value.observe([&](int v) { heard.push_back(200 + v); });
    outliving.cancel();
    value.set(2);
    outliving = value.observe([](int) {});
  }
  outliving.cancel();  // the value is gone: nothing happens
  EXPECT_EQ(heard, (std::vector<int>{1, 101, 2}));
}

TEST(Published, AnObserverMayCancelAnotherDuringANotification) {
  Published<int> value(0);
  std::vector<std::string> heard;
  Subscription second;
  auto first = value.observe([&](int) {
    heard.push_back("first");
    second.cancel();
  });
  second = value.observe([&](int) { heard.push_back("second"); });
  value.set(1);
  EXPECT_EQ(heard, std::vector<std::string>{"first"});
}

TEST(Published, ANewerValueSetByAnObserverIsTheLastOneEveryoneHears) {
  Published<int> value(0);
  std::vector<int> lastHeard(3, -1);
  auto a = value.observe([&](int v) { lastHeard[0] = v; });
  auto b = value.observe([&](int v) {
    lastHeard[1] = v;
    if (v == 1) value.set(2);  // e.g. a correction of an invalid choice
  });
  auto c = value.observe([&](int v) { lastHeard[2] = v; });
  value.set(1);
  EXPECT_EQ(value.get(), 2);
  EXPECT_EQ(lastHeard, (std::vector<int>{2, 2, 2}));
}

TEST(Published, AnObserverMayDestroyTheValue) {
  auto value = std::make_unique<Published<int>>(0);
  int later = 0;
  auto destroying = value->observe([&](int) { value.reset(); });
  auto after = value->observe([&](int) { ++later; });
  value->set(1);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(later, 1);
}

}  // namespace
}  // namespace talvex
