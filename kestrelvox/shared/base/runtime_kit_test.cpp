#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "kestrelvox/shared/base/async_stream.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/shared/base/clock.h"
#include "kestrelvox/shared/base/worker_pool.h"

namespace kestrelvox {
namespace {

using namespace std::chrono_literals;

TEST(AsyncStream, ManyProducersOneConsumerSeesEverythingThenEnds) {
  AsyncStream<int> stream;
  constexpr int kProducers = 4, kEach = 500;
  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) stream.yield(p * kEach + i);
    });
  }
  std::jthread closer([&] {
    for (auto& t : producers) t.join();
    stream.finish();
  });
  std::set<int> seen;
  for (int value : stream) seen.insert(value);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kProducers * kEach));
  EXPECT_FALSE(stream.yield(1));
}

TEST(AsyncStream, ErrorIsThrownAfterBufferedElements) {
  AsyncStream<int> stream;
  stream.yield(7);
  stream.finish(std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_EQ(stream.next(), 7);
  EXPECT_THROW(stream.next(), std::runtime_error);
  EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(AsyncStream, SecondConsumerIsRefusedAndCancelStopsProducers) {
  AsyncStream<int> stream;
  stream.yield(1);
  EXPECT_EQ(stream.next(), 1);
  std::thread other([&] { EXPECT_THROW(stream.next(), std::logic_error); });
  other.join();

  bool terminated = false;
  stream.onTermination([&] { terminated = true; });
  stream.cancel();
  EXPECT_TRUE(terminated);
  EXPECT_FALSE(stream.yield(2));
  EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(WorkerPool, RunsEveryIndexOnBoundedWorkers) {
  std::atomic<int> running{0}, peak{0};
  std::vector<std::atomic<int>> hits(40);
  runConcurrently(hits.size(), 4, [&](size_t i, std::stop_token) {
    const int now = ++running;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
    std::this_thread::sleep_for(1ms);
    hits[i]++;
    --running;
  });
  for (auto& h : hits) EXPECT_EQ(h.load(), 1);
  EXPECT_LE(peak.load(), 4);
}

TEST(WorkerPool, FirstFailureStopsTheRestAndIsRethrown) {
  std::atomic<int> started{0};
  std::atomic<bool> sawStop{false};
  try {
    runConcurrently(1000, 3, [&](size_t i, std::stop_token stop) {
      ++started;
      if (i == 2) throw std::runtime_error("window 2 failed");
      for (int k = 0; k < 200 && !stop.stop_requested(); ++k) std::this_thread::sleep_for(1ms);
      if (stop.stop_requested()) sawStop = true;
    });
    FAIL() << "expected an exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "window 2 failed");
  }
  EXPECT_LT(started.load(), 1000);
  EXPECT_TRUE(sawStop.load());
}

TEST(WorkerPool, ParentCancellationEndsWithCancellationError) {
  std::stop_source source;
  EXPECT_THROW(runConcurrently(100, 2,
                               [&](size_t i, std::stop_token) {
                                 if (i == 5) source.request_stop();
                               },
                               source.get_token()),
               CancellationError);
}

TEST(Clock, ManualClockAdvancesOnSleepAndSystemSleepIsInterruptible) {
  ManualClock manual;
  const auto start = manual.now();
  manual.sleep(5s);
  EXPECT_EQ(manual.now() - start, 5s);
  EXPECT_EQ(manual.totalSlept(), 5s);

  std::stop_source source;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    source.request_stop();
  });
  const auto before = std::chrono::steady_clock::now();
  EXPECT_THROW(Clock::system().sleep(10s, source.get_token()), CancellationError);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

}  // namespace
}  // namespace kestrelvox
