#include "kestrelvox/shared/audio/audio_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <thread>

#include "test_support/audio/audio_generators.h"

namespace kestrelvox {
namespace {

namespace ta = test_support::audio;
using Chunking = AudioStreamChunkingStrategy;
using Startup = AudioStreamStartupStrategy;

std::vector<float> ramp(std::size_t count, float from = 1.0f) {
  std::vector<float> out(count);
  std::iota(out.begin(), out.end(), from);
  return out;
}

TEST(AudioStreamTest, SizesAndConstructionErrors) {
  AudioStream stream(1.0, 0.5, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
  EXPECT_EQ(stream.chunkSize(), 16000);
  EXPECT_EQ(stream.skipSize(), 8000);
  EXPECT_EQ(stream.overlapSize(), 8000);
  EXPECT_DOUBLE_EQ(stream.chunkOverlap(), 0.5);
  EXPECT_EQ(AudioStream(1.0).chunkSkip(), 1.0);

  using Kind = AudioStreamError::Kind;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double duration;
    std::optional<double> skip;
    std::optional<double> capacity;
    Kind kind;
  };
  for (const Case& c : {Case{1.0, 1.5, std::nullopt, Kind::invalidChunkSkip},
                        Case{0.4 / 16000, std::nullopt, std::nullopt, Kind::invalidChunkDuration},
                        Case{0.4 / 16000, 1.5, std::nullopt, Kind::invalidChunkDuration},
                        Case{1.0, 0.5, 0.5, Kind::bufferTooSmall},
                        Case{1.0, 0.0, std::nullopt, Kind::invalidChunkSkip},
                        Case{nan, 0.5, std::nullopt, Kind::invalidChunkDuration},
                        Case{1.0, nan, std::nullopt, Kind::invalidChunkSkip}}) {
    try {
      AudioStream(c.duration, c.skip, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, c.capacity);
      ADD_FAILURE() << "no error for " << c.duration;
    } catch (const AudioStreamError& error) {
      EXPECT_EQ(error.kind(), c.kind) << error.what();
    }
  }
  EXPECT_THROW(AudioStream(1.0, 0.5, 0, Chunking::useFixedSkip, Startup::startSilent, 0), std::invalid_argument);
  EXPECT_THROW(AudioStream(1.0, 0.5, 0, Chunking::useFixedSkip, Startup::startSilent, 16000,
                           std::numeric_limits<double>::infinity()),
               std::invalid_argument);
}

TEST(AudioStreamTest, StartupStrategies) {
  {
    AudioStream silent(1.0, 0.5, 10, Chunking::useFixedSkip, Startup::startSilent, 16000);
    silent.write(ramp(7999));
    EXPECT_FALSE(silent.readChunkIfAvailable());
    silent.write(std::vector<float>{8000.0f});
    const auto first = silent.readChunkIfAvailable();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->chunk.size(), 16000u);
    EXPECT_EQ(first->chunkStartTime, 9.5);
    EXPECT_TRUE(std::all_of(first->chunk.begin(), first->chunk.begin() + 8000, [](float v) { return v == 0; }));
    EXPECT_EQ(first->chunk[8000], 1.0f);
    silent.write(ramp(8000, 8001));
    const auto second = silent.readChunkIfAvailable();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->chunkStartTime, 10.0);
    EXPECT_EQ(second->chunk[0], 1.0f);
  }
  {
    AudioStream ramping(1.0, 0.5, 0, Chunking::useFixedSkip, Startup::rampUpChunkSize, 16000);
    std::vector<std::pair<std::size_t, double>> seen;
    ramping.bind([&](std::vector<float> samples, double start) { seen.emplace_back(samples.size(), start); });
    ramping.write(ramp(8000));
    ramping.write(ramp(8000));
    ramping.write(ramp(8000));
    ramping.write(ramp(8000));
    EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, double>>{{8000, 0.0}, {16000, 0.0}, {16000, 0.5}, {16000, 1.0}}));
  }
  {
    AudioStream waiting(1.0, 0.5, 0, Chunking::useMostRecent, Startup::waitForFullChunk, 16000);
    waiting.write(ramp(15999));
    EXPECT_FALSE(waiting.hasNewChunk());
    waiting.write(ramp(1));
    EXPECT_TRUE(waiting.hasNewChunk());
  }
}

