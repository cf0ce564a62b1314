// The streaming Sortformer diarizer over an hour of three alternating voices
// fed in 20 ms pieces (process() after each), with the synthetic model at no
// cost and the timeline keeping at most 1000 frames of probabilities. The
// time the model spends inside its predictions is measured by the kit and
// taken out, so the figure is the diarizer's own work around the model
// (front end, chunking, cache update, timeline): non-model seconds per audio
// hour, minimum and median of the repeats. Resident memory is printed every
// ten minutes of audio of the first run.
//
//   sortformer_bench [repeats = 3] [minutes = 60]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <span>
#include <vector>

#include "kestrelvox/diarizer/sortformer/sortformer_diarizer.h"
#include "platform/ml/model.h"
#include "platform/sys/system_stats.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/diarizer/synthetic_sortformer.h"

#include "bench_args.h"
#include "bench_figures.h"

namespace {

using bench::megabytes;

using Clock = std::chrono::steady_clock;
using test_support::diarizer::SyntheticSortformer;

// Ten minutes of turns of 2 to 4 s with short pauses, three voices.
std::vector<float> tenMinutes() {
  std::vector<int> script;
  const int voices[] = {2, 5, 8};
  for (int turn = 0; script.size() < 7500; ++turn) {
    script.insert(script.end(), static_cast<std::size_t>(25 + (turn * 7) % 25), voices[turn % 3]);
    script.insert(script.end(), static_cast<std::size_t>(3 + turn % 5), 0);
  }
  script.resize(7500);
  return SyntheticSortformer::recording(script);
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = std::max(1, bench::numberArgument(argc, argv, 1, 3));
  const int minutes = std::max(10, bench::numberArgument(argc, argv, 2, 60));
  const auto block = tenMinutes();
  test_support::TemporaryDirectory folder;
  SyntheticSortformer kit;
  kit.model().setRecordCalls(false);
  const auto bundle = kit.install(folder.path());
  auto timelineConfig = kestrelvox::DiarizerTimelineConfig::sortformerDefault;
  timelineConfig.maxStoredFrames = 1000;

  std::vector<double> perHour;
  for (int run = 0; run < repeats; ++run) {
    kestrelvox::SortformerDiarizer diarizer(kestrelvox::SortformerConfig::defaults(), timelineConfig);
    platform::ml::ModelConfiguration configuration;
    configuration.computeUnits = platform::ml::ComputeUnits::cpuOnly;
    diarizer.initialize(
        kestrelvox::SortformerModels(kit.config(), platform::ml::Model::load(bundle, configuration), 0.0));
    const double modelBefore = kit.modelSeconds();
    const auto start = Clock::now();
    for (int tenth = 0; tenth < minutes / 10; ++tenth) {
      for (std::size_t at = 0; at < block.size(); at += 320) {
        diarizer.process(std::span<const float>(block).subspan(at, std::min<std::size_t>(320, block.size() - at)),
                         std::nullopt);
      }
      if (run == 0) {
        std::printf("after %3d min: resident %.1f MB, timeline frames %lld\n", (tenth + 1) * 10,
                    megabytes(platform::sys::currentResidentMemoryBytes()),
                    static_cast<long long>(diarizer.timeline()->numFrames()));
      }
    }
    diarizer.finalizeSession();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double model = kit.modelSeconds() - modelBefore;
    perHour.push_back((wall - model) * 60.0 / (minutes / 10 * 10));
    kit.clearCalls();  // the kit's own record of the lengths each call saw
  }
  std::sort(perHour.begin(), perHour.end());
  std::printf("non-model seconds per audio hour: min %.2f, median %.2f (%d runs)\n", perHour.front(),
              perHour[perHour.size() / 2], repeats);
  return 0;
}
