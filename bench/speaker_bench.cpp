// The speaker database's assignment on the path diarization drives: a stream
// of segment embeddings from K voices (each a random direction plus noise),
// and single assignments against databases of growing size.
//
//   speaker_bench --benchmark_filter=Stream
//   speaker_bench --benchmark_filter=Database
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kestrelvox/speaker/speaker_manager.h"

namespace {

using kestrelvox::SpeakerManager;

constexpr std::size_t kDim = SpeakerManager::embeddingSize;

std::vector<float> randomDirection(std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(kDim);
  double squares = 0;
  for (float& x : v) {
    x = normal(rng);
    squares += double(x) * x;
  }
  const float scale = static_cast<float>(1.0 / std::sqrt(squares));
  for (float& x : v) x *= scale;
  return v;
}

// `count` embeddings from `voices` voices in turn, each its voice's direction
// plus noise of about 0.3 in norm (about 0.05 in cosine distance), far inside
// the thresholds below; random directions lie about 1.0 apart.
std::vector<std::vector<float>> stream(std::size_t voices, std::size_t count) {
  std::mt19937 rng(7);
  std::vector<std::vector<float>> centers;
  for (std::size_t k = 0; k < voices; ++k) centers.push_back(randomDirection(rng));
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<std::vector<float>> segments(count);
  for (std::size_t i = 0; i < count; ++i) {
    segments[i] = centers[i % voices];
    for (float& x : segments[i]) x += noise(rng);
  }
  return segments;
}

// Time per segment as N segments stream in from K voices.
void BM_AssignStream(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto voices = static_cast<std::size_t>(state.range(1));
  const auto segments = stream(voices, count);
  for (auto _ : state) {
    SpeakerManager db(0.7f, 0.5f, 1.0f, 2.0f);
    for (const auto& segment : segments) benchmark::DoNotOptimize(db.assignSpeaker(segment, 2.0f));
    if (db.speakerCount() != voices) state.SkipWithError("voices were not told apart");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
  state.counters["us_per_segment"] = benchmark::Counter(
      static_cast<double>(count) * 1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AssignStream)
    ->ArgsProduct({{1000, 10000, 100000}, {2, 20, 200}})
    ->ArgNames({"N", "K"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// One assignment against a database of D stored speakers; the query refines
// one of them.
void BM_AssignDatabase(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::mt19937 rng(11);
  SpeakerManager db(0.7f, 0.5f, 1.0f, 2.0f);
  for (std::size_t i = 0; i < size; ++i) {
    const auto direction = randomDirection(rng);
    db.upsertSpeaker(std::to_string(i + 1), std::nullopt, direction, 1.0f, {}, 1, std::nullopt, std::nullopt, false);
  }
  const auto query = db.getSpeaker("1")->currentEmbedding;
  for (auto _ : state) benchmark::DoNotOptimize(db.assignSpeaker(query, 2.0f));
  state.counters["ns_per_stored_speaker"] = benchmark::Counter(
      static_cast<double>(size) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AssignDatabase)->RangeMultiplier(10)->Range(10, 10000)->ArgName("D");

}  // namespace

BENCHMARK_MAIN();
