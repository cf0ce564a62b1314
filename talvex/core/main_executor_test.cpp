#include "talvex/core/main_executor.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "talvex/core/manual_main_executor.h"

namespace talvex {
namespace {

using namespace std::chrono_literals;

TEST(ManualMainExecutor, WorkQueuedDuringAPassWaitsForTheNextPass) {
  ManualMainExecutor executor;
  std::vector<std::string> log;
  executor.post([&] {
    log.push_back("a");
    executor.post([&] { log.push_back("c"); });
  });
  executor.post([&] { log.push_back("b"); });

  EXPECT_EQ(executor.runPass(), 2u);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(executor.queuedCount(), 1u);
  EXPECT_EQ(executor.runUntilIdle(), 1u);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(executor.runPass(), 0u);
}

TEST(ManualMainExecutor, DelayedWorkRunsAtItsOwnTimeInOrder) {
  ManualMainExecutor executor;
  std::vector<std::pair<std::string, MainExecutor::Duration>> log;
  auto record = [&](std::string name) { return [&, name] { log.emplace_back(name, executor.now()); }; };
  executor.postAfter(300ms, record("late"));
  executor.postAfter(100ms, [&] {
    log.emplace_back("early", executor.now());
    executor.post(record("queued by early"));      // runs at the same moment
    executor.postAfter(50ms, record("chained"));  // 150 ms
  });
  executor.postAfter(100ms, record("tie"));  // same time: posting order
  executor.postAfter(-5s, record("negative delay"));
  executor.postAfter(MainExecutor::Duration::max(), record("far future"));  // saturates, never overflows

  executor.advance(200ms);
  const std::vector<std::pair<std::string, MainExecutor::Duration>> expected{
      {"negative delay", 0ms}, {"early", 100ms}, {"tie", 100ms}, {"queued by early", 100ms}, {"chained", 150ms}};
  EXPECT_EQ(log, expected);
  EXPECT_EQ(executor.now(), 200ms);
  EXPECT_EQ(executor.delayedCount(), 2u);

  executor.advance(100ms);
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log.back(), std::pair(std::string("late"), MainExecutor::Duration(300ms)));
}

TEST(ManualMainExecutor, PostingFromOtherThreadsLosesNothing) {
  ManualMainExecutor executor;
  int runs = 0;  // touched only by the tasks, on this thread
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 250; ++i) executor.post([&] { ++runs; });
      });
    }
  }
  executor.runUntilIdle();
  EXPECT_EQ(runs, 1000);
}

TEST(MainTimer, RepeatsEveryIntervalUntilCancelled) {
  ManualMainExecutor executor;
  std::vector<MainExecutor::Duration> ticks;
  MainTimer timer = executor.scheduleRepeating(200ms, [&] { ticks.push_back(executor.now()); });
  EXPECT_TRUE(timer.active());
  executor.advance(199ms);
  EXPECT_TRUE(ticks.empty());
  executor.advance(501ms);
  EXPECT_EQ(ticks, (std::vector<MainExecutor::Duration>{200ms, 400ms, 600ms}));

  timer.cancel();
  EXPECT_FALSE(timer.active());
  executor.advance(1s);
  EXPECT_EQ(ticks.size(), 3u);
  EXPECT_EQ(executor.delayedCount(), 0u);  // the stopped timer left nothing queued
}

TEST(MainTimer, StopsWhenCancelledFromItsOwnTaskDestroyedOrReplaced) {
  ManualMainExecutor executor;
  int selfCancelling = 0;
  MainTimer first;
  first = executor.scheduleRepeating(1s, [&] {
    if (++selfCancelling == 2) first.cancel();
  });
  int destroyed = 0;
  { MainTimer scoped = executor.scheduleRepeating(1s, [&] { ++destroyed; }); }
  int replaced = 0;
  int replacement = 0;
  MainTimer timer = executor.scheduleRepeating(1s, [&] { ++replaced; });
  timer = executor.scheduleRepeating(1s, [&] { ++replacement; });

  executor.advance(5s);
  EXPECT_EQ(selfCancelling, 2);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(replaced, 0);
  EXPECT_EQ(replacement, 5);
}

TEST(MainTimer, RefusesAnIntervalThatIsNotPositive) {
  ManualMainExecutor executor;
  EXPECT_THROW((void)executor.scheduleRepeating(0s, [] {}), std::invalid_argument);
  EXPECT_THROW((void)executor.scheduleRepeating(-1s, [] {}), std::invalid_argument);
  EXPECT_EQ(executor.delayedCount(), 0u);
}

}  // namespace
}  // namespace talvex
