#include "talvex/ui/qt_main_executor.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QThread>
#include <QWidget>
#include <QtTest/QTest>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "talvex/ui/published_binding.h"

namespace talvex {
namespace {

using namespace std::chrono_literals;

TEST(QtMainExecutor, RunsPostedWorkOnTheGuiThreadInOrder) {
  QtMainExecutor executor;
  std::vector<int> order;
  bool allOnGuiThread = true;
  std::jthread worker([&] {
    for (int i = 0; i < 100; ++i) {
      executor.post([&, i] {
        allOnGuiThread = allOnGuiThread && QThread::currentThread() == QApplication::instance()->thread();
        order.push_back(i);
      });
    }
  });
  worker.join();
  EXPECT_TRUE(QTest::qWaitFor([&] { return order.size() == 100; }, 5000));
  EXPECT_TRUE(allOnGuiThread);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(QtMainExecutor, DelayedAndRepeatingWork) {
  QtMainExecutor executor;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration delayedAfter{};
  bool delayedRan = false;
  executor.postAfter(30ms, [&] {
    delayedAfter = std::chrono::steady_clock::now() - start;
    delayedRan = true;
  });
  bool negativeRan = false;
  executor.postAfter(-1s, [&] { negativeRan = true; });

  int ticks = 0;
  MainTimer timer = executor.scheduleRepeating(5ms, [&] {
    if (++ticks == 3) timer.cancel();
  });
  EXPECT_TRUE(QTest::qWaitFor([&] { return delayedRan && ticks >= 3; }, 5000));
  EXPECT_TRUE(negativeRan);
  EXPECT_GE(delayedAfter, 30ms);
  QTest::qWait(30);
  EXPECT_EQ(ticks, 3);
}

TEST(QtMainExecutor, WorkOfADestroyedExecutorNeverRuns) {
  bool ran = false;
  {
    QtMainExecutor executor;
    executor.post([&] { ran = true; });
    executor.postAfter(1ms, [&] { ran = true; });
  }
  QTest::qWait(20);
  EXPECT_FALSE(ran);
}

TEST(PublishedBinding, AppliesNowAndOnChangesWhileTheWidgetLives) {
  Published<int> value(1);
  auto label = std::make_unique<QWidget>();
  std::vector<int> applied;
  bindPublished(value, label.get(), [&](int v) { applied.push_back(v); });
  value.set(2);
  label.reset();
  value.set(3);
  EXPECT_EQ(applied, (std::vector<int>{1, 2}));

  // The value may go first as well.
  auto shortLived = std::make_unique<Published<int>>(0);
  QWidget widget;
  bindPublished(*shortLived, &widget, [](int) {});
  shortLived.reset();
}

}  // namespace
}  // namespace talvex