TEST(AudioStreamTest, OversizedBlockKeepsItsNewestSamples) {
  const auto block = ramp(30000);
  AudioStream fixed(1.0, 0.5, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
  fixed.write(block);
  auto chunk = fixed.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->chunkStartTime, 6000.0 / 16000);
  EXPECT_EQ(chunk->chunk.front(), block[6000]);
  EXPECT_EQ(chunk->chunk.back(), block[21999]);
  chunk = fixed.readChunkIfAvailable();  // the rest of the 24000 kept
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->chunk.back(), block[29999]);

  AudioStream recent(1.0, 0.5, 0, Chunking::useMostRecent, Startup::waitForFullChunk, 16000);
  recent.write(block);
  chunk = recent.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->chunkStartTime, 14000.0 / 16000);
  EXPECT_EQ(chunk->chunk.front(), block[14000]);
  EXPECT_EQ(chunk->chunk.back(), block[29999]);
  EXPECT_FALSE(recent.hasNewChunk());
}

TEST(AudioStreamTest, TimedBlocksFillGapsAndOverwriteOverlaps) {
  AudioStream late(1.0, 0.5, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
  late.write(ramp(4000));
  late.write(std::vector<float>(12000, -1.0f), (4000 + 12000 + 1600) / 16000.0);
  auto chunk = late.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->chunk[3999], 4000.0f);
  EXPECT_TRUE(std::all_of(chunk->chunk.begin() + 4000, chunk->chunk.begin() + 5600, [](float v) { return v == 0; }));
  EXPECT_EQ(chunk->chunk[5600], -1.0f);

  AudioStream early(1.0, 0.5, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
  early.write(ramp(8000));
  early.write(std::vector<float>(9600, -1.0f), (8000 + 9600 - 1600) / 16000.0);
  chunk = early.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->chunk[6399], 6400.0f);
  EXPECT_EQ(chunk->chunk[6400], -1.0f);
  EXPECT_EQ(chunk->chunk[15999], -1.0f);
  EXPECT_FALSE(early.hasNewChunk());  // 16000 samples in all, not 17600

  // A block that starts before the buffer moves the buffer start back.
  AudioStream before(0.5, std::nullopt, 1.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
  before.write(ramp(8000), 1.25);
  chunk = before.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->chunkStartTime, 0.75);
}

TEST(AudioStreamTest, RejectsNonFiniteTimesWithoutChangingAnything) {
  AudioStream stream(1.0, 0.5, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
  stream.write(ramp(15000));
  for (double t : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity(), 1e300}) {
    EXPECT_THROW(stream.write(ramp(1000), t), std::invalid_argument);
  }
  EXPECT_FALSE(stream.hasNewChunk());
  stream.write(ramp(1000));
  EXPECT_TRUE(stream.hasNewChunk());
}

TEST(AudioStreamTest, ChunkTimesDoNotDriftOverLongStreams) {
  // 100,000 chunks of 10 samples at 44.1 kHz: every start time must be the
  // exact index / rate, which a running sum of 10 / 44100 would miss.
  const double rate = 44100;
  AudioStream stream(10 / rate, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, rate);
  std::int64_t chunks = 0;
  bool exact = true;
  stream.bind([&](std::vector<float>, double start) {
    exact = exact && start == static_cast<double>(chunks * 10) / rate;
    ++chunks;
  });
  const std::vector<float> block(10, 0.25f);
  for (int i = 0; i < 100000; ++i) stream.write(block);
  EXPECT_EQ(chunks, 100000);
  EXPECT_TRUE(exact);
  // A block stamped with its exact end time lands with no gap and no overlap.
  stream.unbind();
  stream.write(std::vector<float>(10, 0.5f), (1000000 + 10) / rate);
  const auto chunk = stream.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->chunk, std::vector<float>(10, 0.5f));
}

