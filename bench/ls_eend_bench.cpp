// The LS-EEND diarizer over an hour of three alternating voices fed in
// 100 ms pieces (process() after each), with the synthetic model (8 kHz,
// 23 mels, 1 s chunks) at no cost and the timeline keeping at most 1000
// frames of probabilities. The time the model spends inside its predictions
// is measured by the kit and taken out, so the figure is the diarizer's own
// work (resampling-free intake, mel, normalisation, queue compaction,
// timeline): non-model seconds per audio hour, minimum and median of the
// repeats. Resident memory is printed every ten minutes of the first run.
//
//   ls_eend_bench [repeats = 3] [minutes = 60]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

#include "kestrelvox/diarizer/ls_eend/ls_eend_diarizer.h"
#include "platform/sys/system_stats.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/diarizer/synthetic_ls_eend.h"

#include "bench_args.h"
#include "bench_figures.h"

namespace {

using bench::megabytes;

using Clock = std::chrono::steady_clock;
using test_support::diarizer::SyntheticLSEEND;

// Ten minutes of turns of 2 to 4 s with short pauses, three voices.
std::vector<float> tenMinutes() {
  std::vector<int> script(5, 0);
  for (int turn = 0; script.size() < 6000; ++turn) {
    script.insert(script.end(), static_cast<std::size_t>(20 + (turn * 7) % 20), 1 + turn % 3);
    script.insert(script.end(), static_cast<std::size_t>(3 + turn % 5), 0);
  }
  script.resize(6000);
  return SyntheticLSEEND::recording(script);
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = std::max(1, bench::numberArgument(argc, argv, 1, 3));
  const int minutes = std::max(10, bench::numberArgument(argc, argv, 2, 60));
  const auto block = tenMinutes();
  test_support::TemporaryDirectory folder;
  SyntheticLSEEND kit;
  kit.model().setRecordCalls(false);
  const auto bundle = kit.install(folder.path());
  auto timelineConfig = kestrelvox::DiarizerTimelineConfig::defaults(1, 0.1f);
  timelineConfig.maxStoredFrames = 1000;

  std::vector<double> perHour;
  for (int run = 0; run < repeats; ++run) {
    auto model = std::make_shared<kestrelvox::LSEENDModel>(bundle, platform::ml::ComputeUnits::cpuOnly);
    kestrelvox::LSEENDDiarizer diarizer(model, timelineConfig);
    const double modelBefore = kit.modelSeconds();
    const auto start = Clock::now();
    for (int tenth = 0; tenth < minutes / 10; ++tenth) {
      for (std::size_t at = 0; at < block.size(); at += 800) {
        diarizer.process(std::span<const float>(block).subspan(at, std::min<std::size_t>(800, block.size() - at)),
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
    const double modelTime = kit.modelSeconds() - modelBefore;
    perHour.push_back((wall - modelTime) * 60.0 / (minutes / 10 * 10));
  }
  std::sort(perHour.begin(), perHour.end());
  std::printf("non-model seconds per audio hour: min %.2f, median %.2f (%d runs)\n", perHour.front(),
              perHour[perHour.size() / 2], repeats);
  return 0;
}
