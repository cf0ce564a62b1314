#include "kestrelvox/shared/base/progress_emitter.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace kestrelvox {
namespace {

// Everything the stream delivers, with the error text if it ended with one.
struct Drained {
  std::vector<double> values;
  std::string error;
};

Drained drain(const AsyncStream<double>& stream) {
  Drained out;
  try {
    for (double value : stream) out.values.push_back(value);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

TEST(ProgressEmitter, NewSessionStartsWithZero) {
  ProgressEmitter emitter;
  EXPECT_FALSE(emitter.isActive());
  auto stream = emitter.ensureSession();
  EXPECT_TRUE(emitter.isActive());
  EXPECT_EQ(stream.next(), 0.0);
}

TEST(ProgressEmitter, ClampsInOrderAndFinishesWithOne) {
  ProgressEmitter emitter;
  auto stream = emitter.ensureSession();
  emitter.report(0.5);
  emitter.report(1.7);
  emitter.report(-0.2);
  emitter.report(0.3);
  emitter.report(0.3);
  emitter.finishSession();
  EXPECT_FALSE(emitter.isActive());
  const Drained got = drain(stream);
  EXPECT_EQ(got.values, (std::vector<double>{0.0, 0.5, 1.0, 0.0, 0.3, 0.3, 1.0}));
  EXPECT_EQ(got.error, "");
}

TEST(ProgressEmitter, ReportsOutsideASessionAreLost) {
  ProgressEmitter emitter;
  emitter.report(0.4);  // before any session
  auto first = emitter.ensureSession();
  emitter.finishSession();
  emitter.report(0.6);  // after it finished
  EXPECT_EQ(drain(first).values, (std::vector<double>{0.0, 1.0}));

  auto second = emitter.ensureSession();  // a fresh session begins again with 0.0
  emitter.report(0.25);
  emitter.finishSession();
  EXPECT_EQ(drain(second).values, (std::vector<double>{0.0, 0.25, 1.0}));
}

TEST(ProgressEmitter, FinishWithoutSessionAndTwiceDoesNothing) {
  ProgressEmitter emitter;
  emitter.finishSession();
  EXPECT_FALSE(emitter.isActive());
  auto stream = emitter.ensureSession();
  emitter.finishSession();
  emitter.finishSession();
  EXPECT_EQ(drain(stream).values, (std::vector<double>{0.0, 1.0}));
}

TEST(ProgressEmitter, FailedSessionEndsWithTheErrorAndNoOne) {
  ProgressEmitter emitter;
  auto stream = emitter.ensureSession();
  emitter.report(0.4);
  emitter.failSession(std::make_exception_ptr(std::runtime_error("decoder broke")));
  EXPECT_FALSE(emitter.isActive());
  const Drained got = drain(stream);
  EXPECT_EQ(got.values, (std::vector<double>{0.0, 0.4}));
  EXPECT_EQ(got.error, "decoder broke");
  emitter.finishSession();  // nothing left to finish
  emitter.failSession(std::make_exception_ptr(std::runtime_error("again")));  // no session: nothing happens
}

TEST(ProgressEmitter, EachCallerGetsItsOwnStreamOfTheSession) {
  ProgressEmitter emitter;
  auto first = emitter.ensureSession();
  auto early = emitter.ensureSession();  // same session, before any report
  emitter.report(0.2);
  auto late = emitter.ensureSession();  // joins with the latest value
  emitter.report(0.7);
  emitter.finishSession();
  EXPECT_EQ(drain(first).values, (std::vector<double>{0.0, 0.2, 0.7, 1.0}));
  EXPECT_EQ(drain(early).values, (std::vector<double>{0.0, 0.2, 0.7, 1.0}));
  EXPECT_EQ(drain(late).values, (std::vector<double>{0.2, 0.7, 1.0}));
}

TEST(ProgressEmitter, SubscribersOnSeveralThreadsSeeEveryValue) {
  ProgressEmitter emitter;
  std::vector<AsyncStream<double>> streams;
  for (int i = 0; i < 3; ++i) streams.push_back(emitter.ensureSession());
  std::vector<Drained> results(streams.size());
  {
    std::vector<std::jthread> consumers;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      consumers.emplace_back([&, i] { results[i] = drain(streams[i]); });
    }
    for (int step = 1; step <= 100; ++step) emitter.report(step / 100.0);
    emitter.finishSession();
  }
  for (const Drained& got : results) {
    ASSERT_EQ(got.values.size(), 102u);
    EXPECT_EQ(got.values.front(), 0.0);
    for (int step = 1; step <= 100; ++step) EXPECT_EQ(got.values[step], step / 100.0);
    EXPECT_EQ(got.values.back(), 1.0);
  }
}

TEST(ProgressEmitter, CancelledSubscriberIsDropped) {
  ProgressEmitter emitter;
  auto leaving = emitter.ensureSession();
  auto staying = emitter.ensureSession();
  leaving.cancel();
  emitter.report(0.5);
  emitter.finishSession();
  EXPECT_EQ(drain(staying).values, (std::vector<double>{0.0, 0.5, 1.0}));
  EXPECT_EQ(drain(leaving).values, std::vector<double>{});
}

TEST(ProgressEmitter, NotANumberIsIgnored) {
  ProgressEmitter emitter;
  auto stream = emitter.ensureSession();
  emitter.report(std::numeric_limits<double>::quiet_NaN());
  emitter.finishSession();
  EXPECT_EQ(drain(stream).values, (std::vector<double>{0.0, 1.0}));
}

TEST(ProgressEmitter, TerminationHandlerMayCallBackIn) {
  ProgressEmitter emitter;
  auto stream = emitter.ensureSession();
  bool sawInactive = false;
  stream.onTermination([&] { sawInactive = !emitter.isActive(); });
  emitter.finishSession();
  EXPECT_TRUE(sawInactive);
}

TEST(ProgressEmitter, DestroyingTheEmitterEndsOpenStreams) {
  AsyncStream<double> stream;
  {
    ProgressEmitter emitter;
    stream = emitter.ensureSession();
    emitter.report(0.3);
  }
  EXPECT_EQ(drain(stream).values, (std::vector<double>{0.0, 0.3}));
}

}  // namespace
}  // namespace kestrelvox