TEST(AudioStreamTest, CallbackDelivery) {
  AudioStream stream(1.0, 0.5, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
  int delivered = 0;
  stream.write(ramp(40000));  // chunks wait while nothing is bound
  stream.bind([&](std::vector<float>, double) {
    ++delivered;
    stream.unbind();  // allowed from inside: stops after this chunk
  });
  stream.write(std::vector<float>{});
  EXPECT_EQ(delivered, 0);  // an empty write delivers nothing
  stream.write(ramp(1));
  EXPECT_EQ(delivered, 1);
  EXPECT_TRUE(stream.hasNewChunk());

  std::vector<double> starts;
  stream.bind([&](std::vector<float>, double start) {
    starts.push_back(start);
    throw std::runtime_error("consumer failed");
  });
  EXPECT_THROW(stream.write(ramp(1)), std::runtime_error);
  stream.unbind();
  EXPECT_FALSE(stream.hasNewChunk());
  stream.write(ramp(7999));
  const auto next = stream.withChunkIfAvailable([](std::vector<float> samples, double start) {
    return std::make_pair(samples.size(), start);
  });
  ASSERT_TRUE(next);
  // The chunk handed to the failing consumer is gone; the next one follows it.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_DOUBLE_EQ(next->second, starts[0] + 0.5);

  std::atomic<int> detached{0};
  AudioStream async(0.01, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
  async.bindDetached([&](std::vector<float> samples, double) { detached += static_cast<int>(samples.size()); });
  for (int i = 0; i < 10; ++i) async.write(ramp(160));
  for (int i = 0; i < 500 && detached < 1600; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(detached, 1600);
}

TEST(AudioStreamTest, ConcurrentConsumersNeverTakeAMissingChunk) {
  AudioStream stream(0.01, 0.005, 0, Chunking::useMostRecent, Startup::rampUpChunkSize, 16000);
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> taken{0};
  std::atomic<bool> wellFormed{true};
  auto consume = [&] {
    while (!done || stream.hasNewChunk()) {
      if (auto chunk = stream.readChunkIfAvailable()) {
        ++taken;
        if (chunk->chunk.empty() || chunk->chunk.size() > 160) wellFormed = false;
      }
    }
  };
  std::thread a(consume), b(consume);
  const std::vector<float> block(40, 0.1f);
  for (int i = 0; i < 20000; ++i) stream.write(block, (i + 1) * 40 / 16000.0);
  done = true;
  a.join();
  b.join();
  EXPECT_TRUE(wellFormed);
  EXPECT_GT(taken, 0);
}

TEST(AudioStreamTest, ConvertsPlatformBuffersOnTheWayIn) {
  AudioStream stream(0.5, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
  stream.write(ta::makeFloatBuffer({ta::sine(440, 48000, 24000, 0.5)}, 48000));
  const auto chunk = stream.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  EXPECT_NEAR(ta::fitTone(chunk->chunk, 440, 16000, 400).amplitude, 0.5, 0.01);

  platform::audio::SampleBuffer capture;
  capture.formatDescription = platform::audio::StreamDescription{platform::audio::AudioCommonFormat::pcmFloat32,
                                                                 16000, 1, true};
  capture.numSamples = 8000;
  capture.data.resize(8000 * sizeof(float));
  const std::vector<float> values(8000, 0.25f);
  std::memcpy(capture.data.data(), values.data(), capture.data.size());
  stream.write(capture);
  const auto captured = stream.readChunkIfAvailable();
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->chunk, values);

  platform::audio::SampleBuffer noFormat;
  noFormat.numSamples = 1;
  EXPECT_THROW(stream.write(noFormat), AudioConverterError);
}

}  // namespace
}  // namespace kestrelvox
