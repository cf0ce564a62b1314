// The Kokoro manager around its seven stage models, on the synthetic kit at
// zero cost with real-order channel widths (hundreds per frame):
// synthesizeFromPhonemesDetailed of 510-character phoneme strings, close to
// 2000 acoustic frames per call. The time the kit's models spend in their
// predict functions is taken out, so the figure is the engine's own work per
// second of synthesized audio. Repeated; the minimum and the median are
// printed. Argument: the number of runs (default 15).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "kestrelvox/tts/kokoro_ane/manager/kokoro_ane_manager.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/kokoro/kokoro_hub.h"
#include "test_support/kokoro/synthetic_kokoro.h"
#include "test_support/process/process_helpers.h"

#include "bench_args.h"

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  namespace kit = test_support::kokoro;
  const int runs = bench::numberArgument(argc, argv, 1, 15);

  test_support::TemporaryDirectory home;
  test_support::process::ScopedEnvironmentVariable cache("XDG_CACHE_HOME", home.path().string());
  kit::installVariantFolder(home / "kestrelvox" / "Models" / "kokoro-82m-coreml" / "ANE-ja", "ANE-ja");
  kit::SyntheticKokoro stages({512, 512, 22, 512});

  // Letters of 4 frames and spaces of 2: 510 characters make about 1840 frames.
  std::string text;
  while (text.size() < 510) text += "kami ";
  text.resize(510);
  const int count = static_cast<int>(text.size());
  for (const auto& [symbol, id] : kit::kitVocab()) {
    auto token = stages.token(id);
    token.frames = kit::isPauseSymbol(symbol) ? 2 : 4;
    stages.setToken(id, token);
  }

  kestrelvox::KokoroAneManager manager(kestrelvox::KokoroAneVariant::japanese);
  manager.initialize();
  manager.synthesizeFromPhonemesDetailed(text);

  std::vector<double> perSecond;
  long long frames = 0;
  for (int run = 0; run < runs; ++run) {
    stages.resetPredictTime();
    const auto start = Clock::now();
    const auto result = manager.synthesizeFromPhonemesDetailed(text);
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const double model = std::chrono::duration<double, std::milli>(stages.predictTime()).count();
    perSecond.push_back((wall - model) / result.durationSeconds());
    frames = result.acousticFrames;
  }
  std::sort(perSecond.begin(), perSecond.end());
  std::printf("phonemes: %d characters, %lld acoustic frames per call, %d runs\n", count, frames, runs);
  std::printf("time outside the models: min %.3f ms, median %.3f ms per second of audio (goal: at most 1 ms)\n",
              perSecond.front(), perSecond[perSecond.size() / 2]);
  return 0;
}
