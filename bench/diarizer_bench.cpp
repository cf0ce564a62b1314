// The chunked diarizer over one hour of two alternating voices (7 s and 8 s
// turns) with the synthetic tone models and call recording off. The time the
// models spend inside their predictions is measured by the kit and taken
// out, so the figures are the diarizer's own work around the models:
//   (a) non-model wall time per audio second over the hour;
//   (b) the speaker-clustering stage (debug timings) as the number of chunks
//       grows, in total and per chunk.
// Each is repeated; the minimum and the median are printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrelvox/diarizer/diarizer_manager.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/diarizer/synthetic_diarizer.h"

#include "bench_args.h"
#include "bench_figures.h"

namespace {

using bench::summarize;
using Figures = bench::Figures;

using Clock = std::chrono::steady_clock;
using test_support::diarizer::SyntheticDiarizer;
constexpr int kRepeats = 5;

std::vector<float> hourOfTwoVoices() {
  std::vector<std::pair<double, double>> plan;
  for (double at = 0.0; at < 3600.0;) {
    const bool first = plan.size() % 2 == 0;
    const double length = std::min(first ? 7.0 : 8.0, 3600.0 - at);
    plan.emplace_back(first ? 300.0 : 700.0, length);
    at += length;
  }
  return SyntheticDiarizer::recording(plan);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrelvox;
  SyntheticDiarizer kit;
  kit.setRecordCalls(false);
  test_support::TemporaryDirectory folder;
  kit.install(folder.path());
  const DiarizerModels models = DiarizerModels::load(folder / "pyannote_segmentation.mlmodelc",
                                                     folder / "wespeaker_v2.mlmodelc");
  const std::vector<float> hour = hourOfTwoVoices();
  DiarizerConfig config;
  config.debugMode = true;

  std::printf("audio: %zu samples (%.0f s), %d repeats\n", hour.size(), hour.size() / 16000.0, kRepeats);
  std::printf("%8s %10s %14s %14s %16s %16s %18s\n", "chunks", "audio s", "wall s (min)", "model s (min)",
              "non-model ms/s", "(median)", "clustering ms/chunk");
  // One size only when given in minutes (for profiling), else the series.
  std::vector<std::size_t> sizes = {6u, 15u, 30u, 60u};
  if (argc > 1) sizes = {static_cast<std::size_t>(std::max(1, bench::numberArgument(argc, argv, 1, 1)))};
  for (const std::size_t minutes : sizes) {
    const std::span<const float> audio = std::span<const float>(hour).first(minutes * 60u * 16000u);
    std::vector<double> wall, model, nonModelPerSecond, clusteringPerChunk;
    std::size_t speakers = 0;
    for (int r = 0; r < kRepeats; ++r) {
      DiarizerManager manager(config);
      manager.initialize(models);
      const double modelBefore = kit.modelSeconds();
      const auto start = Clock::now();
      const DiarizationResult result = manager.performCompleteDiarization(audio);
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const double inModels = kit.modelSeconds() - modelBefore;
      wall.push_back(seconds);
      model.push_back(inModels);
      nonModelPerSecond.push_back((seconds - inModels) * 1000.0 / (minutes * 60.0));
      clusteringPerChunk.push_back(result.timings->speakerClusteringSeconds() * 1000.0 / (minutes * 6.0));
      speakers = result.speakerDatabase->size();
    }
    const Figures w = summarize(wall), m = summarize(model), n = summarize(nonModelPerSecond),
                  c = summarize(clusteringPerChunk);
    std::printf("%8zu %10zu %14.3f %14.3f %16.4f %16.4f %9.4f (med %.4f)  speakers %zu\n", minutes * 6u,
                minutes * 60u, w.min, m.min, n.min, n.median, c.min, c.median, speakers);
  }
  return 0;
}
